// The device's pairing clients against a host the test scripts: the test reads the pairing
// requests on the host's rpc stream and writes the answers itself. Time moves by hand.

#include "VXLink/VXPairingClient.h"

#include <gtest/gtest.h>

#include "VXLink/QuicClientSupport.h"
#include "VXLink/VXPairing.h"
#include "VXLink/VXQRPairing.h"
#include "base/Hex.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Client = VXPairingClient;
using QR = VXQRPairing;
using State = VXPairingState;

// Builds a host status that carries just these three fields; a test that needs capabilities or a
// profile fills a VXPairingStatus itself. An empty message leaves the wording to the client, as
// the busy rows further down show.
VXPairingStep statusStep(State state, std::string message = "", std::string hostName = "") {
    VXPairingStatus s;
    s.state = state;
    s.message = std::move(message);
    s.hostName = std::move(hostName);
    return VXPairingStep::status(std::move(s));
}

// The last return is reached by elimination, so an alternative added to Client::Event would print
// as waitingForMac until it gets its own branch here.
std::string describe(const Client::Event& e) {
    if (auto* c = std::get_if<Client::Comparing>(&e)) return "comparing(" + c->code + ")";
    if (auto* p = std::get_if<Client::Paired>(&e)) return "paired(" + p->hostName + ")";
    if (auto* f = std::get_if<Client::Failed>(&e))
        return "failed(" + std::to_string(rawValue(f->state)) + ", " + f->message + ")";
    return "waitingForMac";
}

std::string describe(const QR::Event& e) {
    if (auto* t = std::get_if<QR::Trying>(&e))
        return "trying(" + t->route + ", " + std::to_string(t->index) + ")";
    if (auto* p = std::get_if<QR::Paired>(&e)) return "paired(" + p->route + ")";
    if (auto* f = std::get_if<QR::Failed>(&e))
        return "failed(" + std::to_string(rawValue(f->state)) + ", " + f->message + ")";
    return "waitingForMac";
}

// Picks the describe overload by element type, so one template serves the events of both the
// single client and the route-trying pairing.
template <typename E> std::string describeAll(const std::vector<E>& events) {
    std::string out;
    for (const auto& e : events)
        out += describe(e) + "; ";
    return out;
}

// Two queues divide the state: the scripted host works on host.queue, the clients and the recorded
// events on device. The helpers below read either side through sync, so the test thread sees a
// consistent picture.
class PairingClientTest : public ::testing::Test {
protected:
    MiniHost host;
    DispatchQueue device{"vx.test.device"};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    VXDeviceKey key = VXDeviceKey::generate();
    std::shared_ptr<Client> client;
    std::vector<Client::Event> events; // device queue
    std::shared_ptr<QR> qrPairing;
    std::vector<QR::Event> qrEvents; // device queue
    /// The host's rpc streams before the client under test started.
    int streamsBefore = 0;

    Bytes hostFingerprint() const { return host.identity->fingerprint(); }

    // Hands every link the same manual clock, so the client's timeouts run only when a test calls
    // advance.
    VXQuicClient::Settings settings() {
        VXQuicClient::Settings s;
        s.clock = clock;
        return s;
    }

    // Remembers how many rpc streams the host already had. In tests that start several clients
    // against one host, this keeps requests() from returning the previous client's frames.
    void markStreams() {
        streamsBefore = host.queue.sync([&] { return host.count(VXChannel::rpc); });
    }

    // Has to run before start: the stream count must not include the new connection, and the
    // handler must be in place for the first event.
    void watch() {
        markStreams();
        client->onEvent = [this](const Client::Event& e) { events.push_back(e); };
    }

    // The fingerprint is the host key the client pins. startCode() without an argument passes the
    // scripted host's real one; the test of a wrong key passes another.
    void startCode(std::optional<Bytes> expected) {
        client = Client::make(NetEndpoint::hostPort("127.0.0.1", host.port), key, "iPhone de Ana",
                              std::move(expected), device, settings());
        watch();
        device.sync([&] { client->start(); });
    }
    void startCode() { startCode(hostFingerprint()); }

    /// A QR signed by the scripted host, read back as the device would.
    VXPairingQR qr(std::vector<std::string> routes, bool invite = false) {
        // The token is 16 bytes of 0x5A so that a test can expect it literally. Expiry follows the
        // wall clock, not the manual one: 120 seconds from now. The last three arguments are
        // nonzero only for an invite.
        VXPairingQRBody body(host.identity->publicKeyX963(), "Mac de Teste", std::move(routes),
                             host.port, Bytes(16, 0x5A), {"view_screen", "control_input"},
                             uint64_t(std::time(nullptr)) + 120, invite, invite ? 600 : 0,
                             invite ? 1 : 0);
        auto text = VXPairingQR::make(body, [&](ByteSpan b) { return host.identity->sign(b); });
        EXPECT_TRUE(text);
        // The signed text goes through the signature and expiry checks before a client gets the
        // result; 60 is the clock slack in seconds.
        auto read = VXPairingQR::read(*text, double(std::time(nullptr)), 60);
        EXPECT_TRUE(read);
        return *read;
    }

    void startQR(bool invite = false) {
        client = Client::make(NetEndpoint::hostPort("127.0.0.1", host.port), key, "iPhone de Ana",
                              qr({"127.0.0.1"}, invite), {"control_input"}, device, settings());
        watch();
        device.sync([&] { client->start(); });
    }

    void startQRPairing(std::vector<std::string> routes, double routeTimeout = 4.5,
                        std::optional<VXServiceResolver> services = std::nullopt) {
        QR::Settings s;
        s.link = settings();
        s.services = std::move(services);
        qrPairing = QR::make(qr(std::move(routes)), key, "iPhone de Ana", {"control_input"},
                             routeTimeout, device, std::move(s));
        markStreams();
        // The handler goes in before start() because the first Trying event comes without the
        // clock moving.
        qrPairing->onEvent = [this](const QR::Event& e) { qrEvents.push_back(e); };
        qrPairing->start();
    }

    /// The pairing requests the host received on its rpc stream, with their identifiers.
    std::vector<std::pair<uint64_t, VXPairingStep>> requests() {
        return host.queue.sync([&] {
            std::vector<std::pair<uint64_t, VXPairingStep>> out;
            auto rpc = host.stream(VXChannel::rpc);
            // With one earlier client streamsBefore is 1; while the count is still 1, the stream
            // found is the old one and the result is an empty list.
            if (!rpc || host.count(VXChannel::rpc) <= streamsBefore) return out;
            // Frame 0 is not treated as a pairing request. The requests begin at frame 1, so
            // out[0] comes from frames[1].
            for (size_t i = 1; i < rpc->frames.size(); ++i) {
                EXPECT_TRUE(rpc->frames[i].flags & VXFrameFlags::protobuf);
                // The response parser also reads the device's requests: it yields the identifier
                // and the step, whichever side sent them.
                auto parsed = VXRpc::parsePairingResponse(rpc->frames[i].payload);
                EXPECT_TRUE(parsed);
                if (parsed) out.push_back(*parsed);
            }
            return out;
        });
    }
    // Waits for at least n. To show that no further request came, a test has to add an exact size
    // check, usually after settle().
    bool requestCount(size_t n) {
        return waitFor([&] { return requests().size() >= n; });
    }

    // The identifier need not follow the request: toComparing answers the second request with the
    // default 1, and the client still moves on.
    void answer(const VXPairingStep& step, uint64_t id = 1) {
        host.queue.sync([&] {
            host.sendOnRpc(VXFrame(VXChannel::rpc, 0, VXRpc::pairingResponse(id, step),
                                   VXFrameFlags::protobuf));
        });
    }
    // A refusal is plain text such as denied#pairing_closed, sent without the protobuf flag that
    // marks pairing steps.
    void refuse(std::string_view reason) {
        host.queue.sync([&] {
            host.sendOnRpc(VXFrame(VXChannel::rpc, 0, bytesOf("denied#" + std::string(reason))));
        });
    }

    bool eventCount(size_t n) {
        return waitFor([&] { return device.sync([&] { return events.size() >= n; }); });
    }
    // Returns a copy made on the device queue, so a test can compare it while the client goes on
    // appending.
    std::vector<Client::Event> seen() {
        return device.sync([&] { return events; });
    }
    bool qrEventCount(size_t n) {
        return waitFor([&] { return device.sync([&] { return qrEvents.size() >= n; }); });
    }
    std::vector<QR::Event> qrSeen() {
        return device.sync([&] { return qrEvents; });
    }
    // Moves time inside the device queue, where the client's work runs, so a timer that falls due
    // does not race with a callback.
    int advance(std::chrono::microseconds d) {
        return device.sync([&] { return clock->advance(d); });
    }
    /// A later message that proves the client did nothing with what came before.
    void settle() {
        // Each empty sync returns after the work queued before it. The device is visited twice
        // because the host's work may have queued something new for it.
        device.sync([] {});
        host.queue.sync([] {});
        device.sync([] {});
    }

    /// Runs the code flow up to the comparison; returns the host nonce.
    Bytes toComparing() {
        // The order matters: the client commits, the host nonce makes it reveal its own nonce as
        // request 2, and after that awaitingConfirmation gives a Comparing event. Tests that build
        // on this begin with two requests and one event.
        startCode();
        EXPECT_TRUE(requestCount(1));
        Bytes hostNonce(32, 0x4E);
        answer(VXPairingStep::hostNonce(hostNonce));
        EXPECT_TRUE(requestCount(2));
        answer(statusStep(State::awaitingConfirmation));
        EXPECT_TRUE(eventCount(1));
        return hostNonce;
    }

    // The event handlers capture this, so the clients are released on the device queue and what is
    // still queued runs before the fixture's members go away.
    void TearDown() override {
        device.sync([&] {
            qrPairing.reset();
            client.reset();
        });
        settle();
    }
};

TEST_F(PairingClientTest, CodePairingCommitsRevealsComparesAndPairs) {
    const Bytes hostNonce = toComparing();
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, 1u);
    EXPECT_EQ(sent[1].first, 2u);
    // The pointer leads into sent, which therefore has to stay alive; one into a temporary
    // requests() result would dangle.
    const auto* reveal = sent[1].second.as<VXPairingStep::DeviceNonce>();
    ASSERT_TRUE(reveal);
    EXPECT_EQ(reveal->nonce.size(), 32u);
    // The commitment can be checked only now that the nonce is revealed. It covers the device's
    // public key and nonce and went out before the host nonce arrived, so the device could not fit
    // its nonce to the host's.
    EXPECT_EQ(sent[0].second,
              VXPairingStep::commit(VXPairing::commitment(key.publicKey, reveal->nonce)));
    // Computes the expected code apart from the client, out of both fingerprints and both nonces,
    // host first in each pair.
    const std::string code = VXPairing::display(
        VXPairing::sas(hostFingerprint(), key.fingerprint(), hostNonce, reveal->nonce));
    EXPECT_EQ(seen(), (std::vector<Client::Event>{Client::Comparing{code, hostFingerprint()}}));

    answer(statusStep(State::awaitingConfirmation));
    ASSERT_TRUE(eventCount(2));
    EXPECT_EQ(seen()[1], seen()[0]) << "each such status asks again";

    // The first call sends request 3 and reports WaitingForMac. The second must add neither a
    // request nor an event, which the index of Paired and the final count of 3 check.
    client->confirm(true);
    client->confirm(true);
    ASSERT_TRUE(requestCount(3));
    EXPECT_EQ(requests()[2], std::pair(uint64_t(3), VXPairingStep::confirm(true)));
    ASSERT_TRUE(eventCount(3));
    EXPECT_EQ(seen()[2], Client::Event(Client::WaitingForMac{}));

    VXPairingStatus approved;
    approved.state = State::approved;
    approved.capabilities = {"view_screen", "control_input"};
    approved.hostName = "Mac de Teste";
    approved.message = "pareado";
    approved.profile = "full";
    answer(VXPairingStep::status(approved));
    ASSERT_TRUE(eventCount(4));
    EXPECT_EQ(seen()[3], Client::Event(Client::Paired{approved.capabilities, "Mac de Teste",
                                                      hostFingerprint()}));
    // The Paired event carries capabilities, host name and fingerprint; the message and the
    // profile are read from approvedStatus().
    EXPECT_EQ(device.sync([&] { return client->approvedStatus(); }), approved);
    EXPECT_EQ(requests().size(), 3u) << "the second confirm was ignored";
    EXPECT_TRUE(waitFor([&] {
        return host.queue.sync([&] { return host.stream(VXChannel::rpc)->closed.has_value(); });
    })) << "the link ends with the pairing";
}

TEST_F(PairingClientTest, ConfirmBeforeAnyCodeIsIgnored) {
    startCode();
    ASSERT_TRUE(requestCount(1));
    // No code is on show yet, so this confirmation is dropped rather than saved: the host nonce
    // brings request 2, the reveal, and no third request follows.
    client->confirm(true);
    settle();
    answer(VXPairingStep::hostNonce(Bytes(32, 1)));
    ASSERT_TRUE(requestCount(2));
    settle();
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_TRUE(seen().empty());
}

// Each row: what the host answers after the commit (and, for some, after the reveal), and the
// one failure the device ends with.
TEST_F(PairingClientTest, HostAnswersThatEndTheCodePairing) {
    // An empty status message is replaced by the client's own text for that state, while "espere"
    // passes through unchanged. The failed and unspecified rows share a text but keep their
    // different states.
    struct Case {
        const char* what;
        std::vector<VXPairingStep> answers;
        Client::Failed expected;
    } cases[] = {
        {"waiting for the Mac in code pairing",
         {statusStep(State::awaitingHost)},
         {State::failed, "resposta fora de ordem do computador"}},
        {"a comparison before the host nonce",
         {statusStep(State::awaitingConfirmation)},
         {State::failed, "resposta fora de ordem do computador"}},
        {"a second host nonce",
         {VXPairingStep::hostNonce(Bytes(32, 1)), VXPairingStep::hostNonce(Bytes(32, 2))},
         {State::failed, "resposta fora de ordem do computador"}},
        {"approval without the user's confirmation",
         {statusStep(State::approved)},
         {State::failed, "o computador aprovou sem a confirmação deste aparelho"}},
        {"a step only a device sends",
         {VXPairingStep::commit(Bytes(32, 3))},
         {State::failed, "resposta inesperada do computador"}},
        {"busy without a message",
         {statusStep(State::busy)},
         {State::busy, "outro aparelho está pareando com este computador agora"}},
        {"busy with a message", {statusStep(State::busy, "espere")}, {State::busy, "espere"}},
        {"rejected", {statusStep(State::rejected)}, {State::rejected, "recusado no computador"}},
        {"expired",
         {statusStep(State::expired)},
         {State::expired, "o tempo do pareamento acabou; abra de novo no computador"}},
        {"failed", {statusStep(State::failed)}, {State::failed, "o pareamento falhou"}},
        {"unspecified",
         {statusStep(State::unspecified)},
         {State::unspecified, "o pareamento falhou"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        startCode();
        ASSERT_TRUE(requestCount(1));
        // The answers go out back to back, without waiting for the client's reveal, and even so
        // just one failure may result.
        for (const auto& a : c.answers)
            answer(a);
        ASSERT_TRUE(eventCount(1));
        settle();
        EXPECT_EQ(seen(), std::vector<Client::Event>{c.expected}) << describeAll(seen());
        // The old client must be gone before the next row clears events, since its handler writes
        // to the same vector.
        device.sync([&] { client.reset(); });
    }
}

TEST_F(PairingClientTest, CodesThatDifferEndRejectedAndCloseAfterASecond) {
    toComparing();
    // The user's no still goes to the host as request 3, and the failure is reported without
    // waiting for an answer.
    client->confirm(false);
    ASSERT_TRUE(requestCount(3));
    EXPECT_EQ(requests()[2].second, VXPairingStep::confirm(false));
    ASSERT_TRUE(eventCount(2));
    EXPECT_EQ(seen()[1], Client::Event(Client::Failed{State::rejected,
                                                      "o código não bateu; nada foi pareado"}));
    settle();
    EXPECT_FALSE(host.queue.sync([&] { return host.stream(VXChannel::rpc)->closed.has_value(); }));
    // After 999 ms the link is still open and the next millisecond completes the second, so the
    // two steps pin the delay to exactly 1 s.
    advance(999ms);
    settle();
    EXPECT_FALSE(host.queue.sync([&] { return host.stream(VXChannel::rpc)->closed.has_value(); }));
    advance(1ms);
    EXPECT_TRUE(waitFor([&] {
        return host.queue.sync([&] { return host.stream(VXChannel::rpc)->closed.has_value(); });
    }));
}

TEST_F(PairingClientTest, TheWholePairingEndsAfter130Seconds) {
    startCode();
    ASSERT_TRUE(requestCount(1));
    // One microsecond short of 130 s nothing is reported, although the host has been silent since
    // the commit; the last microsecond brings the expiry.
    advance(130s - 1us);
    settle();
    EXPECT_TRUE(seen().empty());
    advance(1us);
    ASSERT_TRUE(eventCount(1));
    EXPECT_EQ(seen(), (std::vector<Client::Event>{
                          Client::Failed{State::expired, "o tempo do pareamento acabou"}}));
    // The pairing is over, so neither a late answer nor more time may produce a second event.
    answer(statusStep(State::awaitingConfirmation));
    advance(200s);
    settle();
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(PairingClientTest, AnotherHostKeyNeverGetsAConnection) {
    startCode(Bytes(32, 0xEE));
    ASSERT_TRUE(eventCount(1));
    // This copy hides the member of the same name and keeps alive the event that failed points to.
    const auto events = seen();
    const auto* failed = std::get_if<Client::Failed>(&events[0]);
    ASSERT_TRUE(failed) << describeAll(events);
    EXPECT_EQ(failed->state, State::failed);
    EXPECT_TRUE(failed->message.starts_with("não consegui falar com o computador: "))
        << failed->message;
    // The reason after the prefix is left open; the test asks only that there is one.
    EXPECT_GT(failed->message.size(), std::string("não consegui falar com o computador: ").size());
    // A host with the wrong key does not count as reached, and no request gets to it. A refusal
    // sent by the pinned host, tested next, does count.
    EXPECT_FALSE(device.sync([&] { return client->reachedHost(); }));
    EXPECT_TRUE(requests().empty());
}

TEST_F(PairingClientTest, RefusalsOfThePairingCredential) {
    // Both denials end the pairing with the denial's own message, but a closed pairing counts as
    // expired and a scope denial as failed.
    for (auto [reason, state] : {std::pair(VXDenial::pairingClosed, State::expired),
                                 std::pair(VXDenial::pairingScope, State::failed)}) {
        SCOPED_TRACE(rawValue(reason));
        events.clear();
        startCode();
        ASSERT_TRUE(requestCount(1));
        refuse(rawValue(reason));
        ASSERT_TRUE(eventCount(1));
        EXPECT_EQ(seen(), (std::vector<Client::Event>{
                              Client::Failed{state, std::string(message(reason))}}));
        EXPECT_TRUE(device.sync([&] { return client->reachedHost(); }));
        device.sync([&] { client.reset(); });
    }
}

TEST_F(PairingClientTest, CancelReportsNothingAndIgnoresTheHostAfterwards) {
    toComparing();
    // A cancel is not reported back as an event: the one event counted at the end is the earlier
    // Comparing. The late approval, the confirmation and the 130 s limit, which the 200 s go past,
    // must all have no effect.
    client->cancel();
    settle();
    answer(statusStep(State::approved));
    client->confirm(true);
    advance(200s);
    settle();
    EXPECT_EQ(seen().size(), 1u) << describeAll(seen());
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(PairingClientTest, QRPairingPresentsTheTokenAndWaitsForTheHost) {
    startQR(true);
    ASSERT_TRUE(requestCount(1));
    // A QR pairing opens with the token and the wanted capabilities where code pairing sends its
    // commitment.
    EXPECT_EQ(requests()[0],
              std::pair(uint64_t(1), VXPairingStep::qr(Bytes(16, 0x5A), {"control_input"})));
    // Each awaitingHost status gives its own WaitingForMac event; in code pairing the same status
    // is an answer out of order. The approval below comes from statusStep, which sets no
    // capabilities, hence the empty list in Paired.
    answer(statusStep(State::awaitingHost));
    answer(statusStep(State::awaitingHost));
    ASSERT_TRUE(eventCount(2));
    answer(statusStep(State::approved, "", "Mac de Teste"));
    ASSERT_TRUE(eventCount(3));
    EXPECT_EQ(seen(),
              (std::vector<Client::Event>{Client::WaitingForMac{}, Client::WaitingForMac{},
                                          Client::Paired{{}, "Mac de Teste", hostFingerprint()}}));
}

TEST_F(PairingClientTest, QRPairingPinsTheQRsHostKey) {
    // Another host's QR names another key: this host's certificate is refused.
    MiniHost other;
    // Key and signature both belong to other, so the QR itself reads well. The port is that of
    // host, so the mismatch shows only when the client connects.
    VXPairingQRBody body(other.identity->publicKeyX963(), "Outro", {"127.0.0.1"}, host.port,
                         Bytes(16, 1), {}, uint64_t(std::time(nullptr)) + 120, false, 0, 0);
    auto text = VXPairingQR::make(body, [&](ByteSpan b) { return other.identity->sign(b); });
    auto read = VXPairingQR::read(*text, double(std::time(nullptr)), 60);
    ASSERT_TRUE(read);
    client = Client::make(NetEndpoint::hostPort("127.0.0.1", host.port), key, "d", *read, {},
                          device, settings());
    watch();
    device.sync([&] { client->start(); });
    ASSERT_TRUE(eventCount(1));
    const auto events = seen();
    const auto* failed = std::get_if<Client::Failed>(&events[0]);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->message.starts_with("não consegui falar com o computador: "));
}

// ---------------------------------------------------------------------------------------------
// Trying the QR's routes

const std::string kNoRoute = "Não consegui falar com o computador por nenhum dos caminhos do QR";
// Follows kNoRoute in the final text; a problem left by the last route tried stands between the
// two in parentheses.
const std::string kCheckNetwork =
    ". Confira se o aparelho está na mesma rede do computador ou na mesma tailnet.";

TEST_F(PairingClientTest, RoutesLeadToServicesOrHostsWithThePort) {
    // A service route takes no port from the QR, so 0 is fine here. A host address needs a nonzero
    // port, and an empty service name or host gives no endpoint.
    EXPECT_EQ(QR::endpoint("bonjour:Mac de Ana", 0), NetEndpoint::service("Mac de Ana"));
    EXPECT_EQ(QR::endpoint("bonjour:", 4433), std::nullopt);
    EXPECT_EQ(QR::endpoint("192.168.1.5", 4433), NetEndpoint::hostPort("192.168.1.5", 4433));
    EXPECT_EQ(QR::endpoint("mac.local", 4433), NetEndpoint::hostPort("mac.local", 4433));
    EXPECT_EQ(QR::endpoint("fd7a:115c:a1e0::1", 4433),
              NetEndpoint::hostPort("fd7a:115c:a1e0::1", 4433));
    EXPECT_EQ(QR::endpoint("192.168.1.5", 0), std::nullopt);
    EXPECT_EQ(QR::endpoint("", 4433), std::nullopt);
}

TEST_F(PairingClientTest, TwoSilentRoutesEndWithTheSecondOnesProblem) {
    startQRPairing({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(qrEventCount(1));
    // The route time is 4.5 s: 4499 ms run no timer, and the single millisecond further down ends
    // the first route.
    EXPECT_EQ(advance(4499ms), 0);
    settle();
    EXPECT_EQ(qrSeen().size(), 1u);
    advance(1ms);
    ASSERT_TRUE(qrEventCount(2));
    // The second route gets a full 4.5 s of its own, counted from its start. The final text names
    // only this route and shows the 4.5 s as 4 s.
    advance(4500ms);
    ASSERT_TRUE(qrEventCount(3));
    settle();
    EXPECT_EQ(qrSeen(),
              (std::vector<QR::Event>{
                  QR::Trying{"127.0.0.2", 0, 2}, QR::Trying{"127.0.0.3", 1, 2},
                  QR::Failed{State::failed,
                             kNoRoute + " (sem resposta em 4 s por 127.0.0.3)" + kCheckNetwork}}))
        << describeAll(qrSeen());
}

TEST_F(PairingClientTest, ASilentRouteGivesWayToOneThatPairs) {
    startQRPairing({"127.0.0.2", "127.0.0.1"});
    ASSERT_TRUE(qrEventCount(1));
    advance(4500ms);
    ASSERT_TRUE(requestCount(1));
    // 60 s is far past the 4.5 s route time but within the 130 s limit of a whole pairing, so no
    // event may come of it.
    advance(60s);
    settle();
    ASSERT_EQ(qrSeen().size(), 2u) << "a reached route has no timeout: " << describeAll(qrSeen());
    VXPairingStatus approved;
    approved.state = State::approved;
    approved.capabilities = {"view_screen"};
    approved.hostName = "Mac de Teste";
    approved.profile = "view_only";
    answer(VXPairingStep::status(approved));
    ASSERT_TRUE(qrEventCount(3));
    EXPECT_EQ(qrSeen(),
              (std::vector<QR::Event>{QR::Trying{"127.0.0.2", 0, 2}, QR::Trying{"127.0.0.1", 1, 2},
                                      QR::Paired{"127.0.0.1", approved, hostFingerprint()}}));
}

TEST_F(PairingClientTest, AnAnswerOfTheHostDecidesEvenWithRoutesLeft) {
    startQRPairing({"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(requestCount(1));
    refuse("pairing_closed");
    ASSERT_TRUE(qrEventCount(2));
    advance(20s);
    settle();
    EXPECT_EQ(qrSeen(),
              (std::vector<QR::Event>{
                  QR::Trying{"127.0.0.1", 0, 2},
                  QR::Failed{State::expired, std::string(message(VXDenial::pairingClosed))}}));
}

TEST_F(PairingClientTest, TheHostAskingForTheCodeEndsTheQRPairing) {
    startQRPairing({"127.0.0.1"});
    ASSERT_TRUE(requestCount(1));
    // The client follows the host into the code flow and reveals a nonce as request 2. The pairing
    // ends only when the host asks for the comparison, for which the QR flow has no event.
    answer(VXPairingStep::hostNonce(Bytes(32, 9)));
    ASSERT_TRUE(requestCount(2));
    answer(statusStep(State::awaitingConfirmation));
    ASSERT_TRUE(qrEventCount(2));
    EXPECT_EQ(qrSeen()[1],
              QR::Event(QR::Failed{
                  State::failed,
                  "O computador pediu o código em vez do QR. Gere outro QR no computador."}));
}

TEST_F(PairingClientTest, RoutesWithoutAnEndpointAreSkippedSilently) {
    // An empty service name yields no endpoint, so there is no Trying event and no route problem
    // to quote in parentheses.
    startQRPairing({"bonjour:"});
    ASSERT_TRUE(qrEventCount(1));
    EXPECT_EQ(qrSeen(),
              (std::vector<QR::Event>{QR::Failed{State::failed, kNoRoute + kCheckNetwork}}));
}

TEST_F(PairingClientTest, AServiceThatCannotBeLookedUpMovesOnAtOnce) {
    startQRPairing({"bonjour:Mac de Ana", "127.0.0.2"}, 4.5,
                   VXServiceResolver::unavailable("sem busca de serviços"));
    // The second Trying arrives with the clock unmoved: a failed lookup does not wait out the 4.5
    // s. In the final text its reason gives way to the later route's timeout.
    ASSERT_TRUE(qrEventCount(2));
    advance(4500ms);
    ASSERT_TRUE(qrEventCount(3));
    EXPECT_EQ(qrSeen(),
              (std::vector<QR::Event>{
                  QR::Trying{"bonjour:Mac de Ana", 0, 2}, QR::Trying{"127.0.0.2", 1, 2},
                  QR::Failed{State::failed,
                             kNoRoute + " (sem resposta em 4 s por 127.0.0.2)" + kCheckNetwork}}));
}

TEST_F(PairingClientTest, AServiceLookupCountsAgainstTheRouteTime) {
    // A lookup that never answers; a found service is reached like any host.
    VXServiceResolver silent;
    int cancelled = 0;
    // Done is dropped without a call, so the lookup hangs. The returned timer counts its
    // cancellation, which must happen exactly once when the route time ends.
    silent.resolve = [&](const std::string&, VXServiceResolver::Done) {
        return TimerClock::Timer([&] { ++cancelled; });
    };
    startQRPairing({"bonjour:Mac de Ana"}, 3, silent);
    ASSERT_TRUE(qrEventCount(1));
    advance(3s);
    ASSERT_TRUE(qrEventCount(2));
    EXPECT_EQ(std::get<QR::Failed>(qrSeen()[1]).message,
              kNoRoute + " (sem resposta em 3 s por bonjour:Mac de Ana)" + kCheckNetwork);
    EXPECT_EQ(device.sync([&] { return cancelled; }), 1);

    qrEvents.clear();
    VXServiceResolver found;
    found.resolve = [&](const std::string& name, VXServiceResolver::Done done) {
        EXPECT_EQ(name, "Mac de Ana");
        // The answer comes before resolve has returned, so the pairing has to accept a synchronous
        // result; nothing is left to cancel and the timer returned is empty.
        done(NetEndpoint::hostPort("127.0.0.1", host.port));
        return TimerClock::Timer();
    };
    // Releases the ended pairing on the device queue; otherwise the assignment in startQRPairing
    // would drop it on the test thread.
    device.sync([&] { qrPairing.reset(); });
    startQRPairing({"bonjour:Mac de Ana"}, 3, found);
    ASSERT_TRUE(requestCount(1));
}

TEST_F(PairingClientTest, CancelDuringARouteSilencesEverything) {
    // The second route is the scripted host itself, so an attempt made after the cancel would show
    // up in requests().
    startQRPairing({"127.0.0.2", "127.0.0.1"});
    ASSERT_TRUE(qrEventCount(1));
    qrPairing->cancel();
    settle();
    advance(60s);
    settle();
    EXPECT_EQ(qrSeen().size(), 1u) << describeAll(qrSeen());
    EXPECT_TRUE(requests().empty()) << "the second route was never tried";
}

} // namespace
} // namespace vx::test
