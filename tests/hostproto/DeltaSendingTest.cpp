// Region deltas between the daemon and vx-device's library under a test X server: small changes
// on a still screen travel as deltas that leave the device's picture equal to the screen, a large
// change goes as H.264, and a device that cannot apply a delta is repaired by a region refresh or
// a full frame, until too many misses switch deltas off for the connection.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXWire/session/VXCapabilities.h"
#include "base/NV12Image.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/VideoDecoder.h"
#include "platform/capture/PixelConvert.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;
using device::Picture;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
constexpr int kWidth = 640;
constexpr int kHeight = 480;
/// The pointer is parked at the bottom right; its drawn image stays inside this corner.
constexpr int kCursorCorner = 48;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

/// A device run on a thread of its own, watched and ended by the test.
class RunningDevice {
public:
    explicit RunningDevice(DeviceOptions o) {
        device_ = std::make_unique<Device>(
            std::move(o),
            [this](const std::string& s) {
                std::lock_guard l(lock_);
                lines_.push_back(s);
            },
            [this](const std::string& s) {
                std::lock_guard l(lock_);
                lines_.push_back(s);
            });
        thread_ = std::thread([this] { outcome_ = device_->run(); });
    }
    ~RunningDevice() { end(); }

    Device& operator*() { return *device_; }
    Device* operator->() { return device_.get(); }

    Device::Outcome end() {
        if (thread_.joinable()) {
            device_->stop();
            thread_.join();
        }
        return outcome_;
    }
    std::vector<std::string> lines() {
        std::lock_guard l(lock_);
        return lines_;
    }
    /// The rectangles of every delta the device applied.
    std::vector<Rect> deltaRects() {
        std::vector<Rect> out;
        for (const std::string& line : lines()) {
            if (!line.starts_with("delta ")) continue;
            // "delta ID base=B flags=F x,y,wxh ..."
            size_t at = line.find(' ', line.find("flags="));
            while (at != std::string::npos) {
                Rect r;
                if (std::sscanf(line.c_str() + at + 1, "%d,%d,%dx%d", &r.x, &r.y, &r.width,
                                &r.height) == 4)
                    out.push_back(r);
                at = line.find(' ', at + 1);
            }
        }
        return out;
    }

private:
    std::unique_ptr<Device> device_;
    std::thread thread_;
    Device::Outcome outcome_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class DeltaSendingTest : public testing::Test {
protected:
    void SetUp() override {
        screen_ =
            std::make_unique<XvfbServer>(kWidth, kHeight, 24, std::vector<std::string>{"-noreset"});
        if (!screen_->ok()) GTEST_SKIP() << "Xvfb did not start";
        painter_ = std::make_unique<XPainter>(screen_->display());
        ASSERT_TRUE(painter_->ok());
        // Content worth comparing, and the pointer out of the way.
        background_ = painter_->window({0, 0, kWidth, kHeight}, 0x203040);
        painter_->put(background_, {0, 0, kWidth, kHeight}, testPattern(kWidth, kHeight, 7));
        painter_->movePointer(kWidth - 1, kHeight - 1);
        painter_->sync();
    }

    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args) {
        DaemonProcess::Options options;
        options.display = screen_->display();
        options.args = {"--fps", "30", "--token", "tok"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    DeviceOptions options(const DaemonProcess& d, std::vector<std::string> capabilities) {
        DeviceOptions o;
        o.host = "127.0.0.1";
        o.port = d.port();
        o.token = "tok";
        o.hostKey = nlohmann::json::parse(d.request(R"({"cmd":"status"})"), nullptr, false)
                        .value("fingerprint", "");
        o.stateDir = dir_ / "state";
        o.capabilities = std::move(capabilities);
        o.deltaLog = true;
        // The test ends the run.
        o.frames = 1'000'000;
        o.timeoutSeconds = 30;
        return o;
    }

    /// The screen as the daemon converts it.
    NV12Image screenNV12() {
        int w = 0, h = 0;
        const std::vector<uint8_t> bgrx = painter_->grabRoot(w, h);
        NV12Image out(kWidth, kHeight);
        EXPECT_EQ(bgrx.size(), size_t(kWidth) * kHeight * 4);
        if (bgrx.size() == size_t(kWidth) * kHeight * 4)
            convertBGRXToNV12(bgrx.data(), size_t(kWidth) * 4, {0, 0, kWidth, kHeight}, out);
        return out;
    }

    /// Luma PSNR of the device's picture against the screen, the pointer's corner left out.
    static double lumaPSNR(const Picture& p, const NV12Image& screen) {
        if (p.width != kWidth || p.height != kHeight) return 0;
        double sum = 0;
        int64_t n = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                if (x >= kWidth - kCursorCorner && y >= kHeight - kCursorCorner) continue;
                const double d = double(p.y[size_t(y * kWidth + x)]) -
                                 double(screen.y()[size_t(y) * screen.yStride() + size_t(x)]);
                sum += d * d;
                ++n;
            }
        if (sum == 0) return 99;
        return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
    }

    /// Where the device's picture differs from the screen inside `r`, as text; empty when equal
    /// byte for byte (luma and both chroma planes).
    static std::string differences(const Picture& p, const NV12Image& screen, const Rect& r) {
        if (p.width != kWidth || p.height != kHeight) return "picture of another size";
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                if (p.y[size_t(y * kWidth + x)] !=
                    screen.y()[size_t(y) * screen.yStride() + size_t(x)])
                    return "luma at " + std::to_string(x) + "," + std::to_string(y);
        const int cw = p.chromaWidth();
        for (int y = r.y / 2; y < (r.y + r.height) / 2; ++y)
            for (int x = r.x / 2; x < (r.x + r.width) / 2; ++x) {
                const uint8_t* uv = screen.uv() + size_t(y) * screen.uvStride() + size_t(x) * 2;
                if (p.cb[size_t(y * cw + x)] != uv[0] || p.cr[size_t(y * cw + x)] != uv[1])
                    return "chroma at " + std::to_string(x) + "," + std::to_string(y);
            }
        return {};
    }

    /// Waits until the device's picture matches the screen (PSNR at least 35 dB).
    bool settles(RunningDevice& device, double& psnr) {
        const bool ok = waitUntil(
            [&] {
                psnr = lumaPSNR(device->picture(), screenNV12());
                return psnr >= 35;
            },
            10s);
        return ok;
    }

    bool firstPicture(RunningDevice& device) {
        return waitUntil([&] { return device->counters().framesDecoded >= 1; }, 15s);
    }

    std::unique_ptr<XvfbServer> screen_;
    std::unique_ptr<XPainter> painter_;
    uint32_t background_ = 0;
    TempDir dir_;
};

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
