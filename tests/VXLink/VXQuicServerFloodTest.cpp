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

// Opens `total` connections from `from`, two every millisecond; none ever opens a flow.
class Flood {
public:
    Flood(uint16_t port, std::string from, int total) : port_(port), from_(std::move(from)) {
        left_ = total;
        timer_ = queue_.every(std::chrono::milliseconds(1), [this] { tick(); });
    }
    ~Flood() {
        timer_.cancel();
        queue_.sync([this] {
            for (auto& c : held_)
                c->close();
            held_.clear();
        });
    }
    int opened() const { return opened_; }
    bool done() const { return left_ == 0; }

private:
    void tick() {
        for (int i = 0; i < 2 && left_ > 0; ++i, --left_) {
            QuicClientParameters params;
            params.transport.alpn = std::string(VXQuic::alpn);
            params.localAddress = from_;
            auto c = QuicConnection::connect(queue_, "127.0.0.1", port_, params,
                                             [](const QuicPeerCertificate&) { return true; });
            c->start();
            held_.push_back(std::move(c));
            ++opened_;
        }
        if (left_ == 0) timer_.cancel();
    }

    DispatchQueue queue_{"vx.test.flood"};
    uint16_t port_;
    std::string from_;
    std::atomic<int> left_{0};
    std::atomic<int> opened_{0};
    std::vector<std::shared_ptr<QuicConnection>> held_; // flood queue only
    DispatchTimer timer_;
};

TEST_F(QuicServerTest, QuicServerFloodFromAnotherAddressLetsTheDeviceIn) {
    const int handshakes = envInt("VX_FLOOD_HANDSHAKES", 200);
    const std::string from = envText("VX_FLOOD_FROM", "127.0.0.2");
    startServer();
    ASSERT_TRUE(serverSees([&] { return seen.readyPort.has_value(); }));

    Flood flood(server->port(), from, handshakes);
    // The device comes while the flood is under way.
    ASSERT_TRUE(becomes([&] { return flood.opened() >= handshakes / 4; }, 10000ms));
    const uint64_t startUs = MonoClock::nowUs();
    auto device = connect();
    auto rpc = stream(device, VXChannel::rpc, kRemoteToken, session(0xf1, 1));
    const bool in = serverSees([&] { return seen.connected.size() == 1; }, 15000ms);
    const double seconds = double(MonoClock::nowUs() - startUs) / 1e6;
    const bool evicted = deviceQueue.sync([&] { return device->ended(); });
    std::printf("flood: %d handshakes from %s; device %s after %.3f s%s\n", flood.opened(),
                from.c_str(), in ? "admitted" : "not admitted", seconds,
                evicted ? "; its connection was closed" : "");
    EXPECT_TRUE(in);
    EXPECT_FALSE(evicted);
    EXPECT_TRUE(becomes([&] { return flood.done(); }, 15000ms));
}

} // namespace
} // namespace vx::test
