// The host link's lab transport behind a narrow link: a token-bucket queue on loopback in a
// network namespace of the test's own, offered three times what it carries.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "VXHostKit/streaming/HostLink.h"
#include "VXWire/media/VXMediaHeader.h"
#include "streaming/LabClient.h"
#include "streaming/RecordingAdvertiser.h"
#include "support/ChildProcess.h"
#include "support/NetLab.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HostLinkLab, TheLabBehindABottleneckDropsOnlyNonKeyFrames) {
    // Before any thread: the server's queue opens its sockets inside.
    if (auto why = NetLab::enter(); !why.empty()) {
        if (NetLab::mustRun()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    auto net = NetLab::open();
    ASSERT_TRUE(net) << "nft cannot make the lab's rules";
    // TCP on loopback sends 64 kB packets, which a 16 kB bucket never lets through.
    ASSERT_TRUE(NetLab::isPrivate());
    ASSERT_EQ(run("ip link set lo mtu 1500").status, 0);
    ASSERT_TRUE(net->bottleneck("4mbit", 50));

    LabServer::Options options;
    options.tokens = VXTokenPolicy::any("tok");
    options.advertiser = std::make_shared<RecordingAdvertiser>();
    auto made = LabServer::create(std::move(options));
    ASSERT_TRUE(made) << made.error();
    auto link = HostLink::make(*made, nullptr);
    std::atomic<int> connected{0}, disconnected{0};
    link->onClientConnected = [&](HostLink::Transport, const std::string&) { ++connected; };
    link->onClientDisconnected = [&] { ++disconnected; };
    link->start();

    LabClient client((*made)->port());
    ASSERT_TRUE(client.sendToken("tok"));
    ASSERT_TRUE(waitUntil([&] { return connected == 1; }));

    // 60 frames a second of 25 kB, a keyframe every 30: 12 Mbit/s offered.
    constexpr int kFrames = 180;
    constexpr size_t kSize = 25'000;
    std::atomic<int> sent{0}, dropped{0}, keyDropped{0};
    const auto start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        const bool key = i % 30 == 0;
        VXMediaHeader h;
        h.flags = key ? VXMediaHeader::keyframe : 0;
        h.packetCount = 1;
        h.frameID = uint32_t(i);
        Bytes message = h.encode();
        message.resize(VXMediaHeader::length + kSize, uint8_t(i));
        link->sendMedia(
            std::move(message), key,
            [&, key] {
                ++dropped;
                if (key) ++keyDropped;
            },
            [&] { ++sent; });
        std::this_thread::sleep_until(start + (i + 1) * 16'667us);
    }

    std::vector<uint32_t> arrived;
    int keyframes = 0;
    while (int(arrived.size()) < kFrames - dropped.load() || sent + dropped < kFrames) {
        auto frame = client.readFrame(10s);
        ASSERT_TRUE(frame) << arrived.size() << " arrived, " << sent << " sent";
        auto header = VXMediaHeader::parse(frame->payload);
        ASSERT_TRUE(header);
        EXPECT_EQ(frame->payload.size(), VXMediaHeader::length + kSize);
        arrived.push_back(header->frameID);
        if (header->flags & VXMediaHeader::keyframe) ++keyframes;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_EQ(keyDropped, 0);
    EXPECT_EQ(keyframes, kFrames / 30);
    EXPECT_GT(dropped, kFrames / 3);
    EXPECT_EQ(link->droppedFrames(), dropped.load());
    EXPECT_EQ(int(arrived.size()), kFrames - dropped.load());
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
    // Nothing piled up past the cap: the client was never dropped.
    EXPECT_EQ(disconnected, 0);
    const double mbps = double(arrived.size() * kSize) * 8 / seconds / 1e6;
    EXPECT_LT(mbps, 5.0);
    std::printf("lab behind 4 Mbit/s: %zu of %d frames in %.1f s (%.1f Mbit/s), %d dropped\n",
                arrived.size(), kFrames, seconds, mbps, dropped.load());
    (*made)->stop();
}

} // namespace
} // namespace vx::test
