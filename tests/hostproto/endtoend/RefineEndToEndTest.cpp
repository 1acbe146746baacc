// Lossless refinement between the daemon and vx-device: once the screen settles, the cells the
// H.264 picture left lossy are sent again exactly until the device's whole picture equals the
// screen; with progressive start the first keyframe is a coarse one that refinement sharpens.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "DeltaHarness.h"
#include "VXWire/session/VXCapabilities.h"

namespace vx::test {
namespace {

class RefineEndToEndTest : public DeltaScreenTest {
protected:
    /// Seconds and bytes from a settled picture to an exact one; false when not exact in 10 s.
    bool becomesExact(RunningDevice& device, const std::string& what) {
        double psnr = 0;
        if (!settles(device, psnr)) return false;
        const Device::Counters settled = device->counters();
        const auto t0 = std::chrono::steady_clock::now();
        const bool exact =
            waitUntil([&] { return differencesOutsidePointer(device).empty(); }, 10s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s: settled at %.1f dB, exact after %.2f s and %llu bytes\n", what.c_str(),
                    psnr, seconds,
                    (unsigned long long)(device->counters().bytesReceived - settled.bytesReceived));
        return exact;
    }

    const std::vector<std::string> kDelta{std::string(VXCapabilities::mediaDeltaV1)};
};

TEST_F(RefineEndToEndTest, ASettledScreenBecomesExactOverTheWholePicture) {
    auto d = start({"--delta", "on", "--refine", "on"});
    RunningDevice device(options(*d, kDelta));
    ASSERT_TRUE(firstPicture(device));
    EXPECT_TRUE(becomesExact(device, "pattern")) << differencesOutsidePointer(device) << d->out();
    EXPECT_TRUE(device.end().ok);
}

TEST_F(RefineEndToEndTest, AnXtermFullOfTextBecomesExact) {
    ChildProcess xterm("DISPLAY=" + screen_->display() +
                       " exec xterm -fn fixed -geometry 100x40+0+0 -e sh -c 'seq -w 1 400 | "
                       "tr \"\\n\" \" \"; sleep 60'");
    ASSERT_TRUE(xterm.ok());
    // Until the terminal shows its text.
    const NV12Image before = screenNV12();
    ASSERT_TRUE(waitUntil(
        [&] {
            const NV12Image now = screenNV12();
            return std::memcmp(now.y(), before.y(), size_t(kWidth) * 100) != 0;
        },
        10s));
    std::this_thread::sleep_for(300ms);
    auto d = start({"--delta", "on", "--refine", "on"});
    RunningDevice device(options(*d, kDelta));
    ASSERT_TRUE(firstPicture(device));
    EXPECT_TRUE(becomesExact(device, "xterm")) << differencesOutsidePointer(device) << d->out();
    EXPECT_TRUE(device.end().ok);
}

TEST_F(RefineEndToEndTest, AProgressiveStartSendsACoarseKeyframeFirstThenSharpens) {
    auto d = start({"--delta", "on", "--progressive", "on"});
    DeviceOptions o = options(*d, kDelta);
    const fs::path stream = dir_ / "stream.h264";
    o.annexB = stream;
    RunningDevice device(std::move(o));
    ASSERT_TRUE(firstPicture(device));
    EXPECT_TRUE(becomesExact(device, "progressive")) << differencesOutsidePointer(device);
    EXPECT_TRUE(device.end().ok);

    // The first picture's quantiser: 26 + pic_init_qp_minus26 + slice_qp_delta.
    const CommandResult trace =
        run("ffmpeg -hide_banner -loglevel trace -i " + shellQuote(stream.string()) +
            " -c copy -bsf:v trace_headers -f null - 2>&1");
    ASSERT_EQ(trace.status, 0);
    std::optional<int> initQP, sliceDelta;
    std::istringstream lines(trace.out);
    // Lines as "... pic_init_qp_minus26    <bits> = -4".
    auto value = [](const std::string& line) {
        return std::stoi(line.substr(line.rfind('=') + 1));
    };
    for (std::string line; std::getline(lines, line) && !sliceDelta;) {
        if (line.find(" = ") == std::string::npos) continue;
        if (line.find("pic_init_qp_minus26") != std::string::npos) initQP = value(line);
        if (line.find("slice_qp_delta") != std::string::npos) sliceDelta = value(line);
    }
    ASSERT_TRUE(initQP && sliceDelta) << trace.out.substr(0, 2000);
    EXPECT_GE(26 + *initQP + *sliceDelta, 38);
}

} // namespace
} // namespace vx::test
