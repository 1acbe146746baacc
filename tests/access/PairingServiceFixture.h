#pragma once
// The host pairing service as the daemon builds it: a registry file in a scratch folder, the host
// key in the same folder, the service's policy given to a real QUIC media server on loopback and
// the service attached to it, the server's client callbacks forwarded to the service. The wall
// clock and the one-second tick move only when the test moves them; the network runs in real
// time, so what crosses it is awaited.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/HostPairingService.h"
#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXPairing.h"
#include "VXLink/VXQuicClient.h"
#include "VXWire/pairing/VXPairingStep.h"
#include "access/RegistryTestSupport.h"
#include "base/DispatchQueue.h"
#include "base/NetEndpoint.h"
#include "base/Text.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

namespace vx::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

/// Polls `check` every 2 ms until it holds or the time is up.
template <typename F> bool eventually(F check, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// Values handed over from other threads.
template <typename T> class Recorded {
public:
    void add(T value) {
        std::lock_guard guard(lock_);
        values_.push_back(std::move(value));
    }
    std::vector<T> all() const {
        std::lock_guard guard(lock_);
        return values_;
    }
    size_t size() const {
        std::lock_guard guard(lock_);
        return values_.size();
    }
    bool reaches(size_t n) const {
        return eventually([&] { return size() >= n; });
    }

private:
    mutable std::mutex lock_;
    std::vector<T> values_;
};

/// `value` printed by jq with sorted keys, compact, through `filter`; one line per output.
inline std::string jq(const Json& value, const std::string& filter = ".") {
    auto result = run("jq -S -c " + shellQuote(filter), value.dump());
    EXPECT_EQ(result.status, 0) << result.out;
    return std::string(text::trimWhiteSpaceAndNewlines(result.out));
}

/// A device-side QUIC client that records what it hears and never closes by itself.
struct LinkDevice {
    std::shared_ptr<VXQuicClient> client;
    Recorded<VXQuicClient::Event> events;
    /// Frames with their arrival on the steady clock.
    Recorded<std::pair<VXFrame, std::chrono::steady_clock::time_point>> frames;
    /// When each event came, on the steady clock.
    Recorded<std::chrono::steady_clock::time_point> eventTimes;

    std::optional<VXQuicClient::Event> last() const {
        auto all = events.all();
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    bool ready() const {
        auto first = events.all();
        return !first.empty() && std::holds_alternative<VXQuicClient::Ready>(first.front());
    }
    /// The refusal the device was given, once it has one.
    std::optional<VXDenial> denied() const {
        eventually([&] {
            auto e = last();
            return e && !std::holds_alternative<VXQuicClient::Ready>(*e);
        });
        auto e = last();
        if (!e) return std::nullopt;
        if (auto* d = std::get_if<VXQuicClient::Denied>(&*e)) return d->reason;
        return std::nullopt;
    }
};

class PairingServiceFixture : public ::testing::Test {
protected:
    static constexpr const char* hostName = "Mac de Teste";
    /// The registry's session grace in these tests.
    static constexpr double grace = 2;

    ScratchDir dir;
    std::shared_ptr<ManualClock> ticks = std::make_shared<ManualClock>();
    const uint64_t startUs = ticks->nowUs();
    const double base = std::floor(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::shared_ptr<DeviceRegistry> registry;
    std::shared_ptr<HostPairingService> service;
    std::shared_ptr<QuicMediaServer> quic;
    DispatchQueue deviceQueue{"vx.test.device"};
    std::vector<std::shared_ptr<LinkDevice>> linkDevices;

    Recorded<std::string> notices;
    Recorded<DeviceRegistry::Device> paired;
    Recorded<DeviceRegistry::Device> revoked;
    Recorded<std::pair<DeviceRegistry::Device, AccessStatus>> ended;
    Recorded<QuicMediaServer::Peer> connectedPeers;
    Recorded<int> disconnects;
    /// What the test's revoke handler does, as the daemon's: disconnect the device.
    std::atomic<bool> disconnectRevoked{true};
    /// Whether the media server's disconnect reaches the service.
    std::atomic<bool> forwardDisconnects{true};

    /// The test's wall clock: the real time at the start, moved by the tick clock.
    double wall() const { return base + double(ticks->nowUs() - startUs) / 1e6; }
    std::filesystem::path registryFile() const { return dir / "devices.json"; }
    std::filesystem::path keyFile() const { return dir / "host.key"; }

    /// The registry and the service with the test's callbacks; the environment's empty members
    /// are filled with the test's clocks.
    void makeService(HostPairingService::Environment environment = {}) {
        DeviceRegistry::Options options;
        options.clock = [this] { return wall(); };
        auto loaded = DeviceRegistry::load(registryFile(), grace, options);
        ASSERT_TRUE(loaded) << loaded.error().description();
        registry = *loaded;
        auto fingerprint = QuicMediaServer::identityFingerprint(keyFile(), std::nullopt);
        ASSERT_TRUE(fingerprint);
        if (!environment.wallClock) environment.wallClock = [this] { return wall(); };
        if (!environment.tickClock) environment.tickClock = ticks;
        service = HostPairingService::make(registry, *fingerprint, hostName, false, {},
                                           std::move(environment));
        installCallbacks();
    }

    /// The media server with the service's policy, the service attached, callbacks installed as
    /// the daemon installs them, listening on loopback.
    void startQuic() {
        QuicMediaServer::Options options;
        options.tokens = VXTokenPolicy::any("tok");
        options.keyPath = keyFile();
        options.localOnly = true;
        options.devices = service->policy();
        auto made = QuicMediaServer::create(std::move(options));
        ASSERT_TRUE(made) << made.error().description();
        quic = *made;
        service->attach(quic);
        std::weak_ptr<HostPairingService> weak = service;
        // Recorded once the service was told, so that a test that sees the record knows it was.
        quic->onClientConnected = [this, weak](const QuicMediaServer::Peer& peer) {
            if (auto s = weak.lock()) s->clientConnected(peer.identity, wall());
            connectedPeers.add(peer);
        };
        quic->onClientDisconnected = [this, weak] {
            if (auto s = weak.lock(); s && forwardDisconnects) s->clientDisconnected(wall());
            disconnects.add(1);
        };
        quic->start();
        ASSERT_TRUE(eventually([&] { return quic->boundPort().has_value(); }));
    }

    void installCallbacks() {
        service->onNotice = [this](const std::string& text) { notices.add(text); };
        service->onPaired = [this](const DeviceRegistry::Device& d) { paired.add(d); };
        service->onAccessEnded = [this](const DeviceRegistry::Device& d, AccessStatus s) {
            ended.add({d, s});
        };
        service->onRevoked = [this](const DeviceRegistry::Device& d) {
            revoked.add(d);
            if (quic && disconnectRevoked) quic->disconnect(d.id, VXDenial::deviceUnknown);
        };
        service->qrRoutes = [] { return std::vector<std::string>{"127.0.0.1"}; };
    }

    void TearDown() override {
        for (auto& d : linkDevices)
            if (d->client) d->client->cancel();
        deviceQueue.sync([] {});
        linkDevices.clear();
        if (quic) quic->stop();
    }

    /// Moves the wall clock and the tick on by whole seconds, one tick at a time.
    void tick(int seconds = 1) {
        for (int i = 0; i < seconds; ++i)
            ticks->advance(1s);
    }

    std::optional<Json> control(const Json& request) { return service->handleControl(request); }
    /// The reply, which must be there.
    Json reply(const Json& request) {
        auto r = control(request);
        EXPECT_TRUE(r) << request.dump();
        return r.value_or(Json());
    }
    Json pairing() { return reply({{"cmd", "pair.status"}})["pairing"]; }

    NetEndpoint endpoint() const { return NetEndpoint::hostPort("127.0.0.1", *quic->boundPort()); }

    /// A raw device client presenting `credential`, started.
    std::shared_ptr<LinkDevice> startLinkDevice(VXClientCredential credential) {
        auto d = std::make_shared<LinkDevice>();
        d->client = VXQuicClient::make(endpoint(), std::move(credential), deviceQueue, std::nullopt,
                                       false, [fp = quic->fingerprint()](ByteSpan seen) {
                                           return Bytes(seen.begin(), seen.end()) == fp;
                                       });
        std::weak_ptr<LinkDevice> weak = d;
        d->client->onEvent = [weak](const VXQuicClient::Event& e) {
            if (auto d = weak.lock()) {
                d->eventTimes.add(std::chrono::steady_clock::now());
                d->events.add(e);
            }
        };
        d->client->onFrame = [weak](const VXFrame& f, uint64_t) {
            if (auto d = weak.lock()) d->frames.add({f, std::chrono::steady_clock::now()});
        };
        linkDevices.push_back(d);
        d->client->start();
        return d;
    }

    /// The coordinator holds a code request of `key` (made without the network); its code.
    std::string codeRequest(const VXDeviceKey& key, const std::string& name) {
        auto& c = service->coordinator();
        c.connected(key.publicKey, name, wall());
        const Bytes nonce = VXPairing::nonce();
        c.handle(VXPairingStep::commit(VXPairing::commitment(key.publicKey, nonce)), wall());
        c.handle(VXPairingStep::deviceNonce(nonce), wall());
        auto pending = c.snapshot(wall()).pending;
        EXPECT_TRUE(pending && pending->code);
        return pending && pending->code ? *pending->code : "";
    }

    /// The coordinator holds a guest invitation request of `key`, asking for `capabilities`.
    void inviteRequest(const VXDeviceKey& key, const std::string& name,
                       std::vector<std::string> capabilities, uint32_t seconds = 600,
                       uint32_t sessions = 1) {
        auto& c = service->coordinator();
        auto invite = c.openQR({HostCapability::viewScreen, HostCapability::controlInput},
                               PairingCoordinator::AccessTerms::invite(seconds, sessions), wall())
                          .second;
        c.connected(key.publicKey, name, wall());
        c.handle(VXPairingStep::qr(invite.token, std::move(capabilities)), wall());
        auto pending = c.snapshot(wall()).pending;
        EXPECT_TRUE(pending && pending->invite);
    }
};

} // namespace vx::test
