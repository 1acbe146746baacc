// Admission under a flood: QUIC handshakes that never authenticate, opened at about 2,000 a
// second from one address, while a device holding the token connects from another. The
// connection cap makes the flood's own connections give way, so the device gets in.
//
// The suite runs a short flood. The same test measures the long one in a release build:
//   VX_FLOOD_HANDSHAKES=1000 vxlink_tests --gtest_filter='*Flood*' --gtest_repeat=10
// and VX_FLOOD_FROM=127.0.0.1 floods from the device's own address, where fairness by source
// cannot help (that run is for the record, not expected to pass every time).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "VXLink/QuicServerFixture.h"
#include "VXLink/VXQuic.h"
#include "base/MonoClock.h"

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

// Opens `total` connections from `from` at `perSecond`, spread over a few queues so that making
// them keeps up; none ever opens a flow. A lane that falls behind catches up at its next tick.
class Flood {
public:
    Flood(uint16_t port, std::string from, int total, int perSecond, int lanes = 4)
        : port_(port), from_(std::move(from)), perSecond_(perSecond), startUs_(MonoClock::nowUs()) {
        left_ = total;
        for (int i = 0; i < lanes; ++i)
            lanes_.push_back(std::make_unique<Lane>(lanes));
        for (auto& lane : lanes_)
            lane->timer = lane->queue.every(std::chrono::milliseconds(1),
                                            [this, l = lane.get()] { tick(*l); });
    }
    ~Flood() {
        for (auto& lane : lanes_) {
            lane->timer.cancel();
            lane->queue.sync([&] {
                for (auto& c : lane->held)
                    c->close();
                lane->held.clear();
            });
        }
    }
    int opened() const { return opened_; }
    bool done() const { return left_ <= 0; }
    /// Connections opened a second, over the flood so far.
    double rate() const {
        const uint64_t last = lastUs_;
        return last > startUs_ ? opened_ * 1e6 / double(last - startUs_) : 0;
    }

private:
    struct Lane {
        explicit Lane(int lanes) : share(lanes) {}
        int share;
        DispatchQueue queue{"vx.test.flood"};
        std::vector<std::shared_ptr<QuicConnection>> held; // its queue only
        int opened = 0;
        DispatchTimer timer;
    };

    void tick(Lane& lane) {
        if (left_ <= 0) return;
        const uint64_t now = MonoClock::nowUs();
        const int due =
            int(double(now - startUs_) * perSecond_ / 1e6 / lane.share) + 1 - lane.opened;
        for (int i = 0; i < due && left_.fetch_sub(1) > 0; ++i) {
            QuicClientParameters params;
            params.transport.alpn = std::string(VXQuic::alpn);
            params.localAddress = from_;
            auto c = QuicConnection::connect(lane.queue, "127.0.0.1", port_, params,
                                             [](const QuicPeerCertificate&) { return true; });
            c->start();
            lane.held.push_back(std::move(c));
            ++lane.opened;
            ++opened_;
            lastUs_ = MonoClock::nowUs();
        }
    }

    uint16_t port_;
    std::string from_;
    int perSecond_;
    uint64_t startUs_;
    std::atomic<int> left_{0};
    std::atomic<int> opened_{0};
    std::atomic<uint64_t> lastUs_{0};
    std::vector<std::unique_ptr<Lane>> lanes_;
};

TEST_F(QuicServerTest, QuicServerFloodFromAnotherAddressLetsTheDeviceIn) {
    const int handshakes = envInt("VX_FLOOD_HANDSHAKES", 200);
    const int perSecond = envInt("VX_FLOOD_RATE", 2000);
    const std::string from = envText("VX_FLOOD_FROM", "127.0.0.2");
    startServer();
    ASSERT_TRUE(serverSees([&] { return seen.readyPort.has_value(); }));

    Flood flood(server->port(), from, handshakes, perSecond);
    // The device comes while the flood is under way.
    ASSERT_TRUE(becomes([&] { return flood.opened() >= handshakes / 4; }, 10000ms));
    const uint64_t startUs = MonoClock::nowUs();
    auto device = connect();
    auto rpc = stream(device, VXChannel::rpc, kRemoteToken, session(0xf1, 1));
    const bool in = serverSees([&] { return seen.connected.size() == 1; }, 15000ms);
    const double seconds = double(MonoClock::nowUs() - startUs) / 1e6;
    const bool evicted = deviceQueue.sync([&] { return device->ended(); });
    EXPECT_TRUE(becomes([&] { return flood.done(); }, 15000ms));
    std::printf("flood: %d handshakes from %s at %.0f a second; device %s after %.3f s%s\n",
                flood.opened(), from.c_str(), flood.rate(), in ? "admitted" : "not admitted",
                seconds, evicted ? "; its connection was closed" : "");
    EXPECT_TRUE(in);
    EXPECT_FALSE(evicted);
}

} // namespace
} // namespace vx::test
