// vx-device's pairing against a real QUIC server whose pairing channel a few lines of test code
// hand to the host's pairing coordinator.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "VXHostKit/access/PairingCoordinator.h"
#include "VXLink/VXPairingQR.h"
#include "VXLink/VXQuicServer.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "VXWire/pairing/VXPairingStep.h"
#include "access/RegistryTestSupport.h"
#include "base/Hex.h"
#include "device/Device.h"
#include "device/DeviceState.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;

// Seconds since the Unix epoch as a fraction, the form of time that the registry and coordinator
// calls here receive from their caller.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs host and device in one process. Server callbacks feed the coordinator, and carry() takes
// its output back to the server. The device connects over loopback and keeps its state in the
// temporary directory, where the tests look afterwards.
class DevicePairingTest : public ::testing::Test {
protected:
    // The identity and the registry are declared before the coordinator because its initialiser
    // uses both.
    VXSelfSignedIdentity identity =
        VXSelfSignedIdentity::load(std::nullopt, "vx test host").value();
    std::shared_ptr<DeviceRegistry> registry = test::memoryRegistry();
    PairingCoordinator coordinator{registry, identity.fingerprint(), "Mac de Teste"};
    std::unique_ptr<VXQuicServer> server;
    test::TempDir dir;

    void SetUp() override {
        VXQuicServer::Options options;
        options.tokens = VXTokenPolicy::any("tok");
        options.localOnly = true;
        VXDeviceAuthPolicy devices;
        // The two lookups hold their own reference to the registry, while the pairing check below
        // captures the fixture, which must outlive the running server.
        devices.lookup = [r = registry](ByteSpan fp) { return r->lookup(fp, wallNow()); };
        devices.refusal = [r = registry](ByteSpan fp) { return r->refusal(fp, wallNow()); };
        devices.pairingOpen = [this] { return coordinator.isOpen(wallNow()); };
        options.devices = devices;
        auto made = VXQuicServer::create(identity, std::move(options));
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);
        // The callbacks are set before start(), so no connection can arrive while they are
        // missing.
        server->onPairingConnected = [this](const VXQuicServer::Peer& peer) {
            if (auto* p = std::get_if<VXPeerIdentity::Pairing>(&peer.identity.value))
                carry(coordinator.connected(p->publicKey, p->name, wallNow()));
        };
        // The step stays empty if the frame is on another channel, lacks the protobuf flag or does
        // not parse. It is passed on even then, which leaves the answer to a bad frame to the
        // coordinator.
        server->onPairingFrame = [this](VXFrame frame) {
            std::optional<VXPairingStep> step;
            if (frame.channel == VXChannel::rpc && (frame.flags & VXFrameFlags::protobuf))
                if (auto parsed = VXRpc::parsePairingResponse(frame.payload)) step = parsed->second;
            carry(coordinator.handle(step, wallNow()));
        };
        server->onPairingDisconnected = [this] { coordinator.disconnected(); };
        server->start();
    }

    void TearDown() override {
        if (server) server->stop();
    }

    // A close goes along with the last frame: with two frames to send, the first gets no delay and
    // the second gets 200 ms. If there is nothing to send, no frame can carry the close, so the
    // server disconnects directly.
    void carry(const PairingCoordinator::Output& out) {
        for (size_t i = 0; i < out.send.size(); ++i) {
            const bool last = i + 1 == out.send.size();
            server->sendPairing(VXRpc::pairingResponse(0, out.send[i]),
                                out.close && last ? std::optional(200ms) : std::nullopt);
        }
        if (out.close && out.send.empty()) server->disconnectPairing();
    }

    // Reads the server's port, so it can be called only after SetUp has created the server. Each
    // test then chooses its way of pairing.
    DeviceOptions options() {
        DeviceOptions o;
        o.host = "127.0.0.1";
        o.port = server->port();
        o.stateDir = dir / "state";
        o.name = "vx-device de teste";
        o.timeoutSeconds = 20;
        return o;
    }

    // Blocks until the device has finished, and discards what it reports through its two
    // callbacks.
    Device::Outcome run(DeviceOptions o) {
        Device device(
            std::move(o), [](const std::string&) {}, [](const std::string&) {});
        return device.run();
    }
};

TEST_F(DevicePairingTest, ByCodeConfirmedAndApprovedKeepsTheHostKey) {
    coordinator.open(wallNow());
    // The Mac's owner approves once the device has confirmed the code.
    std::thread owner([this] {
        // Gives up before the device's 20-second timeout, so the join below cannot wait forever if
        // no confirmation comes.
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            auto pending = coordinator.snapshot(wallNow()).pending;
            if (pending && pending->code && pending->deviceConfirmed) {
                // Passes back the code seen in the snapshot, which ties the approval to that
                // pending request.
                auto done = coordinator.approve({HostCapability::controlInput}, {}, std::nullopt,
                                                wallNow(), pending->code);
                if (done) carry(*done);
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    auto o = options();
    o.pairing = DeviceOptions::Pairing::code;
    o.confirm = true;
    o.hostKey = VXSelfSignedIdentity::shortForm(identity.fingerprint());
    auto outcome = run(o);
    // The join comes before the assertions: a fatal one returns at once, and destroying a thread
    // that is still joinable terminates the program.
    owner.join();
    ASSERT_TRUE(outcome.ok) << outcome.reason;
    device::DeviceState state(dir / "state");
    EXPECT_EQ(state.pairedHost(), identity.fingerprint());
    auto key = state.deviceKey(false);
    ASSERT_TRUE(key);
    // The registry finds a device by the hex form of its key's fingerprint, so the key stored on
    // the device must be the one the host recorded.
    auto record = registry->device(hex(key->fingerprint()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "vx-device de teste");
}

TEST_F(DevicePairingTest, ByCodeWithAnotherPinnedHostKeyStopsBeforeTheCode) {
    coordinator.open(wallNow());
    auto o = options();
    o.pairing = DeviceOptions::Pairing::code;
    o.confirm = true;
    Bytes other = identity.fingerprint();
    // One changed bit is enough, provided the short form covers this byte; otherwise the pinned
    // key would still match. Nobody approves in this test, since the device has to stop by itself.
    other[3] ^= 1;
    o.hostKey = VXSelfSignedIdentity::shortForm(other);
    auto outcome = run(o);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.reason.find("não confere"), std::string::npos) << outcome.reason;
    // Neither side may keep anything: no paired host on the device and no device in the registry.
    EXPECT_FALSE(device::DeviceState(dir / "state").pairedHost());
    EXPECT_TRUE(registry->all().empty());
}

TEST_F(DevicePairingTest, ByQRThroughAGivenAddressInsteadOfItsRoutes) {
    auto [opened, invite] = coordinator.openQR(HostCapabilities::approvalDefault, {}, wallNow());
    std::vector<std::string> offered;
    for (HostCapability c : invite.offered)
        offered.emplace_back(rawValue(c));
    // A route that leads nowhere: only the address given on the command line reaches the host.
    VXPairingQRBody body(identity.publicKeyX963(), "Mac de Teste", {"192.0.2.1"}, server->port(),
                         invite.token, offered, uint64_t(std::floor(invite.expires)),
                         invite.terms.isInvite(), invite.terms.accessSeconds,
                         invite.terms.sessions);
    // Signed with the identity whose public key is in the body, so the code and the host's
    // connection rest on the same key.
    auto text = VXPairingQR::make(body, [&](ByteSpan b) { return identity.sign(b); });
    ASSERT_TRUE(text);
    auto o = options();
    o.pairing = DeviceOptions::Pairing::qr;
    o.qrText = *text;
    auto outcome = run(o);
    ASSERT_TRUE(outcome.ok) << outcome.reason;
    EXPECT_EQ(device::DeviceState(dir / "state").pairedHost(), identity.fingerprint());
    EXPECT_EQ(registry->all().size(), 1u);

    // Only the QR text changes, and the earlier success shows that the other options work, so the
    // refusal must come from the text.
    o.qrText = "vxpair1:nonsense";
    auto refused = run(o);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.reason.find("QR recusado"), std::string::npos) << refused.reason;
}

} // namespace
} // namespace vx
