#pragma once
// Region deltas end to end: a test X server with content worth comparing, the daemon started on
// it, and vx-device's library run on a thread of its own, watched and ended by the test; the
// device's picture compared with the screen as the daemon converts it.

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

#include "base/NV12Image.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/VideoDecoder.h"
#include "platform/capture/PixelConvert.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/LiveDevice.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;
using device::Picture;

inline const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
constexpr int kWidth = 640;
constexpr int kHeight = 480;
/// The pointer is parked at the bottom right; its drawn image stays inside this corner.
constexpr int kCursorCorner = 48;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

/// A device run on a thread of its own, watched and ended by the test.
class RunningDevice : public LiveDevice {
public:
    using LiveDevice::LiveDevice;

    Device& operator*() { return *operator->(); }

    /// The rectangles of every delta the device applied; with `sinceVideo`, only of those
    /// applied after its last H.264 picture (which needs the device's timing lines).
    std::vector<Rect> deltaRects(bool sinceVideo = false) {
        std::vector<Rect> out;
        for (const std::string& line : lines()) {
            if (sinceVideo && line.starts_with("frame ")) out.clear();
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
};

class DeltaScreenTest : public testing::Test {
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
        DeviceOptions o = tokenDevice(d, dir_ / "state");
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

    /// Where the device's picture differs from the screen inside any of `rects`; empty when
    /// all are equal byte for byte.
    static std::string differences(const Picture& p, const NV12Image& screen,
                                   const std::vector<Rect>& rects) {
        for (const Rect& r : rects)
            if (std::string d = differences(p, screen, r); !d.empty())
                return d + " in " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                       std::to_string(r.width) + "x" + std::to_string(r.height);
        return {};
    }

    /// Where the device's picture differs from the screen, the pointer's corner left out.
    std::string differencesOutsidePointer(RunningDevice& device) {
        const Picture p = device->picture();
        const NV12Image screen = screenNV12();
        std::string d = differences(p, screen, {0, 0, kWidth, kHeight - kCursorCorner});
        if (d.empty())
            d = differences(p, screen,
                            {0, kHeight - kCursorCorner, kWidth - kCursorCorner, kCursorCorner});
        return d;
    }

    /// Pictures of either kind that reached the device.
    static int64_t arrivals(RunningDevice& device) {
        const Device::Counters c = device->counters();
        return c.deltasReceived + c.framesDecoded;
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

} // namespace vx::test
