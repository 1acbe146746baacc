/*
 * Runs the device's side of a pairing over a QUIC link and reports how it ended. With a QR token
 * it sends the token and waits for approval. Without one it commits to its nonce, derives the code
 * once the host's nonce arrives, reveals its own nonce and lets the user compare. Link events and
 * frames drive the steps, while confirm and cancel post to the queue. Every ending goes through
 * finish, which acts once; after it, events, frames and answers are ignored.
 */
#include "VXLink/VXPairingClient.h"

#include <chrono>
#include <cmath>

#include "VXLink/VXDenial.h"
#include "VXLink/VXPairing.h"

namespace vx {

namespace {

std::chrono::microseconds seconds(double s) {
    return std::chrono::microseconds(int64_t(std::llround(s * 1e6)));
}

// Stands in when the host sends a final state without a text of its own.
std::string defaultMessage(VXPairingState state) {
    switch (state) {
    case VXPairingState::rejected:
        return "recusado no computador";
    case VXPairingState::busy:
        return "outro aparelho está pareando com este computador agora";
    case VXPairingState::expired:
        return "o tempo do pareamento acabou; abra de novo no computador";
    default:
        return "o pareamento falhou";
    }
}

} // namespace

// The nonce is drawn once per client: the one revealed later must be the one the commitment was
// made from.
VXPairingClient::VXPairingClient(DispatchQueue& queue, VXDeviceKey key, std::optional<QRRequest> qr,
                                 std::shared_ptr<TimerClock> clock)
    : queue_(queue), key_(std::move(key)), qr_(std::move(qr)), nonce_(VXPairing::nonce()),
      clock_(std::move(clock)) {}

std::shared_ptr<VXPairingClient>
VXPairingClient::build(NetEndpoint endpoint, VXDeviceKey key, std::string deviceName,
                       std::optional<QRRequest> qr, VXQuicClient::HostKeyCheck verify,
                       DispatchQueue& queue, VXQuicClient::Settings settings) {
    // Filled in before the settings are passed on, so this client's timers and the link use the
    // same clock.
    if (!settings.clock) settings.clock = TimerClock::system(queue);
    // The key is copied here because the credential below takes the original. The client needs it
    // for the commitment and the code, the link for its credential.
    std::shared_ptr<VXPairingClient> client(
        new VXPairingClient(queue, key, std::move(qr), settings.clock));
    client->link_ = VXQuicClient::make(
        std::move(endpoint), VXClientCredential::pairing(std::move(key), std::move(deviceName)),
        queue, std::nullopt, false, std::move(verify), std::move(settings));
    return client;
}

std::shared_ptr<VXPairingClient> VXPairingClient::make(NetEndpoint endpoint, VXDeviceKey key,
                                                       std::string deviceName,
                                                       std::optional<Bytes> expectedHostFingerprint,
                                                       DispatchQueue& queue,
                                                       VXQuicClient::Settings settings) {
    VXQuicClient::HostKeyCheck verify =
        [expected = std::move(expectedHostFingerprint)](ByteSpan fingerprint) {
            // With no expected fingerprint any host key passes. The code then ties the pairing to
            // the host, since it is derived from the fingerprint the link saw: another host key
            // leads to another code.
            return !expected || Bytes(fingerprint.begin(), fingerprint.end()) == *expected;
        };
    return build(std::move(endpoint), std::move(key), std::move(deviceName), std::nullopt,
                 std::move(verify), queue, std::move(settings));
}

std::shared_ptr<VXPairingClient>
VXPairingClient::make(NetEndpoint endpoint, VXDeviceKey key, std::string deviceName,
                      const VXPairingQR& qr, std::vector<std::string> capabilities,
                      DispatchQueue& queue, VXQuicClient::Settings settings) {
    // No code is compared in the QR flow, so the host's key must match the fingerprint from the QR
    // exactly.
    VXQuicClient::HostKeyCheck verify = [pinned = qr.hostFingerprint()](ByteSpan fingerprint) {
        return Bytes(fingerprint.begin(), fingerprint.end()) == pinned;
    };
    return build(std::move(endpoint), std::move(key), std::move(deviceName),
                 QRRequest{qr.body.token, std::move(capabilities)}, std::move(verify), queue,
                 std::move(settings));
}

VXPairingClient::~VXPairingClient() {
    timeout_.cancel();
    closeTimer_.cancel();
    // The link closes its connections on its queue when it goes; cancelling first keeps it from
    // reporting anything in between.
    if (link_) link_->cancel();
}

void VXPairingClient::start() {
    // The client owns the link and the link owns these callbacks; a strong reference in them would
    // form a cycle and neither would be freed. They are set before the link starts so that no
    // early event is missed.
    std::weak_ptr<VXPairingClient> weak = weak_from_this();
    link_->onEvent = [weak](const VXQuicClient::Event& event) {
        if (auto self = weak.lock()) self->linkEvent(event);
    };
    link_->onFrame = [weak](const VXFrame& frame, uint64_t) {
        if (auto self = weak.lock()) self->received(frame);
    };
    link_->start();
    // One limit for the whole pairing, counted from here; no step extends it.
    timeout_ = clock_->after(seconds(timeoutSeconds), [weak] {
        if (auto self = weak.lock())
            self->finish(Failed{VXPairingState::expired, "o tempo do pareamento acabou"});
    });
}

void VXPairingClient::confirm(bool codesMatch) {
    queue_.async([weak = weak_from_this(), codesMatch] {
        if (auto self = weak.lock()) self->confirmOnQueue(codesMatch);
    });
}

void VXPairingClient::cancel() {
    queue_.async([weak = weak_from_this()] {
        // Passing no event closes the link without telling onEvent.
        if (auto self = weak.lock()) self->finish(std::nullopt);
    });
}

void VXPairingClient::send(const VXPairingStep& step) {
    requestID_ += 1;
    link_->send(VXChannel::rpc, VXRpc::pairingRequest(requestID_, step), VXFrameFlags::protobuf);
}

void VXPairingClient::finish(std::optional<Event> event, double closeAfterSeconds) {
    // The first ending wins: a timeout, denial or cancel that comes after it changes nothing.
    if (finished_) return;
    finished_ = true;
    timeout_.cancel();
    if (event && onEvent) {
        // Called through a copy, so the handler may replace or clear onEvent while it runs.
        // finished_ is already set by then, so nothing the handler triggers can end the pairing
        // twice.
        auto callback = onEvent;
        callback(*event);
    }
    if (closeAfterSeconds <= 0) {
        link_->cancel();
        return;
    }
    // Lets the last step reach the host before the link goes.
    closeTimer_ = clock_->after(seconds(closeAfterSeconds), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->link_->cancel();
    });
}

void VXPairingClient::outOfOrder() {
    finish(Failed{VXPairingState::failed, "resposta fora de ordem do computador"});
}

void VXPairingClient::linkEvent(const VXQuicClient::Event& event) {
    if (finished_) return;
    if (std::holds_alternative<VXQuicClient::Ready>(event)) {
        reachedHost_ = true;
        if (auto callback = onReachedHost) callback();
        // No step goes out if the pairing ended while the callback ran.
        if (finished_) return;
        if (qr_) {
            send(VXPairingStep::qr(qr_->token, qr_->capabilities));
        } else {
            // Only the hash goes out now. The nonce itself follows once the host's nonce is here,
            // so the host cannot choose its own to suit it.
            send(VXPairingStep::commit(VXPairing::commitment(key_.publicKey, nonce_)));
        }
        return;
    }
    if (auto* failed = std::get_if<VXQuicClient::Failed>(&event)) {
        finish(Failed{VXPairingState::failed,
                      "não consegui falar com o computador: " + failed->reason});
        return;
    }
    // Ready and Failed have returned above; std::get would throw for any alternative other than
    // Denied.
    const VXDenial reason = std::get<VXQuicClient::Denied>(event).reason;
    // A denial is also an answer from the host, so it counts as having reached it.
    reachedHost_ = true;
    finish(
        Failed{reason == VXDenial::pairingClosed ? VXPairingState::expired : VXPairingState::failed,
               std::string(message(reason))});
}

void VXPairingClient::received(const VXFrame& frame) {
    // Frames of other channels, frames without the protobuf flag and payloads that do not parse
    // are skipped without ending the pairing.
    if (finished_ || frame.channel != VXChannel::rpc || !(frame.flags & VXFrameFlags::protobuf))
        return;
    auto parsed = VXRpc::parsePairingResponse(frame.payload);
    if (!parsed) return;
    const VXPairingStep& step = parsed->second;
    if (auto* host = step.as<VXPairingStep::HostNonce>()) {
        auto serverKey = link_->serverFingerprint();
        // Only the first host nonce is taken. A second one would change the code after this device
        // had revealed its nonce.
        if (code_ || !serverKey) {
            outOfOrder();
            return;
        }
        // Host values come before device values, and the host must use the same order to get the
        // same code. The code is kept in its display form, such as "042 913".
        code_ =
            VXPairing::display(VXPairing::sas(*serverKey, key_.fingerprint(), host->nonce, nonce_));
        send(VXPairingStep::deviceNonce(nonce_));
        return;
    }
    if (auto* status = step.as<VXPairingStatus>()) {
        statusReceived(*status);
        return;
    }
    finish(Failed{VXPairingState::failed, "resposta inesperada do computador"});
}

void VXPairingClient::statusReceived(const VXPairingStatus& s) {
    auto serverKey = link_->serverFingerprint();
    switch (s.state) {
    case VXPairingState::awaitingHost:
        // The host may announce this wait only in the QR flow. In the code flow confirmOnQueue
        // reports the same event once the user has agreed.
        if (!qr_) {
            outOfOrder();
        } else if (auto callback = onEvent) {
            callback(WaitingForMac{});
        }
        return;
    case VXPairingState::approved:
        // Approval counts only after the user's answer or in the QR flow. A "no" also sets
        // userConfirmed_, but it finishes the pairing at once, so a later approval never gets
        // here.
        if ((userConfirmed_ || qr_) && serverKey) {
            approvedStatus_ = s;
            finish(Paired{s.capabilities, s.hostName, *serverKey});
        } else {
            finish(Failed{VXPairingState::failed,
                          "o computador aprovou sem a confirmação deste aparelho"});
        }
        return;
    case VXPairingState::awaitingConfirmation:
        // There is nothing to compare until the host's nonce has produced a code, so this state
        // arriving earlier ends the pairing.
        if (code_ && serverKey) {
            if (auto callback = onEvent) callback(Comparing{*code_, *serverKey});
        } else {
            outOfOrder();
        }
        return;
    default:
        // Any other state is final, and the host's own text is preferred over the default.
        finish(Failed{s.state, s.message.empty() ? defaultMessage(s.state) : s.message});
        return;
    }
}

void VXPairingClient::confirmOnQueue(bool codesMatch) {
    // An answer before the code exists is dropped, and so is a second one: a double tap sends a
    // single confirm step.
    if (finished_ || !code_ || userConfirmed_) return;
    userConfirmed_ = true;
    send(VXPairingStep::confirm(codesMatch));
    if (codesMatch) {
        if (auto callback = onEvent) callback(WaitingForMac{});
    } else {
        // The rejection is reported at once, without waiting for the host. The link stays up one
        // more second for the step just sent, and replies in that time are ignored.
        finish(Failed{VXPairingState::rejected, "o código não bateu; nada foi pareado"}, 1);
    }
}

} // namespace vx
