// The media server and the device over a loopback of their own whose kernel loses, cuts and
// queues datagrams: random loss each way with an x264 stream through it, a blackout that stalls
// the link, a bottleneck the rate controller must find, and the pacer's bursts as tcpdump sees
// them on the wire.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "VXHostKit/streaming/H264Encoder.h"
#include "platform/quic/VXQuicTrace.h"
#include "streaming/MediaLinkFixture.h"
#include "support/ChildProcess.h"
#include "support/NetLab.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The lab's cases one at a time on the machine: each keeps several threads busy (an x264
// encoder, a backlogged pacer, tcpdump), and run side by side they starve one another's pacer and
// report timers, so that a burst or a stall the test measures is the neighbour's making. The lock
// is the kernel's, so it also holds across builds and worktrees and goes with a killed process.
class LabTurn {
public:
    LabTurn() : fd_(::open("/tmp/vx-media-lab.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~LabTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    LabTurn(const LabTurn&) = delete;
    LabTurn& operator=(const LabTurn&) = delete;

private:
    int fd_;
};

class MediaLab : public MediaLinkFixture {
protected:
    std::unique_ptr<LabTurn> turn;
    std::unique_ptr<NetLab> lab;

    void SetUp() override {
        turn = std::make_unique<LabTurn>();
        // Before any thread: the server's and the device's queues open their sockets inside.
        if (auto why = NetLab::enter(); !why.empty()) {
            if (NetLab::mustRun()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        lab = NetLab::open();
        ASSERT_TRUE(lab) << "nft cannot make the lab's rules";
    }
    void TearDown() override {
        MediaLinkFixture::TearDown();
        lab.reset();
        turn.reset();
    }
    uint16_t port() { return *server->boundPort(); }
};

// ---------------------------------------------------------------------------------------------
// Random loss each way, with an x264 stream through it

// A moving picture: gradients and a travelling block.
std::shared_ptr<NV12Image> movingFrame(int w, int h, int i) {
    auto img = std::make_shared<NV12Image>(w, h);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = img->y() + size_t(y) * img->yStride();
        for (int x = 0; x < w; ++x) {
            int v = (x + y + i * 4) & 0xFF;
            if (x / 32 == (i % (w / 32)) && y < h / 2) v = 235;
            row[x] = uint8_t(16 + v * 219 / 255);
        }
    }
    for (int y = 0; y < img->chromaHeight(); ++y)
        for (int x = 0; x < img->chromaWidth(); ++x) {
            uint8_t* uv = img->uv() + size_t(y) * img->uvStride() + size_t(x) * 2;
            uv[0] = uint8_t(64 + (x * 2 + i) % 128);
            uv[1] = uint8_t(64 + (y * 2) % 128);
        }
    return img;
}

TEST_F(MediaLab, FivePercentLossEachWayDeliversAnX264StreamThatDecodes) {
    if (!haveProgram("ffmpeg")) {
        if (NetLab::mustRun()) FAIL() << "ffmpeg is not installed";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto media = defaults();
    media.paceMbps = 40;
    media.fec = true;
    MediaDevice::Options options;
    options.keyframeRequests = true;
    // Asking again until near the deadline, not only for its first 90 ms: a host starved by a
    // loaded machine takes every NACK of that stretch as one retransmission still queued, and
    // should that copy be lost too, a device out of NACKs gives the frame up for time and then
    // waits for a keyframe, a dozen frames.
    options.maxNacksPerFrame = 8;
    startLink(media, std::nullopt, options);

    struct Stream {
        std::mutex m;
        std::map<uint32_t, Bytes> sent;
        std::string delivered; // the frames that arrived whole, in order: what a decoder gets
        int intact = 0;
        int corrupted = 0;
        std::set<uint32_t> whole;
        std::atomic<int> encoded{0};
        /// The first frame judged; those before it go without loss.
        uint32_t first = UINT32_MAX;
    };
    auto stream = std::make_shared<Stream>();
    // Four seconds at 60 frames a second under loss, then half a second without: a frame lost
    // whole is seen missing only when a later one comes, so the frames judged all have some.
    constexpr int frames = 240, tail = 30;
    device->onFrame = [stream](const VXAssembledFrame& f, uint64_t) {
        std::lock_guard l(stream->m);
        auto it = stream->sent.find(f.header.frameID);
        if (it == stream->sent.end() || it->second != f.data) {
            ++stream->corrupted;
            return;
        }
        if (f.header.frameID >= stream->first && f.header.frameID - stream->first < frames)
            ++stream->intact;
        stream->whole.insert(f.header.frameID);
        stream->delivered.append(f.data.begin(), f.data.end());
    };

    H264Encoder::Config config(640, 360);
    config.fps = 60;
    config.bitrateKbps = 3'000;
    config.enableLTR = false;
    // A keyframe a second: once the loss shows, keyframes carry parity.
    config.keyframeIntervalSeconds = 1;
    auto encoder = H264Encoder::create(config);
    ASSERT_TRUE(encoder) << encoder.error().description;
    std::weak_ptr<QuicMediaServer> weakServer = server;
    (*encoder)->onOutput = [stream, weakServer](H264Encoder::Output out) {
        auto server = weakServer.lock();
        if (!server) return;
        const uint32_t id = uint32_t(stream->encoded.load());
        {
            std::lock_guard l(stream->m);
            stream->sent[id] = out.annexB;
        }
        server->sendMedia(
            mediaMessage(id, out.annexB, out.keyframe ? VXMediaHeader::keyframe : 0), out.keyframe,
            [] {}, [] {});
        ++stream->encoded;
    };
    // After a frame given up the device waits for a keyframe: it asks, the encoder makes one.
    struct Asker {
        std::mutex m;
        H264Encoder* encoder = nullptr;
    };
    auto asker = std::make_shared<Asker>();
    asker->encoder = encoder->get();
    device->onKeyframeRequest = [asker] {
        std::lock_guard l(asker->m);
        if (asker->encoder) asker->encoder->requestKeyframe();
    };

    connect();
    // Frames go without loss until the device has one whole: the stream judged then starts on a
    // link that carries video to a device that has its first keyframe (the host's video path
    // may open a moment after the connection, and a device waits for a keyframe it never had
    // until the next one, a second later, which is no repair's doing).
    const auto start = Clock::now();
    int warm = 0;
    for (; warm < 300; ++warm) {
        if (std::lock_guard l(stream->m); !stream->whole.empty()) break;
        std::this_thread::sleep_until(start + warm * 16'667us);
        (*encoder)->encode(movingFrame(640, 360, warm), MediaTime::microseconds(warm * 16'667));
    }
    ASSERT_TRUE(within(10s, [&] { return stream->encoded.load() == warm; }));
    {
        std::lock_guard l(stream->m);
        ASSERT_FALSE(stream->whole.empty()) << "no frame reached the device without loss";
        stream->first = uint32_t(warm);
    }
    const auto warmed = device->counters().reassembly;
    ASSERT_TRUE(lab->loss(port(), 50, 50));

    bool fecWasActive = false;
    for (int i = warm; i < warm + frames + tail; ++i) {
        std::this_thread::sleep_until(start + i * 16'667us);
        if (i == warm + frames) {
            ASSERT_TRUE(lab->loss(port(), 0, 0));
        }
        (*encoder)->encode(movingFrame(640, 360, i), MediaTime::microseconds(i * 16'667));
        if (i % 30 == 0 && !fecWasActive && server->fecActive()) {
            fecWasActive = true;
            // However late the loss showed on a busy machine, a keyframe goes while it does.
            (*encoder)->requestKeyframe();
        }
    }
    ASSERT_TRUE(within(10s, [&] { return stream->encoded.load() == warm + frames + tail; }));
    // Frames the device stopped waiting for, whatever the reason.
    auto givenUpOf = [](const auto& r) {
        return r.framesDroppedDeadline + r.framesDroppedNoKeyframe + r.framesSkippedByKeyframe;
    };
    auto settled = [&] {
        fecWasActive = fecWasActive || server->fecActive();
        const auto r = device->counters().reassembly;
        return r.framesCompleted + givenUpOf(r) >= warm + frames + tail;
    };
    const bool allSettled = within(10s, settled);
    {
        std::lock_guard l(asker->m);
        asker->encoder = nullptr;
    }
    encoder->reset();

    const auto c = device->counters();
    const auto& r = c.reassembly;
    const int64_t givenUp = givenUpOf(r) - givenUpOf(warmed);
    // Frames the host dropped at the end of a stall (a device starved of time for a third of a
    // second on a loaded machine is one) never left it: repair is judged on the others.
    const int64_t stale = server->staleFramesDropped();
    const int64_t judged = frames - stale;
    EXPECT_LE(stale * 4, frames) << server->stallsTotal() << " stalls";
    // What the host did with the first frames the device never had whole.
    std::string unsettled;
    if (!allSettled) {
        const auto log = server->drainSendLog(0);
        std::lock_guard l(stream->m);
        int shown = 0;
        unsettled += fmt::format("\n  device: {} datagrams, {} while waiting for a keyframe, "
                                 "first whole frame {}",
                                 device->counters().datagrams,
                                 device->counters().reassembly.packetsWhileWaitingKeyframe,
                                 stream->whole.empty() ? -1 : int64_t(*stream->whole.begin()));
        for (const auto& row : log.frames)
            if (!stream->whole.contains(uint32_t(row[0])) && shown++ < 8)
                unsettled += fmt::format("\n  frame {}: {} packets, sent {}..{} µs after it was "
                                         "queued, {} re-sent, dropped {}",
                                         row[0], row[3] + row[4], row[7] - row[6], row[8] - row[6],
                                         row[9], row[10]);
    }
    std::lock_guard l(stream->m);
    EXPECT_TRUE(allSettled) << "completed " << r.framesCompleted << ", given up " << givenUp
                            << "; stalls " << server->stallsTotal() << ", " << stale
                            << " frames dropped after one" << unsettled;
    // A frame still missing a packet when the keyframe after it is complete is skipped for that
    // keyframe: decoding loses nothing by it, and how often a repair is overtaken so follows how
    // promptly the device's and host's threads run, not what the repair can do. Frames lost for
    // time, and those then waiting for a keyframe, are what repair failed to save.
    EXPECT_GE((stream->intact + r.framesSkippedByKeyframe) * 100, judged * 99)
        << stream->intact << " of " << frames << " whole; given up " << givenUp << " ("
        << r.framesDroppedDeadline << " for time, " << r.framesDroppedNoKeyframe
        << " waiting for a keyframe), keyframe requests " << c.keyframeRequests;
    EXPECT_GE(stream->intact * 100, judged * 95);
    EXPECT_EQ(stream->corrupted, 0);
    EXPECT_EQ(stream->intact + givenUp, frames);
    // A frame given up for time makes the device ask for a keyframe.
    if (r.framesDroppedDeadline > 0) {
        EXPECT_GE(c.keyframeRequests, 1);
    }
    EXPECT_GT(server->retransmittedPackets(), 0);
    EXPECT_GT(server->paritySent(), 0);
    EXPECT_TRUE(fecWasActive);
    EXPECT_GT(r.packetsMissing, 0) << "the kernel lost nothing";
    std::printf("loss: %d of %d frames whole, %lld given up (%lld for time, %lld waiting for a "
                "keyframe, %lld skipped by one), %lld re-sent, %lld parity, %lld missing, %lld "
                "rebuilt from parity\n",
                stream->intact, frames, (long long)givenUp, (long long)r.framesDroppedDeadline,
                (long long)r.framesDroppedNoKeyframe, (long long)r.framesSkippedByKeyframe,
                (long long)server->retransmittedPackets(), (long long)server->paritySent(),
                (long long)r.packetsMissing, (long long)r.packetsRecoveredByFec);

    TempDir dir;
    const auto file = dir / "stream.264";
    writeFile(file, ByteSpan(reinterpret_cast<const uint8_t*>(stream->delivered.data()),
                             stream->delivered.size()));
    const auto decode = run("ffmpeg -nostdin -v error -xerror -f h264 -i " +
                            shellQuote(file.string()) + " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0) << decode.out;
}

// ---------------------------------------------------------------------------------------------
// A blackout

TEST_F(MediaLab, ABlackoutStallsTheLinkAndDropsTheBacklogWhenItEnds) {
    MediaDevice::Options options;
    // Frequent reports, so that the silence the server sees is the blackout's own.
    options.reportInterval = 20ms;
    startLink(defaults(), std::nullopt, options);
    struct Events {
        std::mutex m;
        std::vector<std::string> list;
        std::set<uint32_t> arrived;
        void add(std::string e) {
            std::lock_guard l(m);
            list.push_back(std::move(e));
        }
        bool has(const std::string& e) {
            std::lock_guard l(m);
            return std::ranges::find(list, e) != list.end();
        }
    };
    auto events = std::make_shared<Events>();
    server->onStall = [events](bool stalled) { events->add(stalled ? "stall" : "flowing"); };
    device->onFrame = [events](const VXAssembledFrame& f, uint64_t) {
        if (f.data != payloadOf(f.header.frameID, f.data.size())) return;
        std::lock_guard l(events->m);
        events->arrived.insert(f.header.frameID);
    };
    connect();

    uint32_t id = 0;
    auto send = [&](uint8_t flags) {
        const uint32_t frame = id++;
        server->sendMedia(
            mediaMessage(frame, payloadOf(frame, 6'000), flags), false,
            [events, frame] { events->add("drop " + std::to_string(frame)); },
            [events, frame] { events->add("sent " + std::to_string(frame)); });
        return frame;
    };
    const uint32_t first = send(VXMediaHeader::keyframe);
    ASSERT_TRUE(within(3s, [&] {
        std::lock_guard l(events->m);
        return events->arrived.contains(first);
    }));
    // The server notices the silence only after it has heard the device once: a second report
    // sent means the first had time to arrive.
    ASSERT_TRUE(within(3s, [&] { return device->counters().reports >= 2; }));

    // Frames keep coming at 60 a second through at least 400 ms of blackout and until the
    // server has noticed it.
    ASSERT_TRUE(lab->blackout(port(), true));
    const auto cut = Clock::now();
    std::vector<uint32_t> duringStall;
    while (Clock::now() - cut < 400ms || !events->has("stall") || duringStall.size() < 2) {
        ASSERT_LT(Clock::now() - cut, 3s) << "no stall";
        const bool stalled = events->has("stall");
        const uint32_t frame = send(0);
        if (stalled) duringStall.push_back(frame);
        std::this_thread::sleep_for(16ms);
    }
    ASSERT_TRUE(lab->blackout(port(), false));
    // On a busy machine the loop above holds the blackout longer than its 400 ms.
    const auto blackoutMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut).count();
    ASSERT_TRUE(within(3s, [&] { return events->has("flowing"); }));

    EXPECT_EQ(server->stallsTotal(), 1);
    EXPECT_GE(server->lastStallMs(), 300);
    // The stall ends soon after the link is back.
    EXPECT_LE(server->lastStallMs(), blackoutMs + 200) << "blackout " << blackoutMs << " ms";
    // Every frame queued during the stall is dropped, after the link came back. The server tells
    // "flowing" before it drops the backlog, so the drops are waited for: on a busy machine its
    // thread can be held between the two.
    auto settledFrame = [&](uint32_t frame) {
        return events->has("drop " + std::to_string(frame)) ||
               events->has("sent " + std::to_string(frame));
    };
    EXPECT_TRUE(within(3s, [&] { return std::ranges::all_of(duringStall, settledFrame); }))
        << "the frames queued during the stall were neither dropped nor sent";
    std::vector<std::string> list;
    {
        std::lock_guard l(events->m);
        list = events->list;
    }
    const auto stall = std::ranges::find(list, "stall");
    const auto flowing = std::ranges::find(list, "flowing");
    ASSERT_LT(stall, flowing);
    EXPECT_EQ(std::count(list.begin(), list.end(), "stall"), 1);
    for (uint32_t frame : duringStall) {
        const auto drop = std::ranges::find(list, "drop " + std::to_string(frame));
        EXPECT_TRUE(drop != list.end() && drop > flowing) << "frame " << frame;
        EXPECT_EQ(std::ranges::find(list, "sent " + std::to_string(frame)), list.end());
    }
    EXPECT_GE(server->staleFramesDropped(), int64_t(duringStall.size()));

    // Sending resumes: the pacer takes the next frame and sends it whole. The QUIC layer's send
    // queue may still be full of the blackout's datagrams; the frame waits for room rather than
    // being refused, so this very keyframe reaches the device.
    const uint32_t after = send(VXMediaHeader::keyframe);
    EXPECT_TRUE(within(2s, [&] { return events->has("sent " + std::to_string(after)); }));
    EXPECT_TRUE(within(3s, [&] {
        std::lock_guard l(events->m);
        return events->arrived.contains(after);
    })) << "the first keyframe after the blackout never reached the device";
    EXPECT_FALSE(events->has("drop " + std::to_string(after)));
    std::printf("blackout: a stall of %lld ms, %zu queued frame(s) dropped when it ended\n",
                (long long)server->lastStallMs(), duringStall.size());
}

// ---------------------------------------------------------------------------------------------
// A bottleneck

TEST_F(MediaLab, ASourceFollowingTheRateDecisionsSettlesBelowABottleneck) {
    auto media = defaults();
    media.paceMbps = 60;
    media.maxBitrateKbps = 20'000;
    media.rateControl = true;
    startLink(media);
    struct Source {
        std::mutex m;
        std::vector<std::string> trajectory;
        std::atomic<int64_t> targetKbps{20'000};
        std::atomic<int> inFlight{0};
        Clock::time_point start = Clock::now();
    };
    auto source = std::make_shared<Source>();
    server->onRateDecision = [source](const RateController::Decision& d) {
        source->targetKbps = d.targetKbps;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - source->start);
        std::lock_guard l(source->m);
        source->trajectory.push_back(fmt::format("{:>6} ms  {:>6} kbit/s  pace {:>5.1f}  {}",
                                                 ms.count(), d.targetKbps, d.paceMbps, d.reason));
    };
    connect();
    ASSERT_TRUE(lab->bottleneck("8mbit", 300));

    // 60 frames a second at the target bitrate, two in flight at most, as the daemon sends.
    uint32_t id = 0;
    auto frameSize = [&] { return size_t(source->targetKbps.load() * 1000 / 8 / 60); };
    const auto start = Clock::now();
    auto lastErrors = server->datagramErrors();
    auto errorsSince = Clock::now();
    bool settled = false;
    int tick = 0;
    while (Clock::now() - start < 20s) {
        std::this_thread::sleep_until(start + (tick++) * 16'667us);
        if (source->inFlight.load() < 2) {
            ++source->inFlight;
            server->sendMedia(
                mediaMessage(id, payloadOf(id, frameSize()), id == 0 ? VXMediaHeader::keyframe : 0),
                false, [source] { --source->inFlight; }, [source] { --source->inFlight; });
            ++id;
        }
        if (server->datagramErrors() != lastErrors) {
            lastErrors = server->datagramErrors();
            errorsSince = Clock::now();
        }
        // Settled: below the bottleneck, a short queue, and no refused datagram for a second.
        if (Clock::now() - start > 2s && source->targetKbps.load() < 8'000 &&
            device->counters().queueDelayUs < 60'000 && Clock::now() - errorsSince > 1s) {
            settled = true;
            break;
        }
    }
    {
        std::lock_guard l(source->m);
        std::printf("bottleneck 8 Mbit/s, source from 20 Mbit/s:\n");
        for (const auto& line : source->trajectory)
            std::printf("  %s\n", line.c_str());
        std::printf("  queue delay %lld us, datagram errors %lld\n",
                    (long long)device->counters().queueDelayUs,
                    (long long)server->datagramErrors());
    }
    EXPECT_TRUE(settled);
    EXPECT_LT(server->targetKbps(), 8'000);
}

// ---------------------------------------------------------------------------------------------
// Pacing on the wire

struct WirePacket {
    uint64_t atUs = 0;
    size_t bytes = 0; // UDP payload: the QUIC packet
};

// The UDP datagrams of a pcap file taken on loopback (Ethernet framing, IPv4).
std::vector<WirePacket> readPcap(const std::filesystem::path& path) {
    std::vector<WirePacket> out;
    const Bytes file = readFile(path);
    if (file.size() < 24) return out;
    auto u32 = [&](size_t at) {
        return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
               uint32_t(file[at + 3]) << 24;
    };
    const bool nanos = u32(0) == 0xa1b23c4d;
    for (size_t at = 24; at + 16 <= file.size();) {
        const uint64_t sec = u32(at), frac = u32(at + 4);
        const size_t captured = u32(at + 8), length = u32(at + 12);
        at += 16 + captured;
        constexpr size_t headers = 14 + 20 + 8; // Ethernet, IPv4, UDP
        if (length < headers) continue;
        out.push_back({sec * 1'000'000 + (nanos ? frac / 1000 : frac), length - headers});
    }
    return out;
}

TEST_F(MediaLab, PacedSendingStaysWithinTheBucketOnTheWire) {
    if (!haveProgram("tcpdump")) {
        if (NetLab::mustRun()) FAIL() << "tcpdump is not installed";
        GTEST_SKIP() << "tcpdump is not installed";
    }
    auto media = defaults();
    media.paceMbps = 20;
    startLink(media);
    connect();

    // One backlogged second on the wire; every run must keep within the bucket. Its average
    // rate is what scheduling allowed: the bucket never holds more than 1.5 ms, so a loaded
    // machine that delays the pacer loses that time for good. Up to three runs, for one that
    // was not starved.
    const double pace = 20e6 / 8 / 1e6; // bytes per µs
    uint32_t id = 0;
    auto onceOnTheWire = [&]() -> double {
        TempDir dir;
        const auto capture = dir / "wire.pcap";
        const auto log = dir / "tcpdump.log";
        ChildProcess tcpdump("exec tcpdump -i lo -n -U -s 96 -w " + shellQuote(capture.string()) +
                             " udp src port " + std::to_string(port()) + " 2>" +
                             shellQuote(log.string()));
        EXPECT_TRUE(tcpdump.ok());
        if (!tcpdump.ok()) return 0.0;
        if (!within(5s, [&] {
                const Bytes text = readFile(log);
                return std::string(text.begin(), text.end()).find("listening on") !=
                       std::string::npos;
            })) {
            ADD_FAILURE() << "tcpdump did not start";
            return 0.0;
        }

        // Backlogged for a second: three 40 kB frames always queued, 2.5 MB/s asked of the pacer.
        std::atomic<int> inFlight{0};
        std::atomic<int> sent{0};
        const auto start = Clock::now();
        while (Clock::now() - start < 1s) {
            if (inFlight.load() < 3) {
                ++inFlight;
                server->sendMedia(
                    mediaMessage(id, payloadOf(id, 40'000), id == 0 ? VXMediaHeader::keyframe : 0),
                    false, [&] { --inFlight; },
                    [&] {
                        --inFlight;
                        ++sent;
                    });
                ++id;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (!within(3s, [&] { return inFlight.load() == 0; })) {
            ADD_FAILURE() << "frames still in flight";
            return 0.0;
        }
        tcpdump.kill(SIGINT);

        // Only the media run: the datagrams larger than any acknowledgement.
        std::vector<WirePacket> packets;
        for (const auto& p : readPcap(capture))
            if (p.bytes >= 200) packets.push_back(p);
        EXPECT_GT(packets.size(), 200u);
        if (packets.size() <= 200) return 0.0;

        const double bucket =
            std::max(MediaTokenBucket::burstUs * pace, MediaTokenBucket::minBurstBytes);
        size_t largest = 0;
        for (const auto& p : packets)
            largest = std::max(largest, p.bytes);
        // A packet's weight on the wire is within a few bytes of what the pacer charged for it. On
        // top of the bucket and one datagram, the QUIC layer's batching: its own pacing may hold a
        // few packets of one pass back and let them go with the next. Idle, the worst run is the
        // bucket and one datagram; three more were seen on a loaded machine.
        const double allowed = bucket + 4.0 * double(largest);
        // Largest excess over the pace of any run of consecutive packets:
        // max over i ≤ j of Σ bytes(i..j) − pace × (t_j − t_i).
        double worst = 0, bestStart = -1e300, cumulative = 0;
        for (const auto& p : packets) {
            const double t = double(p.atUs - packets.front().atUs);
            bestStart = std::max(bestStart, -(cumulative - pace * t));
            cumulative += double(p.bytes);
            worst = std::max(worst, cumulative - pace * t + bestStart);
        }

        // The pace while the pacer ran: a pause of over 2 ms between two packets (four packets'
        // time at this pace) is the scheduler holding the sending thread back, counted as 2 ms
        // (the bucket lets some of that time be made up at once). A pacer slower than its rate
        // spaces its packets evenly and is seen; one starved by a busy machine is not blamed.
        double activeUs = 0;
        for (size_t i = 1; i < packets.size(); ++i)
            activeUs += std::min(double(packets[i].atUs - packets[i - 1].atUs), 2'000.0);
        const double seconds = double(packets.back().atUs - packets.front().atUs) / 1e6;
        const double bytes = cumulative - double(packets.back().bytes);
        const double rate = bytes / seconds / 1e6;
        const double activeRate = activeUs > 0 ? bytes / activeUs : 0.0;
        std::printf(
            "pacing: %zu packets in %.3f s, %.2f Mbit/s of 20 (%.2f while running); largest "
            "burst over the pace %.0f B (bucket %.0f B, allowed %.0f B)\n",
            packets.size(), seconds, rate * 8, activeRate * 8, worst, bucket, allowed);
        return worst <= allowed ? activeRate : 0.0;
    };
    // A pacer that overspends does so in every run; a run whose bursts the scheduler made (the
    // sending thread held back, then its packets leaving together) is measured again, up to
    // three times.
    double best = 0;
    for (int run = 0; run < 3 && best < 0.8 * pace && !HasFailure(); ++run)
        best = std::max(best, onceOnTheWire());
    EXPECT_GE(best, 0.8 * pace) << "no run both kept within the bucket and reached the pace";
}

} // namespace
} // namespace vx::test
