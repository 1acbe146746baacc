/*
 * Ties the pairing coordinator, the device registry and the QUIC media server together, and
 * answers the JSON control commands that steer them. Server events, commands and a periodic tick
 * become coordinator calls, whose output goes through apply to be sent, acted on and announced.
 * The server asks the registry and the coordinator through policy; attach must come before pairing
 * traffic or QR codes can work. Device sessions are tracked apart from pairing, so that the tick
 * can end one whose access has run out. lock_ guards the small shared state and is released before
 * calling the coordinator, the registry, the server or a callback.
 */
#include "VXHostKit/access/HostPairingService.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/pairing/VXPairingStep.h"
#include "base/InternetDate.h"
#include "base/Text.h"

namespace vx {

namespace {

using Json = nlohmann::json;
using Terms = PairingCoordinator::AccessTerms;

constexpr std::string_view kNotListening = "o QUIC ainda não está escutando";
constexpr std::string_view kNoRoutes =
    "nenhum endereço deste computador para pôr no QR (sem rede local nem tailnet)";
constexpr std::string_view kNotSigned = "não consegui assinar o QR com a chave do computador";
constexpr std::string_view kNoCodeRequest = "nenhum pedido com código para aprovar";
constexpr std::string_view kCodeChanged = "o pedido mudou; confira o código de novo";
constexpr std::string_view kDeviceChanged = "o pedido mudou; confira o aparelho de novo";
constexpr std::string_view kProfileUsage = "use profile full ou view_only";
constexpr std::string_view kNoDevice = "nenhum aparelho com esse id";
constexpr std::string_view kAmbiguous = "mais de um aparelho com esse começo; use mais dígitos";
// Begins with a space because the device's name goes in front of it, as with kAlreadyRevoked.
constexpr std::string_view kNotChanged = " é convidado ou está revogado; o perfil não muda";
constexpr std::string_view kMissingID = "falta o id do aparelho";
constexpr std::string_view kAlreadyRevoked = " já estava revogado";

constexpr size_t kMaxHostNameBytes = VXPairingQRBody::Limits::maxHostNameBytes;

using Routes = std::vector<std::string>;

// A QR the device can read: routes it would refuse (empty or too long) are left out and only the
// first few are offered, in their order, rather than signing a code no device accepts.
Routes offerableRoutes(Routes routes) {
    using Limits = VXPairingQRBody::Limits;
    // Filtering comes before the cut, so that an unusable route does not take the place of a
    // usable one further down.
    std::erase_if(
        routes, [](const std::string& r) { return r.empty() || r.size() > Limits::maxRouteBytes; });
    if (routes.size() > Limits::maxRoutes) routes.resize(Limits::maxRoutes);
    return routes;
}
// Access times are cast to uint32_t, so requests are clamped to its largest value first.
constexpr int64_t kMaxAccessSeconds = std::numeric_limits<uint32_t>::max();

// Seconds since the Unix epoch, with a fraction; the unit of the times handled in this service.
double systemWallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json failure(std::string_view error) {
    return Json{{"ok", false}, {"error", error}};
}

/// The value at `key` when it is a JSON number with an integral value, clamped into lo...hi;
/// nothing when missing, of another type or with a fractional part. Clamped before any
/// conversion, so that no value is out of range of the type it becomes.
std::optional<int64_t> integerAt(const Json& request, const char* key, int64_t lo, int64_t hi) {
    auto it = request.find(key);
    if (it == request.end()) return std::nullopt;
    // Tested before is_number_integer, which is also true for unsigned values: reading one above
    // the int64_t range as signed would turn it negative. The comparison as uint64_t requires that
    // hi is not negative.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return v > uint64_t(hi) ? hi : std::max(lo, int64_t(v));
    }
    if (it->is_number_integer()) return std::clamp(it->get<int64_t>(), lo, hi);
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // A float counts when it is whole: 60.0 is 60, while 1.5, infinity and NaN give nothing.
        if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
        // Both bounds are compared as doubles before the cast, because casting a value such as
        // 1e300 to int64_t is undefined.
        if (v <= double(lo)) return lo;
        if (v >= double(hi)) return hi;
        return int64_t(v);
    }
    return std::nullopt;
}

// The string at `key`; nothing when it is missing or of another type, so callers cannot tell the
// two apart.
std::optional<std::string> stringAt(const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

/// The array of strings at `key`; nothing when missing, not an array, or holding anything else.
std::optional<std::vector<std::string>> stringsAt(const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const Json& item : *it) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The names come out in declaration order, whatever order the set was filled in; the overload for
// a vector keeps the vector's order and its duplicates.
std::vector<std::string> rawNames(HostCapabilitySet caps) {
    std::vector<std::string> out;
    for (HostCapability c : caps)
        out.emplace_back(rawValue(c));
    return out;
}

std::vector<std::string> rawNames(const std::vector<HostCapability>& caps) {
    std::vector<std::string> out;
    out.reserve(caps.size());
    for (HostCapability c : caps)
        out.emplace_back(rawValue(c));
    return out;
}

/// The notice with every "(<digits> s)" taken out: a countdown alone is no news.
std::string withoutCountdown(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '(') {
            size_t j = i + 1;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9')
                ++j;
            // At least one digit and an exact " s)" are required. In "tela (45 s): no" the whole
            // group goes and "tela : no" remains, while "(Ana)" is copied as it stands. When the
            // digits run to the end of the text, j equals its size, which compare accepts and
            // finds unequal.
            if (j > i + 1 && text.compare(j, 3, " s)") == 0) {
                i = j + 3;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

// A pending device takes precedence over the state of the window, so the countdown shows only
// while nobody is pending.
std::string noticeText(const PairingCoordinator::Snapshot& s) {
    if (s.pending) {
        const auto& p = *s.pending;
        const std::string who = "🔐 " + p.name + " (" + p.device + ")";
        if (p.invite)
            return who + " quer entrar com o convite · confirme no computador (app de menu ou "
                         "vx-host-proto invite)";
        if (p.code) {
            std::string text = who + " quer parear · código " + *p.code;
            // Collects what still holds the pairing up: one item is written after "falta:", and
            // with both, " e " joins them.
            std::vector<std::string> missing;
            if (!p.hostApproved)
                missing.emplace_back("aprovação no computador (vx-host-proto pair)");
            if (!p.deviceConfirmed) missing.emplace_back("confirmação no aparelho");
            if (!missing.empty()) {
                text += " · falta: " + missing[0];
                for (size_t i = 1; i < missing.size(); ++i)
                    text += " e " + missing[i];
            }
            return text;
        }
        // Neither an invite nor a code yet: the pairing has begun, but there is nothing for the
        // owner to compare.
        return who + " iniciou o pareamento…";
    }
    // Tested before the plain open window, whose condition would also be true here.
    if (s.open && s.qr)
        return "🔐 QR de pareamento na tela (" + std::to_string(s.secondsLeft) +
               " s): no aparelho, toque em Parear e leia o QR";
    if (s.open)
        return "🔐 pareamento aberto (" + std::to_string(s.secondsLeft) +
               " s): no aparelho, toque em Parear";
    if (s.last) return "🔐 pareamento fechado: " + *s.last;
    return "🔐 pareamento fechado";
}

// Turns a status into the reason given to the device. An active one has none, and a revoked device
// is told that it is unknown, not that it was revoked.
std::optional<VXDenial> denialFor(AccessStatus status) {
    switch (status) {
    case AccessStatus::expired:
        return VXDenial::expired;
    case AccessStatus::used:
        return VXDenial::sessionsUsed;
    case AccessStatus::revoked:
        return VXDenial::deviceUnknown;
    case AccessStatus::active:
        break;
    }
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Making and attaching

std::shared_ptr<HostPairingService>
HostPairingService::make(std::shared_ptr<DeviceRegistry> registry, Bytes hostFingerprint,
                         std::string hostName, bool requirePairing,
                         PairingCoordinator::Config config, Environment environment) {
    // The service has to be owned by a shared_ptr, because attach uses weak_from_this for its
    // handlers.
    return std::shared_ptr<HostPairingService>(
        new HostPairingService(std::move(registry), std::move(hostFingerprint), std::move(hostName),
                               requirePairing, config, std::move(environment)));
}

// Members are initialized in the order the class declares them, not in the order written here:
// coordinator_ needs registry_ already set and must receive the fingerprint before
// hostFingerprint_ moves it away. Empty functions in the environment select the defaults; an empty
// tickClock_ is filled in by attach.
HostPairingService::HostPairingService(std::shared_ptr<DeviceRegistry> registry,
                                       Bytes hostFingerprint, std::string hostName,
                                       bool requirePairing, PairingCoordinator::Config config,
                                       Environment environment)
    : registry_(std::move(registry)), coordinator_(std::make_shared<PairingCoordinator>(
                                          registry_, hostFingerprint, std::move(hostName), config)),
      requirePairing_(requirePairing), hostFingerprint_(std::move(hostFingerprint)),
      wallClock_(environment.wallClock ? std::move(environment.wallClock)
                                       : std::function<double()>(&systemWallClock)),
      signQR_(environment.signQR
                  ? std::move(environment.signQR)
                  : [](QuicMediaServer& quic,
                       const VXPairingQRBody& body) { return quic.pairingQR(body); }),
      tickClock_(std::move(environment.tickClock)) {}

HostPairingService::~HostPairingService() {
    // A tick holds a strong reference while it runs, so none is under way here, unless that tick
    // dropped the last reference itself and is running this destructor.
    TimerClock::Timer timer;
    {
        std::lock_guard guard(lock_);
        timer = std::move(timer_);
    }
    timer.cancel();
}

VXDeviceAuthPolicy HostPairingService::policy() const {
    // Holds the registry and the coordinator, never the service: the media server that keeps
    // this policy is itself reached from the service.
    VXDeviceAuthPolicy p;
    // The clock is read at each question, not when the policy is made, so access that runs out
    // later is judged at the time of the question.
    p.lookup = [registry = registry_, clock = wallClock_](ByteSpan fingerprint) {
        return registry->lookup(fingerprint, clock());
    };
    p.pairingOpen = [coordinator = coordinator_, clock = wallClock_] {
        return coordinator->isOpen(clock());
    };
    p.requirePairing = requirePairing_;
    p.refusal = [registry = registry_, clock = wallClock_](ByteSpan fingerprint) {
        return registry->refusal(fingerprint, clock());
    };
    return p;
}

void HostPairingService::attach(const std::shared_ptr<QuicMediaServer>& quic) {
    if (!quic) return;
    {
        std::lock_guard guard(lock_);
        // Only the first attach counts; a later one changes nothing, even with another server.
        if (attached_) return;
        attached_ = true;
        quic_ = quic;
    }
    // The handlers and the timer hold the service weakly and quic_ holds the server weakly, so
    // neither keeps the other alive. An event that arrives after the service is gone is dropped.
    std::weak_ptr<HostPairingService> weak = weak_from_this();
    quic->onPairingConnected() = [weak](const QuicMediaServer::Peer& peer) {
        if (auto self = weak.lock()) self->pairingConnected(peer);
    };
    quic->onPairingFrame() = [weak](VXFrame frame) {
        if (auto self = weak.lock()) self->pairingFrame(frame);
    };
    quic->onPairingDisconnected() = [weak] {
        if (auto self = weak.lock()) self->pairingDisconnected();
    };

    // Without a clock from the environment, ticks run on a queue that the service owns, since the
    // clock is built on a reference to it.
    if (!tickClock_) {
        tickQueue_ = std::make_unique<DispatchQueue>("vx.pairing.tick");
        tickClock_ = TimerClock::system(*tickQueue_);
    }
    TimerClock::Timer timer = tickClock_->every(tickInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    // The timer is made before the lock is taken: a tick takes lock_ too and could not proceed if
    // it fired while lock_ was held here.
    std::lock_guard guard(lock_);
    timer_ = std::move(timer);
}

// ---------------------------------------------------------------------------------------------
// Pairing channel and tick

void HostPairingService::pairingConnected(const QuicMediaServer::Peer& peer) {
    const auto* pairing = std::get_if<VXPeerIdentity::Pairing>(&peer.identity.value);
    // A peer whose identity is not a pairing one is ignored, and the coordinator never hears of
    // it.
    if (!pairing) return;
    apply(coordinator_->connected(pairing->publicKey, pairing->name, now()), 0);
}

void HostPairingService::pairingFrame(const VXFrame& frame) {
    // Stays empty when the frame is not protobuf, does not parse or holds no pairing request. The
    // coordinator is still called, so that it decides what such a frame means for the pairing; the
    // request id then stays 0.
    std::optional<VXPairingStep> step;
    uint64_t requestID = 0;
    if (frame.flags & VXFrameFlags::protobuf) {
        if (auto parsed = VXRpcRequest::parse(frame.payload)) {
            if (const auto* request = parsed->second.as<VXRpcRequest::Pairing>()) {
                step = request->step;
                requestID = parsed->first;
            }
        }
    }
    apply(coordinator_->handle(step, now()), requestID);
}

void HostPairingService::pairingDisconnected() {
    // This call gives no output to send, so the notice is all that may need refreshing.
    coordinator_->disconnected();
    announce();
}

// Lets the coordinator act on the passing of time, then checks the connected device's access,
// which can run out without any event.
void HostPairingService::tick() {
    apply(coordinator_->tick(now()), 0);
    checkActiveAccess(now());
}

// The one way out for coordinator output: messages first, then the closing, the report of a new
// pairing and the notice. It takes lock_ and runs callbacks, so callers must not hold the lock.
void HostPairingService::apply(const PairingCoordinator::Output& output, uint64_t requestID) {
    std::shared_ptr<QuicMediaServer> quic;
    {
        std::lock_guard guard(lock_);
        // Zero stands for output that answers no request, such as that of a tick or an owner's
        // command. It goes out under the id of the device's latest request: after a frame with id
        // 7, an approval is sent under 7 as well.
        if (requestID != 0) {
            lastRequestID_ = requestID;
        } else {
            requestID = lastRequestID_;
        }
        quic = quic_.lock();
    }
    if (quic) {
        for (size_t i = 0; i < output.send.size(); ++i) {
            // Only the last message carries the closing delay; with three messages that is i == 2.
            // Attached to an earlier one, it could close the connection before the rest is sent.
            const bool closes = output.close && i + 1 == output.send.size();
            quic->sendPairing(VXRpc::pairingResponse(requestID, output.send[i]),
                              closes ? std::optional(closeDelay) : std::nullopt);
        }
        // With no message to carry the delay, the connection is closed directly.
        if (output.close && output.send.empty()) quic->disconnectPairing();
    }
    // The callback is copied before the call, so replacing onPaired from inside it does not
    // destroy the function that is running.
    if (output.paired)
        if (auto callback = onPaired) callback(*output.paired);
    announce();
}

// Reports a notice when it differs from the last one apart from its countdown. Going from "(120
// s)" to "(119 s)" gives the same key and stays silent; when something else changes, the full text
// is delivered with its seconds.
void HostPairingService::announce() {
    const std::string text = noticeText(coordinator_->snapshot(now()));
    std::string key = withoutCountdown(text);
    bool fresh = false;
    {
        // Comparing and storing under one lock keeps two threads with the same news from both
        // reporting it.
        std::lock_guard guard(lock_);
        fresh = !lastNotice_ || *lastNotice_ != key;
        lastNotice_ = std::move(key);
    }
    if (fresh)
        if (auto callback = onNotice) callback(text);
}

void HostPairingService::checkActiveAccess(double now) {
    std::optional<std::string> id;
    {
        std::lock_guard guard(lock_);
        id = activeDevice_;
    }
    if (!id) return;
    const auto status = registry_->status(*id, now);
    // Nothing to do for a device the registry gives no status for, nor for one whose access still
    // holds.
    if (!status || *status == AccessStatus::active) return;
    bool reported = false;
    std::shared_ptr<QuicMediaServer> quic;
    {
        std::lock_guard guard(lock_);
        // Marks the device as reported in the same step that reads the mark, so onAccessEnded runs
        // once although the disconnect below repeats. clientConnected clears the mark when a
        // device connects.
        reported = endedNotified_ == id;
        endedNotified_ = id;
        quic = quic_.lock();
    }
    // Asked again at every tick until the owner reports the device gone.
    if (quic)
        if (auto reason = denialFor(*status)) quic->disconnect(*id, *reason);
    // A revoked device is disconnected above but not reported as ended access; the revoke command
    // has its own callback, onRevoked.
    if (reported || *status == AccessStatus::revoked) return;
    if (auto device = registry_->device(*id))
        if (auto callback = onAccessEnded) callback(*device, *status);
}

// ---------------------------------------------------------------------------------------------
// Device sessions

void HostPairingService::clientConnected(const std::optional<VXPeerIdentity>& identity,
                                         double now) {
    // Stays empty for a client without an identity or with one that is not a paired device. Such a
    // client still takes the place of the active device.
    std::optional<std::string> id;
    if (identity)
        if (const auto* device = std::get_if<VXPeerIdentity::Device>(&identity->value))
            id = device->device.id;
    std::optional<std::string> previous;
    {
        std::lock_guard guard(lock_);
        previous = activeDevice_;
    }
    // A client that takes over from another transport comes without a disconnect of the one it
    // replaced: that device's sitting ends here, or it would stay in its sitting for good.
    if (previous && previous != id) registry_->noteDisconnected(*previous, now);
    // When the same device connects again, previous equals id and only this call is made, so its
    // sitting is not closed in between.
    if (id) registry_->noteConnected(*id, now);
    std::lock_guard guard(lock_);
    activeDevice_ = id;
    if (id) endedNotified_.reset();
}

void HostPairingService::clientDisconnected(double now) {
    std::optional<std::string> id;
    {
        std::lock_guard guard(lock_);
        // Taking the id out under the lock means that a second disconnect finds nothing and the
        // registry is told once.
        id = std::exchange(activeDevice_, std::nullopt);
    }
    if (id) registry_->noteDisconnected(*id, now);
}

// ---------------------------------------------------------------------------------------------
// Control commands

PairingCoordinator::Snapshot HostPairingService::openWindow() {
    // Forgets the connection that held an earlier window, so that its end cannot close the new
    // one. handleControl records the new holder afterwards.
    held(std::nullopt);
    apply(coordinator_->open(now()), 0);
    return coordinator_->snapshot(now());
}

void HostPairingService::held(std::optional<uint64_t> holder) {
    std::lock_guard guard(lock_);
    holder_ = holder;
}

void HostPairingService::controlClosed(uint64_t connection) {
    {
        std::lock_guard guard(lock_);
        // The end of a connection matters only if it holds the window. An empty holder never
        // equals a connection number, so a window opened without one stays open.
        if (holder_ != connection) return;
        holder_.reset();
    }
    // Nobody is left to answer the device: the terminal that would have asked the owner is gone.
    apply(coordinator_->close(now(), std::string(closedByOwner)), 0);
}

Json HostPairingService::pairingReply() {
    return Json{{"ok", true}, {"pairing", json(coordinator_->snapshot(now()))}};
}

std::optional<Json> HostPairingService::handleControl(const Json& request,
                                                      std::optional<uint64_t> connection) {
    // Nothing is returned when the request is no object, has no "cmd" string or names a command
    // not handled here; a known command that fails answers with "ok" false instead.
    if (!request.is_object()) return std::nullopt;
    const auto cmd = stringAt(request, "cmd");
    if (!cmd) return std::nullopt;

    // Requests and the ends of connections come one at a time on the control queue, so the
    // holder is recorded before its connection's end can be heard.
    const auto whileConnected = request.find("while_connected");
    // Only a JSON true counts, not 1 or "true". Without a connection number the holder stays
    // empty.
    const std::optional<uint64_t> holder =
        whileConnected != request.end() && *whileConnected == true ? connection : std::nullopt;
    if (*cmd == "pair.open") {
        openWindow();
        held(holder);
        return pairingReply();
    }
    if (*cmd == "pair.qr") {
        const auto seconds = integerAt(request, "access_seconds", 0, kMaxAccessSeconds).value_or(0);
        auto reply = openQR(stringsAt(request, "capabilities"),
                            Terms{AccessProfile::full, uint32_t(seconds), 0});
        // On success the holder is replaced even by an empty one, so the end of an older
        // connection cannot close this QR.
        if (reply["ok"] == true) held(holder);
        return reply;
    }
    if (*cmd == "invite.qr") {
        const auto minutes = integerAt(request, "minutes", 0, 10'080);
        // Missing minutes mean an hour, and 0 or less becomes 60 seconds, so the terms never carry
        // the 0 that an absent "access_seconds" gives in pair.qr. 90 gives 5400, and the upper
        // bound gives 604800, which fits uint32_t.
        const int64_t seconds = !minutes ? 3600 : *minutes < 1 ? 60 : *minutes * 60;
        const auto sessions = integerAt(request, "sessions", 1, 10).value_or(1);
        auto control = request.find("control");
        const bool mayControl =
            control != request.end() && control->is_boolean() && control->get<bool>();
        // Viewing is always part of an invite; control is added only for a JSON true.
        std::vector<std::string> offered{std::string(rawValue(HostCapability::viewScreen))};
        if (mayControl) offered.emplace_back(rawValue(HostCapability::controlInput));
        auto reply =
            openQR(offered, Terms{AccessProfile::guest, uint32_t(seconds), uint32_t(sessions)});
        if (reply["ok"] == true) held(holder);
        return reply;
    }
    if (*cmd == "pair.status") return pairingReply();
    if (*cmd == "pair.approve") return approve(request);
    if (*cmd == "pair.reject") {
        apply(coordinator_->reject(now()), 0);
        return pairingReply();
    }
    if (*cmd == "pair.close") {
        apply(coordinator_->close(now(), std::string(closedByOwner)), 0);
        return pairingReply();
    }
    if (*cmd == "devices") return devices();
    if (*cmd == "device.profile") return setProfile(request);
    if (*cmd == "revoke") return revoke(request);
    return std::nullopt;
}

Json HostPairingService::openQR(const std::optional<std::vector<std::string>>& capabilities,
                                Terms terms) {
    std::shared_ptr<QuicMediaServer> quic;
    {
        std::lock_guard guard(lock_);
        quic = quic_.lock();
    }
    // The port and the routes are checked before the coordinator opens anything, so these two
    // failures leave the pairing state as it was.
    const std::optional<uint16_t> port = quic ? quic->boundPort() : std::nullopt;
    if (!port) return failure(kNotListening);
    std::vector<std::string> routes = offerableRoutes(qrRoutes ? qrRoutes() : Routes{});
    if (routes.empty()) return failure(kNoRoutes);
    // A missing list means the default offer, while an empty list is taken at its word and offers
    // nothing.
    const HostCapabilitySet offer = capabilities ? HostCapabilities::grantable(*capabilities)
                                                 : HostCapabilities::approvalDefault;

    // The window has to open before the QR can be built, because the token and the expiry come
    // from it. From here on, a failure must close it again.
    auto [output, invite] = coordinator_->openQR(offer, terms, now());
    apply(output, 0);

    // The name is cut to the byte limit. The expiry is rounded down, so 1700.9 becomes 1700 and
    // the QR never promises more time than the window has; the lower bound of 0 keeps a negative
    // value out of the unsigned cast.
    VXPairingQRBody body(
        quic->publicKeyX963(),
        std::string(text::prefixFittingBytes(coordinator_->name(), kMaxHostNameBytes)),
        std::move(routes), *port, invite.token, rawNames(invite.offered),
        uint64_t(std::max(0.0, std::floor(invite.expires))), terms.profile == AccessProfile::guest,
        terms.accessSeconds, terms.sessions);
    auto text = signQR_(*quic, body);
    // A device refuses a text beyond the limit: the routes tried last give way first.
    while (text && text->size() > VXPairingQRBody::Limits::maxText && body.routes.size() > 1) {
        // The routes are part of the signed text, so each shorter list is signed anew. With A, B
        // and C, the text is tried with all three, then with A and B, then with A alone; the last
        // route is never dropped.
        body.routes.pop_back();
        text = signQR_(*quic, body);
    }
    // Either signing failed or one route alone is still too long. The window is closed, as no QR
    // exists with which to use it.
    if (!text || text->size() > VXPairingQRBody::Limits::maxText) {
        apply(coordinator_->close(now(), std::string(closedByOwner)), 0);
        return failure(text ? kNoRoutes : kNotSigned);
    }
    // The routes in the reply are those left in the signed text, which may be fewer than qrRoutes
    // gave.
    return Json{{"ok", true},
                {"qr", *text},
                {"routes", std::move(body.routes)},
                {"fingerprint", quic->fingerprintShort()},
                {"pairing", json(coordinator_->snapshot(now()))}};
}

Json HostPairingService::approve(const Json& request) {
    const auto names = stringsAt(request, "capabilities");
    // A missing list, or one that holds anything but strings, counts as the default approval.
    const HostCapabilitySet asked =
        HostCapabilities::grantable(names ? *names : rawNames(HostCapabilities::approvalDefault));

    const auto before = coordinator_->snapshot(now());
    if (before.pending && before.pending->invite) {
        // The approval holds only for the device the owner was shown: the one named, or else the
        // one pending when the command looked. Another request in its place is not approved.
        const auto device = stringAt(request, "device").value_or(before.pending->device);
        // For an invite, leaving the key out passes every capability, so the approval itself sets
        // no narrower limit.
        const HostCapabilitySet caps =
            request.contains("capabilities") ? asked : HostCapabilities::all;
        auto output = coordinator_->approve(caps, Terms{}, device, now());
        if (!output) return failure(kDeviceChanged);
        apply(*output, 0);
        // The output is applied even when it pairs nobody, so its messages still reach the device;
        // the owner is then told that the request changed.
        if (!output->paired) return failure(kDeviceChanged);
        return pairingReply();
    }

    const auto current = coordinator_->snapshot(now());
    // A pending device without a code gives the owner nothing to compare, so it cannot be approved
    // here.
    if (!current.pending || !current.pending->code) return failure(kNoCodeRequest);
    // Likewise for a code: the one given, or else the one pending when the command looked.
    const auto code = stringAt(request, "code").value_or(*current.pending->code);
    const auto seconds = integerAt(request, "access_seconds", 0, kMaxAccessSeconds).value_or(0);
    auto output = coordinator_->approve(asked, Terms{AccessProfile::full, uint32_t(seconds), 0},
                                        std::nullopt, now(), code);
    // The error tells which check failed, so the owner learns whether to compare the code or the
    // device again.
    if (!output)
        return failure(output.error() == PairingCoordinator::ApprovalMismatch::code
                           ? kCodeChanged
                           : kDeviceChanged);
    apply(*output, 0);
    return pairingReply();
}

Json HostPairingService::devices() {
    Json list = Json::array();
    // One time for the whole list, so that all statuses are judged at the same moment.
    const double t = now();
    for (const auto& device : registry_->all())
        list.push_back(
            json(device, registry_->status(device.id, t).value_or(AccessStatus::revoked)));
    return Json{{"ok", true}, {"devices", std::move(list)}};
}

Json HostPairingService::setProfile(const Json& request) {
    const auto id = stringAt(request, "id");
    const auto raw = stringAt(request, "profile");
    const auto profile = raw ? accessProfile(*raw) : std::nullopt;
    // The guest profile is refused here although accessProfile knows it: in this service only an
    // invite's terms carry it.
    if (!id || !profile || *profile == AccessProfile::guest) return failure(kProfileUsage);
    // The text may be just the beginning of an id, so several records can match. The change goes
    // ahead only with exactly one.
    const auto matches = registry_->resolve(*id);
    if (matches.empty()) return failure(kNoDevice);
    if (matches.size() > 1) return failure(kAmbiguous);
    const auto updated = registry_->setProfile(matches[0].id, *profile);
    if (!updated) return failure(matches[0].name + std::string(kNotChanged));
    return Json{
        {"ok", true},
        {"device",
         json(*updated, registry_->status(updated->id, now()).value_or(AccessStatus::active))}};
}

Json HostPairingService::revoke(const Json& request) {
    const auto id = stringAt(request, "id");
    if (!id) return failure(kMissingID);
    const auto matches = registry_->resolve(*id);
    if (matches.empty()) return failure(kNoDevice);
    if (matches.size() > 1) return failure(kAmbiguous);
    // The record as it was before the revocation: onRevoked receives this one, while the reply
    // reads the registry again to show the new state.
    const DeviceRegistry::Device& before = matches[0];
    if (!registry_->revoke(before.id, now()))
        return failure(before.name + std::string(kAlreadyRevoked));
    if (auto callback = onRevoked) callback(before);
    return Json{{"ok", true},
                {"device", json(registry_->device(before.id).value_or(before), std::nullopt)}};
}

// ---------------------------------------------------------------------------------------------
// JSON shapes

nlohmann::json HostPairingService::json(const PairingCoordinator::Snapshot& s) {
    // Optional values are left out of the object, not written as null, so a reader must test for
    // "last", "pending" and "code".
    nlohmann::json out{
        {"open", s.open}, {"seconds_left", s.secondsLeft}, {"attempts", s.attempts}, {"qr", s.qr}};
    if (s.last) out["last"] = *s.last;
    if (s.pending) {
        const auto& p = *s.pending;
        nlohmann::json pending{{"name", p.name},
                               {"device", p.device},
                               {"device_confirmed", p.deviceConfirmed},
                               {"host_approved", p.hostApproved},
                               {"invite", p.invite},
                               {"capabilities", rawNames(p.capabilities)}};
        if (p.code) pending["code"] = *p.code;
        out["pending"] = std::move(pending);
    }
    return out;
}

// The status is passed in because it depends on the time and is not part of the record; without
// one, as in the reply to a revocation, the key is left out. A record with no session count shows
// 0.
nlohmann::json HostPairingService::json(const DeviceRegistry::Device& d,
                                        std::optional<AccessStatus> status) {
    nlohmann::json out{{"id", d.id},
                       {"short_id", d.shortID()},
                       {"name", d.name},
                       {"capabilities", rawNames(d.capabilities)},
                       {"paired_at", formatInternetDate(d.pairedAt)},
                       {"revoked", d.revoked},
                       {"profile", rawValue(d.accessProfile())},
                       {"sessions_used", d.sessionsUsed.value_or(0)}};
    if (status) out["status"] = rawValue(*status);
    if (d.expiresAt) out["expires_at"] = formatInternetDate(*d.expiresAt);
    if (d.sessionLimit) out["session_limit"] = *d.sessionLimit;
    if (d.lastUsedAt) out["last_used_at"] = formatInternetDate(*d.lastUsedAt);
    if (d.revokedAt) out["revoked_at"] = formatInternetDate(*d.revokedAt);
    return out;
}

} // namespace vx
