/*
 * Checks a reader of the frontmost application's class against a private Xvfb server. A second X
 * connection plays window manager and applications: it creates windows, gives them a class and
 * names one as active on the root window. Reader and writer meet only through the server, so
 * changes show up with a delay and the test polls for them. The steps build on each other's state,
 * and killing the server has to come last.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "VXHostKit/streaming/RegionClassifier.h"
#include "platform/desktop/X11FrontmostApplication.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

// What a window manager and its applications do: windows with a class, and the root's
// _NET_ACTIVE_WINDOW pointing at one of them.
class Desktop {
public:
    explicit Desktop(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        // 18 is the length of "_NET_ACTIVE_WINDOW". The 0 before it asks the server to create the
        // atom if nobody has yet, which is the case on a fresh server without a window manager.
        auto* atom = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
        active_ = atom->atom;
        std::free(atom);
    }
    ~Desktop() { xcb_disconnect(conn_); }

    uint32_t window() {
        const uint32_t w = xcb_generate_id(conn_);
        // The window is never mapped; properties can be set on it all the same.
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 50, 50, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        return w;
    }
    void setClass(uint32_t window, std::string_view instanceAndClass) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                            XCB_ATOM_STRING, 8, uint32_t(instanceAndClass.size()),
                            instanceAndClass.data());
        sync();
    }
    void activate(uint32_t window) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, screen_->root, active_, XCB_ATOM_WINDOW,
                            32, 1, &window);
        sync();
    }
    void clearActive() {
        xcb_delete_property(conn_, screen_->root, active_);
        sync();
    }
    void sync() {
        // The server handles one connection's requests in order, so the reply to this query proves
        // that the property changes sent before it are done. The query's content is of no
        // interest.
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

private:
    xcb_connection_t* conn_;
    xcb_screen_t* screen_;
    uint32_t active_;
};

// The change reaches the reader as an event some time after the desktop's request returned.
std::optional<std::string> settle(FrontmostApplication& app, std::optional<std::string> want) {
    // On timeout the last value read is returned, so the caller's comparison shows what was there
    // instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto got = app.windowClass();
    while (got != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        got = app.windowClass();
    }
    return got;
}

TEST(X11FrontmostApplication, FollowsTheActiveWindowAndItsClass) {
    test::XvfbServer x(320, 240);
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(X11FrontmostApplication::open(""), nullptr);
    Desktop desktop(x.display());
    const uint32_t term = desktop.window(), browser = desktop.window(), bare = desktop.window();
    // The explicit length keeps the embedded NULs, where a plain C string would end at the first
    // one: "xterm" and "XTerm" with a NUL each make 12 bytes.
    desktop.setClass(term, std::string_view("xterm\0XTerm\0", 12));
    desktop.setClass(browser, std::string_view("Navigator\0Firefox\0", 18));
    desktop.setClass(bare, std::string_view("only-an-instance", 16));

    auto app = X11FrontmostApplication::open(x.display());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->windowClass(), std::nullopt) << "no window manager has set the property";

    desktop.activate(term);
    EXPECT_EQ(settle(*app, "XTerm"), "XTerm");
    EXPECT_TRUE(RegionClassifier::isTextApp(*app->windowClass()));

    desktop.activate(browser);
    EXPECT_EQ(settle(*app, "Firefox"), "Firefox");
    EXPECT_FALSE(RegionClassifier::isTextApp(*app->windowClass()));

    // The active window changes its class.
    desktop.setClass(browser, std::string_view("code\0Code\0", 10));
    EXPECT_EQ(settle(*app, "Code"), "Code");

    desktop.activate(bare);
    EXPECT_EQ(settle(*app, std::nullopt), std::nullopt) << "a class without its second string";

    // Going back to a window with a class makes the next std::nullopt a real change; otherwise
    // settle would return at once with the old value.
    desktop.activate(term);
    EXPECT_EQ(settle(*app, "XTerm"), "XTerm");
    desktop.clearActive();
    EXPECT_EQ(settle(*app, std::nullopt), std::nullopt);

    // A display that goes away leaves no frontmost application, and no crash or hang.
    desktop.activate(term);
    EXPECT_EQ(settle(*app, "XTerm"), "XTerm");
    x.kill();
    EXPECT_EQ(settle(*app, std::nullopt), std::nullopt);
}

} // namespace
} // namespace vx
