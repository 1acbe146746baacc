// Flow authentication of the QUIC server over real loopback QUIC: the announcement with its peer,
// device and pairing credentials bound to their real connection, bad first content, the
// authentication timer. The rules themselves are VXQuicAdmission's tests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>

#include "VXLink/QuicServerFixture.h"
#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXQuic.h"
#include "base/Hex.h"
#include "base/SystemErrorText.h"
#include "platform/quic/VXQuicTrace.h"
#include "support/ManualClock.h"

namespace vx::test {
namespace {

using Kind = QuicError::Kind;

void expectDenied(const std::vector<VXFrame>& frames, std::string_view reason) {
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].channel, VXChannel::rpc);
    EXPECT_EQ(frames[0].flags, 0);
    EXPECT_EQ(frames[0].seq, 0u);
    EXPECT_EQ(textOfPayload(frames[0]), "denied#" + std::string(reason));
}

/// The registry side of the device policy, fixed before the server starts except the window.
struct Registry {
    Bytes knownFingerprint;
    VXAuthorizedDevice device;
    Bytes expiredFingerprint;
    std::atomic<bool> pairingOpen{false};
};

VXDeviceAuthPolicy policyOf(const std::shared_ptr<Registry>& r, bool requirePairing = false) {
    VXDeviceAuthPolicy p;
    p.lookup = [r](ByteSpan fp) -> std::optional<VXAuthorizedDevice> {
        if (Bytes(fp.begin(), fp.end()) == r->knownFingerprint) return r->device;
        return std::nullopt;
    };
    p.pairingOpen = [r] { return r->pairingOpen.load(); };
    p.requirePairing = requirePairing;
    p.refusal = [r](ByteSpan fp) -> std::optional<VXDenial> {
        if (Bytes(fp.begin(), fp.end()) == r->expiredFingerprint) return VXDenial::expired;
        return std::nullopt;
    };
    return p;
}

// The descriptor of this process's IPv4 UDP socket bound to `port`; -1 when there is none.
int udpSocketOn(uint16_t port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        int type = 0;
        socklen_t tn = sizeof type;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET)
            continue;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tn) != 0 || type != SOCK_DGRAM) continue;
        if (ntohs(a.sin_port) == port) return fd;
    }
    return -1;
}

// A read error of the listener's socket (here: its descriptor no longer a socket) ends the
// listener with its line on standard output and a word to the owner; nothing restarts it.
TEST_F(QuicServerTest, AListenerReadErrorIsPrintedAndReachesTheOwner) {
    startServer();
    ASSERT_TRUE(serverSees([&] { return seen.readyPort.has_value(); }));
    std::optional<std::string> failure;
    onServer([&] {
        server->onListenerFailed = [&failure](const std::string& error) { failure = error; };
    });
    const int fd = udpSocketOn(server->port());
    ASSERT_GE(fd, 0);
    // The socket stays open behind a copy, so it still wakes the listener when a datagram comes.
    const int kept = dup(fd);
    const int notASocket = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    ASSERT_GE(notASocket, 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(dup2(notASocket, fd), fd);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char ping = 0;
    sendto(sender, &ping, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const bool heard = serverSees([&] { return failure.has_value(); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    dup2(kept, fd); // the socket back where its owner will close it
    close(kept);
    close(notASocket);
    close(sender);
    ASSERT_TRUE(heard);
    const std::string expected = vx::systemErrorText(ENOTSOCK);
    EXPECT_EQ(onServer([&] { return *failure; }), expected);
    EXPECT_NE(out.find("⚠️  QUIC: listener falhou: " + expected + "\n"), std::string::npos)
        << out;
}

// The trace of a flow: its states and its first content, as the link's readers expect them.
TEST_F(QuicServerTest, TheTraceShowsEachFlowsStatesAndFirstContent) {
    startServer();
    VXQuic::setDebug(true);
    ::testing::internal::CaptureStderr();
    auto device = connect();
    auto rpc = stream(device, VXChannel::rpc, kRemoteToken, session(0x5, 1));
    const bool announced = serverSees([&] { return seen.connected.size() == 1; });
    server->disconnect();
    const bool gone = serverSees([&] { return seen.disconnected == 1; }) && closed(rpc);
    onServer([] {}); // the server's side of each flow has ended before the device heard of it
    server->stop();
    VXQuic::setDebug(false);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(announced);
    ASSERT_TRUE(gone);
    const size_t ready = trace.find("] servidor: túnel ready\n");
    const std::string lead = "] servidor: primeiro conteúdo do túnel: ";
    const size_t content = trace.find(lead);
    ASSERT_NE(content, std::string::npos) << trace;
    const size_t digits = content + lead.size();
    size_t afterDigits = digits;
    while (afterDigits < trace.size() && std::isdigit(uint8_t(trace[afterDigits])))
        ++afterDigits;
    EXPECT_GT(afterDigits, digits) << trace;
    const std::string tail = " B, frame=true, fim=false, erro=nil\n";
    EXPECT_EQ(trace.substr(afterDigits, tail.size()), tail) << trace;
    const size_t end = trace.find("] servidor: túnel cancelled\n");
    EXPECT_NE(ready, std::string::npos) << trace;
    EXPECT_NE(content, std::string::npos) << trace;
    EXPECT_NE(end, std::string::npos) << trace;
    EXPECT_LT(ready, content);
    EXPECT_LT(content, end);
}

TEST_F(QuicServerTest, RpcStreamAnnouncesTheClientOnceWithItsPeer) {
    startServer();
    auto device = connect();
    ASSERT_TRUE(ready(device));
    const std::string s = session(0xabc, 3);

    // A stream of another channel joins the session but does not announce it; its frames
    // travel with their own header's channel.
    Bytes input = frame(VXChannel::inputCritical, std::string(kRemoteToken) + "#" + s);
    Bytes early = frame(VXChannel::bulk, "early", 0, 7);
    input.insert(input.end(), early.begin(), early.end());
    auto inputStream = openStream(device, input);
    ASSERT_TRUE(serverSees([&] { return seen.frames.size() == 1; }));
    EXPECT_TRUE(onServer([&] { return seen.connected.empty(); }));
    EXPECT_FALSE(server->isAuthenticated());

    auto rpc = stream(device, VXChannel::rpc, kRemoteToken, s);
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));
    EXPECT_TRUE(server->isAuthenticated());

    // A second rpc stream of the session announces nothing again.
    Bytes again = frame(VXChannel::rpc, std::string(kRemoteToken) + "#" + s);
    Bytes after = frame(VXChannel::rpc, "after", 0, 1);
    again.insert(again.end(), after.begin(), after.end());
    auto rpc2 = openStream(device, again);
    ASSERT_TRUE(serverSees([&] { return seen.frames.size() == 2; }));

    onServer([&] {
        ASSERT_EQ(seen.connected.size(), 1u);
        const auto& peer = seen.connected[0];
        EXPECT_TRUE(peer.remote.starts_with("127.0.0.1:")) << peer.remote;
        EXPECT_EQ(peer.path, "loopback:lo");
        EXPECT_EQ(peer.identity, VXPeerIdentity::token(VXPeerScope::local));
        EXPECT_EQ(peer.sessionID, 0xabcu);
        EXPECT_EQ(peer.epoch, 3u);
        EXPECT_EQ(seen.frames[0], VXFrame(VXChannel::bulk, 7, bytesOf("early")));
        EXPECT_EQ(seen.frames[1], VXFrame(VXChannel::rpc, 1, bytesOf("after")));
    });
    // Accepted streams get no answer of their own.
    EXPECT_TRUE(framesOf(rpc).empty());
    EXPECT_TRUE(framesOf(inputStream).empty());
}

TEST_F(QuicServerTest, SingleTokenServerAndASessionlessFlow) {
    auto made = VXQuicServer::create(0, "only", host, std::nullopt, 5s, true);
    ASSERT_TRUE(made) << made.error();
    start(std::move(*made));
    ASSERT_TRUE(serverSees([&] { return seen.readyPort.has_value(); }));
    EXPECT_EQ(onServer([&] { return *seen.readyPort; }), server->port());

    // Without a session part the flow forms a session of its own, which is no session token.
    auto device = connect();
    auto rpc = stream(device, VXChannel::rpc, "only", std::nullopt);
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));
    onServer([&] {
        EXPECT_EQ(seen.connected[0].identity, VXPeerIdentity::token(VXPeerScope::local));
        EXPECT_FALSE(seen.connected[0].sessionID);
        EXPECT_FALSE(seen.connected[0].epoch);
    });

    // The port is taken now: a second server on it fails and keeps nothing.
    auto second = VXQuicServer::create(server->port(), "only", host, std::nullopt, 5s, true);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find(std::to_string(server->port())), std::string::npos)
        << second.error();
}

TEST_F(QuicServerTest, StreamsThatCannotAuthenticateAreClosedWithoutAWord) {
    startServer(); // the 5 s authentication timeout plays no part below
    auto header = [](uint8_t version, uint8_t channel, uint32_t length) {
        Bytes h = frame(VXChannel::rpc, "");
        h[2] = version;
        h[3] = channel;
        storeBE32(h.data() + 12, length);
        return h;
    };
    struct Case {
        const char* name;
        Bytes first;
    };
    const Case cases[] = {
        {"one byte that is not the magic", bytesOf("X")},
        {"second magic byte wrong", bytesOf("VY")},
        {"unsupported version", header(2, 1, 0)},
        {"unknown channel", header(1, 9, 0)},
        {"payload beyond the limit", header(1, 1, VXQuicServer::maxFramePayload + 1)},
        {"protobuf flag on the credential",
         frame(VXChannel::rpc, std::string(kRemoteToken) + "#p", VXFrameFlags::protobuf)},
    };
    auto device = connect();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = openStream(device, c.first);
        ASSERT_TRUE(closed(s));
        EXPECT_TRUE(framesOf(s).empty());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(onServer([&] { return seen.connected.empty() && seen.frames.empty(); }));
    EXPECT_EQ(server->pendingFlows(), 0u);
}

TEST_F(QuicServerTest, SilentFlowIsClosedAtTheAuthenticationTimeout) {
    auto clock = std::make_shared<ManualClock>();
    auto o = options();
    o.clock = clock;
    startServer(std::move(o));
    auto device = connect();
    auto rpc = stream(device, VXChannel::rpc, kRemoteToken, "s");
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));

    auto silent = openStream(device, bytesOf("V"));
    ASSERT_TRUE(becomes([&] { return server->pendingFlows() == 1; }));
    onServer([&] { clock->advance(4999ms); });
    EXPECT_EQ(server->pendingFlows(), 1u);
    onServer([&] { clock->advance(1ms); });
    EXPECT_EQ(server->pendingFlows(), 0u);
    ASSERT_TRUE(closed(silent));
    EXPECT_TRUE(framesOf(silent).empty());
    EXPECT_EQ(onDevice([&] { return silent->closed->kind; }), Kind::resetByPeer);
    // The authenticated flows of the same connection stay.
    EXPECT_FALSE(onDevice([&] { return rpc->closed.has_value(); }));
    EXPECT_TRUE(server->isAuthenticated());
}

// A refused connection goes once the device has its refusal (and the linger after it), or
// after a bound when the device does not acknowledge it; not at the authentication timeout.
TEST_F(QuicServerTest, ARefusedConnectionClosesOnceItsRefusalIsDelivered) {
    struct Case {
        const char* name;
        bool deviceDeaf;
        std::chrono::milliseconds advance;
    };
    const Case cases[] = {
        {"acknowledged", false, 200ms},
        {"never acknowledged", true, 1000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        auto o = options();
        o.clock = clock;
        startServer(std::move(o));
        auto device = connect();
        ASSERT_TRUE(ready(device));
        // Whatever fails below, a deaf device hears again before it is torn down.
        struct Hearing {
            std::promise<void> promise;
            bool given = false;
            void give() {
                if (!std::exchange(given, true)) promise.set_value();
            }
            ~Hearing() { give(); }
        } hear;
        std::shared_ptr<DeviceFlow> refused;
        if (c.deviceDeaf) {
            // Deaf from before the refusal can reach it until the test lets it hear: the host
            // reads the credential only once the device's queue waits, so the refusal is neither
            // read nor acknowledged meanwhile, however the machine runs the two queues.
            std::promise<void> answer;
            server->queue().async([until = answer.get_future().share()] { until.wait(); });
            auto deaf = std::make_shared<std::atomic<bool>>(false);
            refused = deviceQueue.sync([&] {
                auto seen = watch(device->connection->openStream());
                seen->flow->send(frame(VXChannel::rpc, "wrong#s"));
                deviceQueue.async([deaf, until = hear.promise.get_future().share()] {
                    *deaf = true;
                    until.wait();
                });
                return seen;
            });
            const bool waiting = becomes([&] { return deaf->load(); });
            answer.set_value();
            ASSERT_TRUE(waiting);
        } else {
            refused = stream(device, VXChannel::rpc, "wrong", "s");
        }
        // The host arms the connection's close `advance` ahead: its bound when it refuses, its
        // linger when the device's acknowledgement of the refusal reaches it.
        ASSERT_TRUE(becomes([&] { return std::ranges::count(clock->requested(), c.advance) > 0; }))
            << "the host armed no close " << c.advance.count() << " ms ahead";
        onServer([&] { clock->advance(c.advance - 1ms); });
        hear.give();
        // Still open: what the device sends on it now is acknowledged, where a closed connection
        // would answer with its close, ahead of anything else it sends.
        auto delivered = std::make_shared<std::optional<bool>>();
        onDevice([&] {
            refused->flow->send(
                bytesOf("?"), [delivered](const std::optional<QuicError>& e) { *delivered = !e; });
        });
        ASSERT_TRUE(deviceSees([&] { return delivered->has_value(); }));
        EXPECT_TRUE(onDevice([&] { return **delivered && !device->ended(); }));
        onServer([&] { clock->advance(1ms); });
        // Well before the connection's own authentication timeout (5 s).
        ASSERT_TRUE(deviceSees([&] { return device->ended(); }, 2500ms));
        onDevice([&] {
            expectDenied(refused->frames, "token");
            ASSERT_TRUE(device->error);
            EXPECT_EQ(device->error->kind, Kind::closedByPeer);
        });
        // Let go of the connection on its own queue, as the fixture does.
        onDevice([&] {
            refused.reset();
            device.reset();
        });
        TearDown();
        seen = {};
    }
}

TEST_F(QuicServerTest, DeviceCredentialIsBoundToItsConnection) {
    auto registry = std::make_shared<Registry>();
    VXDeviceKey key = VXDeviceKey::generate();
    VXDeviceKey stranger = VXDeviceKey::generate();
    VXDeviceKey expired = VXDeviceKey::generate();
    registry->knownFingerprint = key.fingerprint();
    registry->device = {hex(key.fingerprint()), "iPad da sala", {"view_screen"}};
    registry->expiredFingerprint = expired.fingerprint();
    auto o = options();
    o.devices = policyOf(registry);
    startServer(std::move(o));
    auto a = connect();
    auto b = connect();
    const std::string s = session(0x51, 0);
    auto credential = [&](const VXDeviceKey& k, const std::shared_ptr<DeviceConnection>& on,
                          std::string_view signedSession) {
        return *VXDeviceCredentialWire::encode(VXClientCredential::device(k), signedSession,
                                               exporter(on));
    };

    const std::string onA = credential(key, a, s);
    auto rpc = stream(a, VXChannel::rpc, onA, s);
    ASSERT_TRUE(serverSees([&] { return seen.connected.size() == 1; }));
    EXPECT_EQ(onServer([&] { return seen.connected[0].identity; }),
              VXPeerIdentity::device(registry->device));

    struct Case {
        const char* name;
        std::string token;
        std::optional<std::string> session;
        std::string_view refusal;
    };
    const Case cases[] = {
        {"copied to another connection", onA, s, "invalid"},
        {"without a session", credential(key, b, s), std::nullopt, "invalid"},
        {"signed over another session", credential(key, b, "other"), s, "invalid"},
        {"unknown device", credential(stranger, b, s), s, "device_unknown"},
        {"device whose access ended", credential(expired, b, s), s, "expired"},
    };
    std::vector<std::shared_ptr<DeviceFlow>> refused;
    for (const auto& c : cases)
        refused.push_back(stream(b, VXChannel::rpc, c.token, c.session));
    for (size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(closed(refused[i]));
        expectDenied(framesOf(refused[i]), cases[i].refusal);
    }
    EXPECT_TRUE(onServer([&] { return seen.connected.size() == 1 && seen.disconnected == 0; }));

    // Disconnecting by device id: another id changes nothing, this one is told why.
    server->disconnect(hex(stranger.fingerprint()), VXDenial::expired);
    server->disconnect(registry->device.id, VXDenial::closedByHost);
    ASSERT_TRUE(closed(rpc));
    auto frames = framesOf(rpc);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(textOfPayload(frames[0]), "denied#closed_by_host");
    EXPECT_TRUE(serverSees([&] { return seen.disconnected == 1; }));
}

TEST_F(QuicServerTest, PairingClientIsAnnouncedAndGoesAfterItsReply) {
    auto registry = std::make_shared<Registry>();
    registry->pairingOpen = true;
    auto o = options();
    o.devices = policyOf(registry);
    startServer(std::move(o));
    VXDeviceKey key = VXDeviceKey::generate();
    auto device = connect();
    const std::string s = session(0x9, 0);
    const std::string credential = *VXDeviceCredentialWire::encode(
        VXClientCredential::pairing(key, "Meu iPad"), s, exporter(device));

    auto rpc = stream(device, VXChannel::rpc, credential, s);
    ASSERT_TRUE(serverSees([&] { return seen.pairingConnected.size() == 1; }));
    onServer([&] {
        EXPECT_EQ(seen.pairingConnected[0].identity,
                  VXPeerIdentity::pairing(key.publicKey, "Meu iPad"));
        EXPECT_TRUE(seen.connected.empty());
    });
    EXPECT_FALSE(server->isAuthenticated());

    // A pairing reply, then the pairing client goes after the delay.
    auto completed = std::make_shared<std::atomic<int>>(0);
    server->sendPairing(bytesOf("step"), 100ms, [completed](const std::optional<QuicError>& e) {
        if (!e) ++*completed;
    });
    ASSERT_TRUE(closed(rpc));
    auto frames = framesOf(rpc);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], VXFrame(VXChannel::rpc, 0, bytesOf("step"), VXFrameFlags::protobuf));
    EXPECT_EQ(completed->load(), 1);
    EXPECT_TRUE(serverSees([&] { return seen.pairingDisconnected == 1; }));
}

TEST_F(QuicServerTest, SynchronousReadsRefuseTheServersOwnQueue) {
    startServer();
    onServer([&] {
        EXPECT_THROW(server->isAuthenticated(), std::logic_error);
        EXPECT_THROW(server->epochCounters(), std::logic_error);
        EXPECT_THROW(server->replacedTunnelsRejected(), std::logic_error);
    });
    EXPECT_FALSE(server->isAuthenticated());
    EXPECT_EQ(server->epochCounters(), VXQuicServer::EpochCounters{});
}

} // namespace
} // namespace vx::test
