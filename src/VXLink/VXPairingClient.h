#pragma once
// The device's half of pairing. It reaches the host with a QUIC client that presents a pairing
// credential (the device's key and name) and exchanges pairing steps with the host's coordinator
// on the rpc stream, in one of two flows:
// - by code: commitment, both nonces, a 6-digit code that the device's user compares with the
//   one the computer shows, the user's answer, then the host's verdict. The host key is trusted on
//   first use, or checked against a fingerprint the caller already knows;
// - by QR: the device presents the token and the capabilities it asks for; the host key must be
//   the one the QR named.
// Every failure carries a pairing state and a Portuguese message to show.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXPairingQR.h"
#include "VXLink/VXQuicClient.h"
#include "VXWire/pairing/VXPairingStep.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/NetEndpoint.h"
#include "base/TimerClock.h"

namespace vx {

class VXPairingClient : public std::enable_shared_from_this<VXPairingClient> {
public:
    /// Code pairing: show the code and ask the user whether the computer shows the same.
    struct Comparing {
        std::string code;
        Bytes hostFingerprint;
        bool operator==(const Comparing&) const = default;
    };
    /// The host approved; `hostFingerprint` is the host key accepted on the link.
    struct Paired {
        std::vector<std::string> capabilities;
        std::string hostName;
        Bytes hostFingerprint;
        bool operator==(const Paired&) const = default;
    };
    struct Failed {
        VXPairingState state = VXPairingState::failed;
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    /// The request is with the computer's owner.
    struct WaitingForMac {
        bool operator==(const WaitingForMac&) const = default;
    };
    using Event = std::variant<Comparing, Paired, Failed, WaitingForMac>;

    /// The whole pairing must end within this many seconds of `start()`.
    static constexpr double timeoutSeconds = 130;

    /// Code pairing; without `expectedHostFingerprint` any host key is accepted. The link's
    /// settings carry the clock, whose timers also run the pairing's timeout.
    static std::shared_ptr<VXPairingClient> make(NetEndpoint endpoint, VXDeviceKey key,
                                                 std::string deviceName,
                                                 std::optional<Bytes> expectedHostFingerprint,
                                                 DispatchQueue& queue,
                                                 VXQuicClient::Settings settings = {});
    /// QR pairing with a QR whose signature and expiry were checked; only the QR's host key is
    /// accepted.
    static std::shared_ptr<VXPairingClient> make(NetEndpoint endpoint, VXDeviceKey key,
                                                 std::string deviceName, const VXPairingQR& qr,
                                                 std::vector<std::string> capabilities,
                                                 DispatchQueue& queue,
                                                 VXQuicClient::Settings settings = {});

    /// Ends the link on its queue.
    ~VXPairingClient();
    VXPairingClient(const VXPairingClient&) = delete;
    VXPairingClient& operator=(const VXPairingClient&) = delete;

    /// Set before `start()`; they run on the queue.
    std::function<void(const Event&)> onEvent;
    /// The link is up: the host was reached (no answer of the computer awaited yet).
    std::function<void()> onReachedHost;

    /// Starts the link and the overall timeout. Once; it does not hop onto the queue.
    void start();
    /// The user's answer to `Comparing`. Returns at once.
    void confirm(bool codesMatch);
    /// Ends the pairing without an event. Returns at once.
    void cancel();

    /// On the queue: the link reported ready, or the host refused the credential.
    bool reachedHost() const { return reachedHost_; }
    /// On the queue: the host's status that approved the pairing.
    const std::optional<VXPairingStatus>& approvedStatus() const { return approvedStatus_; }

private:
    struct QRRequest {
        Bytes token;
        std::vector<std::string> capabilities;
    };

    VXPairingClient(DispatchQueue& queue, VXDeviceKey key, std::optional<QRRequest> qr,
                    std::shared_ptr<TimerClock> clock);
    static std::shared_ptr<VXPairingClient>
    build(NetEndpoint endpoint, VXDeviceKey key, std::string deviceName,
          std::optional<QRRequest> qr, VXQuicClient::HostKeyCheck verify, DispatchQueue& queue,
          VXQuicClient::Settings settings);

    void linkEvent(const VXQuicClient::Event& event);
    void received(const VXFrame& frame);
    void statusReceived(const VXPairingStatus& status);
    void confirmOnQueue(bool codesMatch);
    void send(const VXPairingStep& step);
    void finish(std::optional<Event> event, double closeAfterSeconds = 0);
    void outOfOrder();

    DispatchQueue& queue_;
    const VXDeviceKey key_;
    const std::optional<QRRequest> qr_;
    const Bytes nonce_;
    const std::shared_ptr<TimerClock> clock_;
    std::shared_ptr<VXQuicClient> link_;

    bool reachedHost_ = false;
    std::optional<VXPairingStatus> approvedStatus_;
    uint64_t requestID_ = 0;
    std::optional<std::string> code_;
    bool finished_ = false;
    bool userConfirmed_ = false;
    TimerClock::Timer timeout_;
    TimerClock::Timer closeTimer_;
};

} // namespace vx
