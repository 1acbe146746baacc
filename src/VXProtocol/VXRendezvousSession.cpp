/*
 * Runs the rendezvous state machine for both roles, gathering outgoing datagrams in a list that
 * the calls return. Starting creates registrations per room and mode; the service's replies then
 * move the state from registering to waitingPeer, and to punching once peer candidates arrive.
 * Probes and acks from other addresses end a client in direct, but only extend a host's peer list.
 * The tick repeats registrations and keepalives and turns an expired phase into a relay attempt, a
 * failure or, for a punching host, more waiting. Ticks and datagrams are ignored until the session
 * has started.
 */
#include "VXProtocol/VXRendezvousSession.h"

#include <algorithm>
#include <utility>

namespace vx {

using VXRendezvous::Message;
using VXRendezvous::Mode;
using VXRendezvous::Packet;
using VXRendezvous::Role;
using VXRendezvous::RoomID;

namespace {

// A clock reading earlier than the stored time counts as no time passed; plain unsigned
// subtraction would wrap to a huge value and fire the timeouts at once.
uint64_t since(uint64_t nowUs, uint64_t thenUs) {
    return nowUs >= thenUs ? nowUs - thenUs : 0;
}

} // namespace

std::string VXRendezvousSession::Failure::description() const {
    switch (kind) {
    case Case::rejected:
        return "recusado pelo serviço (" + std::string(VXRendezvous::name(code)) + ")";
    case Case::noAnswer:
        return "serviço de rendezvous não respondeu";
    case Case::noPeer:
        return "o computador não está na sala (desligado ou sem rendezvous)";
    case Case::punchFailed:
        return "sem caminho direto (NAT restritivo)";
    case Case::relayUnavailable:
        return "relay indisponível";
    }
    return {};
}

std::string_view name(VXRendezvousSession::State::Case state) {
    using C = VXRendezvousSession::State::Case;
    switch (state) {
    case C::direct:
        return "direct";
    case C::failed:
        return "failed";
    case C::registering:
        return "registering";
    case C::waitingPeer:
        return "waitingPeer";
    case C::punching:
        return "punching";
    case C::relayWaiting:
        return "relayWaiting";
    case C::relay:
        return "relay";
    }
    return "?";
}

std::string VXRendezvousSession::State::description() const {
    if (kind == Case::direct) return "direct " + address.description();
    if (kind == Case::failed) return "failed: " + failure.description();
    return std::string(name(kind));
}

VXRendezvousSession::VXRendezvousSession(Role role, std::vector<RoomID> rooms,
                                         VXSocketAddress server,
                                         std::vector<VXSocketAddress> locals, Plan plan,
                                         bool hostRelay, Config config, uint64_t nonce)
    : role_(role), server_(server), plan_(plan), config_(config), hostRelay_(hostRelay),
      rooms_(std::move(rooms)), nextNonce_(nonce), probeNonce_(nonce ^ probeNonceMask) {
    setLocals(std::move(locals));
}

void VXRendezvousSession::setLocals(std::vector<VXSocketAddress> locals) {
    if (locals.size() > VXRendezvous::maxLocalCandidates)
        locals.resize(VXRendezvous::maxLocalCandidates);
    locals_ = std::move(locals);
}

uint64_t VXRendezvousSession::retryDelay(int attempts) const {
    // Attempts 1 to 17 become shifts 0 to 16, so the delay doubles each time. With the defaults,
    // attempt 1 waits 300 ms, attempt 2 600 ms and attempt 7 19.2 s; attempt 8 would need 38.4 s
    // and gets the 30 s maximum.
    const int shift = std::min(std::max(attempts, 1), 17) - 1;
    // Saturates instead of overflowing for a huge configured first delay.
    if (config_.registerRetryUs > (config_.maxRetryUs >> shift)) return config_.maxRetryUs;
    return std::min(config_.registerRetryUs << shift, config_.maxRetryUs);
}

bool VXRendezvousSession::hasRoom(const RoomID& room) const {
    return std::find(rooms_.begin(), rooms_.end(), room) != rooms_.end();
}

void VXRendezvousSession::addRegistration(const RoomID& room, Mode mode) {
    // One registration per room and mode. A repeated call keeps the existing entry with its nonce,
    // attempts and registered flag.
    for (const auto& r : regs_)
        if (r.room == room && r.mode == mode) return;
    Registration r;
    r.room = room;
    r.mode = mode;
    // Each registration has its own nonce, which lets fromService tell which one a reply confirms.
    r.nonce = nextNonce_++;
    regs_.push_back(r);
}

void VXRendezvousSession::addRegistrations(const RoomID& room) {
    if (isHost()) {
        // A host may hold two registrations in a room, one for each mode, while a client starts
        // with one and gains the relay one only through relayFallback.
        addRegistration(room, Mode::rendezvous);
        if (hostRelay_) addRegistration(room, Mode::relay);
    } else {
        addRegistration(room, plan_ == Plan::relayOnly ? Mode::relay : Mode::rendezvous);
    }
}

void VXRendezvousSession::send(const RoomID& room, Packet packet, const VXSocketAddress& to,
                               Sends& out) const {
    out.push_back(Send{to, Message{room, std::move(packet)}.encode()});
}

VXRendezvousSession::Sends VXRendezvousSession::start(uint64_t nowUs) {
    Sends out;
    if (started_) return out;
    started_ = true;
    phaseStartUs_ = nowUs;
    for (const auto& room : rooms_)
        addRegistrations(room);
    sendDue(nowUs, out);
    return out;
}

void VXRendezvousSession::sendDue(uint64_t nowUs, Sends& out) {
    const int limit = attemptLimit();
    for (auto& r : regs_) {
        if (r.registered) continue;
        // The first attempt goes out at once; later ones wait for the delay earned by the attempts
        // already made.
        if (r.attempts > 0 && since(nowUs, r.lastSentUs) < retryDelay(r.attempts)) continue;
        // Only a client runs out of attempts. A host keeps retrying at the capped delay.
        if (!isHost() && r.attempts >= limit) continue;
        ++r.attempts;
        r.lastSentUs = nowUs;
        ++stats_.registrations;
        send(r.room, Packet::register_(role_, r.mode, r.nonce, locals_), server_, out);
    }
    if (isHost() || regs_.empty()) return;
    if (state_.kind != State::Case::registering && state_.kind != State::Case::relayWaiting) return;
    uint64_t latest = 0;
    // A client gives up only if every registration is unconfirmed and out of attempts, and one
    // more delay has passed since the last send. With the defaults and exact ticks, sends fall at
    // 0, 0.3, 0.9, 2.1 and 4.5 s, and noAnswer follows at 9.3 s.
    for (const auto& r : regs_) {
        if (r.registered || r.attempts < limit) return;
        latest = std::max(latest, r.lastSentUs);
    }
    if (since(nowUs, latest) >= retryDelay(limit)) state_ = State::failed(Failure::noAnswer());
}

void VXRendezvousSession::sendKeepalives(uint64_t nowUs, Sends& out) {
    for (const auto& room : rooms_) {
        bool any = false;
        uint64_t latestOk = 0;
        for (const auto& r : regs_) {
            if (r.room != room) continue;
            any = any || r.registered;
            latestOk = std::max(latestOk, r.lastOkUs);
        }
        if (!any) continue;
        auto kept = lastKeepaliveUs_.find(room);
        // One keepalive serves the whole room. The interval runs from the previous keepalive or,
        // before the first one, from the room's latest confirmation.
        const uint64_t reference = kept != lastKeepaliveUs_.end() ? kept->second : latestOk;
        if (since(nowUs, reference) < config_.keepaliveUs) continue;
        lastKeepaliveUs_[room] = nowUs;
        ++stats_.keepalives;
        send(room, Packet::keepalive(role_), server_, out);
        for (auto& r : regs_) {
            if (r.room != room) continue;
            // After three intervals without a confirmation (60 s by default) the registration
            // counts as lost. Zero attempts make it due again on the next sendDue, with the delays
            // starting over.
            if (since(nowUs, r.lastOkUs) >= 3 * config_.keepaliveUs) {
                r.registered = false;
                r.attempts = 0;
            }
        }
    }
}

void VXRendezvousSession::relayFallback(uint64_t nowUs, Sends& out) {
    state_ = State::of(State::Case::relayWaiting);
    // The relay timeout counts from here, not from the phase that just ended. The rendezvous
    // registrations stay in place beside the new relay ones.
    phaseStartUs_ = nowUs;
    for (const auto& room : rooms_)
        addRegistration(room, Mode::relay);
    sendDue(nowUs, out);
}

void VXRendezvousSession::probeBurst(uint64_t nowUs, Sends& out) {
    // Recorded before the room check, so tick spaces bursts by probeIntervalUs even when nothing
    // can be sent.
    lastProbeUs_ = nowUs;
    if (rooms_.empty()) return;
    for (const auto& candidate : candidates_)
        send(rooms_.front(), Packet::probe(role_, probeNonce_), candidate, out);
    stats_.probesSent += int64_t(candidates_.size());
}

VXRendezvousSession::Sends VXRendezvousSession::tick(uint64_t nowUs) {
    Sends out;
    if (!started_ || state_.kind == State::Case::failed) return out;
    // This can already end the session with noAnswer; the switch below then does nothing.
    sendDue(nowUs, out);
    sendKeepalives(nowUs, out);
    switch (state_.kind) {
    case State::Case::waitingPeer:
        // Only a client times out here; a host waits for peers indefinitely.
        if (isHost() || since(nowUs, phaseStartUs_) < config_.peerTimeoutUs) break;
        if (plan_ == Plan::directThenRelay)
            relayFallback(nowUs, out);
        else
            state_ = State::failed(Failure::noPeer());
        break;
    case State::Case::punching:
        if (since(nowUs, punchStartUs_) < config_.punchTimeoutUs) {
            if (since(nowUs, lastProbeUs_) >= config_.probeIntervalUs) probeBurst(nowUs, out);
        } else if (isHost()) {
            // A failed punch is not final for a host: it waits again, ready for the next candidate
            // list.
            state_ = State::of(State::Case::waitingPeer);
        } else if (plan_ == Plan::directThenRelay) {
            relayFallback(nowUs, out);
        } else {
            state_ = State::failed(Failure::punchFailed());
        }
        break;
    case State::Case::relayWaiting:
        if (since(nowUs, phaseStartUs_) >= config_.relayTimeoutUs)
            state_ = State::failed(Failure::relayUnavailable());
        break;
    default:
        break;
    }
    return out;
}

// Takes an address that proved reachable by a probe or a matching ack. A client keeps the first
// one, because once in direct it ignores later calls, as it does in the relay states. A host's
// state stays unchanged, so it leaves punching only by timeout.
void VXRendezvousSession::accept(const VXSocketAddress& address) {
    const auto s = state_.kind;
    if (!isHost()) {
        if (plan_ == Plan::relayOnly) return;
        if (s != State::Case::registering && s != State::Case::waitingPeer &&
            s != State::Case::punching)
            return;
        state_ = State::direct(address);
        ++stats_.punched;
        return;
    }
    // Removing and appending again moves a known address to the newest end, so the trim below
    // drops those heard from least recently. With maxPeers 8, a ninth address pushes out the
    // first.
    std::erase(peers_, address);
    peers_.push_back(address);
    const size_t limit = size_t(std::max(config_.maxPeers, 0));
    if (peers_.size() > limit) peers_.erase(peers_.begin(), peers_.end() - ptrdiff_t(limit));
    if (s == State::Case::waitingPeer || s == State::Case::punching) ++stats_.punched;
}

VXRendezvousSession::Sends VXRendezvousSession::receive(const VXSocketAddress& from, ByteSpan bytes,
                                                        uint64_t nowUs) {
    Sends out;
    if (!started_) return out;
    auto message = Message::parse(bytes);
    if (!message || !hasRoom(message->room)) return out;
    // Service messages count only when they come from the server's address; from elsewhere only
    // probes and acks are looked at.
    if (from == server_) {
        fromService(*message, nowUs, out);
        return out;
    }
    const Role peerRole = VXRendezvous::other(role_);
    if (auto* probe = std::get_if<Packet::Probe>(&message->packet.value)) {
        if (probe->role != peerRole) return out;
        ++stats_.probesReceived;
        accept(from);
        // The ack returns the sender's own nonce and goes out even if accept ignored the address.
        send(message->room, Packet::probeAck(role_, probe->nonce), from, out);
    } else if (auto* ack = std::get_if<Packet::ProbeAck>(&message->packet.value)) {
        // Only an ack bearing this session's probe nonce proves that one of its own probes got
        // through.
        if (ack->role == peerRole && ack->nonce == probeNonce_) accept(from);
    }
    return out;
}

void VXRendezvousSession::fromService(const Message& message, uint64_t nowUs, Sends& out) {
    const Role peerRole = VXRendezvous::other(role_);
    const auto& packet = message.packet.value;
    if (auto* p = std::get_if<Packet::Registered>(&packet)) {
        if (p->role != role_) return;
        observed_ = p->observed;
        bool matched = false;
        for (auto& r : regs_) {
            if (r.room != message.room) continue;
            // An entry already registered is refreshed by any confirmation for its room, whatever
            // the nonce; a pending one needs its own nonce.
            if (r.nonce == p->nonce || r.registered) {
                r.registered = true;
                r.lastOkUs = nowUs;
                matched = true;
            }
        }
        // Only the first confirmation advances the state; later ones just refresh lastOkUs and the
        // observed address.
        if (!matched || state_.kind != State::Case::registering) return;
        const bool toRelay = !isHost() && plan_ == Plan::relayOnly;
        state_ = State::of(toRelay ? State::Case::relayWaiting : State::Case::waitingPeer);
        phaseStartUs_ = nowUs;
    } else if (auto* p = std::get_if<Packet::Peer>(&packet)) {
        if (p->role != peerRole) return;
        candidates_.clear();
        for (const auto& c : p->candidates)
            if (std::find(candidates_.begin(), candidates_.end(), c) == candidates_.end())
                candidates_.push_back(c);
        if (candidates_.empty()) return;
        const auto s = state_.kind;
        if (s == State::Case::failed || s == State::Case::relayWaiting || s == State::Case::relay)
            return;
        // A direct path stands while its address is among the new candidates; otherwise punching
        // starts over.
        if (s == State::Case::direct &&
            std::find(candidates_.begin(), candidates_.end(), state_.address) != candidates_.end())
            return;
        state_ = State::of(State::Case::punching);
        punchStartUs_ = nowUs;
        probeBurst(nowUs, out);
    } else if (auto* p = std::get_if<Packet::RelayReady>(&packet)) {
        if (p->role != role_) return;
        ++stats_.relayReady;
        relayReady_ = true;
        const auto s = state_.kind;
        // The flag is set in every state, but only a client whose plan allows relay switches to
        // it, and not while punching or after a final state.
        if (!isHost() && plan_ != Plan::direct &&
            (s == State::Case::registering || s == State::Case::waitingPeer ||
             s == State::Case::relayWaiting))
            state_ = State::of(State::Case::relay);
    } else if (auto* p = std::get_if<Packet::Error>(&packet)) {
        ++stats_.errors;
        switch (p->code) {
        case VXRendezvous::ErrorCode::unknownRoom:
            for (auto& r : regs_) {
                if (r.room != message.room) continue;
                // The room must be registered anew: with attempts at zero, the sendDue below sends
                // at once instead of waiting out a delay.
                r.registered = false;
                r.attempts = 0;
            }
            sendDue(nowUs, out);
            break;
        case VXRendezvous::ErrorCode::rateLimited:
            // Restarts the current delay of every registration already tried, in all rooms,
            // without raising its attempt count.
            for (auto& r : regs_)
                r.lastSentUs = nowUs;
            break;
        case VXRendezvous::ErrorCode::roomFull:
        case VXRendezvous::ErrorCode::badVersion:
            // Final for a client, since tick stops working once failed; a host keeps its state and
            // goes on retrying.
            if (!isHost()) state_ = State::failed(Failure::rejected(p->code));
            break;
        }
    }
}

VXRendezvousSession::Sends VXRendezvousSession::setRooms(std::vector<RoomID> rooms,
                                                         uint64_t nowUs) {
    Sends out;
    if (rooms == rooms_) return out;
    // Rooms in both lists keep their registrations and keepalive times. Going from A, B to B, C
    // forgets A, leaves B untouched and registers C.
    std::erase_if(regs_, [&](const Registration& r) {
        return std::find(rooms.begin(), rooms.end(), r.room) == rooms.end();
    });
    std::erase_if(lastKeepaliveUs_, [&](const auto& entry) {
        return std::find(rooms.begin(), rooms.end(), entry.first) == rooms.end();
    });
    const auto old = std::move(rooms_);
    rooms_ = std::move(rooms);
    for (const auto& room : rooms_)
        if (std::find(old.begin(), old.end(), room) == old.end()) addRegistrations(room);
    // Before start the new entries only wait. When start adds its rooms, addRegistration skips
    // those already present.
    if (started_) sendDue(nowUs, out);
    return out;
}

bool VXRendezvousSession::wantsFastTick() const {
    switch (state_.kind) {
    case State::Case::registering:
    case State::Case::punching:
    case State::Case::relayWaiting:
        return true;
    case State::Case::waitingPeer:
        if (!isHost()) return true;
        break;
    default:
        break;
    }
    // Any unconfirmed registration also needs fast ticks, because its first retries come less than
    // a second apart. A host with everything confirmed can wait at the slow rate.
    return std::any_of(regs_.begin(), regs_.end(),
                       [](const Registration& r) { return !r.registered; });
}

} // namespace vx
