/*
 * Admits new devices through a timed window that holds one request at a time. Opening the window
 * arms a deadline, a connection places a request in it, and the device's steps then take that
 * request either through commit, nonces and code comparison or through a QR token. The code path
 * ends once the device's confirmation and the owner's approval are both stored, in either order.
 * Both paths finish in addLocked, which writes the registry record and shuts the window. Routines
 * named Locked expect lock_ to be held already and return an Output for the caller to carry out.
 */
#include "VXHostKit/access/PairingCoordinator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXPairingQR.h"
#include "base/Text.h"

namespace vx {

namespace {

constexpr std::string_view kWindowClosed = "a janela de pareamento está fechada";
constexpr std::string_view kTooMany = "muitas tentativas; abra o pareamento de novo no computador";
constexpr std::string_view kNoRequest = "nenhum pareamento em andamento";
constexpr std::string_view kTimeUp = "o tempo do pareamento acabou; abra de novo no computador";
constexpr std::string_view kRestarted = "o pareamento recomeçou no computador";
constexpr std::string_view kCompare = "confira se o computador mostra o mesmo código";
constexpr std::string_view kCommitBroken = "o aparelho não confirmou o compromisso do código";
constexpr std::string_view kCodeDiffers = "o código não bateu no aparelho";
constexpr std::string_view kOutOfOrder = "passo do pareamento fora de ordem";
constexpr std::string_view kRejected = "recusado no computador";
constexpr std::string_view kNoQR = "não há QR de pareamento aberto no computador";
constexpr std::string_view kQRStale =
    "o QR não confere com o que está na tela do computador; gere outro";
constexpr std::string_view kWaitingHost = "esperando o computador permitir";

// Lets a code typed or copied in its display form match the stored one: "123 456" becomes
// "123456". Text without digits gives an empty string.
std::string digitsOf(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// Changes ASCII letters only; other bytes, including those of UTF-8 sequences, pass through as
// they are.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// Both the snapshot the owner sees and the check in approve use this form, so a change here must
// keep the two equal.
std::string shortDevice(ByteSpan publicKey) {
    return VXDeviceKey::shortFingerprint(VXDeviceKey::fingerprint(publicKey));
}

} // namespace

// Out-of-range values move to the nearest bound instead of being refused: 30 seconds becomes 60,
// and 0 sessions becomes 1. An invitation made here therefore never carries the 0 that addLocked
// reads as "no limit".
PairingCoordinator::AccessTerms PairingCoordinator::AccessTerms::invite(uint32_t seconds,
                                                                        uint32_t sessions) {
    return {AccessProfile::guest, std::clamp<uint32_t>(seconds, 60, 604'800),
            std::clamp<uint32_t>(sessions, 1, 10)};
}

// statusName_ is cut from hostName_, which works because hostName_ is declared, and so
// initialized, before it. An empty nonce or qrToken source falls back to the library's own. The
// registry must not be null, since addLocked uses it unchecked.
PairingCoordinator::PairingCoordinator(std::shared_ptr<DeviceRegistry> registry,
                                       Bytes hostFingerprint, std::string hostName, Config config,
                                       Source nonce, Source qrToken)
    : config_(config), registry_(std::move(registry)), hostFingerprint_(std::move(hostFingerprint)),
      hostName_(std::move(hostName)),
      statusName_(text::prefixFittingBytes(hostName_, VXPairingStep::Limits::maxHostNameBytes)),
      nonce_(nonce ? std::move(nonce) : Source(&VXPairing::nonce)),
      qrToken_(qrToken ? std::move(qrToken) : Source(&VXPairingQR::newToken)) {}

// ---------------------------------------------------------------------------------------------
// Status steps

VXPairingStep PairingCoordinator::status(VXPairingState state, std::string message) const {
    VXPairingStatus s;
    s.state = state;
    s.hostName = statusName_;
    s.message = std::move(message);
    return VXPairingStep::status(std::move(s));
}

// Only builds the answer and changes no state; callers clear the request or the window themselves
// before or after it.
PairingCoordinator::Output PairingCoordinator::refuse(VXPairingState state,
                                                      std::string message) const {
    Output out;
    out.send.push_back(status(state, std::move(message)));
    out.close = true;
    return out;
}

VXPairingStep PairingCoordinator::approvedStatus(const DeviceRegistry::Device& device) const {
    VXPairingStatus s;
    s.state = VXPairingState::approved;
    for (HostCapability c : device.capabilities)
        s.capabilities.emplace_back(rawValue(c));
    s.hostName = statusName_;
    s.message = "pareado";
    // A negative time would wrap to a huge value as uint64_t, so it is raised to 0 first.
    s.accessExpiresUnix = device.expiresAt ? uint64_t(std::max<int64_t>(*device.expiresAt, 0)) : 0;
    // Capped rather than truncated: a limit of 5,000,000,000 is sent as 4,294,967,295, where a
    // plain cast would give 705,032,704.
    s.sessions = device.sessionLimit
                     ? uint32_t(std::clamp<int64_t>(*device.sessionLimit, 0,
                                                    std::numeric_limits<uint32_t>::max()))
                     : 0;
    s.profile = std::string(rawValue(device.accessProfile()));
    return VXPairingStep::status(std::move(s));
}

// ---------------------------------------------------------------------------------------------
// Routines under the lock

PairingCoordinator::Output PairingCoordinator::openLocked(double now) {
    deadline_ = now + config_.windowSeconds;
    attempts_ = 0;
    last_.reset();
    // A QR token from the earlier window must stop working here; openQR stores its new invitation
    // after this call.
    invite_.reset();
    auto previous = std::exchange(request_, std::nullopt);
    if (previous) return refuse(VXPairingState::expired, std::string(kRestarted));
    return Output::none();
}

// Ends the window and its request together. closeRequestLocked, by contrast, leaves the deadline
// and the invitation in place, so another connection can still try.
PairingCoordinator::Output PairingCoordinator::closeLocked(VXPairingState state,
                                                           const std::string& reason) {
    deadline_.reset();
    invite_.reset();
    if (request_) return closeRequestLocked(state, reason);
    // With no request to report on, an earlier outcome is kept: a window that simply runs out does
    // not hide why the last device failed.
    if (!last_) last_ = reason;
    return Output::none();
}

// Ends the request alone. The attempt it used stays counted, so repeated failures still run into
// maxAttempts.
PairingCoordinator::Output PairingCoordinator::closeRequestLocked(VXPairingState state,
                                                                  const std::string& reason) {
    // Must come before the reset, which discards the name.
    if (request_) last_ = request_->name + ": " + reason;
    request_.reset();
    return refuse(state, reason);
}

// The common end of every successful pairing; request_ must be set. A 0 in the terms becomes an
// empty optional for the registry, so 3600 seconds is passed as 3600 and 0 as no limit.
PairingCoordinator::Output PairingCoordinator::addLocked(HostCapabilitySet granted,
                                                         AccessProfile profile,
                                                         const AccessTerms& terms,
                                                         const std::string& suffix, double now) {
    // The registry's lock is taken inside ours, never the other way round.
    auto record = registry_->add(
        request_->publicKey, request_->name, granted, profile,
        terms.accessSeconds > 0 ? std::optional<double>(terms.accessSeconds) : std::nullopt,
        terms.sessions > 0 ? std::optional<int64_t>(terms.sessions) : std::nullopt, now);
    // Cleared only after the registry has been given the key and name held in the request.
    // Dropping the deadline and the invitation as well means one window pairs one device.
    request_.reset();
    invite_.reset();
    deadline_.reset();
    last_ = record.name + suffix;
    Output out;
    out.send.push_back(approvedStatus(record));
    out.close = true;
    // Moved last, because the lines above still read the record.
    out.paired = std::move(record);
    return out;
}

// Called after the device's confirmation and after the owner's approval. Whichever comes first
// gets an empty Output that keeps the channel open; the second one completes the pairing.
PairingCoordinator::Output PairingCoordinator::finishIfReadyLocked(double now) {
    if (!request_ || !request_->deviceConfirmed || !request_->approved) return Output::none();
    AccessProfile profile = request_->terms.profile;
    // Full access cut down to viewing alone is recorded as viewOnly. With any further capability
    // approved, the profile stays full.
    if (profile == AccessProfile::full &&
        *request_->approved == HostCapabilitySet{HostCapability::viewScreen})
        profile = AccessProfile::viewOnly;
    // A copy, because addLocked discards the request that holds these terms.
    const AccessTerms terms = request_->terms;
    return addLocked(*request_->approved, profile, terms, " pareado", now);
}

// Checks the token the device presents, then either pairs at once or, for a guest invitation,
// parks the request until the owner decides. Its failures close the request but leave the window
// open.
PairingCoordinator::Output PairingCoordinator::qrStepLocked(const VXPairingStep::QR& step,
                                                            double now) {
    if (!invite_) return closeRequestLocked(VXPairingState::failed, std::string(kNoQR));
    // The comparison is strict, so an invitation is already stale when now equals expires.
    if (!(now < invite_->expires) || !VXPairing::equal(invite_->token, step.token))
        return closeRequestLocked(VXPairingState::failed, std::string(kQRStale));

    // Viewing is granted in every case; the rest must be both offered and asked for. If the offer
    // holds A and B and the device's grantable list holds B and C, the result is viewing plus B.
    const HostCapabilitySet granted =
        HostCapabilitySet{HostCapability::viewScreen} |
        (invite_->offered & HostCapabilities::grantable(step.capabilities));
    const AccessTerms terms = invite_->terms;
    // Nothing reaches the registry yet. The narrowed set and the terms wait in the request for
    // approveInviteLocked, and any step the device sends meanwhile ends the request as out of
    // order.
    if (terms.isInvite()) {
        request_->step = Step::awaitingHost;
        request_->requested = granted;
        request_->terms = terms;
        last_.reset();
        Output out;
        out.send.push_back(status(VXPairingState::awaitingHost, std::string(kWaitingHost)));
        return out;
    }
    AccessProfile profile = terms.profile;
    if (profile == AccessProfile::full && granted == HostCapabilitySet{HostCapability::viewScreen})
        profile = AccessProfile::viewOnly;
    return addLocked(granted, profile, terms, " pareado pelo QR", now);
}

// Uses the terms stored from the invitation, not those given to approve. With viewing and A
// requested, an owner's set of A and B grants viewing and A, while an empty set still grants
// viewing, which qrStepLocked always puts in the request.
PairingCoordinator::Output PairingCoordinator::approveInviteLocked(HostCapabilitySet capabilities,
                                                                   double now) {
    // The owner may keep or remove what the device asked for, never add to it.
    const HostCapabilitySet granted =
        request_->requested & (HostCapabilitySet{HostCapability::viewScreen} | capabilities);
    const AccessTerms terms = request_->terms;
    return addLocked(granted, terms.profile, terms, " entrou com o convite", now);
}

// ---------------------------------------------------------------------------------------------
// Operations

bool PairingCoordinator::isOpen(double now) {
    std::lock_guard guard(lock_);
    // At the deadline itself the window counts as closed, in agreement with pastDeadlineLocked.
    return deadline_ && now < *deadline_;
}

PairingCoordinator::Output PairingCoordinator::open(double now) {
    std::lock_guard guard(lock_);
    return openLocked(now);
}

std::pair<PairingCoordinator::Output, PairingCoordinator::QRInvite>
PairingCoordinator::openQR(HostCapabilitySet offering, AccessTerms terms, double now) {
    std::lock_guard guard(lock_);
    // Has to run before invite_ is set, since it clears that field.
    Output out = openLocked(now);
    // The offer is narrowed to the profile here, so qrStepLocked can intersect with it directly.
    // The expiry equals the deadline openLocked has just set from the same now.
    QRInvite invite{qrToken_(), clamp(terms.profile, offering), now + config_.windowSeconds, terms};
    invite_ = invite;
    return {std::move(out), std::move(invite)};
}

PairingCoordinator::Output PairingCoordinator::connected(ByteSpan publicKey, std::string_view name,
                                                         double now) {
    std::lock_guard guard(lock_);
    // A connection outside the window is not counted and leaves the stored state alone.
    if (!deadline_ || !(now < *deadline_))
        return refuse(VXPairingState::expired, std::string(kWindowClosed));
    // Counted before the test: with a maximum of 5, the fifth connection gets in and the sixth
    // shuts the window. Only opening the window again sets the count back to 0.
    ++attempts_;
    if (attempts_ > config_.maxAttempts) {
        deadline_.reset();
        request_.reset();
        last_ = std::string(kTooMany);
        return refuse(VXPairingState::failed, std::string(kTooMany));
    }
    Request request;
    // Copied, because the span refers to memory the caller owns.
    request.publicKey.assign(publicKey.begin(), publicKey.end());
    request.name = DeviceRegistry::cleanName(name);
    // A request in progress is dropped without a word to its device.
    request_ = std::move(request);
    // The device speaks first, so there is nothing to send until its commit or QR step arrives.
    return Output::none();
}

// Accepts a step only at the stage that expects it. The deadline is checked first, so a correct
// step that arrives late still ends the window.
PairingCoordinator::Output PairingCoordinator::handle(const std::optional<VXPairingStep>& step,
                                                      double now) {
    std::lock_guard guard(lock_);
    if (!request_) return refuse(VXPairingState::failed, std::string(kNoRequest));
    if (pastDeadlineLocked(now)) return closeLocked(VXPairingState::expired, std::string(kTimeUp));

    // Refers into request_, which the closing and finishing routines empty; r must not be used
    // after calling one of them.
    Request& r = *request_;
    if (step && r.step == Step::awaitingCommit) {
        if (auto* commit = step->as<VXPairingStep::Commit>()) {
            // Stored as received: one of the wrong length fails the later comparison.
            r.commit = commit->digest;
            // Created and sent only once the commitment is stored. The device has thus fixed its
            // own nonce before it sees this one and cannot pick a nonce to steer the code.
            r.hostNonce = nonce_();
            r.step = Step::awaitingReveal;
            Output out;
            out.send.push_back(VXPairingStep::hostNonce(r.hostNonce));
            return out;
        }
        // A QR step is taken only as the first message; after a commit it counts as out of order.
        if (auto* qr = step->as<VXPairingStep::QR>()) return qrStepLocked(*qr, now);
    }
    if (step && r.step == Step::awaitingReveal) {
        if (auto* reveal = step->as<VXPairingStep::DeviceNonce>()) {
            // Recomputed from the key of this connection and the revealed nonce, so neither can
            // differ from what was committed to.
            if (!VXPairing::equal(VXPairing::commitment(r.publicKey, reveal->nonce), r.commit))
                return closeRequestLocked(VXPairingState::failed, std::string(kCommitBroken));
            // Depends on both fingerprints and both nonces, so the two screens agree only if both
            // sides saw the same keys.
            r.code = VXPairing::sas(hostFingerprint_, VXDeviceKey::fingerprint(r.publicKey),
                                    r.hostNonce, reveal->nonce);
            r.step = Step::comparing;
            Output out;
            out.send.push_back(status(VXPairingState::awaitingConfirmation, std::string(kCompare)));
            return out;
        }
    }
    if (step && r.step == Step::comparing) {
        if (auto* confirm = step->as<VXPairingStep::Confirm>()) {
            // Codes that differ may mean someone in between: the owner opens a new window
            // rather than this one taking the next device that comes.
            if (!confirm->codesMatch)
                return closeLocked(VXPairingState::rejected, std::string(kCodeDiffers));
            // The stage stays at comparing, which is what lets approve complete the pairing if the
            // owner answers second.
            r.deviceConfirmed = true;
            return finishIfReadyLocked(now);
        }
    }
    // Reached by a message without a step and by a step of the wrong kind for the stage. Only the
    // request ends; the device may connect again while the window lasts.
    return closeRequestLocked(VXPairingState::failed, std::string(kOutOfOrder));
}

void PairingCoordinator::disconnected() {
    std::lock_guard guard(lock_);
    // After a completed or refused pairing the request is already gone, so the outcome in last_
    // survives the closing of the channel.
    if (request_ && request_->step != Step::done)
        last_ = request_->name + ": desconectou antes de terminar";
    request_.reset();
}

PairingCoordinator::Output PairingCoordinator::tick(double now) {
    std::lock_guard guard(lock_);
    // closeLocked clears the deadline, so an expired window is reported once and later ticks do
    // nothing.
    if (pastDeadlineLocked(now)) return closeLocked(VXPairingState::expired, std::string(kTimeUp));
    return Output::none();
}

std::expected<PairingCoordinator::Output, PairingCoordinator::ApprovalMismatch>
PairingCoordinator::approve(HostCapabilitySet capabilities, AccessTerms terms,
                            std::optional<std::string> device, double now,
                            std::optional<std::string> code) {
    std::lock_guard guard(lock_);
    // An approval with nothing pending is a no-op, not a mismatch.
    if (!request_) return Output::none();
    if (pastDeadlineLocked(now)) return closeLocked(VXPairingState::expired, std::string(kTimeUp));

    Request& r = *request_;
    // The owner decided on what the status display showed; another device may have taken the
    // request's place since. Compared here, under the lock, against the request of this moment.
    if (code && (!r.code || digitsOf(*code) != *r.code))
        return std::unexpected(ApprovalMismatch::code);
    // As with the code, leaving out the device skips its check.
    if (device && upper(*device) != upper(shortDevice(r.publicKey)))
        return std::unexpected(ApprovalMismatch::device);

    // The code path requires a computed code and terms that are not for a guest; guest access
    // comes only through a QR invitation.
    if (r.step == Step::comparing && r.code && !terms.isInvite()) {
        // Viewing is always included, and capabilities that pairing may never give are removed
        // even if the owner passed them.
        r.approved = HostCapabilitySet{HostCapability::viewScreen} |
                     (capabilities - HostCapabilities::neverByPairing);
        r.terms = terms;
        return finishIfReadyLocked(now);
    }
    if (r.step == Step::awaitingHost) return approveInviteLocked(capabilities, now);
    // Too early, or guest terms on the code path: the request stays as it was.
    return Output::none();
}

PairingCoordinator::Output PairingCoordinator::reject(double) {
    std::lock_guard guard(lock_);
    // The owner's no is for the window too: the next device to come would wait for an owner who
    // is no longer looking.
    if (!request_) {
        // Leaves last_ alone, where closeLocked would record a refusal if no outcome stood there
        // yet.
        deadline_.reset();
        invite_.reset();
        return Output::none();
    }
    return closeLocked(VXPairingState::rejected, std::string(kRejected));
}

PairingCoordinator::Output PairingCoordinator::close(double, const std::string& reason) {
    std::lock_guard guard(lock_);
    return closeLocked(VXPairingState::expired, reason);
}

PairingCoordinator::Snapshot PairingCoordinator::snapshot(double now) {
    std::lock_guard guard(lock_);
    Snapshot s;
    s.open = deadline_ && now < *deadline_;
    // Rounded up, so an open window with 0.2 seconds left shows 1 rather than 0.
    s.secondsLeft = s.open ? std::max<int64_t>(0, int64_t(std::ceil(*deadline_ - now))) : 0;
    s.attempts = attempts_;
    s.qr = s.open && invite_.has_value();
    // A request can still be listed when open is false, until tick or another operation notices
    // the deadline.
    if (request_) {
        Pending p;
        p.name = request_->name;
        p.device = shortDevice(request_->publicKey);
        if (request_->code) p.code = VXPairing::display(*request_->code);
        p.deviceConfirmed = request_->deviceConfirmed;
        p.hostApproved = request_->approved.has_value();
        p.invite = request_->step == Step::awaitingHost;
        // Filled only for a guest invitation; a request on the code path has an empty list here.
        for (HostCapability c : request_->requested)
            p.capabilities.push_back(c);
        s.pending = std::move(p);
    }
    s.last = last_;
    return s;
}

} // namespace vx
