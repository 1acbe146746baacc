// Region deltas between the daemon and vx-device's library under a test X server: small changes
// on a still screen travel as deltas that leave the device's picture equal to the screen, a large
// change goes as H.264, and a device that cannot apply a delta is repaired by a region refresh or
// a full frame, until too many misses switch deltas off for the connection.

#include "DeltaHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXWire/session/VXCapabilities.h"
#include "support/ChildProcess.h"

namespace vx::test {
namespace {

class DeltaSendingTest : public DeltaScreenTest {};

const std::vector<std::string> kDelta{std::string(VXCapabilities::mediaDeltaV1)};

TEST_F(DeltaSendingTest, SmallChangesOnAStillScreenTravelAsDeltasThatMatchTheScreen) {
    auto d = start({"--delta", "on"});
    RunningDevice device(options(*d, kDelta));
    ASSERT_TRUE(firstPicture(device)) << device->counters().framesDecoded;
    double psnr = 0;
    ASSERT_TRUE(settles(device, psnr)) << psnr;
    const int64_t h264Before = device->counters().framesDecoded;

    // Glyph-sized changes, typed at a human pace. The first may find the encoder busy with the
    // connect's pictures and go as H.264; the rest go as deltas.
    std::vector<Rect> changes;
    for (int i = 0; i < 6; ++i)
        changes.push_back({100 + i * 13, 100 + (i % 2) * 60, 12, 18});
    for (size_t i = 0; i < changes.size(); ++i) {
        const Rect& c = changes[i];
        const Device::Counters before = device->counters();
        painter_->fill(background_, {c.x, c.y, c.width, c.height}, 0x10e0a0 + uint32_t(i) * 0x30);
        painter_->sync();
        ASSERT_TRUE(waitUntil(
            [&] {
                const Device::Counters now = device->counters();
                return now.deltasApplied > before.deltasApplied ||
                       now.framesDecoded > before.framesDecoded;
            },
            10s))
            << "change " << i << "\n"
            << d->out();
        std::this_thread::sleep_for(150ms);
    }
    ASSERT_TRUE(settles(device, psnr)) << psnr;
    const Picture picture = device->picture();
    const NV12Image screen = screenNV12();
    const Device::Counters c = device->counters();
    EXPECT_LE(c.framesDecoded - h264Before, 1) << "small changes went as H.264";
    EXPECT_GE(c.deltasApplied, int64_t(changes.size()) - 1);
    EXPECT_EQ(c.deltaStats.baseMisses, 0);

    const std::vector<Rect> rects = device.deltaRects();
    ASSERT_FALSE(rects.empty());
    for (const Rect& change : changes) {
        bool covered = false;
        for (const Rect& r : rects)
            covered = covered || (r.x <= change.x && r.y <= change.y &&
                                  r.x + r.width >= change.x + change.width &&
                                  r.y + r.height >= change.y + change.height);
        EXPECT_TRUE(covered) << change.x << "," << change.y;
    }
    for (const Rect& r : rects)
        EXPECT_EQ(differences(picture, screen, r), "")
            << r.x << "," << r.y << " " << r.width << "x" << r.height;
    EXPECT_GE(lumaPSNR(picture, screen), 35.0);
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

TEST_F(DeltaSendingTest, ADeviceWithoutDeltasOrInShadowModeGetsOnlyH264) {
    struct Case {
        std::vector<std::string> daemon;
        std::vector<std::string> capabilities;
        std::string line;
    };
    const Case cases[] = {
        {{"--delta", "on"}, {}, " · delta on, mas o cliente não aceita"},
        {{"--delta", "shadow"}, kDelta, " · delta shadow\n"},
        {{"--delta", "off"}, kDelta, "media.delta.v1\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        auto d = start(k.daemon);
        RunningDevice device(options(*d, k.capabilities));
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
        o.dropDeltas = {1};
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
