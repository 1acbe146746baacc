// The host link behind impaired links in a network namespace of the test's own: QUIC with a
// share of the datagrams lost each way, and the lab transport behind a token-bucket queue on
// loopback, offered three times what it carries.

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "VXHostKit/streaming/HostLink.h"
#include "VXWire/media/VXMediaHeader.h"
#include "platform/sched/ThreadPriority.h"
#include "streaming/LabClient.h"
#include "streaming/MediaLinkFixture.h"
#include "streaming/RecordingAdvertiser.h"
#include "support/ChildProcess.h"
#include "support/NetLab.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Puts the calling thread in the real-time class the host's own network and capture threads
/// ask for; false where the system refuses it.
bool enterRealtime() {
    const sched_param rt{.sched_priority = ThreadPriority::kRealtime};
    return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &rt) == 0;
}

/// The calling thread in the real-time class while it lives, and back in its own class after.
class RealtimeTurn {
public:
    RealtimeTurn() {
        policy_ = sched_getscheduler(0);
        sched_getparam(0, &param_);
        taken_ = enterRealtime();
    }
    ~RealtimeTurn() {
        if (taken_) sched_setscheduler(0, policy_, &param_);
    }
    RealtimeTurn(const RealtimeTurn&) = delete;
    RealtimeTurn& operator=(const RealtimeTurn&) = delete;
    bool taken() const { return taken_; }

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool taken_ = false;
};

TEST(HostLinkLab, QuicThroughTheLinkUnderFivePercentLossEachWayDeliversTheFrames) {
    // Before any thread: the servers' and the device's queues open their sockets inside.
    if (auto why = NetLab::enter(); !why.empty()) {
        if (NetLab::mustRun()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    auto net = NetLab::open();
    ASSERT_TRUE(net) << "nft cannot make the lab's rules";

    // Both transports, as the daemon runs them; the device comes on QUIC.
    LabServer::Options labOptions;
    labOptions.tokens = VXTokenPolicy::any("tok");
    labOptions.advertiser = std::make_shared<RecordingAdvertiser>();
    auto lab = LabServer::create(std::move(labOptions));
    ASSERT_TRUE(lab) << lab.error();
    QuicMediaServer::Settings media;
    media.paceMbps = 40;
    media.fps = 60;
    media.maxBitrateKbps = 100'000;
    media.rateControl = false;
    media.fec = true;
    auto quic = QuicMediaServer::create(0, "tok", std::nullopt, std::nullopt, media, true);
    ASSERT_TRUE(quic) << quic.error().description();
    auto link = HostLink::make(*lab, *quic);
    std::atomic<int> connected{0};
    link->onClientConnected = [&](HostLink::Transport transport, const std::string&) {
        if (transport == HostLink::Transport::quic) ++connected;
    };
    link->start();
    ASSERT_TRUE(within(5s, [&] { return (*quic)->boundPort().has_value(); }));
    const uint16_t port = *(*quic)->boundPort();

    struct Stream {
        std::mutex m;
        std::map<uint32_t, Bytes> sent;
        int intact = 0;
        int corrupted = 0;
        std::atomic<bool> keyframeWanted{false};
        std::set<uint32_t> shown;
    };
    auto stream = std::make_shared<Stream>();
    MediaDevice::Options options;
    options.host = NetEndpoint::hostPort("127.0.0.1", port);
    options.hostFingerprint = (*quic)->fingerprint();
    options.keyframeRequests = true;
    MediaDevice device(options);
    device.onFrame = [stream](const VXAssembledFrame& f, uint64_t) {
        std::lock_guard l(stream->m);
        auto it = stream->sent.find(f.header.frameID);
        if (it == stream->sent.end() || it->second != f.data) {
            ++stream->corrupted;
            return;
        }
        ++stream->intact;
        stream->shown.insert(f.header.frameID);
    };
    // After a frame given up the device waits for a keyframe: it asks, the source makes one.
    device.onKeyframeRequest = [stream] { stream->keyframeWanted = true; };
    // The device stands for another computer, and the ticks below for the daemon's capture,
    // which runs in the real-time class as the host's queues here do: on a busy machine neither
    // waits its turn for a core, so what holds frames back is the link and the host. Without
    // the class (no CAP_SYS_NICE) a busy machine's delays count as the link's.
    const bool deviceRealtime = device.queue().sync(enterRealtime);
    const RealtimeTurn tickTurn;
    if (!deviceRealtime || !tickTurn.taken())
        std::printf(
            "the real-time class is refused: a busy machine's delays count as the link's\n");
    device.start();
    ASSERT_TRUE(device.waitReady());
    ASSERT_TRUE(within(5s, [&] { return connected.load() == 1; }));
    EXPECT_EQ(link->active(), HostLink::Transport::quic);
    ASSERT_TRUE(net->loss(port, 50, 50));

    // Five seconds at 60 frames a second, about 4.5 Mbit/s, handed over as the daemon does: only
    // while fewer than two are in flight. A keyframe first and when the device asks for one; a
    // keyframe that completes gives up the frames before it still waiting for a re-send, so no
    // more than that. Every tenth frame is 40 kB: large enough for parity once the loss shows.
    constexpr int kTicks = 300;
    uint32_t id = 0;
    bool fecWasActive = false;
    // Ticks in a row whose frame waited for the link: a link held up by the loss shows as a long
    // run (15 ticks are 250 ms, short of the host's 300 ms stall).
    int heldInARow = 0, longestHeld = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kTicks; ++i) {
        std::this_thread::sleep_until(start + i * 16'667us);
        if (link->mediaInFlight() >= link->maxMediaInFlight) {
            longestHeld = std::max(longestHeld, ++heldInARow);
            continue;
        }
        heldInARow = 0;
        const bool key = i == 0 || stream->keyframeWanted.exchange(false);
        const Bytes payload = payloadOf(id, key || i % 10 == 5 ? 40'000 : 6'000);
        {
            std::lock_guard l(stream->m);
            stream->sent[id] = payload;
        }
        link->sendMedia(
            mediaMessage(id, payload, key ? VXMediaHeader::keyframe : 0), key, [] {}, [] {});
        ++id;
        if (i % 30 == 0) fecWasActive = fecWasActive || (*quic)->fecActive();
    }
    const int frames = int(id);
    auto settled = [&] {
        fecWasActive = fecWasActive || (*quic)->fecActive();
        const auto r = device.counters().reassembly;
        return r.framesCompleted + r.framesDroppedDeadline + r.framesDroppedNoKeyframe +
                   r.framesSkippedByKeyframe >=
               frames;
    };
    const bool allSettled = within(10s, settled);

    const auto c = device.counters();
    const auto& r = c.reassembly;
    const int64_t givenUp =
        r.framesDroppedDeadline + r.framesDroppedNoKeyframe + r.framesSkippedByKeyframe;
    std::unique_lock l(stream->m);
    EXPECT_LE(longestHeld, 15) << "the link held frames back for " << longestHeld << " ticks";
    EXPECT_GE(frames, kTicks / 2);
    std::string unseen;
    for (uint32_t k = 0; k < uint32_t(frames); ++k)
        if (!stream->shown.contains(k)) unseen += " " + std::to_string(k);
    EXPECT_TRUE(allSettled) << "completed " << r.framesCompleted << ", given up " << givenUp
                            << "; not shown:" << unseen << "; dropped by the host after a stall: "
                            << (*quic)->staleFramesDropped() << " (stalls "
                            << (*quic)->stallsTotal()
                            << "); not yet sent by the host: " << (*quic)->mediaInFlight();
    EXPECT_GE(stream->intact * 100, frames * 99)
        << stream->intact << " of " << frames << " whole; given up " << givenUp;
    EXPECT_EQ(stream->corrupted, 0);
    EXPECT_EQ(stream->intact + givenUp, frames);
    EXPECT_GT(r.packetsMissing, 0) << "the kernel lost nothing";
    EXPECT_GT((*quic)->retransmittedPackets(), 0);
    EXPECT_GT((*quic)->paritySent(), 0);
    EXPECT_TRUE(fecWasActive);
    std::printf("QUIC through the host link at 5 %% loss: %d of %d frames whole, %lld given up "
                "(%lld late, %lld without keyframe, %lld skipped), %lld re-sent, %lld parity, "
                "%lld missing; frames held back for at most %d ticks\n",
                stream->intact, frames, (long long)givenUp, (long long)r.framesDroppedDeadline,
                (long long)r.framesDroppedNoKeyframe, (long long)r.framesSkippedByKeyframe,
                (long long)(*quic)->retransmittedPackets(), (long long)(*quic)->paritySent(),
                (long long)r.packetsMissing, longestHeld);
    l.unlock();
    (*quic)->stop();
    (*lab)->stop();
}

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
