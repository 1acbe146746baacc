// Region deltas between the daemon and vx-device's library under a test X server: small changes
// on a still screen travel as deltas that leave the device's picture equal to the screen, a large
// change goes as H.264, and a device that cannot apply a delta is repaired by a region refresh or
// a full frame, until too many misses switch deltas off for the connection.

#include "DeltaHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "VXWire/session/VXCapabilities.h"
#include "support/ChildProcess.h"
#include "support/XTextWriter.h"

namespace vx::test {
namespace {

class DeltaSendingTest : public DeltaScreenTest {};

const std::vector<std::string> kDelta{std::string(VXCapabilities::mediaDeltaV1)};

/// Whether every pixel of `box` lies in one of `rects`.
bool covered(const PixelRect& box, const std::vector<Rect>& rects) {
    for (int y = box.y; y < box.bottom(); ++y)
        for (int x = box.x; x < box.right(); ++x) {
            bool in = false;
            for (const Rect& r : rects)
                in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
            if (!in) return false;
        }
    return true;
}

/// Bytes of the delta frames the device applied, headers included.
int64_t deltaBytes(const std::vector<std::string>& lines) {
    int64_t sum = 0;
    for (const std::string& l : lines)
        if (const size_t at = l.rfind(" bytes="); l.starts_with("delta ") && at != l.npos)
            sum += std::stoll(l.substr(at + 7));
    return sum;
}

/// A picture the device showed, with the host's capture time on the device's clock.
struct Shown {
    bool delta = false;
    int64_t captureUs = 0;
    int64_t shownUs = 0;
};

/// The pictures of the timing and delta lines after the first `skip` lines, in capture order;
/// lines without a known capture time are left out.
std::vector<Shown> shownSince(const std::vector<std::string>& lines, size_t skip) {
    std::vector<Shown> out;
    for (size_t i = skip; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const bool delta = l.starts_with("delta ");
        if (!delta && !l.starts_with("frame ")) continue;
        const size_t capture = l.find(" capture_us=");
        const size_t shown = l.find(delta ? " applied_us=" : " decoded_us=");
        if (capture == l.npos || shown == l.npos) continue;
        Shown s{delta};
        if (std::sscanf(l.c_str() + capture, " capture_us=%" SCNd64, &s.captureUs) != 1 ||
            std::sscanf(l.c_str() + shown + 1, "%*[a-z_]=%" SCNd64, &s.shownUs) != 1)
            continue;
        out.push_back(s);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Shown& a, const Shown& b) { return a.captureUs < b.captureUs; });
    return out;
}

const std::string kSentence = "Relatorio semanal: 42 itens revistos, 7 pendentes.";

TEST_F(DeltaSendingTest, TextTypedAtAHumanPaceTravelsAsDeltasThatMatchTheScreen) {
    auto d = start({"--fps", "60", "--delta", "on"});
    XTextWriter editor(screen_->display(), {40, 60, 420, 140}, 0xfafafa, 0x202428);
    ASSERT_TRUE(editor.ok());
    DeviceOptions o = options(*d, kDelta);
    o.timing = true;
    RunningDevice device(std::move(o));
    ASSERT_TRUE(firstPicture(device)) << device->counters().framesDecoded;
    double psnr = 0;
    ASSERT_TRUE(settles(device, psnr)) << psnr;

    // A change met while the encoder still carries the connection's first pictures goes as
    // H.264; the typing proper starts once a change has gone as a delta.
    for (int i = 0; i < 10 && device->counters().deltasApplied == 0; ++i) {
        const int64_t before = arrivals(device);
        editor.type(">");
        waitUntil([&] { return arrivals(device) > before; }, 5s);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(device->counters().deltasApplied, 0) << d->out();
    const size_t linesBefore = device.lines().size();
    const Device::Counters before = device->counters();

    // One glyph every 100 ms, well inside the chain's 10 s: each arrives before the next.
    const auto began = std::chrono::steady_clock::now();
    std::vector<PixelRect> inked;
    for (size_t i = 0; i < kSentence.size(); ++i) {
        std::this_thread::sleep_until(began + int64_t(i) * 100ms);
        const int64_t sent = arrivals(device);
        const PixelRect ink = editor.type(kSentence.substr(i, 1));
        if (ink.empty()) continue;
        inked.push_back(ink);
        ASSERT_TRUE(waitUntil([&] { return arrivals(device) > sent; }, 5s)) << "glyph " << i << "\n"
                                                                            << d->out();
    }
    const double typedSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_LT(typedSeconds, 9.5) << "too slow for the chain's age";

    // Every delta rectangle ends up as the screen is, byte for byte.
    std::vector<std::string> lines = device.lines();
    std::vector<Rect> rects;
    std::string mismatch = "none yet";
    waitUntil(
        [&] {
            lines = device.lines();
            rects = device.deltaRects(true);
            mismatch = differences(device->picture(), screenNV12(), rects);
            return mismatch.empty();
        },
        10s);
    EXPECT_EQ(mismatch, "");
    const NV12Image screen = screenNV12();
    psnr = lumaPSNR(device->picture(), screen);
    EXPECT_GE(psnr, 35.0);

    const Device::Counters c = device->counters();
    EXPECT_EQ(c.framesDecoded, before.framesDecoded) << "typing went as H.264";
    EXPECT_GE(c.deltasApplied - before.deltasApplied, int64_t(inked.size()));
    EXPECT_EQ(c.deltaStats.baseMisses, 0);
    for (const PixelRect& ink : inked)
        EXPECT_TRUE(covered(ink, rects)) << ink.x << "," << ink.y << " " << ink.width << "x"
                                         << ink.height << " outside every delta";
    const std::vector<std::string> typing(lines.begin() + ptrdiff_t(linesBefore), lines.end());
    const int64_t deltas = c.deltasApplied - before.deltasApplied;
    std::printf("typing: %zu glyphs in %.1f s, %lld deltas, %lld bytes (%.0f per delta), "
                "%zu rectangles exact, luma PSNR %.1f dB\n",
                inked.size(), typedSeconds, (long long)deltas, (long long)deltaBytes(typing),
                double(deltaBytes(typing)) / double(std::max<int64_t>(deltas, 1)), rects.size(),
                psnr);
    EXPECT_TRUE(device.end().ok);
}

TEST_F(DeltaSendingTest, ALargeChangeGoesAsH264) {
    auto d = start({"--delta", "on"});
    RunningDevice device(options(*d, kDelta));
    ASSERT_TRUE(firstPicture(device));
    double psnr = 0;
    ASSERT_TRUE(settles(device, psnr)) << psnr;
    const int64_t h264Before = device->counters().framesDecoded;
    const int64_t deltasBefore = device->counters().deltasApplied;

    // 60 % of the screen.
    painter_->fill(background_, {0, 0, kWidth, kHeight * 6 / 10}, 0xe04020);
    painter_->sync();
    ASSERT_TRUE(settles(device, psnr)) << psnr;
    const Device::Counters c = device->counters();
    EXPECT_GT(c.framesDecoded, h264Before);
    EXPECT_EQ(c.deltasApplied, deltasBefore);
    EXPECT_TRUE(device.end().ok);
}

TEST_F(DeltaSendingTest, AWindowMovedEveryFrameGoesAsH264ThenDeltasOnceTheMotionHoldEnds) {
    auto d = start({"--fps", "60", "--delta", "on"});
    XTextWriter editor(screen_->display(), {40, 60, 200, 100}, 0xfafafa, 0x202428);
    ASSERT_TRUE(editor.ok());
    for (char g : std::string("Arraste-me"))
        editor.type(std::string(1, g));
    DeviceOptions o = options(*d, kDelta);
    o.timing = true;
    RunningDevice device(std::move(o));
    ASSERT_TRUE(firstPicture(device));
    double psnr = 0;
    ASSERT_TRUE(settles(device, psnr)) << psnr;
    const Device::Counters before = device->counters();
    const size_t linesBefore = device.lines().size();

    // A second of moves, one a frame: a few changed frames in a row are motion.
    const auto began = std::chrono::steady_clock::now();
    constexpr int kMoves = 60;
    for (int i = 1; i <= kMoves; ++i) {
        std::this_thread::sleep_until(began + i * 16'667us);
        editor.moveTo(40 + i * 4, 60 + i * 2);
    }
    const auto stopped = std::chrono::steady_clock::now();

    // Glyphs typed while the motion holds (a second from the last run of moves seen) still go
    // as H.264; each arrives, and how is judged below.
    int typedInHold = 0;
    for (int i = 1; i <= 6 && std::chrono::steady_clock::now() < stopped + 700ms; ++i) {
        std::this_thread::sleep_until(stopped + i * 100ms);
        const int64_t sent = arrivals(device);
        editor.type("x");
        ++typedInHold;
        ASSERT_TRUE(waitUntil([&] { return arrivals(device) > sent; }, 5s)) << "glyph " << i;
    }
    const Device::Counters held = device->counters();
    EXPECT_GE(held.framesDecoded - before.framesDecoded, 10) << "the motion did not go as H.264";
    // How many of the moves the daemon saw three within 60 ms depends on how often a starved
    // capture ran, so the hold is judged from the pictures' own times: where the device got
    // three pictures whose first was captured at most 60 ms before the last was shown, the
    // daemon saw that run too, and no delta captured after it may be shown within a second of
    // its capture. The margins are for the clock sync's error.
    const std::vector<Shown> shown = shownSince(device.lines(), linesBefore);
    int64_t runs = 0, deltasInHold = 0;
    std::string inHold;
    for (size_t k = 2; k < shown.size(); ++k) {
        if (shown[k].shownUs - shown[k - 2].captureUs > 55'000) continue;
        ++runs;
        for (size_t j = k + 1; j < shown.size(); ++j)
            if (shown[j].delta && shown[j].shownUs < shown[k].captureUs + 990'000) {
                ++deltasInHold;
                inHold += " " + std::to_string(shown[j].captureUs - shown[k].captureUs);
            }
    }
    EXPECT_EQ(deltasInHold, 0) << "delta captured this many µs after a run of motion:" << inHold;
    // Once the hold is over, glyphs go as deltas again, exact on the screen.
    std::this_thread::sleep_until(stopped + 1500ms);
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_until(stopped + 1500ms + i * 100ms);
        const int64_t sent = arrivals(device);
        editor.type("y");
        ASSERT_TRUE(waitUntil([&] { return arrivals(device) > sent; }, 5s)) << "glyph " << i;
    }
    std::vector<Rect> rects;
    std::string mismatch;
    waitUntil(
        [&] {
            rects = device.deltaRects(true);
            mismatch = differences(device->picture(), screenNV12(), rects);
            return mismatch.empty();
        },
        10s);
    const Device::Counters c = device->counters();
    EXPECT_EQ(c.framesDecoded, held.framesDecoded) << "typing after the hold went as H.264";
    EXPECT_GE(c.deltasApplied - held.deltasApplied, 6);
    EXPECT_EQ(rects.size() >= 6 ? mismatch : "too few rectangles", "");
    ASSERT_TRUE(settles(device, psnr)) << psnr;
    std::printf("moving window: %lld H.264 pictures and %lld deltas for %d moves and %d glyphs "
                "in the hold (%lld runs of motion seen), then %lld deltas, luma PSNR %.1f dB\n",
                (long long)(held.framesDecoded - before.framesDecoded),
                (long long)(held.deltasReceived - before.deltasReceived), kMoves, typedInHold,
                (long long)runs, (long long)(c.deltasApplied - held.deltasApplied), psnr);
    EXPECT_TRUE(device.end().ok);
}

TEST_F(DeltaSendingTest, ADeltaOverTheBudgetGoesAsH264AndTheNextDeltaStartsAChain) {
    // 100 kbit/s at 30 fps: the per-frame budget is its floor, 8192 bytes.
    auto d = start({"--delta", "on", "--bitrate", "100"});
    RunningDevice device(options(*d, kDelta));
    ASSERT_TRUE(firstPicture(device));
    // The picture is poor at this rate; only the way each change travels matters here.
    std::this_thread::sleep_for(250ms); // past the encoder's busy time after the first pictures

    // 200 x 200 of noise: no codec brings it under the budget.
    std::vector<uint8_t> noise(size_t(200) * 200 * 4);
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    const Device::Counters before = device->counters();
    painter_->put(background_, {300, 150, 200, 200}, noise);
    painter_->sync();
    ASSERT_TRUE(
        waitUntil([&] { return device->counters().framesDecoded > before.framesDecoded; }, 10s));
    EXPECT_EQ(device->counters().deltasReceived, before.deltasReceived);

    std::this_thread::sleep_for(250ms);
    painter_->fill(background_, {40, 40, 10, 14}, 0xffffff);
    painter_->sync();
    ASSERT_TRUE(waitUntil([&] { return device->counters().deltasApplied > 0; }, 10s)) << d->out();
    const std::vector<std::string> lines = device.lines();
    std::string first;
    for (const std::string& l : lines)
        if (l.starts_with("delta ") && first.empty()) first = l;
    // chainStart is flag 1.
    EXPECT_NE(first.find(" flags=1 "), std::string::npos) << first;
    EXPECT_TRUE(device.end().ok);
}

TEST_F(DeltaSendingTest, ADeviceWithoutDeltasInShadowModeOrOverTcpGetsOnlyH264) {
    using Transport = DeviceOptions::Transport;
    struct Case {
        std::vector<std::string> daemon;
        std::vector<std::string> capabilities;
        std::string line;
        Transport transport = Transport::quic;
    };
    const Case cases[] = {
        {{"--delta", "on"}, {}, " · delta on, mas o cliente não aceita"},
        {{"--delta", "shadow"}, kDelta, " · delta shadow\n"},
        {{"--delta", "off"}, kDelta, "media.delta.v1\n"},
        // The lab's TCP carries no datagrams and no acknowledgements for deltas.
        {{"--delta", "on"}, kDelta, " · delta on\n", Transport::tcp},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        auto d = start(k.daemon);
        DeviceOptions o = options(*d, k.capabilities);
        o.transport = k.transport;
        if (k.transport == Transport::tcp) o.hostKey.reset();
        RunningDevice device(std::move(o));
        ASSERT_TRUE(firstPicture(device));
        EXPECT_TRUE(d->waitForOutput(k.line)) << d->out();
        const int64_t h264Before = device->counters().framesDecoded;
        painter_->fill(background_, {200, 200, 16, 16}, 0x00ff00);
        painter_->sync();
        EXPECT_TRUE(waitUntil([&] { return device->counters().framesDecoded > h264Before; }, 5s));
        double psnr = 0;
        EXPECT_TRUE(settles(device, psnr)) << psnr;
        EXPECT_EQ(device->counters().deltasReceived, 0);
        EXPECT_TRUE(device.end().ok);
        painter_->fill(background_, {200, 200, 16, 16}, 0x0000ff);
    }
}

TEST_F(DeltaSendingTest, ADroppedDeltaIsRepairedByARegionRefreshOrAFullFrame) {
    struct Case {
        const char* name;
        bool regionRefresh;
    };
    for (const Case k : {Case{"region refresh", true}, Case{"full frame", false}}) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> args{"--delta", "on"};
        std::vector<std::string> capabilities = kDelta;
        if (k.regionRefresh) {
            args.insert(args.end(), {"--region-refresh", "on"});
            capabilities.emplace_back(VXCapabilities::mediaRegionRefreshV1);
        }
        auto d = start(args);
        DeviceOptions o = options(*d, capabilities);
        // One push_back, not an assigned braced list of one element: g++ 14 with the sanitizers
        // reads that list's copy as running past its end (-Warray-bounds).
        o.dropDeltas.push_back(1);
        RunningDevice device(std::move(o));
        ASSERT_TRUE(firstPicture(device));
        double psnr = 0;
        ASSERT_TRUE(settles(device, psnr)) << psnr;

        // Until one change goes as a delta, which the device drops.
        for (int i = 0; i < 20 && device->counters().deltasDropped == 0; ++i) {
            painter_->fill(background_, {400, 60 + i * 20, 20, 20}, 0xffff00 - uint32_t(i));
            painter_->sync();
            waitUntil([&] { return device->counters().deltasDropped == 1; }, 250ms);
        }
        ASSERT_EQ(device->counters().deltasDropped, 1);
        const int64_t h264Before = device->counters().framesDecoded;
        // The next change goes as a delta on the lost one; the screen then stays still, so only
        // the device's feedback brings the repair.
        std::this_thread::sleep_for(250ms);
        const Rect second{80, 300, 20, 20};
        painter_->fill(background_, {second.x, second.y, second.width, second.height}, 0x00ffff);
        painter_->sync();
        if (k.regionRefresh)
            EXPECT_TRUE(waitUntil(
                [&] { return differences(device->picture(), screenNV12(), second).empty(); }, 10s))
                << d->out();
        else
            EXPECT_TRUE(
                waitUntil([&] { return device->counters().framesDecoded > h264Before; }, 10s));
        ASSERT_TRUE(settles(device, psnr)) << psnr << d->out();
        const Device::Counters c = device->counters();
        EXPECT_GE(c.deltaStats.baseMisses, 1);
        if (k.regionRefresh) {
            EXPECT_GE(c.regionNacks, 1);
            EXPECT_EQ(c.refreshStats.fallbacks, 0);
            EXPECT_EQ(c.framesDecoded, h264Before) << "the repair went as H.264";
            EXPECT_GE(c.deltasApplied, 1);
        } else {
            EXPECT_EQ(c.regionNacks, 0);
            EXPECT_GT(c.framesDecoded, h264Before);
        }
        EXPECT_TRUE(device.end().ok);
        painter_->put(background_, {0, 0, kWidth, kHeight}, testPattern(kWidth, kHeight, 7));
        painter_->sync();
    }
}

TEST_F(DeltaSendingTest, EightFramesWithoutBaseSwitchDeltasOffForTheConnectionOnce) {
    auto d = start({"--delta", "on"});
    DeviceOptions o = options(*d, kDelta);
    // Every other delta is lost, so that each one kept misses its base.
    for (int64_t n = 1; n < 200; n += 2)
        o.dropDeltas.push_back(n);
    RunningDevice device(std::move(o));
    ASSERT_TRUE(firstPicture(device));
    const std::string fuse = "⚠️  delta desligado nesta conexão: ";
    int step = 0;
    auto paint = [&] {
        painter_->fill(background_, {20 + (step % 30) * 16, 40 + (step / 30) * 20, 12, 16},
                       0x3050f0 + uint32_t(step) * 0x10101);
        painter_->sync();
        ++step;
    };
    // Each change waits for the last one to reach the device, whichever way it went.
    auto received = [&] {
        const Device::Counters c = device->counters();
        return c.deltasReceived + c.framesDecoded;
    };
    while (d->out().find(fuse) == std::string::npos && step < 120) {
        const int64_t before = received();
        paint();
        waitUntil([&] { return received() > before; }, 2s);
        // Past the time the encoder counts as busy after a full frame.
        std::this_thread::sleep_for(220ms);
    }
    ASSERT_NE(d->out().find(fuse), std::string::npos) << d->out();
    const std::string line = fuse + "8 quadros sem base no cliente\n";
    EXPECT_NE(d->out().find(line), std::string::npos) << d->out();
    // Deltas stay off: later changes come as H.264, and the line is not printed again.
    const int64_t deltas = device->counters().deltasReceived;
    for (int i = 0; i < 3; ++i) {
        const int64_t before = device->counters().framesDecoded;
        paint();
        EXPECT_TRUE(waitUntil([&] { return device->counters().framesDecoded > before; }, 5s));
    }
    EXPECT_EQ(device->counters().deltasReceived, deltas);
    const std::string out = d->out();
    EXPECT_EQ(out.find(fuse), out.rfind(fuse)) << out;
    EXPECT_TRUE(device.end().ok);
}

} // namespace
} // namespace vx::test
