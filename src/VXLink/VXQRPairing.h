#pragma once
// The device's half of QR pairing: given a QR whose signature and expiry were checked, it tries
// the QR's routes one after the other, each with a pairing client that pins the QR's host key
// and presents the token. A route that cannot be reached, or that stays silent for
// `routeTimeout`, is left for the next one; a route on which the computer answered decides.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXPairingClient.h"
#include "VXLink/VXPairingQR.h"
#include "VXLink/VXQuicClient.h"
#include "VXLink/VXServiceResolver.h"
#include "VXWire/pairing/VXPairingStep.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/NetEndpoint.h"
#include "base/TimerClock.h"

namespace vx {

class VXQRPairing : public std::enable_shared_from_this<VXQRPairing> {
public:
    /// About to try the route at `index` (from 0) of `count`.
    struct Trying {
        std::string route;
        int index = 0;
        int count = 0;
        bool operator==(const Trying&) const = default;
    };
    struct Paired {
        std::string route;
        VXPairingStatus status;
        Bytes hostFingerprint;
        bool operator==(const Paired&) const = default;
    };
    struct Failed {
        VXPairingState state = VXPairingState::failed;
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct WaitingForMac {
        bool operator==(const WaitingForMac&) const = default;
    };
    using Event = std::variant<Trying, Paired, Failed, WaitingForMac>;

    struct Settings {
        /// For every route's link; its clock also runs the route timeouts.
        VXQuicClient::Settings link;
        /// For "bonjour:" routes; the system's when absent.
        std::optional<VXServiceResolver> services;
    };

    /// `routeTimeout` in seconds: how long a route may go without reaching the host.
    static std::shared_ptr<VXQRPairing> make(VXPairingQR qr, VXDeviceKey key,
                                             std::string deviceName,
                                             std::vector<std::string> capabilities,
                                             double routeTimeout, DispatchQueue& queue,
                                             Settings settings = {});

    ~VXQRPairing();
    VXQRPairing(const VXQRPairing&) = delete;
    VXQRPairing& operator=(const VXQRPairing&) = delete;

    /// Set before `start()`; runs on the queue.
    std::function<void(const Event&)> onEvent;

    /// From any thread; they act on the queue.
    void start();
    /// No event follows.
    void cancel();

    /// Where a route leads: "bonjour:" and a service name, or a host name or address with
    /// `port`. Nothing for an empty route or name, or port 0.
    static std::optional<NetEndpoint> endpoint(std::string_view route, uint16_t port);

private:
    VXQRPairing(VXPairingQR qr, VXDeviceKey key, std::string deviceName,
                std::vector<std::string> capabilities, double routeTimeout, DispatchQueue& queue,
                Settings settings);

    void next();
    void connect(const NetEndpoint& endpoint, int index);
    void clientEvent(int index, const VXPairingClient::Event& event);
    void routeTimedOut(int index);
    void finish(Event event);
    void report(const Event& event);

    const VXPairingQR qr_;
    const VXDeviceKey key_;
    const std::string deviceName_;
    const std::vector<std::string> capabilities_;
    const double routeTimeout_;
    DispatchQueue& queue_;
    VXQuicClient::Settings link_;
    const std::shared_ptr<TimerClock> clock_;
    const VXServiceResolver services_;

    int index_ = -1;
    std::shared_ptr<VXPairingClient> client_;
    TimerClock::Timer timer_;
    TimerClock::Timer lookup_;
    bool finished_ = false;
    std::optional<std::string> lastProblem_;
};

} // namespace vx
