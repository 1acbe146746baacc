#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/capture/X11ScreenGrabber.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(X11ScreenGrabber, ListsMonitorsPrimaryFirstAndNoticesTheirChanges) {
    if (!test::haveProgram("xrandr")) GTEST_SKIP() << "xrandr not installed";
    test::XvfbServer server(640, 480);
    ASSERT_TRUE(server.ok());
    auto grabber = X11ScreenGrabber::connect(server.display());
    ASSERT_TRUE(grabber);
    auto& g = **grabber;
    auto one = g.monitors();
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().bounds, (PixelRect{0, 0, 640, 480}));
    EXPECT_FALSE(g.takeDisplaysChanged());

    ASSERT_EQ(test::run(server.env() + "xrandr --setmonitor a 320/85x480/127+0+0 none && " +
                        server.env() + "xrandr --setmonitor b 320/85x480/127+320+0 none && " +
                        server.env() + "xrandr --output screen --primary")
                  .status,
              0);
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        changed = g.takeDisplaysChanged();
        if (!changed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(changed);
    EXPECT_FALSE(g.takeDisplaysChanged()); // taken
    auto three = g.monitors();
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_TRUE(three->front().primary);
    EXPECT_EQ(three->front().name, "screen");
    EXPECT_EQ((*three)[1].name, "a");
    EXPECT_EQ((*three)[2].bounds, (PixelRect{320, 0, 320, 480}));
    EXPECT_NE((*three)[1].id, (*three)[2].id);
}

TEST(X11ScreenGrabber, RefusesAnAreaOutsideTheScreen) {
    test::XvfbServer server(320, 240);
    ASSERT_TRUE(server.ok());
    auto grabber = X11ScreenGrabber::connect(server.display());
    ASSERT_TRUE(grabber);
    for (PixelRect r : {PixelRect{0, 0, 321, 240}, PixelRect{-1, 0, 10, 10}, PixelRect{}}) {
        auto watched = (*grabber)->watch(r);
        ASSERT_FALSE(watched);
        EXPECT_EQ(watched.error().code, CaptureFailure::noDisplay);
    }
    EXPECT_FALSE((*grabber)->update(false)); // nothing watched yet
    ASSERT_TRUE((*grabber)->watch({10, 20, 100, 50}));
    auto first = (*grabber)->update(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<PixelRect>{{0, 0, 100, 50}}));
    auto idle = (*grabber)->update(false);
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->empty());
}

} // namespace
} // namespace vx
