/*
 * Checks FocusCapturer, which captures one region of a display and delivers it as NV12 pictures,
 * scaled down so that the longer side is at most 1280. Two tests check the region arithmetic
 * without a display; the others run against an Xvfb server, where XPainter draws known content.
 * Pictures arrive through onFrame into a PictureLog, which the tests wait on by index or by region
 * and compare with luma computed from the drawn image. Drawing is synced before a test waits, so
 * that the server has handled it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "VXHostKit/streaming/FocusCapturer.h"
#include "platform/capture/PixelConvert.h"
#include "platform/capture/X11ScreenGrabber.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::XPainter;
using test::XvfbServer;
using Geometry = FocusCapturer::Geometry;

// The source stays in points while width and height are output pixels. For the tall strip, 192 x
// 2400 pixels shrink by 1280 / 2400 to 102.4 x 1280, and the width becomes 102. Sizes end up even
// because NV12 stores one chroma sample for each 2 x 2 block.
TEST(FocusCapturerGeometry, ScalesTheLongSideDownToTheCap) {
    struct Case {
        VXUnitRect rect;
        FocusCapturer::Size points;
        double ppp;
        Geometry want;
    };
    const double third = 1.0 / 3.0;
    const VXUnitRect thirdRect = VXUnitRect::fromFractions(third, third, third, third);
    const Case cases[] = {
        // 1008 x 654.67 pixels: no scaling, the height rounded to 655 and made even.
        {thirdRect,
         {1512, 982},
         2.0,
         {{thirdRect.fx() * 1512, thirdRect.fy() * 982, thirdRect.fw() * 1512,
           thirdRect.fh() * 982},
          1008,
          654}},
        // The whole of 3024 x 1964 pixels comes down to 1280 x 831.3, made even.
        {{0, 0, 65535, 65535}, {1512, 982}, 2.0, {{0, 0, 1512, 982}, 1280, 830}},
        // An empty region is still 2 x 2 points.
        {{100, 100, 0, 0},
         {1512, 982},
         2.0,
         {{100 / 65535.0 * 1512, 100 / 65535.0 * 982, 2, 2}, 4, 4}},
        {{0, 0, 0, 0}, {640, 480}, 1.0, {{0, 0, 2, 2}, 2, 2}},
        // A tall strip keeps its side ratio.
        {{0, 0, 6554, 65535}, {1920, 2400}, 1.0, {{0, 0, 6554 / 65535.0 * 1920, 2400}, 102, 1280}},
    };
    for (const Case& c : cases) {
        const Geometry g = FocusCapturer::geometry(c.rect, c.points, c.ppp);
        EXPECT_NEAR(g.source.x, c.want.source.x, 1e-9);
        EXPECT_NEAR(g.source.y, c.want.source.y, 1e-9);
        EXPECT_NEAR(g.source.width, c.want.source.width, 1e-9);
        EXPECT_NEAR(g.source.height, c.want.source.height, 1e-9);
        EXPECT_EQ(g.width, c.want.width) << c.rect.w << "x" << c.rect.h;
        EXPECT_EQ(g.height, c.want.height) << c.rect.w << "x" << c.rect.h;
    }
}

// The result is in screen coordinates, with the monitor's own offset added. For the monitor at
// 640, 100 of 320 x 200, the last unit ends up at 640 + 320 - 2 = 958 and 100 + 200 - 2 = 298.
TEST(FocusCapturerGeometry, SourcePixelsStayInsideTheMonitor) {
    struct Case {
        VXUnitRect rect;
        PixelRect monitor;
        PixelRect want;
    };
    const Case cases[] = {
        {VXUnitRect::fromFractions(0.25, 0.25, 0.5, 0.5), {0, 0, 640, 480}, {160, 120, 320, 240}},
        // One unit in the bottom-right corner: raised to 2 pixels, shifted back inside.
        {{65534, 65534, 1, 1}, {0, 0, 640, 480}, {638, 478, 2, 2}},
        {{65534, 65534, 1, 1}, {640, 100, 320, 200}, {958, 298, 2, 2}},
        {{0, 0, 65535, 65535}, {640, 100, 320, 200}, {640, 100, 320, 200}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FocusCapturer::sourcePixels(c.rect, c.monitor), c.want)
            << c.rect.x << "," << c.rect.y;
}

// A copy of a frame's luma that owns its bytes, so it can be examined after the callback has
// returned. Rows are packed without stride padding; at() does no bounds check.
struct Picture {
    int width = 0, height = 0;
    VXUnitRect rect;
    std::vector<uint8_t> y; // packed luma
    uint8_t at(int x, int yy) const { return y[size_t(yy) * size_t(width) + size_t(x)]; }
};

// Collects delivered frames for a test that waits on another thread. The mutex guards the list,
// and each accessor returns copies, because a later push_back may move the elements.
class PictureLog {
public:
    void operator()(const FocusCapturer::Frame& f) {
        Picture p;
        const NV12Image& img = *f.pixelBuffer;
        p.width = img.width();
        p.height = img.height();
        p.rect = f.rect;
        // Row by row, because the image's stride may be larger than its width.
        for (int r = 0; r < img.height(); ++r)
            p.y.insert(p.y.end(), img.y() + r * img.yStride(),
                       img.y() + r * img.yStride() + img.width());
        // Taken after the pixels are copied, so a waiting test is blocked just for the append.
        std::lock_guard lock(m_);
        pictures_.push_back(std::move(p));
        cv_.notify_all();
    }
    size_t size() {
        std::lock_guard lock(m_);
        return pictures_.size();
    }
    std::optional<Picture> at(size_t index, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        // The predicate also covers a picture that arrived before the wait began, and spurious
        // wake-ups. On timeout the caller gets nullopt, so tests assert on the result before using
        // it.
        if (!cv_.wait_for(lock, timeout, [&] { return pictures_.size() > index; }))
            return std::nullopt;
        return pictures_[index];
    }
    /// The first picture from index `from` on whose region is `rect`, waiting up to 5 s.
    std::optional<Picture> firstOf(VXUnitRect rect, size_t from) {
        std::unique_lock lock(m_);
        std::optional<Picture> found;
        // Each wake-up searches again from the start index. The result of the wait can be ignored:
        // after a timeout nothing was stored, and the function returns nullopt.
        cv_.wait_for(lock, 5s, [&] {
            for (size_t i = from; i < pictures_.size(); ++i)
                if (pictures_[i].rect == rect) {
                    found = pictures_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<Picture> since(size_t from) {
        // The start index must not exceed the current size; callers pass a value size() returned
        // earlier, and the list never shrinks.
        std::lock_guard lock(m_);
        return {pictures_.begin() + std::ptrdiff_t(from), pictures_.end()};
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Picture> pictures_;
};

// The luma the capture should hold for `area` of a B,G,R,X screen image.
std::vector<uint8_t> expectedLuma(const std::vector<uint8_t>& screen, int screenWidth,
                                  PixelRect area) {
    // The area is cut out first, so the conversion starts at 0, 0 just as it would for a separate
    // image. At four bytes per pixel, the row at x = 160, y = 120 of a 640-wide screen starts at
    // byte (120 x 640 + 160) x 4.
    std::vector<uint8_t> crop;
    for (int y = area.y; y < area.bottom(); ++y) {
        const uint8_t* row = &screen[(size_t(y) * size_t(screenWidth) + size_t(area.x)) * 4];
        crop.insert(crop.end(), row, row + size_t(area.width) * 4);
    }
    NV12Image pic(area.width, area.height);
    convertBGRXToNV12(crop.data(), size_t(area.width) * 4, {0, 0, area.width, area.height}, pic);
    std::vector<uint8_t> y;
    for (int r = 0; r < area.height; ++r)
        y.insert(y.end(), pic.y() + r * pic.yStride(), pic.y() + r * pic.yStride() + area.width);
    return y;
}

int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Bytes differ by 255 at most, so 256 fails any tolerance when the sizes do not match.
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

class FocusCapturerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, but TearDown still runs, which is why it checks
        // that the capturer exists.
        if (!test::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
        ASSERT_TRUE(server_.ok());
        painter_.emplace(server_.display());
        ASSERT_TRUE(painter_->ok());
        auto grabber = X11ScreenGrabber::connect(server_.display());
        ASSERT_TRUE(grabber);
        auto monitors = (*grabber)->monitors();
        ASSERT_TRUE(monitors && !monitors->empty());
        displayID_ = monitors->front().id;
        screen_ = test::testPattern(640, 480, 3);
        window_ = painter_->window({0, 0, 640, 480}, 0);
        // The pattern is on screen before any capture starts, so the first picture can be compared
        // with screen_.
        painter_->put(window_, {0, 0, 640, 480}, screen_);
        painter_->sync();
        capturer_.emplace(server_.display());
        // Passed by reference: the test has to read the same log the capturer fills, and the mutex
        // makes PictureLog impossible to copy.
        capturer_->onFrame = std::ref(log_);
    }
    void TearDown() override {
        if (capturer_) capturer_->stop();
    }

    // Members are destroyed in reverse order, so the capturer goes before the log it calls into,
    // and the server goes last.
    XvfbServer server_{640, 480};
    std::optional<XPainter> painter_;
    uint32_t displayID_ = 0;
    uint32_t window_ = 0;
    std::vector<uint8_t> screen_;
    PictureLog log_;
    std::optional<FocusCapturer> capturer_;
};

TEST_F(FocusCapturerTest, CapturesTheRegionThenOnlyItsChanges) {
    const VXUnitRect region = VXUnitRect::fromFractions(0.25, 0.25, 0.5, 0.5);
    ASSERT_TRUE(capturer_->start(displayID_, region, 30));
    EXPECT_EQ(capturer_->rect(), region);
    auto first = log_.at(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 320);
    EXPECT_EQ(first->height, 240);
    EXPECT_EQ(first->rect, region);
    // A quarter of 640 x 480 is 160, 120 and half of it is 320 x 240, so nothing is scaled and the
    // luma may differ by rounding alone.
    EXPECT_LE(maxDifference(first->y, expectedLuma(screen_, 640, {160, 120, 320, 240})), 1);

    // A change outside the region brings no picture; the next one shows the change inside.
    painter_->fill(window_, {0, 0, 100, 100}, 0xFFFFFF);
    painter_->sync();
    painter_->fill(window_, {200, 150, 40, 40}, 0xFFFFFF);
    painter_->sync();
    auto second = log_.at(1);
    ASSERT_TRUE(second);
    // The square at 200, 150 lies at 40, 30 within the region and ends at 79, 69. White is 235 in
    // video-range luma. Had the fill outside the region produced a picture, index 1 would be that
    // one and the square could be absent.
    EXPECT_EQ(second->at(40, 30), 235);
    EXPECT_EQ(second->at(79, 69), 235);
    EXPECT_EQ(second->at(100, 100), first->at(100, 100));
}

TEST_F(FocusCapturerTest, MoveShowsTheNewRegionFirstAndStopEndsDelivery) {
    const VXUnitRect a = VXUnitRect::fromFractions(0, 0, 0.25, 0.25);
    const VXUnitRect b = VXUnitRect::fromFractions(0.5, 0.5, 0.5, 0.5);
    ASSERT_TRUE(capturer_->start(displayID_, a, 30));
    ASSERT_TRUE(log_.at(0));

    // Nothing changes on screen: the moved region still comes at once, whole.
    capturer_->move(b);
    EXPECT_EQ(capturer_->rect(), b);
    // Searched by region rather than by index, because pictures of the old region may have been
    // logged before the move took effect.
    auto moved = log_.firstOf(b, 0);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->width, 320);
    EXPECT_EQ(moved->height, 240);
    EXPECT_LE(maxDifference(moved->y, expectedLuma(screen_, 640, {320, 240, 320, 240})), 1);

    capturer_->stop();
    EXPECT_EQ(capturer_->rect(), std::nullopt);
    // Read after stop() has returned, so a picture logged from here on with the old region would
    // mean that delivery outlived the stop.
    const size_t stoppedAt = log_.size();
    // A change in the old region after the stop, then a new capture elsewhere: every picture
    // from the stop on belongs to the new capture.
    painter_->fill(window_, {400, 300, 50, 50}, 0x00FF00);
    painter_->sync();
    const VXUnitRect c = VXUnitRect::fromFractions(0, 0.5, 0.25, 0.25);
    ASSERT_TRUE(capturer_->start(displayID_, c, 30));
    ASSERT_TRUE(log_.firstOf(c, stoppedAt));
    // Waiting for a picture of the new region first makes sure the loop has something to check.
    for (const Picture& p : log_.since(stoppedAt))
        EXPECT_EQ(p.rect, c);
}

TEST_F(FocusCapturerTest, OneUnitInTheBottomRightCornerIsCaptured) {
    const VXUnitRect corner{65534, 65534, 1, 1};
    ASSERT_TRUE(capturer_->start(displayID_, corner, 30));
    auto p = log_.at(0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 2);
    EXPECT_EQ(p->height, 2);
    EXPECT_EQ(p->rect, corner);
    // One unit is less than a pixel here, so the region is raised to 2 x 2 and moved back inside
    // the screen, to 638, 478.
    EXPECT_LE(maxDifference(p->y, expectedLuma(screen_, 640, {638, 478, 2, 2})), 1);
}

TEST_F(FocusCapturerTest, UnknownDisplayStaysIdleAndMoveThenDoesNothing) {
    // An unknown display is not an error: start succeeds but nothing is captured, which shows as
    // an empty rect(). A later move must not bring such a capture to life.
    ASSERT_TRUE(capturer_->start(displayID_ + 12345, {0, 0, 30000, 30000}, 30));
    EXPECT_EQ(capturer_->rect(), std::nullopt);
    capturer_->move({0, 0, 1000, 1000});
    EXPECT_EQ(capturer_->rect(), std::nullopt);

    FocusCapturer nowhere(":65000");
    auto r = nowhere.start(1, {0, 0, 1000, 1000}, 30);
    // A server that cannot be reached does make start fail, unlike the unknown display above.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain, "vx.capture");
    EXPECT_EQ(nowhere.rect(), std::nullopt);
}

TEST_F(FocusCapturerTest, LostServerEndsTheCapture) {
    ASSERT_TRUE(capturer_->start(displayID_, {0, 0, 20000, 20000}, 30));
    // Waiting for a picture proves the capture was running, so the empty rect() later is a result
    // of losing the server.
    ASSERT_TRUE(log_.at(0));
    server_.kill();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The capturer notices the loss in its own time, so the test polls for up to 5 s instead of
    // checking once.
    while (capturer_->rect() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(capturer_->rect(), std::nullopt);
}

// 1600 x 900 shrinks by 0.8 to 1280 x 720. Black and white are 16 and 235 in video-range luma, and
// the limits of 17 and 230 leave room for filter rounding.
TEST(FocusCapturerScaling, ALargeRegionComesDownTo1280) {
    if (!test::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    XvfbServer server(1600, 900);
    ASSERT_TRUE(server.ok());
    XPainter painter(server.display());
    uint32_t w = painter.window({0, 0, 1600, 900}, 0x000000);
    painter.fill(w, {800, 0, 800, 900}, 0xFFFFFF);
    painter.sync();
    auto grabber = X11ScreenGrabber::connect(server.display());
    ASSERT_TRUE(grabber);
    const uint32_t id = (*grabber)->monitors()->front().id;

    PictureLog log;
    FocusCapturer capturer(server.display());
    capturer.onFrame = std::ref(log);
    ASSERT_TRUE(capturer.start(id, {0, 0, 65535, 65535}, 30));
    auto p = log.at(0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 1280);
    EXPECT_EQ(p->height, 720);
    // The box filter's fixed-point sums lose a little of full white.
    EXPECT_LE(p->at(100, 360), 17);
    EXPECT_GE(p->at(1200, 360), 230);
    // The edge at 800 of 1600 lands at 640 of 1280, softened by one pixel at most.
    EXPECT_LE(p->at(637, 100), 17);
    // Columns 637 and 642 come from about 796 and 802 on screen, one on each side of the edge and
    // clear of the blended pixel.
    EXPECT_GE(p->at(642, 100), 230);

    // A change on the scaled screen reaches the picture.
    painter.fill(w, {0, 0, 400, 450}, 0xFFFFFF);
    painter.sync();
    auto q = log.at(1);
    ASSERT_TRUE(q);
    // The fill covers 320 x 360 of the scaled picture, so 100, 100 turns white while 100, 500
    // below it stays black.
    EXPECT_GE(q->at(100, 100), 230);
    EXPECT_LE(q->at(100, 500), 17);
    capturer.stop();
}

} // namespace
} // namespace vx
