// Admission under a flood: strangers crowd the server with QUIC handshakes (plain ngtcp2, one
// socket per connection on a loopback source of its own) that never authenticate, full ones and
// half-open ones, while a device holding the token connects with its seven connections from
// 127.0.0.1. The device must get in whatever the strangers' addresses.
//
// The suite runs short floods. The same cases measure the long ones in a release build:
//   VX_FLOOD_HANDSHAKES=1000 VX_FLOOD_RATE=2000 vxlink_tests --gtest_filter='*Flood*'
// and VX_FLOOD_FROM=127.0.0.1 floods every case from the device's own address, where no rule
// by address can tell the device from the crowd.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "VXLink/QuicServerFixture.h"
#include "VXLink/VXQuic.h"
#include "VXLink/VXQuicClient.h"
#include "base/MonoClock.h"
#include "flood/Flooder.h"

namespace vx::test {
namespace {

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string envText(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

struct FloodCase {
    const char* name;
    int sources;
    bool halfOpen;
    /// Every stranger is in before the device comes, and stays (no count or rate of its own).
    int held = 0;
    /// The first source; absent: VX_FLOOD_FROM, else 127.0.0.2.
    const char* from = nullptr;
};

class QuicServerFloodTest : public QuicServerTest,
                            public ::testing::WithParamInterface<FloodCase> {};

TEST_P(QuicServerFloodTest, TheDeviceGetsIn) {
    const FloodCase& c = GetParam();
    startServer();
    ASSERT_TRUE(serverSees([&] { return seen.readyPort.has_value(); }));

    flood::FloodOptions o;
    o.port = server->port();
    o.alpn = std::string(VXQuic::alpn);
    o.firstSource = c.from ? std::string(c.from) : envText("VX_FLOOD_FROM", "127.0.0.2");
    o.sources = c.sources;
    o.halfOpen = c.halfOpen;
    o.count = c.held ? c.held : envInt("VX_FLOOD_HANDSHAKES", 300);
    o.perSecond = c.held ? 5000 : envInt("VX_FLOOD_RATE", 500);
    o.limit = 20s;
    flood::Flood strangers(o);
    if (c.held) {
        // The half-open ones have sent their ClientHello; the server has them all.
        ASSERT_TRUE(becomes([&] { return strangers.opened() == c.held; }, 5000ms));
        std::this_thread::sleep_for(300ms);
    } else {
        // The device comes while the flood is under way.
        ASSERT_TRUE(becomes([&] { return strangers.opened() >= o.count / 4; }, 10000ms));
    }

    const uint64_t startUs = MonoClock::nowUs();
    std::optional<VXQuicClient::Event> event;
    auto client = VXQuicClient::make(
        NetEndpoint::hostPort("127.0.0.1", server->port()), std::string(kRemoteToken), deviceQueue,
        [key = host.fingerprint()](ByteSpan fp) { return Bytes(fp.begin(), fp.end()) == key; });
    deviceQueue.sync([&] {
        client->onEvent = [&](const VXQuicClient::Event& e) {
            if (!event) event = e;
        };
        client->start();
    });
    const bool ready =
        deviceSees([&] { return event.has_value(); }, 12000ms) &&
        deviceQueue.sync([&] { return std::holds_alternative<VXQuicClient::Ready>(*event); });
    const double seconds = double(MonoClock::nowUs() - startUs) / 1e6;
    const bool announced = serverSees([&] { return seen.connected.size() == 1; });
    std::string failure = deviceQueue.sync([&] {
        if (!event) return std::string("nothing");
        if (auto* f = std::get_if<VXQuicClient::Failed>(&*event)) return f->reason;
        return std::string();
    });
    auto report = strangers.finish();
    ASSERT_TRUE(report) << report.error();
    std::printf(
        "flood: %d %s handshakes from %d address(es) at %.0f a second (%d completed, %d "
        "retried, %d refused, %d refused for their token, %d closed); device %s after %.3f s "
        "%s\n",
        report->opened, c.halfOpen ? "half-open" : "full", c.sources, report->rate(),
        report->completed, report->retried, report->refused, report->invalidToken,
        report->closedByServer, ready ? "ready" : "not ready", seconds, failure.c_str());
    EXPECT_TRUE(ready) << failure;
    EXPECT_TRUE(announced);
    // A stranger that answered a Retry proved its address like a device does: none is refused
    // for the token it carried, however crowded the server.
    EXPECT_EQ(report->invalidToken, 0);
    client->cancel();
}

INSTANTIATE_TEST_SUITE_P(Strangers, QuicServerFloodTest,
                         ::testing::Values(FloodCase{"FullFromOneAddress", 1, false},
                                           FloodCase{"FullFromManyAddresses", 64, false},
                                           FloodCase{"FullFromTheDevicesOwnAddress", 1, false, 0,
                                                     "127.0.0.1"},
                                           FloodCase{"HalfOpenFromManyAddresses", 64, true},
                                           // Held without a further packet, one an address: no
                                           // flood rate is needed to keep a device out that way.
                                           FloodCase{"HalfOpenHeldOneAnAddress", 32, true, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vx::test
