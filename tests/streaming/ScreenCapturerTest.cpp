#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

#include <fmt/format.h>

#include <linux/capability.h>

#include "VXHostKit/streaming/ScreenCapturer.h"
#include "base/MonoClock.h"
#include "platform/capture/X11CursorReader.h"
#include "platform/capture/X11ScreenGrabber.h"
#include "platform/sched/ServerPriorityHold.h"
#include "platform/sched/ThreadPriority.h"
#include "support/ChildProcess.h"
#include "support/SoundServer.h"
#include "support/TestSupport.h"
#include "support/ThreadScheduling.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::XPainter;
using test::XvfbServer;

// What a test keeps of a delivered frame: its rectangles and a copy of its picture.
struct Captured {
    std::vector<ScreenCapturer::Rect> rects;
    int64_t count = 0;
    ScreenCapturer::Size space;
    int width = 0, height = 0;
    std::vector<uint8_t> y, uv; // packed planes
    uint64_t atUs = 0;
    NV12Image::Changes changes;
};

class FrameLog {
public:
    void operator()(const ScreenCapturer::Frame& f) {
        Captured c;
        c.rects = f.dirtyRects.value_or(std::vector<ScreenCapturer::Rect>{});
        c.count = f.dirtyRectCount;
        c.space = f.dirtyRectSpace;
        c.atUs = f.capturedAtUs;
        const NV12Image& p = *f.pixelBuffer;
        c.changes = p.changes();
        c.width = p.width();
        c.height = p.height();
        for (int r = 0; r < p.height(); ++r)
            c.y.insert(c.y.end(), p.y() + r * p.yStride(), p.y() + r * p.yStride() + p.width());
        for (int r = 0; r < p.chromaHeight(); ++r)
            c.uv.insert(c.uv.end(), p.uv() + r * p.uvStride(),
                        p.uv() + r * p.uvStride() + p.chromaWidth() * 2);
        std::lock_guard lock(m_);
        if (holding_) held_.push_back(f.pixelBuffer);
        frames_.push_back(std::move(c));
        cv_.notify_all();
    }
    size_t size() {
        std::lock_guard lock(m_);
        return frames_.size();
    }
    /// The frame with this index, waiting for it up to `timeout`.
    std::optional<Captured> at(size_t index, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, timeout, [&] { return frames_.size() > index; }))
            return std::nullopt;
        return frames_[index];
    }
    /// Waits for the first frame of the capture, then until no frame has arrived for `quiet`;
    /// the number of frames then.
    size_t settle(std::chrono::milliseconds quiet = 250ms) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 5s, [&] { return !frames_.empty(); });
        for (;;) {
            size_t n = frames_.size();
            if (!cv_.wait_for(lock, quiet, [&] { return frames_.size() != n; })) return n;
        }
    }
    Captured last() {
        std::lock_guard lock(m_);
        return frames_.back();
    }
    /// Whether the pictures delivered from now on are kept out of the pool (until `release`).
    void hold(bool on) {
        std::lock_guard lock(m_);
        holding_ = on;
    }
    void release() {
        std::lock_guard lock(m_);
        held_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Captured> frames_;
    bool holding_ = false;
    std::vector<std::shared_ptr<const NV12Image>> held_;
};

bool covers(const std::vector<ScreenCapturer::Rect>& rects, PixelRect want) {
    // Every pixel of `want` lies in some rectangle.
    for (int y = want.y; y < want.bottom(); ++y)
        for (int x = want.x; x < want.right(); ++x) {
            bool in = false;
            for (const auto& r : rects)
                in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
            if (!in) return false;
        }
    return true;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i)
        se += double(a[i] - b[i]) * double(a[i] - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

class ScreenCapturerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
        ASSERT_TRUE(server_.ok());
        painter_.emplace(server_.display());
        ASSERT_TRUE(painter_->ok());
        capturer_.emplace(server_.display());
        capturer_->onFrame = std::ref(log_);
    }
    void TearDown() override {
        if (capturer_) capturer_->stop();
    }
    ScreenCapturer::Config quietConfig(int64_t fps = 60) {
        ScreenCapturer::Config c;
        c.fps = fps;
        c.showsCursor = false;
        return c;
    }

    XvfbServer server_{640, 480};
    std::optional<XPainter> painter_;
    FrameLog log_;
    std::optional<ScreenCapturer> capturer_;
};

TEST_F(ScreenCapturerTest, FirstFrameIsAllDirtyAndAnIdleScreenSendsNothing) {
    ASSERT_TRUE(capturer_->start(quietConfig()));
    EXPECT_EQ(capturer_->pixelSize(), (ScreenCapturer::PixelSize{640, 480}));
    EXPECT_EQ(capturer_->pointSize(), (ScreenCapturer::Size{640, 480}));
    auto first = log_.at(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count, 1);
    ASSERT_EQ(first->rects.size(), 1u);
    EXPECT_EQ(first->rects[0], (ScreenCapturer::Rect{0, 0, 640, 480}));
    EXPECT_EQ(first->space, (ScreenCapturer::Size{640, 480}));
    EXPECT_EQ(first->width, 640);
    EXPECT_EQ(log_.settle(400ms), 1u);
}

TEST_F(ScreenCapturerTest, ARectangleDrawnInAWindowArrivesAsOneFrameCoveringIt) {
    uint32_t w = painter_->window({40, 30, 500, 400}, 0x202020);
    ASSERT_TRUE(capturer_->start(quietConfig()));
    size_t before = log_.settle();
    painter_->fill(w, {100, 80, 200, 120}, 0xFF8000);
    painter_->sync();
    auto frame = log_.at(before);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(covers(frame->rects, {140, 110, 200, 120}));
    EXPECT_EQ(frame->count, int64_t(frame->rects.size()));
    // The picture says the same of itself, against the frame before it.
    const Captured previous = *log_.at(before - 1);
    EXPECT_NE(frame->changes.capture, 0u);
    EXPECT_EQ(frame->changes.capture, previous.changes.capture);
    EXPECT_EQ(frame->changes.sequence, previous.changes.sequence + 1);
    std::vector<ScreenCapturer::Rect> areas;
    for (const auto& a : frame->changes.areas)
        areas.push_back({double(a.x), double(a.y), double(a.width), double(a.height)});
    EXPECT_TRUE(covers(areas, {140, 110, 200, 120}));
    // Only the rectangle changed, and it changed once.
    for (const auto& r : frame->rects)
        EXPECT_LE(r.width * r.height, 200.0 * 120.0);
    EXPECT_EQ(log_.settle(300ms), before + 1);
}

TEST_F(ScreenCapturerTest, AChangeOnAQuietScreenIsReadWhenTheServerReportsIt) {
    // At 1 frame a second a fixed tick would hold a change drawn 1.2 s after the first frame
    // until 2 s; the report wakes the capture at once.
    uint32_t w = painter_->window({40, 30, 500, 400}, 0x202020);
    ASSERT_TRUE(capturer_->start(quietConfig(1)));
    auto first = log_.at(0);
    ASSERT_TRUE(first);
    const uint64_t drawAt = first->atUs + 1'200'000;
    while (MonoClock::nowUs() < drawAt)
        std::this_thread::sleep_for(std::chrono::microseconds(drawAt - MonoClock::nowUs()));
    const uint64_t drawnUs = MonoClock::nowUs();
    painter_->fill(w, {100, 80, 200, 120}, 0xFF8000);
    painter_->sync();
    auto frame = log_.at(1, 3s);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(covers(frame->rects, {140, 110, 200, 120}));
    EXPECT_LT(frame->atUs - drawnUs, 500'000u) << "read at the next tick, not on the report";
}

} // namespace
} // namespace vx

namespace vx {
namespace {

// A frame of the display at `area` as ffmpeg's X11 grabber sees it, converted by ffmpeg to NV12
// with the BT.709 matrix in video range: Y plane then UV plane.
std::optional<std::vector<uint8_t>> grabWithFfmpeg(const std::string& display, PixelRect area) {
    std::string cmd = fmt::format(
        "ffmpeg -nostdin -loglevel error -f x11grab -draw_mouse 0 -video_size {}x{} -i {}+{},{} "
        "-frames:v 1 -vf scale=out_color_matrix=bt709:out_range=tv:flags=area+accurate_rnd "
        "-pix_fmt nv12 -f rawvideo -",
        area.width, area.height, display, area.x, area.y);
    auto r = test::run(cmd);
    size_t want = size_t(area.width) * size_t(area.height) * 3 / 2;
    if (r.status != 0 || r.out.size() != want) return std::nullopt;
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

TEST_F(ScreenCapturerTest, PixelsMatchWhatTheX11GrabberOfFfmpegSees) {
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    uint32_t w = painter_->window({0, 0, 640, 480}, 0x000000);
    painter_->put(w, {0, 0, 640, 480}, test::testPattern(640, 480, 1));
    painter_->sync();
    ASSERT_TRUE(capturer_->start(quietConfig()));
    log_.settle();
    Captured ours = log_.last();
    auto theirs = grabWithFfmpeg(server_.display(), {0, 0, 640, 480});
    ASSERT_TRUE(theirs);
    std::vector<uint8_t> y(theirs->begin(), theirs->begin() + 640 * 480);
    std::vector<uint8_t> uv(theirs->begin() + 640 * 480, theirs->end());
    EXPECT_GE(psnr(ours.y, y), 40.0);
    EXPECT_GE(psnr(ours.uv, uv), 40.0);
}

} // namespace
} // namespace vx

namespace vx {
namespace {

TEST(ScreenCapturerSize, PixelSizeIsTheScaledSizeRoundedDownToEvenNumbers) {
    struct Case {
        int64_t w, h;
        double scale;
        ScreenCapturer::PixelSize want;
    };
    const Case cases[] = {
        {2879, 1801, 1.0, {2878, 1800}},
        {2879, 1801, 0.5, {1438, 900}},
        {1920, 1080, 1.0, {1920, 1080}},
        {1920, 1080, 0.75, {1440, 810}},
        {1366, 768, 0.5, {682, 384}},
        {2560, 1600, 2.0, {5120, 3200}},
        {1, 1, 1.0, {0, 0}},
        {3, 3, 0.1, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScreenCapturer::pixelSizeFor(c.w, c.h, c.scale), c.want)
            << c.w << "x" << c.h << " @" << c.scale;
}

TEST(ScreenCapturerSize, AnOddDisplayIsCapturedAtItsEvenSizeAtEitherScale) {
    XvfbServer server(2879, 1801);
    ASSERT_TRUE(server.ok());
    ScreenCapturer capturer(server.display());
    FrameLog log;
    capturer.onFrame = std::ref(log);
    ScreenCapturer::Config config;
    config.showsCursor = false;
    ASSERT_TRUE(capturer.start(config));
    EXPECT_EQ(capturer.pixelSize(), (ScreenCapturer::PixelSize{2878, 1800}));
    EXPECT_EQ(capturer.pointSize(), (ScreenCapturer::Size{2879, 1801}));
    auto full = log.at(0);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 2878);
    EXPECT_EQ(full->height, 1800);
    EXPECT_EQ(full->space, (ScreenCapturer::Size{2879, 1801}));
    capturer.stop();

    config.scale = 0.5;
    ASSERT_TRUE(capturer.start(config));
    EXPECT_EQ(capturer.pixelSize(), (ScreenCapturer::PixelSize{1438, 900}));
    auto half = log.at(1);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->width, 1438);
    EXPECT_EQ(half->height, 900);
    // Dirty rectangles stay in display points whatever the scale.
    ASSERT_EQ(half->rects.size(), 1u);
    EXPECT_EQ(half->rects[0], (ScreenCapturer::Rect{0, 0, 2879, 1801}));
    // The scaled picture shows the same screen: the background's luma, averaged, agrees.
    auto mean = [](const std::vector<uint8_t>& v) {
        double s = 0;
        for (uint8_t b : v)
            s += b;
        return s / double(v.size());
    };
    EXPECT_NEAR(mean(half->y), mean(full->y), 1.0);
}

TEST(ScreenCapturerServer, AScreenThatIsNotTrueColourIsAClearError) {
    XvfbServer server(320, 240, 16);
    ASSERT_TRUE(server.ok());
    ScreenCapturer capturer(server.display());
    auto started = capturer.start({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().domain, "vx.capture");
    EXPECT_EQ(started.error().code, 3);
    EXPECT_NE(started.error().description.find("TrueColor de 24/32 bits"), std::string::npos)
        << started.error().description;

    ScreenCapturer nowhere("/nonexistent/x11-socket:0");
    auto refused = nowhere.start({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 2);
}

TEST_F(ScreenCapturerTest, ScaledCaptureFollowsChangesInTheirScaledPlace) {
    uint32_t w = painter_->window({0, 0, 640, 480}, 0x000000);
    ScreenCapturer::Config config = quietConfig();
    config.scale = 0.5;
    ASSERT_TRUE(capturer_->start(config));
    size_t before = log_.settle();
    painter_->fill(w, {200, 100, 100, 60}, 0xFFFFFF);
    painter_->sync();
    auto frame = log_.at(before);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(covers(frame->rects, {200, 100, 100, 60}));
    ASSERT_EQ(frame->width, 320);
    // White (235) inside the scaled rectangle, black (16) well outside it.
    auto lumaAt = [&](int x, int y) { return frame->y[size_t(y) * 320 + size_t(x)]; };
    EXPECT_EQ(lumaAt(125, 65), 235);
    EXPECT_EQ(lumaAt(102, 52), 235);
    EXPECT_EQ(lumaAt(147, 78), 235);
    EXPECT_EQ(lumaAt(90, 65), 16);
    EXPECT_EQ(lumaAt(125, 40), 16);
}

} // namespace
} // namespace vx

namespace vx {
namespace {

// Keeps the screen changing, as a video would, until destroyed.
class Animator {
public:
    Animator(const std::string& display, PixelRect area) : painter_(display) {
        window_ = painter_.window(area, 0);
        thread_ = std::thread([this, area] {
            for (uint32_t i = 0; !stop_; ++i) {
                painter_.fill(window_, {0, 0, area.width, area.height}, (i * 0x103050) & 0xFFFFFF);
                painter_.sync();
                std::this_thread::sleep_for(3ms);
            }
        });
    }
    ~Animator() {
        stop_ = true;
        thread_.join();
    }

private:
    XPainter painter_;
    uint32_t window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The capture's thread runs in the real-time class, where the kernel demotes a thread that runs
// past its budget without blocking. A whole picture's conversion, on a large screen scaled down,
// takes longer than the tight budget set here (a slow computer's share of the real one): it must
// not run on that thread, which only looks at the screen and waits.
TEST(ScreenCapturerRealtime, WholeLargePicturesLeaveTheCaptureThreadInTheRealtimeClass) {
    if (!test::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    const rlimit budget{10'000, 200'000};
    ASSERT_EQ(setrlimit(RLIMIT_RTTIME, &budget), 0);
    XvfbServer server{3840, 2160};
    ASSERT_TRUE(server.ok());
    ScreenCapturer capturer(server.display());
    if (ThreadPriority::describeNow().find("tempo real em vx.capture") == std::string::npos)
        GTEST_SKIP() << "no real-time class for this user";
    // Counted only: a copy of each picture here would be long work on the capture's thread.
    std::atomic<int> frames{0};
    capturer.onFrame = [&](const ScreenCapturer::Frame&) { ++frames; };
    ScreenCapturer::Config config;
    config.showsCursor = false;
    config.scale = 0.75;
    ASSERT_TRUE(capturer.start(config));
    {
        Animator animator(server.display(), {0, 0, 3840, 2160});
        EXPECT_TRUE(test::waitUntil([&] { return frames >= 30; }, 30s)) << frames;
    }
    capturer.stop();
    for (const ThreadPriority::Demotion& d : ThreadPriority::takeDemotions())
        ADD_FAILURE() << d.thread << " was demoted";
    EXPECT_NE(ThreadPriority::describeNow().find("tempo real em vx.capture"), std::string::npos)
        << ThreadPriority::describeNow();
}

// Coarse, on the wall clock: the running capture follows the rate it is given.
TEST_F(ScreenCapturerTest, SetFrameRateChangesTheCadenceOfARunningCapture) {
    // Before start nothing is remembered: the Config of start decides.
    capturer_->setFrameRate(1);
    Animator animator(server_.display(), {0, 0, 320, 240});
    ASSERT_TRUE(capturer_->start(quietConfig(10)));
    auto countOver = [&](std::chrono::milliseconds span) {
        size_t from = log_.size();
        std::this_thread::sleep_for(span);
        return log_.size() - from;
    };
    // Counts that only a working rate limit keeps under a bound, and only a raised one exceeds.
    std::this_thread::sleep_for(150ms);
    size_t at10 = countOver(1000ms);
    EXPECT_GE(at10, 3u);
    EXPECT_LE(at10, 12u);
    capturer_->setFrameRate(50);
    std::this_thread::sleep_for(100ms);
    size_t at50 = countOver(1000ms);
    EXPECT_GT(at50, 12u);
    EXPECT_LE(at50, 52u);
    // The cadence's own arithmetic (stalls, rate changes, 0) is CaptureCadenceTest's.
}

// The pointer's picture differs from the flat window under it somewhere in this square.
bool pointerDrawnNear(const Captured& f, int x, int y, uint8_t background) {
    for (int dy = -12; dy <= 12; ++dy)
        for (int dx = -12; dx <= 12; ++dx)
            if (f.y[size_t(y + dy) * size_t(f.width) + size_t(x + dx)] != background) return true;
    return false;
}

TEST_F(ScreenCapturerTest, SetShowsCursorDrawsOrRemovesThePointer) {
    painter_->window({0, 0, 640, 480}, 0x808080);
    painter_->movePointer(300, 200);
    ScreenCapturer::Config config = quietConfig();
    config.showsCursor = true;
    ASSERT_TRUE(capturer_->start(config));
    log_.settle();
    Captured shown = log_.last();
    const uint8_t grey = shown.y[0];
    EXPECT_TRUE(pointerDrawnNear(shown, 300, 200, grey));

    // Moving the pointer repaints where it was and where it is.
    size_t n = log_.size();
    painter_->movePointer(420, 330);
    auto moved = log_.at(n);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(covers(moved->rects, {296, 196, 8, 8}));
    EXPECT_TRUE(covers(moved->rects, {416, 326, 8, 8}));
    log_.settle();
    Captured after = log_.last();
    EXPECT_FALSE(pointerDrawnNear(after, 300, 200, grey));
    EXPECT_TRUE(pointerDrawnNear(after, 420, 330, grey));

    n = log_.size();
    capturer_->setShowsCursor(false);
    auto hidden = log_.at(n);
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(covers(hidden->rects, {416, 326, 8, 8}));
    log_.settle();
    EXPECT_FALSE(pointerDrawnNear(log_.last(), 420, 330, grey));
    // Without the pointer in the picture, moving it changes nothing.
    n = log_.size();
    painter_->movePointer(100, 100);
    EXPECT_EQ(log_.settle(300ms), n);
}

TEST_F(ScreenCapturerTest, ACursorWhoseMakerLeftIsNotDrawnAndTheCaptureGoesOn) {
    std::atomic<bool> stopped{false};
    capturer_->onStop = [&](std::optional<DomainError>) { stopped = true; };
    const uint32_t w = painter_->window({0, 0, 640, 480}, 0x808080);
    painter_->movePointer(300, 200);
    ASSERT_TRUE(capturer_->start(quietConfig()));
    log_.settle();
    const uint8_t grey = log_.last().y[0];

    // A client makes the cursor and leaves: the X server then refuses its image to everyone
    // connected before (as after xsetroot), which a reader of our own shows.
    X11CursorReader reader(server_.display());
    ASSERT_TRUE(reader.image());
    {
        XPainter maker(server_.display());
        maker.setRootCursor(60);
        maker.sync();
    }
    ASSERT_TRUE(test::waitUntil([&] { return !reader.image(); }, 5s));

    size_t n = log_.size();
    capturer_->setShowsCursor(true);
    painter_->fill(w, {10, 10, 20, 20}, 0xFFFFFF);
    ASSERT_TRUE(log_.at(n));
    log_.settle();
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(pointerDrawnNear(log_.last(), 300, 200, grey));

    // A cursor whose maker is still there is drawn again.
    n = log_.size();
    painter_->setRootCursor(68);
    painter_->sync();
    ASSERT_TRUE(log_.at(n));
    log_.settle();
    EXPECT_TRUE(pointerDrawnNear(log_.last(), 300, 200, grey));
    EXPECT_FALSE(stopped);
}

TEST_F(ScreenCapturerTest, ASecondDisplayCanBeChosenByItsIdentifier) {
    if (!test::haveProgram("xrandr")) GTEST_SKIP() << "xrandr not installed";
    ASSERT_EQ(test::run(server_.env() + "xrandr --setmonitor left 320/85x480/127+0+0 none && " +
                        server_.env() + "xrandr --setmonitor right 320/85x480/127+320+0 none")
                  .status,
              0);
    auto grabber = X11ScreenGrabber::connect(server_.display());
    ASSERT_TRUE(grabber);
    auto monitors = (*grabber)->monitors();
    ASSERT_TRUE(monitors);
    auto right = std::find_if(monitors->begin(), monitors->end(),
                              [](const X11Monitor& m) { return m.name == "right"; });
    ASSERT_NE(right, monitors->end());

    uint32_t w = painter_->window({0, 0, 640, 480}, 0x000000);
    ASSERT_TRUE(capturer_->start(quietConfig(), right->id));
    EXPECT_EQ(capturer_->displayID(), right->id);
    EXPECT_EQ(capturer_->pixelSize(), (ScreenCapturer::PixelSize{320, 480}));
    EXPECT_EQ(capturer_->pointSize(), (ScreenCapturer::Size{320, 480}));
    size_t n = log_.settle();
    painter_->fill(w, {100, 50, 40, 40}, 0xFFFFFF); // on the left display: not seen
    painter_->fill(w, {400, 60, 50, 30}, 0xFFFFFF);
    painter_->sync();
    auto frame = log_.at(n);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(covers(frame->rects, {80, 60, 50, 30})); // in the display's own coordinates
    for (const auto& r : frame->rects)
        EXPECT_LE(r.x + r.width, 320);
    log_.settle();
    Captured last = log_.last();
    EXPECT_EQ(last.y[size_t(75) * 320 + 100], 235);
    EXPECT_EQ(last.y[size_t(75) * 320 + 20], 16);

    // An identifier no longer present falls back to the main display.
    capturer_->stop();
    ASSERT_TRUE(capturer_->start(quietConfig(), 0xFFFF));
    EXPECT_EQ(capturer_->displayID(), monitors->front().id);
}

TEST_F(ScreenCapturerTest, TheStreamStopsWithAnErrorWhenTheServerGoesAway) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<DomainError> stopped;
    bool called = false;
    capturer_->onStop = [&](std::optional<DomainError> e) {
        std::lock_guard lock(m);
        stopped = e;
        called = true;
        cv.notify_all();
    };
    ASSERT_TRUE(capturer_->start(quietConfig()));
    log_.at(0);
    painter_.reset();
    server_.kill();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return called; }));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->domain, "vx.capture");
    EXPECT_EQ(stopped->code, 6);
}

// The X server's own thread copies the screen for the capture: while a capturer lives, that
// thread runs at a raised nice where this process may set it (with CAP_SYS_NICE, always),
// through restarts, and it goes back to what it was when the capturer goes.
TEST_F(ScreenCapturerTest, TheXServerRunsAtARaisedNiceWhileTheCapturerLives) {
    auto serverNice = [this] {
        const auto s = test::threadScheduling(server_.pid(), server_.pid());
        return s ? s->nice : 99;
    };
    const int before = serverNice();
    ASSERT_TRUE(capturer_->start(quietConfig()));
    const PriorityApplied got = capturer_->serverPriority();
    if (test::haveCapability(CAP_SYS_NICE)) {
        EXPECT_EQ(got, (PriorityApplied{ServerPriorityHold::kNice, PriorityWay::direct, 0,
                                        PriorityWay::none}));
    }
    const int during = got.nice != 0 ? got.nice : before;
    EXPECT_EQ(serverNice(), during);
    capturer_->stop();
    ASSERT_TRUE(capturer_->start(quietConfig()));
    EXPECT_EQ(capturer_->serverPriority(), got);
    EXPECT_EQ(serverNice(), during);
    capturer_.reset();
    EXPECT_EQ(serverNice(), before);
}

TEST_F(ScreenCapturerTest, WithoutASoundServerVideoGoesOnAfterAWarning) {
    ScreenCapturer::Config config = quietConfig();
    config.audio = true;
    config.soundServer = "unix:/nonexistent/vx-test-pulse";
    ::testing::internal::CaptureStderr();
    auto started = capturer_->start(config);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    EXPECT_NE(err.find("aviso: captura de som indisponível"), std::string::npos) << err;
    EXPECT_TRUE(log_.at(0));
}

TEST_F(ScreenCapturerTest, SoundArrivesOnItsOwnQueueBesideTheVideo) {
    if (!test::haveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio not installed";
    test::SoundServer sound;
    ASSERT_TRUE(sound.ok());
    std::mutex m;
    size_t samples = 0;
    bool onAudioQueue = true;
    capturer_->onAudio = [&](const AudioSamples& chunk) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(m);
        onAudioQueue = onAudioQueue && std::string(name) == "vx.capture.audi";
        samples += chunk.frames;
    };
    ScreenCapturer::Config config = quietConfig();
    config.audio = true;
    config.soundServer = sound.address();
    ::testing::internal::CaptureStderr();
    auto started = capturer_->start(config);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(log_.at(0));
    // A third of a second of sound played while the capture runs.
    test::TempDir dir;
    std::vector<float> tone(48000 / 3 * 2, 0.25f);
    test::writeFile(dir / "tone.raw",
                    ByteSpan(reinterpret_cast<const uint8_t*>(tone.data()), tone.size() * 4));
    ASSERT_TRUE(sound.play((dir / "tone.raw").string()));
    std::this_thread::sleep_for(200ms);
    capturer_->stop();
    size_t atStop = 0;
    {
        std::lock_guard lock(m);
        atStop = samples;
        EXPECT_TRUE(onAudioQueue);
    }
    EXPECT_GT(atStop, 48000u / 4);
    // Destroying the capturer ends every thread that could still deliver: a chunk after stop
    // would have arrived by then.
    capturer_.reset();
    std::lock_guard lock(m);
    EXPECT_EQ(samples, atStop);
}

// The owner may let the capturer go from its own stop callback, on the capture queue.
TEST_F(ScreenCapturerTest, TheOwnerMayDestroyTheCapturerFromItsStopCallback) {
    std::mutex m;
    std::condition_variable cv;
    bool destroyed = false;
    capturer_->onStop = [&](std::optional<DomainError>) {
        capturer_.reset();
        std::lock_guard lock(m);
        destroyed = true;
        cv.notify_all();
    };
    ASSERT_TRUE(capturer_->start(quietConfig()));
    log_.at(0);
    painter_.reset();
    server_.kill();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return destroyed; }));
}

TEST_F(ScreenCapturerTest, PicturesHeldDownstreamPauseCaptureAndComeBackUpToDate) {
    uint32_t w = painter_->window({0, 0, 640, 480}, 0x000000);
    ScreenCapturer::Config config = quietConfig();
    config.queueDepth = 2;
    StageStats stats;
    capturer_->stats = &stats;
    ASSERT_TRUE(capturer_->start(config));
    auto change = [&](int i) {
        painter_->fill(w, {(i * 70) % 600, (i * 50) % 440, 30 + i, 30}, 0x00FF00 << (i % 2 * 8));
        painter_->sync();
        std::this_thread::sleep_for(40ms);
    };
    // Both pictures held: after two frames the pool is empty and ticks are skipped.
    size_t n = log_.settle();
    EXPECT_FALSE(stats.drain().contains("capture_picture_wait"));
    log_.hold(true);
    for (int i = 0; i < 5; ++i)
        change(i);
    EXPECT_EQ(log_.settle(), n + 2);
    // One picture comes back and carries on alone while the other is still held...
    log_.hold(false);
    log_.release();
    log_.hold(true);
    change(5);
    log_.hold(false);
    for (int i = 6; i < 10; ++i)
        change(i);
    // ...then the long-held one is reused: it must show the whole current screen although it
    // missed every change made in between.
    log_.release();
    change(10);
    log_.settle();
    Captured ours = log_.last();
    // The waits were reported once a picture was back, from the first look without one: the
    // first lasted the five changes.
    const auto waited = stats.drain();
    ASSERT_TRUE(waited.contains("capture_picture_wait"));
    EXPECT_GE(waited.at("capture_picture_wait").max, 150'000u);

    ScreenCapturer fresh(server_.display());
    FrameLog reference;
    fresh.onFrame = std::ref(reference);
    ASSERT_TRUE(fresh.start(quietConfig()));
    auto full = reference.at(0);
    ASSERT_TRUE(full);
    EXPECT_TRUE(ours.y == full->y);
    EXPECT_TRUE(ours.uv == full->uv);
}

} // namespace
} // namespace vx
