// The display list over a given configuration, and over RandR monitors of a test X server
// checked against xrandr's own listing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "VXHostKit/streaming/HostDisplays.h"
#include "VXHostKit/streaming/ScreenCapturer.h"
#include "platform/capture/X11DisplayConfiguration.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// Answers displays() from the public list, where nullopt stands for a system that cannot be asked.
// observe() only stores the notice, so a test fires it by hand, on its own thread and as often as
// it likes.
class FakeConfiguration final : public DisplayConfiguration {
public:
    std::optional<std::vector<SystemDisplay>> list;
    Notice notice;

    std::optional<std::vector<SystemDisplay>> displays() override { return list; }
    bool observe(Notice n) override {
        notice = std::move(n);
        return true;
    }
};

// Builds one system display, by default an external one at 60 Hz that is not primary. The return
// value is filled by position, and builtIn comes third there although it is the last parameter
// here, so a change to the fields of SystemDisplay must be matched in this order.
SystemDisplay display(uint32_t id, std::string name, PixelRect bounds, bool primary = false,
                      std::optional<double> hz = 60.0, bool builtIn = false) {
    return {id, std::move(name), builtIn, bounds, hz, primary};
}

// Each case passes a system list and an active identifier through HostDisplays::list. The two
// flags that end an expected entry are primary and then active; active identifier 0 matches no
// display in these cases, so nothing is marked.
TEST(HostDisplaysTest, ListsWhatTheSystemHasTheWayTheDeviceReadsIt) {
    struct Case {
        const char* what;
        std::optional<std::vector<SystemDisplay>> system;
        uint32_t active;
        std::vector<VXDisplay> expected;
    };
    // Rates are rounded to the nearest whole number: 143.98 becomes 144 and 59.5 becomes 60, while
    // a missing rate and 0.0 both become 0. In the mirror case 5 and 6 have equal bounds, and 6
    // stays because it is primary, although 5 comes first and has the smaller identifier.
    const std::vector<Case> cases = {
        {"system cannot be asked", std::nullopt, 0, {}},
        {"no display", std::vector<SystemDisplay>{}, 0, {}},
        {"primary with the larger identifier first, then ascending",
         std::vector<SystemDisplay>{display(90, "HDMI-1", {1920, 0, 1280, 1024}),
                                    display(70, "DP-2", {3200, 0, 800, 600}),
                                    display(80, "DP-1", {0, 0, 1920, 1080}, true, 143.98)},
         80,
         {{80, "DP-1", 1920, 1080, 144, true, true},
          {70, "DP-2", 800, 600, 60, false, false},
          {90, "HDMI-1", 1280, 1024, 60, false, false}}},
        {"a mirror is listed once, as its primary",
         std::vector<SystemDisplay>{display(5, "DP-1", {0, 0, 1024, 768}),
                                    display(6, "HDMI-1", {0, 0, 1024, 768}, true),
                                    display(7, "DP-2", {1024, 0, 640, 480})},
         0,
         {{6, "HDMI-1", 1024, 768, 60, true, false}, {7, "DP-2", 640, 480, 60, false, false}}},
        {"names: built-in panel, nameless display; no mode or a mode without timing is 0 Hz",
         std::vector<SystemDisplay>{display(3, "eDP-1", {0, 0, 2560, 1600}, true, 59.5, true),
                                    display(4, "", {2560, 0, 1280, 720}, false, std::nullopt),
                                    display(9, "VGA-0", {0, 1600, 640, 480}, false, 0.0)},
         0,
         {{3, "Tela integrada", 2560, 1600, 60, true, false},
          {4, "Tela 4", 1280, 720, 0, false, false},
          {9, "VGA-0", 640, 480, 0, false, false}}},
    };
    for (const Case& c : cases) {
        FakeConfiguration system;
        system.list = c.system;
        EXPECT_EQ(HostDisplays::list(system, c.active), c.expected) << c.what;
    }
}

TEST(HostDisplaysTest, NamesAndOnlineOfSingleDisplays) {
    FakeConfiguration system;
    system.list = std::vector<SystemDisplay>{display(5, "DP-1", {0, 0, 1024, 768}),
                                             display(6, "HDMI-1", {0, 0, 1024, 768}, true),
                                             display(7, "", {1024, 0, 640, 480})};
    EXPECT_EQ(HostDisplays::name(system, 6), "HDMI-1");
    EXPECT_EQ(HostDisplays::name(system, 7), "Tela 7");
    // An identifier the system does not list still gets a name, made from the number in the same
    // way as for a nameless display.
    EXPECT_EQ(HostDisplays::name(system, 99), "Tela 99");
    EXPECT_TRUE(HostDisplays::isOnline(system, 6));
    EXPECT_FALSE(HostDisplays::isOnline(system, 5)) << "the mirror of 6";
    EXPECT_FALSE(HostDisplays::isOnline(system, 99));
    // With the list gone, display 6, online a moment ago, counts as offline: a system that cannot
    // be asked has no display online.
    system.list.reset();
    EXPECT_FALSE(HostDisplays::isOnline(system, 6));
}

// The window is counted from the first notice and later ones do not extend it. Notices come at 0,
// 20, 40, 60 and 80 ms, and the call is due at 500 ms; a window restarted by each notice would end
// at 580 ms instead.
TEST(HostDisplaysTest, ABurstOfNoticesGivesOneCallHalfASecondAfterItsFirst) {
    FakeConfiguration system;
    DispatchQueue main("vx.test.main");
    auto clock = std::make_shared<test::ManualClock>();
    std::atomic<int> calls{0};
    HostDisplays::observeChanges(system, main, clock, [&] {
        // The notices are fired from the test's thread, so this shows that the handler is moved to
        // the main queue.
        EXPECT_TRUE(main.isCurrent());
        ++calls;
    });
    ASSERT_TRUE(system.notice);
    for (int i = 0; i < 5; ++i) {
        system.notice();
        // The clock is moved on the main queue, behind the work the notice put there, so each
        // notice is taken at its own time rather than after later steps.
        main.sync([&] { clock->advance(20ms); }); // five notices within 100 ms
    }
    // One request for a delay in all: the four notices that followed found the window already
    // open.
    EXPECT_EQ(clock->requested(), std::vector<std::chrono::microseconds>{500ms});
    // The loop has used 100 ms, so this stops at 499 ms, one short of the call.
    main.sync([&] { clock->advance(399ms); });
    EXPECT_EQ(calls.load(), 0);
    main.sync([&] { clock->advance(1ms); });
    EXPECT_EQ(calls.load(), 1);
    // A notice after the call opens a new window.
    system.notice();
    main.sync([&] { clock->advance(500ms); });
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(clock->requested().size(), 2u);
}

// What xrandr --listmonitors prints: " 0: +*NAME W/mmxH/mm+X+Y  OUTPUTS".
struct Listed {
    std::string name;
    uint32_t width = 0, height = 0;
    bool primary = false;
};

// Runs xrandr against the test server and turns each line after the heading into a Listed, in the
// order printed. The outputs at the end of a line are not read.
std::vector<Listed> xrandrMonitors(const test::XvfbServer& x) {
    auto r = test::run(x.env() + "xrandr --listmonitors");
    EXPECT_EQ(r.status, 0);
    std::vector<Listed> out;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line); // "Monitors: N"
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string index, name, geometry;
        fields >> index >> name >> geometry;
        Listed l;
        // The marks stand before the name in the same field, so "+*RIGHT" loses both characters
        // and comes out as RIGHT with primary set.
        while (!name.empty() && (name[0] == '+' || name[0] == '*')) {
            if (name[0] == '*') l.primary = true;
            name.erase(0, 1);
        }
        l.name = name;
        unsigned w = 0, h = 0;
        // From "320/85x480/127+0+0" this reads 320, skips the 85 and reads 480. The skipped number
        // does not count towards the result, hence 2; a geometry of another form leaves the size
        // at 0 by 0.
        if (std::sscanf(geometry.c_str(), "%u/%*ux%u", &w, &h) == 2) {
            l.width = w;
            l.height = h;
        }
        out.push_back(l);
    }
    return out;
}

// Compares the display list with xrandr's entry by entry. A failed ASSERT here leaves only this
// helper, and the calling test goes on.
void expectSameAsXrandr(const std::vector<VXDisplay>& listed, std::vector<Listed> xrandr) {
    // The display list puts the primary first, xrandr need not. The stable partition moves it to
    // the front and keeps the others in xrandr's order.
    std::stable_partition(xrandr.begin(), xrandr.end(), [](const Listed& l) { return l.primary; });
    ASSERT_EQ(listed.size(), xrandr.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].name, xrandr[i].name) << i;
        EXPECT_EQ(listed[i].widthPx, xrandr[i].width) << i;
        EXPECT_EQ(listed[i].heightPx, xrandr[i].height) << i;
        EXPECT_EQ(listed[i].primary, xrandr[i].primary) << i;
        EXPECT_EQ(listed[i].refreshHz, 0u) << "Xvfb's mode gives no timing";
    }
}

TEST(HostDisplaysXTest, OneAndTwoMonitorsAsXrandrListsThem) {
    if (!test::haveProgram("Xvfb") || !test::haveProgram("xrandr")) GTEST_SKIP();
    test::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    X11DisplayConfiguration system(x.display());

    auto one = HostDisplays::list(system, 0);
    ASSERT_EQ(one.size(), 1u);
    auto alone = xrandrMonitors(x);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_FALSE(alone[0].primary) << "Xvfb chooses no primary monitor";
    alone[0].primary = true; // the only display is the main one all the same
    expectSameAsXrandr(one, alone);
    // Passing the display's own identifier as the active one marks it, which 0 did not do above.
    EXPECT_EQ(HostDisplays::list(system, one[0].id)[0].active, true);

    // Two halves, the right one primary; the left takes over the screen's output.
    ASSERT_EQ(test::run(x.env() + "xrandr --setmonitor LEFT 320/85x480/127+0+0 screen && " +
                        x.env() + "xrandr --setmonitor '*RIGHT' 320/85x480/127+320+0 none")
                  .status,
              0);
    auto two = HostDisplays::list(system, 0);
    ASSERT_EQ(two.size(), 2u);
    expectSameAsXrandr(two, xrandrMonitors(x));
    // RIGHT was made second and still comes first, because the star in its name made it primary;
    // LEFT is therefore entry 1 below.
    EXPECT_EQ(two[0].name, "RIGHT");
    EXPECT_TRUE(HostDisplays::isOnline(system, two[1].id));
    EXPECT_EQ(HostDisplays::name(system, two[1].id), "LEFT");

    // A monitor over exactly the pixels of another is a mirror.
    ASSERT_EQ(test::run(x.env() + "xrandr --setmonitor COPY 320/85x480/127+0+0 none").status, 0);
    // COPY has the size and origin of LEFT, 320 by 480 at 0,0, so xrandr counts three monitors and
    // the display list two.
    EXPECT_EQ(xrandrMonitors(x).size(), 3u);
    EXPECT_EQ(HostDisplays::list(system, 0).size(), 2u);
}

TEST(HostDisplaysXTest, TheCaptureStartsOnTheDisplayListedPrimary) {
    if (!test::haveProgram("Xvfb") || !test::haveProgram("xrandr")) GTEST_SKIP();
    test::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    // A second monitor, which X lists before the screen's own, and no primary chosen anywhere.
    ASSERT_EQ(test::run(x.env() + "xrandr --setmonitor EXTRA 320/85x240/64+320+0 none").status, 0);
    X11DisplayConfiguration system(x.display());
    auto list = HostDisplays::list(system, 0);
    ASSERT_EQ(list.size(), 2u);
    // The one showing the desktop's origin is the main display.
    EXPECT_EQ(list[0].name, "screen");
    // No monitor was chosen as primary, so position decides: EXTRA starts at x = 320 and the
    // screen's own monitor at 0,0.
    EXPECT_TRUE(list[0].primary);
    EXPECT_FALSE(list[1].primary);

    ScreenCapturer capturer(x.display());
    ScreenCapturer::Config config;
    config.showsCursor = false;
    // The test names no display in the configuration, so the capturer picks one itself, and it
    // must be the one the list puts first.
    ASSERT_TRUE(capturer.start(config));
    EXPECT_EQ(capturer.displayID(), list[0].id);
    // The size tells the two monitors apart as well: EXTRA would give 320 by 240.
    EXPECT_EQ(capturer.pixelSize(), (ScreenCapturer::PixelSize{640, 480}));
    EXPECT_EQ(HostDisplays::list(system, capturer.displayID())[0].active, true);
    capturer.stop();
}

// Counts the configuration's notices on their way to the display list.
class CountingConfiguration final : public DisplayConfiguration {
public:
    // Wraps a real X11 configuration: displays() is passed straight on, and observe() puts a
    // counter in front of the notice.
    explicit CountingConfiguration(std::string display) : real(std::move(display)) {}
    std::optional<std::vector<SystemDisplay>> displays() override { return real.displays(); }
    bool observe(Notice n) override {
        return real.observe([this, n = std::move(n)] {
            {
                std::lock_guard l(m);
                ++count;
            }
            cv.notify_all();
            n();
        });
    }
    bool waitFor(int n) {
        std::unique_lock l(m);
        // Compares the total since construction, not the notices that arrive during the wait, so a
        // count already reached returns at once. After 10 s without it the result is false.
        return cv.wait_for(l, 10s, [&] { return count >= n; });
    }

    X11DisplayConfiguration real;
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
};

TEST(HostDisplaysXTest, MonitorChangesOnTheServerReachTheHandlerOnce) {
    if (!test::haveProgram("Xvfb") || !test::haveProgram("xrandr")) GTEST_SKIP();
    test::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    // Made before the configuration, so that they outlive its notice thread.
    DispatchQueue main("vx.test.main");
    auto clock = std::make_shared<test::ManualClock>();
    std::atomic<int> calls{0};
    CountingConfiguration system(x.display());
    HostDisplays::observeChanges(system, main, clock, [&] { ++calls; });

    // Five changes of the primary output, each one a screen and an output notice.
    std::vector<test::Command> changes;
    // Even turns make the output primary and odd ones undo it, so no command repeats the one
    // before. The last, i = 4, asks for primary, which the end of the test expects to find.
    for (int i = 0; i < 5; ++i)
        changes.push_back(
            {x.env() + "xrandr --output screen " + (i % 2 == 0 ? "--primary" : "--noprimary"), ""});
    for (const auto& r : test::runAll(changes))
        ASSERT_EQ(r.status, 0);
    // Five changes with two notices each make ten.
    ASSERT_TRUE(system.waitFor(10));
    main.sync([] {}); // every notice has reached the main queue
    // The manual clock has not moved, so all ten notices fall into one window and ask for a single
    // delay.
    EXPECT_EQ(clock->requested().size(), 1u);
    main.sync([&] { clock->advance(500ms); });
    EXPECT_EQ(calls.load(), 1);
    auto list = HostDisplays::list(system, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].primary);
}

TEST(HostDisplaysXTest, MonitorsSetAndRemovedByAClientReachTheHandler) {
    if (!test::haveProgram("Xvfb") || !test::haveProgram("xrandr")) GTEST_SKIP();
    test::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    DispatchQueue main("vx.test.main");
    auto clock = std::make_shared<test::ManualClock>();
    CountingConfiguration system(x.display());
    // The handler is empty because this test watches the notices themselves through the counter,
    // not the delayed call.
    HostDisplays::observeChanges(system, main, clock, [] {});
    // The server gives no notice of these: the configuration sees them all the same.
    ASSERT_EQ(test::run(x.env() + "xrandr --setmonitor EXTRA 320/85x240/64+320+0 none").status, 0);
    ASSERT_TRUE(system.waitFor(1));
    EXPECT_EQ(HostDisplays::list(system, 0).size(), 2u);
    // The count is written by the notice's thread, so it is read under the lock. It is the
    // baseline for the removal, since waitFor compares totals.
    const int seen = [&] {
        std::lock_guard l(system.m);
        return system.count;
    }();
    ASSERT_EQ(test::run(x.env() + "xrandr --delmonitor EXTRA").status, 0);
    ASSERT_TRUE(system.waitFor(seen + 1));
    EXPECT_EQ(HostDisplays::list(system, 0).size(), 1u);
}

TEST(HostDisplaysXTest, AServerThatGoesAwayIsNoDisplayChange) {
    if (!test::haveProgram("Xvfb")) GTEST_SKIP();
    test::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    CountingConfiguration system(x.display());
    ASSERT_TRUE(system.observe([] {}));
    // Frozen past a look at the monitors, the server leaves the watcher waiting for their list,
    // which the kill then cuts short.
    x.freeze();
    // Sleeping longer than one interval makes sure that a look at the monitors falls due while the
    // server is frozen.
    std::this_thread::sleep_for(X11DisplayConfiguration::kMonitorLook + 500ms);
    x.kill();
    // Two more intervals give a mistaken notice the time to show up before the count is checked.
    std::this_thread::sleep_for(2 * X11DisplayConfiguration::kMonitorLook);
    std::lock_guard l(system.m);
    EXPECT_EQ(system.count, 0);
}

} // namespace
} // namespace vx
