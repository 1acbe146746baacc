// Scrolls sent as copies between the daemon and vx-device: a test X client scrolls a page of bars
// by 48 rows per wheel click, the device's clicks reach it through the daemon's injector, and
// each step after the first arrives as a copy of the device's own picture plus the 48-row strip
// it exposed; the device's window then equals the screen, and its scroll predictor has learnt
// the step. Rows copied from a lossy picture are still refined. Without the device's copy
// capability, or over the lab transport, nothing is copied. An xterm scrolled back by the wheel
// goes as copies too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "DeltaHarness.h"
#include "VXWire/session/VXCapabilities.h"
#include "XPixmapWindow.h"

namespace vx::test {
namespace {

/// 256 x 192 at a place on the 16-pixel cell grid.
constexpr Rect kWindow{192, 96, 256, 192};
constexpr int kStep = 48;
constexpr int kPageRows = kWindow.height + kStep * 16;

/// Bars of pseudo-random lengths on a flat ground: rows that tell themselves apart.
std::vector<uint8_t> bars() {
    std::vector<uint8_t> out(size_t(kWindow.width) * kPageRows * 4);
    for (int y = 0; y < kPageRows; ++y) {
        uint32_t x = uint32_t(y) * 2654435761u + 11;
        x ^= x >> 15;
        const int length = int(x % uint32_t(kWindow.width - 16)) + 8;
        const uint32_t colour = 0x1040a0 + (x >> 24);
        for (int c = 0; c < kWindow.width; ++c) {
            uint8_t* p = &out[(size_t(y) * kWindow.width + size_t(c)) * 4];
            const uint32_t rgb = c < length ? colour : 0xf0f0e8;
            p[0] = uint8_t(rgb);
            p[1] = uint8_t(rgb >> 8);
            p[2] = uint8_t(rgb >> 16);
            p[3] = 0;
        }
    }
    return out;
}

class ScrollScreenTest : public DeltaScreenTest {
protected:
    /// Lines of the device that report a copy region.
    static std::vector<std::string> copies(const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.starts_with("delta ") && l.find(" copies=0 ") == std::string::npos)
                out.push_back(l);
        return out;
    }

    /// The device's lines from the `before`th on.
    static std::vector<std::string> linesSince(RunningDevice& device, size_t before) {
        std::vector<std::string> lines = device.lines();
        lines.erase(lines.begin(), lines.begin() + ptrdiff_t(std::min(before, lines.size())));
        return lines;
    }
};

class ScrollEndToEndTest : public ScrollScreenTest {
protected:
    void SetUp() override {
        ScrollScreenTest::SetUp();
        if (IsSkipped()) return;
        window_ = std::make_unique<XPixmapWindow>(
            screen_->display(), PixelRect{kWindow.x, kWindow.y, kWindow.width, kWindow.height},
            std::vector<std::vector<uint8_t>>{bars()});
        ASSERT_TRUE(window_->ok());
        window_->grabWheel();
        // The client: each wheel click moves the page one step, in one copy.
        client_ = std::thread([this] {
            while (!stop_) {
                const auto button = window_->nextWheel(50ms);
                if (!button) continue;
                top_ = std::clamp(top_ + (*button == 5 ? kStep : -kStep), 0,
                                  kPageRows - kWindow.height);
                window_->show(0, top_);
                ++steps_;
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        if (client_.joinable()) client_.join();
    }

    std::unique_ptr<XPixmapWindow> window_;
    std::thread client_;
    std::atomic<bool> stop_{false};
    std::atomic<int> steps_{0};
    int top_ = 0; // the client's
};

const std::vector<std::string> kCopyCapabilities{std::string(VXCapabilities::mediaDeltaV1),
                                                 std::string(VXCapabilities::mediaCopyRectV1)};
/// One wheel click down in the device's scroll units.
constexpr double kClick = -40;

TEST_F(ScrollEndToEndTest, EachStepAfterTheFirstIsACopyAndAStripAndTheWindowEndsExact) {
    auto d = start({"--delta", "on", "--copy-rect", "on", "--refine", "on"});
    RunningDevice device(options(*d, kCopyCapabilities));
    ASSERT_TRUE(firstPicture(device));
    // Refined to exact first.
    ASSERT_TRUE(waitUntil(
        [&] { return differences(device->picture(), screenNV12(), kWindow).empty(); }, 10s))
        << d->out();

    const size_t before = device.lines().size();
    for (int i = 0; i < 10; ++i) {
        device->scroll(kClick);
        std::this_thread::sleep_for(150ms);
    }
    ASSERT_TRUE(waitUntil([&] { return steps_ == 10; }, 5s)) << steps_;
    EXPECT_TRUE(waitUntil(
        [&] { return differences(device->picture(), screenNV12(), kWindow).empty(); }, 10s))
        << d->out();

    const std::vector<std::string> after = linesSince(device, before);
    const std::vector<std::string> copied = copies(after);
    for (const std::string& l : copied)
        std::printf("%s\n", l.c_str());
    // The first step only becomes the reference.
    EXPECT_GE(copied.size(), 9u);
    int observed = 0;
    for (const std::string& l : after)
        observed += l == "rolagem observada: 48 linhas" ? 1 : 0;
    EXPECT_GE(observed, 9);
    for (const std::string& l : copied) {
        // The copy's band, then the strip: x,y,256x144 and x,y+144,256x48.
        EXPECT_NE(l.find(fmt::format(" {},{},{}x{} ", kWindow.x, kWindow.y, kWindow.width,
                                     kWindow.height - kStep)),
                  std::string::npos)
            << l;
        EXPECT_NE(l.find(fmt::format(" {},{},{}x{} ", kWindow.x, kWindow.y + kWindow.height - kStep,
                                     kWindow.width, kStep)),
                  std::string::npos)
            << l;
    }
    const auto predicted = device->predictedShift(kClick);
    ASSERT_TRUE(predicted);
    EXPECT_NEAR(*predicted, kStep, 2);
    EXPECT_TRUE(device.end().ok);
}

TEST_F(ScrollEndToEndTest, RowsCopiedFromAKeyframeAreStillRefined) {
    auto d = start({"--delta", "on", "--copy-rect", "on", "--refine", "on"});
    RunningDevice device(options(*d, kCopyCapabilities));
    ASSERT_TRUE(firstPicture(device));
    ASSERT_TRUE(waitUntil([&] { return differencesOutsidePointer(device).empty(); }, 10s))
        << d->out();

    // Click 1 goes exactly (a delta of the window) and becomes the reference; the keyframe asked
    // for right after it re-sends that picture, lossy, and it stays the reference while scrolling
    // is recent (300 ms): the finger stays on the wheel meanwhile (scroll events that move
    // nothing), as in a real gesture, however long a loaded machine takes. Click 2 then copies
    // 144 rows from the keyframe's pixels. Should a click still find no reference, the pair of
    // clicks again.
    auto whileScrolling = [&](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            device->scroll(0);
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };
    std::vector<std::string> copied;
    std::string seen;
    for (int attempt = 0; attempt < 4 && copied.empty(); ++attempt) {
        const Device::Counters before = device->counters();
        const int stepsBefore = steps_;
        device->scroll(kClick);
        if (!whileScrolling([&] {
                return steps_ == stepsBefore + 1 &&
                       device->counters().deltasApplied > before.deltasApplied;
            }))
            continue;
        device->requestIDR();
        if (!whileScrolling(
                [&] { return device->counters().keyframesDecoded > before.keyframesDecoded; }))
            continue;
        const size_t mark = device.lines().size();
        device->scroll(kClick);
        waitUntil([&] { return device->counters().copiesApplied > before.copiesApplied; }, 5s);
        const std::vector<std::string> lines = linesSince(device, mark);
        copied = copies(lines);
        for (const std::string& l : lines)
            seen += l + "\n";
    }
    ASSERT_EQ(copied.size(), 1u) << seen << d->out();
    EXPECT_NE(copied[0].find(fmt::format(" {},{},{}x{} ", kWindow.x, kWindow.y, kWindow.width,
                                         kWindow.height - kStep)),
              std::string::npos)
        << copied[0];

    // Those rows held the keyframe's loss: refinement still makes the whole picture exact.
    EXPECT_TRUE(waitUntil([&] { return differencesOutsidePointer(device).empty(); }, 10s))
        << differencesOutsidePointer(device);
    EXPECT_TRUE(device.end().ok);
}

TEST_F(ScrollEndToEndTest, WithoutTheCopyCapabilityOrOverTheLabTransportNothingIsCopied) {
    struct Case {
        std::string name;
        std::vector<std::string> capabilities;
        DeviceOptions::Transport transport;
    };
    const Case cases[] = {
        {"no copy capability",
         {std::string(VXCapabilities::mediaDeltaV1)},
         DeviceOptions::Transport::quic},
        {"lab transport", kCopyCapabilities, DeviceOptions::Transport::tcp},
    };
    auto d = start({"--delta", "on", "--copy-rect", "on"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DeviceOptions o = options(*d, k.capabilities);
        o.transport = k.transport;
        RunningDevice device(std::move(o));
        ASSERT_TRUE(firstPicture(device));
        const int stepsBefore = steps_;
        for (int i = 0; i < 4; ++i) {
            device->scroll(kClick);
            std::this_thread::sleep_for(150ms);
        }
        ASSERT_TRUE(waitUntil([&] { return steps_ == stepsBefore + 4; }, 5s));
        double psnr = 0;
        EXPECT_TRUE(settles(device, psnr)) << psnr;
        EXPECT_TRUE(copies(device.lines()).empty());
        EXPECT_EQ(device->counters().copiesApplied, 0);
        EXPECT_TRUE(device.end().ok);
    }
}

/// An xterm over the whole screen, full of numbered lines, scrolled back by the wheel; the
/// pointer, parked in the bottom right corner, lies over it, so the wheel reaches it.
class XtermScrollEndToEndTest : public ScrollScreenTest {};

TEST_F(XtermScrollEndToEndTest, StepsOfAnEvenFontGoAsCopiesAndTheScreenEndsExact) {
    // Five lines a click: a copy moves whole chroma rows, so the font's height must be even
    // (7x14: 70 rows; the built-in fixed, 13 rows, would give 65).
    const CommandResult font = run("DISPLAY=" + screen_->display() + " xlsfonts -fn 7x14");
    ASSERT_TRUE(font.status == 0 && !font.out.empty()) << "font 7x14 missing (xfonts-base)";
    ChildProcess xterm("DISPLAY=" + screen_->display() +
                       " exec xterm -fn 7x14 -sl 5000 -geometry 100x40+0+0 -e sh -c "
                       "'awk \"BEGIN { srand(1); for (i = 1; i <= 600; i++) { s = i; "
                       "n = int(rand() * 8); for (j = 0; j < n; j++) { s = s \\\" \\\"; "
                       "m = 2 + int(rand() * 8); for (k = 0; k < m; k++) s = s "
                       "sprintf(\\\"%c\\\", 97 + int(rand() * 26)) } print s } }\"; "
                       "sleep 60'");
    ASSERT_TRUE(xterm.ok());
    // Until the terminal shows its last lines and stays still.
    NV12Image last = screenNV12();
    int still = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            NV12Image now = screenNV12();
            const bool same = std::memcmp(now.y(), last.y(), size_t(now.yStride()) * kHeight) == 0;
            still = same ? still + 1 : 0;
            last = std::move(now);
            return still >= 5;
        },
        10s));

    auto d = start({"--delta", "on", "--copy-rect", "on", "--refine", "on"});
    RunningDevice device(options(*d, kCopyCapabilities));
    ASSERT_TRUE(firstPicture(device));
    ASSERT_TRUE(waitUntil([&] { return differencesOutsidePointer(device).empty(); }, 10s))
        << differencesOutsidePointer(device) << d->out();

    const size_t before = device.lines().size();
    const NV12Image top = screenNV12();
    for (int i = 0; i < 10; ++i) {
        device->scroll(-kClick);
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(waitUntil([&] { return differencesOutsidePointer(device).empty(); }, 10s))
        << differencesOutsidePointer(device) << d->out();
    // The terminal did scroll back.
    EXPECT_NE(std::memcmp(screenNV12().y(), top.y(), size_t(top.yStride()) * kHeight), 0);

    const std::vector<std::string> after = linesSince(device, before);
    const std::vector<std::string> copied = copies(after);
    for (const std::string& l : copied)
        std::printf("%s\n", l.c_str());
    // The first step only becomes the reference.
    EXPECT_GE(copied.size(), 9u);
    int observed = 0, others = 0;
    for (const std::string& l : after) {
        if (!l.starts_with("rolagem observada: ")) continue;
        (l == "rolagem observada: -70 linhas" ? observed : others) += 1;
    }
    EXPECT_GE(observed, 9);
    EXPECT_EQ(others, 0);
    EXPECT_TRUE(device.end().ok);
}

} // namespace
} // namespace vx::test
