// The display-sleep guard against a real X screen saver (Xvfb with a 2 s saver time-out) and a
// freedesktop screen-saver service played by python3-dbusmock on a private session bus.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "VXHostKit/services/SleepGuard.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::shellQuote;

const std::string kReason = "Suvo: aparelho conectado";

class SleepGuardXTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok());
        conn_ = xcb_connect(server_.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn_));
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        // -noreset (XvfbServer's default) keeps this time-out after xset leaves.
        ASSERT_EQ(test::run(server_.env() + "xset s 2 2").status, 0);
        ASSERT_EQ(saverState(), XCB_SCREENSAVER_STATE_OFF);
    }
    void TearDown() override {
        if (conn_) xcb_disconnect(conn_);
    }

    /// The server's own view of its screen saver (MIT-SCREEN-SAVER QueryInfo).
    int saverState() {
        auto* info = xcb_screensaver_query_info_reply(
            conn_, xcb_screensaver_query_info(conn_, root_), nullptr);
        if (!info) return -1;
        int state = info->state;
        free(info);
        return state;
    }
    /// Starts the idle time afresh, as local input would.
    void resetIdle() { ASSERT_EQ(test::run(server_.env() + "xset s reset").status, 0); }
    /// The saver starts a full time-out (2 s) after the suspend ends.
    bool saverTurnsOn(std::chrono::milliseconds limit) {
        return test::waitUntil([&] { return saverState() == XCB_SCREENSAVER_STATE_ON; }, limit);
    }

    test::XvfbServer server_{64, 48};
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
};

TEST_F(SleepGuardXTest, AHoldKeepsTheSaverOffUntilOneReleaseEndsIt) {
    SleepGuard guard({server_.display(), ""});
    resetIdle();
    ASSERT_TRUE(guard.hold(kReason));
    ASSERT_TRUE(guard.hold(kReason));
    EXPECT_TRUE(guard.isHolding());
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(saverState(), XCB_SCREENSAVER_STATE_OFF);

    // Two holds, one release: nothing is held.
    guard.release();
    EXPECT_FALSE(guard.isHolding());
    EXPECT_TRUE(saverTurnsOn(3s));
}

TEST_F(SleepGuardXTest, AHolderThatDiesLetsTheSaverStart) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    resetIdle();
    const pid_t holder = ::fork();
    if (holder == 0) {
        SleepGuard guard({server_.display(), ""});
        const char c = guard.hold(kReason) ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(c, 'y');
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(saverState(), XCB_SCREENSAVER_STATE_OFF);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(saverTurnsOn(3s));
}

TEST(SleepGuardTest, NothingToActOnHoldsNothing) {
    for (const SleepGuard::Environment& where :
         {SleepGuard::Environment{"", ""}, SleepGuard::Environment{":65000", ""},
          SleepGuard::Environment{"", "unix:path=/nonexistent/bus"},
          SleepGuard::Environment{"", "autolaunch:"}}) {
        SCOPED_TRACE(where.display + " " + where.sessionBus);
        SleepGuard guard(where);
        guard.release(); // nothing held: nothing happens
        EXPECT_FALSE(guard.hold(kReason));
        EXPECT_FALSE(guard.isHolding());
    }
}

/// A private session bus, optionally with the screen-saver service on it.
class SleepGuardBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string addressFile = (dir_ / "address").string();
        bus_ = std::make_unique<test::ChildProcess>(
            "exec dbus-daemon --session --nofork --nopidfile --print-address=3 3>" +
            shellQuote(addressFile) + " 2>/dev/null");
        ASSERT_TRUE(test::waitUntil([&] {
            std::ifstream in(addressFile);
            return bool(std::getline(in, address_)) && !in.eof();
        }));
        ASSERT_FALSE(address_.empty());
    }
    void startService() {
        service_ = std::make_unique<test::ChildProcess>(
            "DBUS_SESSION_BUS_ADDRESS=" + shellQuote(address_) +
            " exec /usr/bin/python3 -m dbusmock --session --template " +
            shellQuote(std::string(VX_TEST_DATA) + "/screensaver.py") + " -l " +
            shellQuote(log_.string()));
        ASSERT_TRUE(test::waitUntil(
            [&] {
                // The service answers (not only owns its name), so that its first real call
                // finds it warm.
                return test::run("DBUS_SESSION_BUS_ADDRESS=" + shellQuote(address_) +
                                 " dbus-send --session --print-reply "
                                 "--dest=org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver "
                                 "org.freedesktop.DBus.Introspectable.Introspect 2>/dev/null")
                           .out.find("org.freedesktop.ScreenSaver") != std::string::npos;
            },
            10s));
    }
    /// The service's calls, one per line, without their time stamps.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (auto space = line.find(' '); space != std::string::npos)
                out.push_back(line.substr(space + 1));
        return out;
    }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "calls.log";
    std::string address_;
    std::unique_ptr<test::ChildProcess> bus_;
    std::unique_ptr<test::ChildProcess> service_;
};

TEST_F(SleepGuardBusTest, OneInhibitForTwoHoldsAndUnInhibitWithItsCookie) {
    {
        // Nobody owns the service's name yet.
        SleepGuard guard({"", address_});
        EXPECT_FALSE(guard.hold(kReason));
    }
    startService();
    SleepGuard guard({"", address_});
    EXPECT_TRUE(guard.hold(kReason));
    EXPECT_TRUE(guard.hold("outro motivo"));
    EXPECT_TRUE(guard.isHolding());
    guard.release();
    EXPECT_FALSE(guard.isHolding());
    const std::vector<std::string> expected{
        "Inhibit \"vx-host-proto\" \"Suvo: aparelho conectado\"", "UnInhibit 4242"};
    EXPECT_TRUE(test::waitUntil([&] { return calls().size() >= 2; }, 2s));
    EXPECT_EQ(calls(), expected);
}

} // namespace
} // namespace vx
