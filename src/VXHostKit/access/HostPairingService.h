#pragma once
// The host's side of pairing and of device sessions. It owns the pairing coordinator and carries
// out what it returns over the media server's pairing channel, drives it with a one-second tick,
// tells the operator the pairing state in one-line notices (a window merely counting down prints
// once), supplies the device policy with which the QUIC server admits devices, follows which
// paired device is the media client (its sittings, the end of its access) and answers the
// control socket's pairing and device commands.
//
// Entered from the QUIC server's queue (pairing channel, policy), the transports' queues (client
// connect and disconnect), the tick's queue "vx.pairing.tick" and the control socket's queue.
// The coordinator and the registry guard themselves; the service's own lock guards four fields
// in short sections and is never held together with theirs, nor across a callback or a call
// into the media server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXHostKit/access/HostCapability.h"
#include "VXHostKit/access/PairingCoordinator.h"
#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXLink/VXDeviceAuthPolicy.h"
#include "VXLink/VXPeerIdentity.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/pairing/VXPairingQRBody.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx {

class HostPairingService final : public std::enable_shared_from_this<HostPairingService> {
public:
    /// Where the service reads the time and runs its tick, and how a QR body is signed. Each one
    /// left empty is the system's: the wall clock, the monotonic clock with timers on
    /// "vx.pairing.tick", and the media server's own signature.
    struct Environment {
        /// Seconds since 1970.
        std::function<double()> wallClock;
        /// Runs the tick; its timers run where the clock's owner moves it.
        std::shared_ptr<TimerClock> tickClock;
        /// The signed QR text of a body; nothing when signing failed.
        std::function<std::optional<std::string>(QuicMediaServer&, const VXPairingQRBody&)> signQR;
    };

    static constexpr std::chrono::microseconds tickInterval{1'000'000};
    /// How long the pairing channel stays open after the last step of a closing output.
    static constexpr std::chrono::microseconds closeDelay{300'000};
    /// What the device is told when the computer's owner closes the window.
    static constexpr std::string_view closedByOwner = "o pareamento foi fechado no computador";

    /// The service over `registry`, with a coordinator of its own in the closed state.
    static std::shared_ptr<HostPairingService>
    make(std::shared_ptr<DeviceRegistry> registry, Bytes hostFingerprint, std::string hostName,
         bool requirePairing, PairingCoordinator::Config config = {}, Environment environment = {});

    /// Cancels the tick.
    ~HostPairingService();
    HostPairingService(const HostPairingService&) = delete;
    HostPairingService& operator=(const HostPairingService&) = delete;

    // Set once by the owner right after attach(), before the media server starts; they run on
    // whichever queue entered the service, with no lock held.

    std::function<void(const DeviceRegistry::Device&)> onPaired;
    /// A control command revoked the device (as it was before); the owner disconnects it.
    std::function<void(const DeviceRegistry::Device&)> onRevoked;
    /// The active device's access ran out while it was connected; once per connection.
    std::function<void(const DeviceRegistry::Device&, AccessStatus)> onAccessEnded;
    std::function<void(const std::string&)> onNotice;
    /// The routes a pairing QR offers; none by default.
    std::function<std::vector<std::string>()> qrRoutes = [] { return std::vector<std::string>{}; };

    /// The media server's device policy: the registry's view of a device and the window's state,
    /// each read at the time of the call.
    VXDeviceAuthPolicy policy() const;

    /// Takes the media server's pairing channel and starts the tick. Once: a later call does
    /// nothing.
    void attach(const std::shared_ptr<QuicMediaServer>& quic);

    /// Opens the code pairing window now and returns the state afterwards.
    PairingCoordinator::Snapshot openWindow();

    /// A media client the owner admitted; `identity` is its peer identity.
    void clientConnected(const std::optional<VXPeerIdentity>& identity, double now);
    /// The media client went away.
    void clientDisconnected(double now);

    /// The reply to a control request this service answers; nothing for any other request.
    /// `connection` names the control connection it came on: a window opened with
    /// "while_connected" true lasts only as long as that connection.
    std::optional<nlohmann::json> handleControl(const nlohmann::json& request,
                                                std::optional<uint64_t> connection = std::nullopt);
    /// A control connection ended; the window it holds, if any, closes.
    void controlClosed(uint64_t connection);

    /// The pairing state as control replies carry it.
    static nlohmann::json json(const PairingCoordinator::Snapshot& snapshot);
    /// A device record as control replies carry it, with its access status when given.
    static nlohmann::json json(const DeviceRegistry::Device& device,
                               std::optional<AccessStatus> status);

    PairingCoordinator& coordinator() { return *coordinator_; }
    const std::shared_ptr<DeviceRegistry>& registry() const { return registry_; }
    bool requirePairing() const { return requirePairing_; }
    const Bytes& hostFingerprint() const { return hostFingerprint_; }
    /// The service's wall clock, seconds since 1970.
    double now() const { return wallClock_(); }

private:
    HostPairingService(std::shared_ptr<DeviceRegistry> registry, Bytes hostFingerprint,
                       std::string hostName, bool requirePairing, PairingCoordinator::Config config,
                       Environment environment);

    // Pairing channel, on the QUIC server's queue.
    void pairingConnected(const QuicMediaServer::Peer& peer);
    void pairingFrame(const VXFrame& frame);
    void pairingDisconnected();
    void tick();

    /// Carries out a coordinator output; a zero `requestID` answers the last request received.
    void apply(const PairingCoordinator::Output& output, uint64_t requestID);
    void announce();
    void checkActiveAccess(double now);

    // Control commands.
    nlohmann::json openQR(const std::optional<std::vector<std::string>>& capabilities,
                          PairingCoordinator::AccessTerms terms);
    /// A window was just opened, for `holder` (a control connection) or for nobody in particular.
    void held(std::optional<uint64_t> holder);
    nlohmann::json approve(const nlohmann::json& request);
    nlohmann::json setProfile(const nlohmann::json& request);
    nlohmann::json revoke(const nlohmann::json& request);
    nlohmann::json devices();
    nlohmann::json pairingReply();

    const std::shared_ptr<DeviceRegistry> registry_;
    const std::shared_ptr<PairingCoordinator> coordinator_;
    const bool requirePairing_;
    const Bytes hostFingerprint_;
    const std::function<double()> wallClock_;
    const std::function<std::optional<std::string>(QuicMediaServer&, const VXPairingQRBody&)>
        signQR_;

    std::mutex lock_;
    // Under lock_.
    std::weak_ptr<QuicMediaServer> quic_;
    uint64_t lastRequestID_ = 0;
    std::optional<std::string> activeDevice_;
    std::optional<std::string> endedNotified_;
    std::optional<std::string> lastNotice_;
    /// The control connection whose end closes the window opened last; none when that window
    /// was opened for nobody in particular.
    std::optional<uint64_t> holder_;
    bool attached_ = false;
    TimerClock::Timer timer_;

    // Made by attach() when no tick clock was given; then never replaced.
    std::shared_ptr<TimerClock> tickClock_;
    std::unique_ptr<DispatchQueue> tickQueue_;
};

} // namespace vx
