// Flow authentication of the QUIC server over real loopback QUIC: the announcement with its peer,
// device and pairing credentials bound to their real connection, bad first content, the
// authentication timer. The rules themselves are VXQuicAdmission's tests.

#include <gtest/gtest.h>

#include <atomic>

#include "VXLink/QuicServerFixture.h"
#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXQuic.h"
#include "base/Hex.h"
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

TEST(VXQuic, UplinkRoleOfEachChannel) {
    for (VXChannel c : vxChannelAllCases) {
        EXPECT_EQ(VXQuic::uplink(c), c == VXChannel::inputRealtime ? VXDatagramRole::pointer
                                                                   : VXDatagramRole::feedback);
    }
}

} // namespace
} // namespace vx::test
