/*
 * Drives the rendezvous session through its states with a simulated clock and no sockets. The
 * session takes the time and incoming datagrams as arguments and returns the datagrams to send;
 * Rig keeps the clock, builds server and peer packets, and records what comes back. A client goes
 * from registering to waiting for a peer, then punching, and ends on a direct path, on the relay
 * or in failure, depending on its plan. A host keeps serving and returns to waiting. Timeouts are
 * checked one tick before and at the tick where they fire.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "VXProtocol/VXRendezvousSession.h"

namespace vx {

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison. It has to
// stay in vx itself, since that lookup does not reach into the unnamed namespace below.
void PrintTo(const VXRendezvousSession::State& state, std::ostream* os) {
    *os << state.description();
}

namespace {

using Session = VXRendezvousSession;
using State = Session::State;
using C = State::Case;
using Failure = Session::Failure;
using VXRendezvous::ErrorCode;
using VXRendezvous::Message;
using VXRendezvous::Mode;
using VXRendezvous::Packet;
using VXRendezvous::Role;
using VXRendezvous::RoomID;

// Times are in microseconds, as the session's clock expects.
constexpr uint64_t kMs = 1000;
constexpr uint64_t kSecond = 1'000'000;
// The clock starts away from zero, so code that mistakes an absolute time for an elapsed one shows
// up in the tests.
constexpr uint64_t kT0 = 5 * kSecond;
constexpr uint64_t kNonce = 1000;

// The text must be a valid address, because the result is dereferenced unchecked.
VXSocketAddress addr(const char* text) {
    return *VXSocketAddress::parse(text);
}

const VXSocketAddress kServer = addr("203.0.113.1:7000");
const VXSocketAddress kDevice = addr("198.51.100.7:40001");
// Both rooms share the key bytes and differ only in the second argument, which is enough to make
// them different rooms.
const RoomID kRoomA = VXRendezvous::roomID(Bytes(32, 1), 10);
const RoomID kRoomB = VXRendezvous::roomID(Bytes(32, 1), 11);

// A datagram that does not parse is recorded as a failure, and the stand-by keepalive lets the
// test go on without dereferencing an empty optional.
Message decoded(const Session::Send& send) {
    auto m = Message::parse(send.bytes);
    EXPECT_TRUE(m);
    return m.value_or(Message{{}, Packet::keepalive(Role::host)});
}

Bytes datagram(const RoomID& room, Packet packet) {
    return Message{room, std::move(packet)}.encode();
}

/// A session and its clock, ticked the way the endpoint does it.
struct Rig {
    Session session;
    uint64_t now = kT0;
    /// Every datagram sent, with its time.
    std::vector<std::pair<uint64_t, Session::Send>> sent;

    // The defaults describe one room, one local candidate and no host relay. The nonce is fixed at
    // kNonce, so tests can name the exact nonce of each registration: the first uses kNonce, the
    // next new one kNonce + 1.
    explicit Rig(Role role, Session::Plan plan = Session::Plan::directThenRelay,
                 bool hostRelay = false, std::vector<RoomID> rooms = {kRoomA},
                 Session::Config config = {})
        : session(role, std::move(rooms), kServer, {addr("192.168.1.5:4000")}, plan, hostRelay,
                  config, kNonce) {}

    // Stamps with the current clock, so now has to be advanced before the tick whose output is
    // recorded.
    void record(const Session::Sends& sends) {
        for (const auto& s : sends)
            sent.emplace_back(now, s);
    }
    void start() { record(session.start(now)); }
    /// Ticks every 50 ms until `until` (relative to now), or until `stop` holds.
    void run(uint64_t forUs, uint64_t stepUs = 50 * kMs) {
        // Only whole steps are taken, and the first tick comes one step after now. A run of 50 ms
        // is therefore exactly one tick, which lets tests stop just before a deadline and then
        // cross it.
        const uint64_t end = now + forUs;
        while (now + stepUs <= end) {
            now += stepUs;
            record(session.tick(now));
        }
    }
    // Does not move the clock: the packet arrives at the time of the last tick, and any reply is
    // recorded with that time.
    void receive(const VXSocketAddress& from, Packet packet, const RoomID& room = kRoomA) {
        record(session.receive(from, datagram(room, std::move(packet)), now));
    }
    void registered(uint64_t nonce, Role role) {
        receive(kServer, Packet::registered(role, nonce, 60, addr("198.51.100.1:5555")));
    }
    /// Times (relative to kT0) of the register datagrams sent so far.
    std::vector<uint64_t> registerTimes() const {
        // Sees only what was recorded since the last take(), which empties the list.
        std::vector<uint64_t> times;
        for (const auto& [at, s] : sent)
            if (decoded(s).packet.kind() == VXRendezvous::Kind::register_)
                times.push_back(at - kT0);
        return times;
    }
    std::vector<Session::Send> take() {
        std::vector<Session::Send> out;
        for (auto& [at, s] : sent)
            out.push_back(s);
        sent.clear();
        return out;
    }
};

TEST(VXRendezvousSession, FailureTexts) {
    const struct {
        Failure failure;
        const char* text;
    } cases[] = {
        {Failure::rejected(ErrorCode::roomFull), "recusado pelo serviço (roomFull)"},
        {Failure::rejected(ErrorCode::badVersion), "recusado pelo serviço (badVersion)"},
        {Failure::rejected(ErrorCode::rateLimited), "recusado pelo serviço (rateLimited)"},
        {Failure::rejected(ErrorCode::unknownRoom), "recusado pelo serviço (unknownRoom)"},
        {Failure::noAnswer(), "serviço de rendezvous não respondeu"},
        {Failure::noPeer(), "o computador não está na sala (desligado ou sem rendezvous)"},
        {Failure::punchFailed(), "sem caminho direto (NAT restritivo)"},
        {Failure::relayUnavailable(), "relay indisponível"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.failure.description(), c.text);
    // Equality includes the payload: the error code of a rejection, and the address of a direct
    // path.
    EXPECT_NE(Failure::rejected(ErrorCode::roomFull), Failure::rejected(ErrorCode::badVersion));
    EXPECT_NE(State::direct(kDevice), State::direct(kServer));
    EXPECT_EQ(State::failed(Failure::noPeer()), State::failed(Failure::noPeer()));
}

TEST(VXRendezvousSession, ClientWithoutAnswerRegistersFiveTimesThenFails) {
    Rig rig(Role::client);
    rig.start();
    auto first = decoded(rig.sent.front().second);
    EXPECT_EQ(first.room, kRoomA);
    EXPECT_EQ(first.packet, Packet::register_(Role::client, Mode::rendezvous, kNonce,
                                              {addr("192.168.1.5:4000")}));
    EXPECT_EQ(rig.sent.front().second.to, kServer);

    // The delays double from 300 ms: 300, 600, 1200, 2400 and 4800. The fifth registration goes
    // out at 4500 ms, and its own delay has to pass before the client gives up at 4500 + 4800 =
    // 9300 ms, so the tick at 9250 still finds it registering.
    rig.run(9250 * kMs);
    EXPECT_EQ(rig.session.state(), State::of(C::registering));
    rig.run(50 * kMs);
    EXPECT_EQ(rig.registerTimes(),
              (std::vector<uint64_t>{0, 300 * kMs, 900 * kMs, 2100 * kMs, 4500 * kMs}));
    EXPECT_EQ(rig.session.state(), State::failed(Failure::noAnswer()));
    EXPECT_EQ(rig.session.stats().registrations, 5);
    // A failed session is silent.
    rig.run(60 * kSecond);
    EXPECT_EQ(rig.registerTimes().size(), 5u);
}

TEST(VXRendezvousSession, HostRetriesForEverWithDelaysUpToThirtySeconds) {
    Rig rig(Role::host);
    rig.start();
    // The same doubling continues up to 19.2 s (18900 to 38100 ms). The next delay would be 38.4 s
    // and is held at 30 s, giving 68100, 98100 and 128100 ms. Unlike a client, the host does not
    // fail.
    rig.run(130 * kSecond);
    EXPECT_EQ(
        rig.registerTimes(),
        (std::vector<uint64_t>{0, 300 * kMs, 900 * kMs, 2100 * kMs, 4500 * kMs, 9300 * kMs,
                               18900 * kMs, 38100 * kMs, 68100 * kMs, 98100 * kMs, 128100 * kMs}));
    EXPECT_EQ(rig.session.state(), State::of(C::registering));
}

TEST(VXRendezvousSession, StartOnlyOnceAndNothingBeforeIt) {
    Rig rig(Role::host, Session::Plan::directThenRelay, true);
    EXPECT_TRUE(rig.session.tick(rig.now).empty());
    // The packet carries the right role, nonce and room, so it is refused only because start() has
    // not run.
    EXPECT_TRUE(rig.session
                    .receive(kServer,
                             datagram(kRoomA, Packet::registered(Role::host, kNonce, 60, kDevice)),
                             rig.now)
                    .empty());
    EXPECT_FALSE(rig.session.observed());
    rig.start();
    // A host with the relay allowed registers twice per room, with consecutive nonces.
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(decoded(rig.sent[0].second).packet,
              Packet::register_(Role::host, Mode::rendezvous, kNonce, {addr("192.168.1.5:4000")}));
    EXPECT_EQ(decoded(rig.sent[1].second).packet,
              Packet::register_(Role::host, Mode::relay, kNonce + 1, {addr("192.168.1.5:4000")}));
    // A second start must send nothing; otherwise it would repeat the registrations.
    EXPECT_TRUE(rig.session.start(rig.now).empty());
}

TEST(VXRendezvousSession, RegisteredMovesOnOnlyForItsOwnRoleAndNonce) {
    Rig rig(Role::client);
    rig.start();
    // An answer for the other role is dropped whole, so not even the observed address is taken
    // from it.
    rig.registered(kNonce, Role::host);
    EXPECT_FALSE(rig.session.observed());
    EXPECT_EQ(rig.session.state(), State::of(C::registering));

    // With the right role but an unknown nonce, the observed address is still stored, while the
    // registration stays open and keeps asking for fast ticks.
    rig.registered(kNonce + 7, Role::client);
    EXPECT_EQ(rig.session.observed(), addr("198.51.100.1:5555"));
    EXPECT_EQ(rig.session.state(), State::of(C::registering));
    EXPECT_TRUE(rig.session.wantsFastTick());

    rig.registered(kNonce, Role::client);
    EXPECT_EQ(rig.session.state(), State::of(C::waitingPeer));

    // Another room is not ours.
    Rig other(Role::client);
    other.start();
    other.receive(kServer, Packet::registered(Role::client, kNonce, 60, kDevice), kRoomB);
    EXPECT_FALSE(other.session.observed());
}

TEST(VXRendezvousSession, ClientPunchesToTheFirstCandidateThatAnswers) {
    Rig rig(Role::client);
    rig.start();
    rig.registered(kNonce, Role::client);
    rig.take();
    const auto a = addr("198.51.100.9:6000");
    const auto b = addr("10.0.0.9:6000");
    // The repeated a is dropped and the order of first appearance kept. The first burst, one probe
    // per candidate, leaves at once without waiting for a tick.
    rig.receive(kServer, Packet::peer(Role::host, {a, b, a}));
    EXPECT_EQ(rig.session.candidates(), (std::vector<VXSocketAddress>{a, b}));
    EXPECT_EQ(rig.session.state(), State::of(C::punching));
    auto burst = rig.take();
    ASSERT_EQ(burst.size(), 2u);
    EXPECT_EQ(burst[0].to, a);
    EXPECT_EQ(burst[1].to, b);
    const auto probe = decoded(burst[0]);
    auto* p = std::get_if<Packet::Probe>(&probe.packet.value);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->role, Role::client);
    // The probe nonce is derived from the session nonce, so the test can tell this session's
    // acknowledgement from a foreign one.
    EXPECT_EQ(p->nonce, kNonce ^ Session::probeNonceMask);

    // Bursts every 100 ms while punching.
    rig.run(200 * kMs);
    // Two bursts in 200 ms to two candidates make 4 probes, and the 2 sent at once bring the count
    // to 6.
    EXPECT_EQ(rig.take().size(), 4u);
    EXPECT_EQ(rig.session.stats().probesSent, 6);

    // A probe from our own role, and an acknowledgement of someone else's probe, change nothing.
    rig.receive(b, Packet::probe(Role::client, 5));
    EXPECT_TRUE(rig.take().empty());
    rig.receive(b, Packet::probeAck(Role::host, p->nonce + 1));
    EXPECT_EQ(rig.session.state(), State::of(C::punching));

    // Only a matching nonce from the peer's role counts. The path goes to the address the
    // acknowledgement came from, here b, although a is first in the list.
    rig.receive(b, Packet::probeAck(Role::host, p->nonce));
    EXPECT_EQ(rig.session.state(), State::direct(b));
    EXPECT_EQ(rig.session.stats().punched, 1);
    EXPECT_FALSE(rig.session.wantsFastTick());

    // A list that still holds the direct address leaves it; one that does not punches again.
    rig.receive(kServer, Packet::peer(Role::host, {a, b}));
    EXPECT_EQ(rig.session.state(), State::direct(b));
    rig.receive(kServer, Packet::peer(Role::host, {a}));
    EXPECT_EQ(rig.session.state(), State::of(C::punching));
    // An empty list only clears the candidates.
    rig.receive(kServer, Packet::peer(Role::host, {}));
    EXPECT_TRUE(rig.session.candidates().empty());
    EXPECT_EQ(rig.session.state(), State::of(C::punching));
}

TEST(VXRendezvousSession, ProbesAreAnsweredAndTheHostRemembersEightPeers) {
    Rig rig(Role::host);
    rig.start();
    rig.registered(kNonce, Role::host);
    rig.take();
    std::vector<VXSocketAddress> peers;
    // One peer more than the list holds, so the ninth pushes out the first.
    for (int i = 1; i <= 9; ++i)
        peers.push_back(*VXSocketAddress::make(Bytes{198, 51, 100, uint8_t(i)}, 7000));
    for (const auto& peer : peers)
        rig.receive(peer, Packet::probe(Role::client, 77));
    // The limit applies to the remembered peers and not to the answers: all nine probes are
    // acknowledged, each with the nonce it carried.
    auto acks = rig.take();
    ASSERT_EQ(acks.size(), 9u);
    EXPECT_EQ(acks[8].to, peers[8]);
    EXPECT_EQ(decoded(acks[8]).packet, Packet::probeAck(Role::host, 77));
    EXPECT_EQ(rig.session.peers(), std::vector<VXSocketAddress>(peers.begin() + 1, peers.end()));
    // A returning peer moves to the end; the host's state never changes.
    rig.receive(peers[2], Packet::probe(Role::client, 78));
    // A known peer is moved and not added, so the size stays at eight and nobody is pushed out.
    EXPECT_EQ(rig.session.peers().back(), peers[2]);
    EXPECT_EQ(rig.session.peers().size(), 8u);
    EXPECT_EQ(rig.session.state(), State::of(C::waitingPeer));
    EXPECT_EQ(rig.session.stats().probesReceived, 10);
    // For a host each accepted probe counts as punched, a repeated one too: 9 + 1 = 10.
    EXPECT_EQ(rig.session.stats().punched, 10);
}

TEST(VXRendezvousSession, PunchingEndsByThePlan) {
    const struct {
        Role role;
        Session::Plan plan;
        State after;
    } cases[] = {
        {Role::client, Session::Plan::direct, State::failed(Failure::punchFailed())},
        {Role::client, Session::Plan::directThenRelay, State::of(C::relayWaiting)},
        {Role::host, Session::Plan::directThenRelay, State::of(C::waitingPeer)},
    };
    for (const auto& c : cases) {
        Rig rig(c.role, c.plan);
        rig.start();
        rig.registered(kNonce, c.role);
        rig.receive(kServer, Packet::peer(VXRendezvous::other(c.role), {kDevice}));
        // Punching starts at the peer packet, with the clock still at kT0, and lasts 2.5 s: the
        // tick at 2450 ms is inside, the one at 2500 ms ends it. The host then goes back to
        // waiting, since other clients may still come.
        rig.run(2450 * kMs);
        EXPECT_EQ(rig.session.state(), State::of(C::punching));
        rig.run(50 * kMs);
        EXPECT_EQ(rig.session.state(), c.after);
    }
}

TEST(VXRendezvousSession, ClientWithoutPeerFailsOrFallsBackToTheRelay) {
    Rig direct(Role::client, Session::Plan::direct);
    direct.start();
    // The answer comes a second late on purpose: the 3 s wait for a peer runs from the
    // registration, not from start(). The answer to kNonce is still accepted after the repeats at
    // 300 and 900 ms.
    direct.run(1 * kSecond);
    direct.registered(kNonce, Role::client);
    direct.run(2950 * kMs);
    EXPECT_EQ(direct.session.state(), State::of(C::waitingPeer));
    direct.run(50 * kMs);
    EXPECT_EQ(direct.session.state(), State::failed(Failure::noPeer()));

    Rig fallback(Role::client, Session::Plan::directThenRelay);
    fallback.start();
    fallback.registered(kNonce, Role::client);
    fallback.take();
    // The same 3 s wait ends here in a relay registration under a new nonce, not in failure.
    fallback.run(3 * kSecond);
    EXPECT_EQ(fallback.session.state(), State::of(C::relayWaiting));
    auto sent = fallback.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decoded(sent[0]).packet,
              Packet::register_(Role::client, Mode::relay, kNonce + 1, {addr("192.168.1.5:4000")}));
    // The relay's own role only.
    fallback.receive(kServer, Packet::relayReady(Role::host));
    EXPECT_EQ(fallback.session.state(), State::of(C::relayWaiting));
    fallback.receive(kServer, Packet::relayReady(Role::client));
    EXPECT_EQ(fallback.session.state(), State::of(C::relay));
    EXPECT_TRUE(fallback.session.relayReady());
    EXPECT_EQ(fallback.session.stats().relayReady, 1);

    Rig silent(Role::client, Session::Plan::directThenRelay);
    silent.start();
    silent.registered(kNonce, Role::client);
    silent.run(3 * kSecond);
    // Waiting for the relay has its own 3 s limit, counted from the fallback: 2950 ms is still
    // waiting, 3000 ms fails.
    silent.run(2950 * kMs);
    EXPECT_EQ(silent.session.state(), State::of(C::relayWaiting));
    silent.run(50 * kMs);
    EXPECT_EQ(silent.session.state(), State::failed(Failure::relayUnavailable()));
}

TEST(VXRendezvousSession, RelayOnlyClientWaitsForTheRelay) {
    Rig rig(Role::client, Session::Plan::relayOnly);
    rig.start();
    // With this plan the relay registration is the first one and so takes kNonce itself; no
    // rendezvous registration comes before it.
    EXPECT_EQ(decoded(rig.sent[0].second).packet,
              Packet::register_(Role::client, Mode::relay, kNonce, {addr("192.168.1.5:4000")}));
    // The registration alone is not enough to use the relay. The state moves on only with
    // relayReady.
    rig.registered(kNonce, Role::client);
    EXPECT_EQ(rig.session.state(), State::of(C::relayWaiting));
    // A probe is answered but does not make a direct path.
    rig.receive(kDevice, Packet::probe(Role::host, 3));
    EXPECT_EQ(rig.session.state(), State::of(C::relayWaiting));
    rig.receive(kServer, Packet::relayReady(Role::client));
    EXPECT_EQ(rig.session.state(), State::of(C::relay));
}

TEST(VXRendezvousSession, ServiceErrors) {
    // unknownRoom: registered again at once, without waiting for a retry delay.
    Rig rig(Role::host);
    rig.start();
    rig.registered(kNonce, Role::host);
    rig.run(1 * kSecond);
    rig.take();
    rig.receive(kServer, Packet::error(ErrorCode::unknownRoom));
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decoded(sent[0]).packet.kind(), VXRendezvous::Kind::register_);
    EXPECT_EQ(rig.session.stats().errors, 1);

    // rateLimited: the next retry waits its full delay from the error.
    Rig limited(Role::client);
    limited.start();
    // The first retry was due at 300 ms. The error at 250 ms moves it to 250 + 300 = 550 ms, so
    // the ticks up to 500 ms send nothing.
    limited.run(250 * kMs);
    limited.receive(kServer, Packet::error(ErrorCode::rateLimited));
    limited.run(250 * kMs);
    EXPECT_EQ(limited.registerTimes(), (std::vector<uint64_t>{0}));
    limited.run(50 * kMs);
    EXPECT_EQ(limited.registerTimes(), (std::vector<uint64_t>{0, 550 * kMs}));

    // roomFull and badVersion end a client; a host ignores them.
    for (auto code : {ErrorCode::roomFull, ErrorCode::badVersion}) {
        Rig client(Role::client);
        client.start();
        client.receive(kServer, Packet::error(code));
        EXPECT_EQ(client.session.state(), State::failed(Failure::rejected(code)));
        Rig host(Role::host);
        host.start();
        host.receive(kServer, Packet::error(code));
        EXPECT_EQ(host.session.state(), State::of(C::registering));
    }
}

TEST(VXRendezvousSession, KeepalivesAndLostRegistrations) {
    Rig rig(Role::host);
    rig.start();
    rig.registered(kNonce, Role::host);
    rig.take();
    EXPECT_FALSE(rig.session.wantsFastTick());
    // One-second steps keep the long run short and make the deadlines fall on whole seconds.
    rig.run(20 * kSecond, kSecond);
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decoded(sent[0]).packet, Packet::keepalive(Role::host));
    // The service answers keepalives with the registration; without that answer for 60 s the
    // registration is made again.
    rig.run(41 * kSecond, kSecond);
    // Three keepalives fit sends at 20, 40 and 60 s. The registration was confirmed at 0 s and
    // must be older than 60 s to count as lost, so the tick at 60 s keeps it and the one at 61 s
    // registers again.
    EXPECT_EQ(rig.session.stats().keepalives, 3);
    EXPECT_EQ(rig.registerTimes(), (std::vector<uint64_t>{60 * kSecond + 1 * kSecond}));
    // An open registration needs fast ticks again for its retry delays.
    EXPECT_TRUE(rig.session.wantsFastTick());
}

TEST(VXRendezvousSession, NewRoomsAreRegisteredAndOldOnesDropped) {
    Rig rig(Role::host);
    rig.start();
    rig.registered(kNonce, Role::host);
    rig.take();
    // Setting the same rooms again sends nothing, so callers may repeat the list freely.
    EXPECT_TRUE(rig.session.setRooms({kRoomA}, rig.now).empty());
    // Only the added room is registered, under the next nonce; the confirmed registration of
    // kRoomA is left as it is. The sends are returned here and not recorded by the rig.
    auto sent = rig.session.setRooms({kRoomA, kRoomB}, rig.now);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decoded(sent[0]).room, kRoomB);
    EXPECT_EQ(decoded(sent[0]).packet, Packet::register_(Role::host, Mode::rendezvous, kNonce + 1,
                                                         {addr("192.168.1.5:4000")}));
    rig.receive(kServer, Packet::registered(Role::host, kNonce + 1, 60, kDevice), kRoomB);
    EXPECT_FALSE(rig.session.wantsFastTick());
    // Dropping a room sends no datagram; the session just stops accepting packets for it.
    EXPECT_TRUE(rig.session.setRooms({kRoomB}, rig.now).empty());
    EXPECT_EQ(rig.session.rooms(), std::vector<RoomID>{kRoomB});
    // The dropped room's datagrams are no longer ours.
    rig.receive(kServer, Packet::error(ErrorCode::unknownRoom), kRoomA);
    EXPECT_EQ(rig.session.stats().errors, 0);
}

TEST(VXRendezvousSession, BadDatagramsAreIgnored) {
    Rig rig(Role::client);
    rig.start();
    rig.take();
    // These range from no bytes at all to more than a short packet needs, and each must leave the
    // session without a reply.
    const Bytes cases[] = {
        {},
        {0x40, 0x01, 0xAA},
        Bytes(17, 0),
        Bytes(200, 0xFF),
    };
    for (const auto& bytes : cases)
        EXPECT_TRUE(rig.session.receive(kServer, bytes, rig.now).empty());
    EXPECT_EQ(rig.session.state(), State::of(C::registering));
    // The counters not named here are zero, so a datagram that cannot be read is not counted as an
    // error either.
    EXPECT_EQ(rig.session.stats(), Session::Stats{.registrations = 1});
}

} // namespace
} // namespace vx
