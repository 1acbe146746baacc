// Input injected into a private X server through XTEST and read back by a recorder window, by
// xev and by the X tools.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VXHostKit/streaming/InputInjector.h"
#include "platform/input/X11InputSink.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XInputRecorder.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::XInputRecorder;
using Type = XInputRecorder::Event::Type;
using Pings = XInputRecorder::Pings;

constexpr uint32_t shiftBit = VXModifiers::shiftBit, commandBit = VXModifiers::commandBit;

struct XInjection : ::testing::Test {
    std::unique_ptr<test::XvfbServer> server;
    std::unique_ptr<XInputRecorder> recorder;
    std::shared_ptr<X11InputSink> sink;
    std::unique_ptr<InputInjector> injector;
    uint32_t seq = 0;

    void start(int width = 800, int height = 600, Pings pings = Pings::none) {
        injector.reset();
        sink.reset();
        recorder.reset();
        seq = 0;
        server = std::make_unique<test::XvfbServer>(width, height);
        ASSERT_TRUE(server->ok());
        recorder = std::make_unique<XInputRecorder>(server->display(), pings);
        ASSERT_TRUE(recorder->ok());
        auto connected = X11InputSink::connect(server->display());
        ASSERT_TRUE(connected) << connected.error();
        sink = std::move(*connected);
        auto ids = sink->displayIDs();
        ASSERT_FALSE(ids.empty());
        injector = std::make_unique<InputInjector>(ids.front(), sink);
    }
    void key(uint32_t usage, bool down, uint32_t modifiers = 0) {
        injector->receive(VXCriticalInput::key(seq++, usage, down, modifiers, 0));
    }
    void tap(uint32_t usage, uint32_t modifiers = 0) {
        key(usage, true, modifiers);
        key(usage, false, modifiers);
    }
    void button(uint32_t b, bool down) {
        injector->receive(VXCriticalInput::button(seq++, b, down, 0, 0, 0, 0));
    }
    void text(const std::string& t) { injector->receive(VXCriticalInput::text(seq++, t)); }
    /// Posts `input` as the daemon does; whether it reached a window that read it.
    bool delivered(const VXCriticalInput& input) {
        bool reached = true;
        injector->receive(
            VXCriticalEvent(input.withSeq(seq), seq + 1),
            [](const VXCriticalEvent&) { return true; },
            [&](const VXCriticalEvent&) { reached = false; });
        seq += 1;
        return reached;
    }
    std::string tool(const std::string& command) {
        auto r = test::run(server->env() + command);
        EXPECT_EQ(r.status, 0) << command;
        return r.out;
    }
    std::vector<XInputRecorder::Event> presses() const {
        std::vector<XInputRecorder::Event> out;
        for (const auto& e : recorder->events())
            if (e.type == Type::keyPress) out.push_back(e);
        return out;
    }
};

TEST_F(XInjection, KeysByPositionWithModifiers) {
    start();
    tap(4);
    tap(4, shiftBit);
    tap(6, commandBit);
    for (uint32_t usage : {40u, 62u, 79u, 80u, 81u, 82u})
        tap(usage);
    // Every press that reaches the window has its release; the synthetic modifiers are in
    // between.
    ASSERT_TRUE(recorder->waitFor([&](const auto&) {
        return recorder->count(Type::keyRelease) >= recorder->count(Type::keyPress) &&
               recorder->count(Type::keyPress) >= 11;
    }));
    struct Expected {
        uint32_t keysym;
        std::string text;
        uint16_t mods;
    };
    const Expected expected[] = {
        {'a', "a", 0},
        {0xffe1, "", 0}, // Shift_L, pressed for the flags
        {'A', "A", XInputRecorder::shiftMask},
        {0xffeb, "", 0}, // Super_L
        {'c', "c", XInputRecorder::mod4Mask},
        {0xff0d, "\r", 0},
        {0xffc2, "", 0}, // F5
        {0xff53, "", 0},
        {0xff51, "", 0},
        {0xff54, "", 0},
        {0xff52, "", 0},
    };
    auto got = presses();
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].keysym, expected[i].keysym) << i;
        EXPECT_EQ(got[i].text, expected[i].text) << i;
        EXPECT_EQ(got[i].state & 0xff, expected[i].mods) << i;
    }
    injector->releaseAll();
    sink->sync();
    EXPECT_TRUE(recorder->keysDown().empty());
}

TEST_F(XInjection, XevReadsTheSameKeys) {
    server = std::make_unique<test::XvfbServer>(800, 600);
    ASSERT_TRUE(server->ok());
    test::TempDir dir;
    const auto log = dir / "xev.txt";
    // xev watches the root window, which has the keyboard when no window takes it.
    test::ChildProcess xev(server->env() + "stdbuf -oL xev -root -event keyboard > " +
                           test::shellQuote(log.string()));
    auto connected = X11InputSink::connect(server->display());
    ASSERT_TRUE(connected) << connected.error();
    sink = std::move(*connected);
    injector = std::make_unique<InputInjector>(sink->displayIDs().front(), sink);
    auto read = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // xev selects its events some time after it starts: F12 until it shows.
    ASSERT_TRUE(test::waitUntil([&] {
        tap(69);
        return read().find("F12") != std::string::npos;
    }));
    const size_t from = read().size();
    tap(4);
    tap(4, shiftBit);
    tap(6, commandBit);
    tap(40);
    tap(62);
    tap(82);
    // The end mark differs from the start mark: an F12 of the loop above may still be on its way.
    tap(68);
    ASSERT_TRUE(
        test::waitUntil([&] { return read().substr(from).find("F11") != std::string::npos; }));
    const std::string out = read().substr(from);
    auto pos = [&](const std::string& what) { return out.find(what); };
    ASSERT_NE(pos("keysym 0x61, a)"), std::string::npos) << out;
    ASSERT_NE(pos("keysym 0x41, A)"), std::string::npos) << out;
    ASSERT_NE(pos("keysym 0x63, c)"), std::string::npos) << out;
    EXPECT_NE(pos("Super_L"), std::string::npos);
    EXPECT_NE(pos("Return"), std::string::npos);
    EXPECT_NE(pos("F5"), std::string::npos);
    EXPECT_NE(pos("keysym 0xff52, Up"), std::string::npos);
    EXPECT_LT(pos("keysym 0x61, a)"), pos("keysym 0x41, A)"));
    EXPECT_LT(pos("Super_L"), pos("keysym 0x63, c)"));
}

TEST_F(XInjection, ALayoutChangeIsFollowedWithoutARestart) {
    start();
    tap(28);
    ASSERT_TRUE(recorder->waitForCount(Type::keyRelease, 1));
    tool("setxkbmap de");
    tap(28);
    ASSERT_TRUE(recorder->waitForCount(Type::keyRelease, 2));
    EXPECT_EQ(recorder->typed(), "yz");
}

TEST_F(XInjection, TextArrivesExactly) {
    start();
    const std::string expected = "olá €ç😀\rA\ttabç😀";
    std::string typed;
    // A window that takes no pings is given a while to read a text's lent keys: it reads beside.
    std::thread reader([&] {
        recorder->waitFor([&](const auto&) { return recorder->typed() == expected; }, 10s);
        typed = recorder->typed();
    });
    text("olá €ç😀\nA\ttab\x01");
    text("ç😀");
    reader.join();
    EXPECT_EQ(typed, expected);
    injector->releaseAll();
    sink->sync();
    EXPECT_TRUE(recorder->keysDown().empty());
}

// The letters a layout lacks are lent spare keys in one change of the mapping per text (per
// batch, when there are more than the spare keys between two F keys hold) and given back in one
// when the window has read them, or when it has not read them in time: within two seconds of the
// last key the keyboard is as it was, whatever the window does, and the text counts as delivered
// only when read.
TEST_F(XInjection, TextGoesInOneKeyboardChangeAndComesBackReadOrNot) {
    const std::string accents = "áéíóúàèìòùâêîôûãõçñäëïöü";
    const std::string more = accents + "ÁÉÍÓÚÀÈÌÒÙÂÊÎÔÛÃÕÇÑÄËÏÖÜ";
    enum class Reads { atOnce, late, never };
    const struct {
        const char* name;
        Pings pings;
        Reads reads;
        std::string text;
        bool delivered;
        size_t changes;
    } cases[] = {
        {"no pings, reads at once", Pings::none, Reads::atOnce, accents, true, 2},
        {"pings, reads a second late", Pings::likeGtk, Reads::late, accents, true, 2},
        {"Qt's answer to pings, reads a second late", Pings::likeQt, Reads::late, accents, true,
         2},
        {"pings, stopped", Pings::likeGtk, Reads::never, accents, false, 2},
        {"more letters than one change holds", Pings::likeGtk, Reads::atOnce, more, true, 4},
    };
    for (const auto& c : cases) {
        start(800, 600, c.pings);
        // The server announces a new keyboard at the first key that XTEST types: it goes before.
        tap(4);
        ASSERT_TRUE(recorder->waitForCount(Type::keyRelease, 1));
        recorder->clear();
        const std::string keymap = tool("xmodmap -pke");
        // A client of the core protocol alone, as most are: every change of the mapping reaches it
        // as a MappingNotify.
        xcb_connection_t* watcher = xcb_connect(server->display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(watcher));
        std::free(xcb_get_input_focus_reply(watcher, xcb_get_input_focus(watcher), nullptr));
        std::atomic<bool> typing{true};
        std::thread reader([&] {
            if (c.reads == Reads::never) return;
            if (c.reads == Reads::late) std::this_thread::sleep_for(1s);
            recorder->waitFor([&](const auto&) { return !typing; }, 10s);
        });
        const auto began = std::chrono::steady_clock::now();
        const bool reached = delivered(VXCriticalInput::text(0, c.text));
        const auto took = std::chrono::steady_clock::now() - began;
        typing = false;
        reader.join();
        EXPECT_EQ(reached, c.delivered) << c.name;
        // Given back by the time the text is done, which is soon even for a stopped window.
        EXPECT_EQ(tool("xmodmap -pke"), keymap) << c.name;
        EXPECT_LT(took, 2s) << c.name;
        recorder->waitFor([&](const auto&) { return false; }, 200ms);
        if (c.delivered) {
            EXPECT_EQ(recorder->typed(), c.text) << c.name;
        }
        std::free(xcb_get_input_focus_reply(watcher, xcb_get_input_focus(watcher), nullptr));
        size_t changes = 0;
        while (xcb_generic_event_t* e = xcb_poll_for_event(watcher)) {
            changes += (e->response_type & 0x7f) == XCB_MAPPING_NOTIFY;
            std::free(e);
        }
        xcb_disconnect(watcher);
        EXPECT_EQ(changes, c.changes) << c.name;
    }
}

// A program that stopped reading and then closed leaves nothing to the next one, which can get
// the same window id: its text is waited for anew, not taken as lost at once.
TEST_F(XInjection, TheNextWindowWithTheIdOfOneThatNeverReadIsAskedAnew) {
    start(800, 600, Pings::likeGtk);
    EXPECT_FALSE(delivered(VXCriticalInput::text(0, "olá")));
    const uint32_t stopped = recorder->window();
    recorder.reset();
    recorder = std::make_unique<XInputRecorder>(server->display(), Pings::likeGtk);
    ASSERT_TRUE(recorder->ok());
    if (recorder->window() != stopped) GTEST_SKIP() << "the server gave the next window a new id";
    std::atomic<bool> typing{true};
    std::thread reader([&] { recorder->waitFor([&](const auto&) { return !typing; }, 10s); });
    const bool reached = delivered(VXCriticalInput::text(0, "olá"));
    typing = false;
    reader.join();
    EXPECT_TRUE(reached);
    recorder->waitFor([&](const auto&) { return false; }, 200ms);
    EXPECT_EQ(recorder->typed(), "olá");
}

// A key press or text counts as delivered only when the focus is on an application's window.
TEST_F(XInjection, KeysAndTextWithoutAFocusedWindowAreNotDelivered) {
    start();
    EXPECT_TRUE(delivered(VXCriticalInput::key(0, 4, true, 0, 0)));
    EXPECT_TRUE(delivered(VXCriticalInput::key(0, 4, false, 0, 0)));
    const std::string keymap = tool("xmodmap -pke");
    for (const char* focus : {"none", "root"}) {
        xcb_connection_t* other = xcb_connect(server->display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(other));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
        xcb_set_input_focus(other, XCB_INPUT_FOCUS_NONE,
                            std::string(focus) == "none" ? XCB_NONE : root, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        xcb_disconnect(other);
        EXPECT_FALSE(delivered(VXCriticalInput::key(0, 4, true, 0, 0))) << focus;
        // A release lets go of the key wherever it goes.
        EXPECT_TRUE(delivered(VXCriticalInput::key(0, 4, false, 0, 0))) << focus;
        EXPECT_FALSE(delivered(VXCriticalInput::text(0, "olá"))) << focus;
        EXPECT_EQ(tool("xmodmap -pke"), keymap) << focus;
    }
}

// A window manager that holds a click until it has acted on it (a synchronous grab) freezes the
// pointer, not the keyboard: what is typed right after a tap still reaches the window after the
// tap, as a person's typing would.
TEST_F(XInjection, TypingAfterATapWaitsForAClickTheWindowManagerHolds) {
    start();
    xcb_connection_t* wm = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(wm));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(wm)).data->root;
    xcb_grab_button(wm, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_SYNC,
                    XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, 1, XCB_MOD_MASK_ANY);
    std::free(xcb_get_input_focus_reply(wm, xcb_get_input_focus(wm), nullptr));

    const struct {
        const char* name;
        std::function<void()> type;
        // B and b: the button's press and release; K and k: a key's.
        std::string order;
    } cases[] = {
        {"text", [&] { text("ab"); }, "BbKkKk"},
        {"key", [&] { tap(4); }, "BbKk"},
    };
    for (const auto& c : cases) {
        recorder->clear();
        // It lets the click through a while after it saw the press.
        std::thread holder([&] {
            const auto until = std::chrono::steady_clock::now() + 5s;
            bool pressed = false;
            while (!pressed && std::chrono::steady_clock::now() < until) {
                if (xcb_generic_event_t* e = xcb_poll_for_event(wm)) {
                    pressed = (e->response_type & 0x7f) == XCB_BUTTON_PRESS;
                    std::free(e);
                } else {
                    std::this_thread::sleep_for(2ms);
                }
            }
            std::this_thread::sleep_for(300ms);
            xcb_allow_events(wm, XCB_ALLOW_REPLAY_POINTER, XCB_CURRENT_TIME);
            xcb_flush(wm);
        });
        button(1, true);
        button(1, false);
        c.type();
        holder.join();
        const size_t keys = std::ranges::count(c.order, 'k');
        ASSERT_TRUE(recorder->waitForCount(Type::keyRelease, keys)) << c.name;
        std::string order;
        for (const auto& e : recorder->events()) {
            if (e.type == Type::buttonPress) order += 'B';
            if (e.type == Type::buttonRelease) order += 'b';
            if (e.type == Type::keyPress) order += 'K';
            if (e.type == Type::keyRelease) order += 'k';
        }
        EXPECT_EQ(order, c.order) << c.name;
    }
    xcb_disconnect(wm);
}

TEST_F(XInjection, RelativeMovesStartFromWhereAnotherHandLeftThePointer) {
    start(1024, 768);
    uint32_t pseq = 0;
    auto moveBy = [&](int16_t dx, int16_t dy) {
        VXPointerEvent e;
        e.kind = VXPointerEvent::Kind::moveRel;
        e.seq = ++pseq;
        e.dx = dx;
        e.dy = dy;
        injector->apply(e);
        sink->sync();
    };
    moveBy(10, 10);
    const struct {
        std::string local;
        int16_t dx, dy;
        std::pair<int, int> at;
    } cases[] = {
        {"900 500", -100, 50, {800, 550}},
        {"", 5, 5, {805, 555}},
        {"1000 20", 100, -100, {1023, 0}},
        {"10 700", -50, 20, {0, 720}},
    };
    for (const auto& c : cases) {
        if (!c.local.empty()) tool("xdotool mousemove " + c.local);
        moveBy(c.dx, c.dy);
        EXPECT_EQ(recorder->pointer(), c.at) << c.local;
    }
    // A click in place lands where the pointer is, not where the device last put it.
    tool("xdotool mousemove 300 200");
    button(1, true);
    button(1, false);
    ASSERT_TRUE(recorder->waitForCount(Type::buttonRelease, 1));
    for (const auto& e : recorder->events()) {
        if (e.type != Type::buttonPress && e.type != Type::buttonRelease) continue;
        EXPECT_EQ(e.rootX, 300);
        EXPECT_EQ(e.rootY, 200);
    }
}

TEST_F(XInjection, AHeldKeyDoesNotRepeat) {
    start();
    const std::string before = tool("xset q");
    key(4, true);
    key(4, true); // the device repeating its own press: nothing more is posted
    std::this_thread::sleep_for(1500ms);
    key(4, false);
    ASSERT_TRUE(recorder->waitForCount(Type::keyRelease, 1));
    EXPECT_EQ(recorder->count(Type::keyPress), 1u);
    EXPECT_EQ(recorder->count(Type::keyRelease), 1u);
    sink->sync();
    EXPECT_EQ(tool("xset q"), before);
}

TEST_F(XInjection, ReleaseAllLeavesNothingHeldOrBound) {
    start();
    const std::string keymap = tool("xmodmap -pke");
    button(1, true);
    button(3, true);
    key(225, true, shiftBit);
    key(4, true, shiftBit | commandBit);
    key(20, true, commandBit | VXModifiers::optionBit | VXModifiers::controlBit);
    text("€ñ😀");
    ASSERT_TRUE(recorder->waitForCount(Type::keyPress, 8));
    EXPECT_FALSE(recorder->keysDown().empty());
    EXPECT_NE(recorder->pointerMask() & 0x1f00, 0);
    // The keys lent to the text came back with it.
    EXPECT_EQ(tool("xmodmap -pke"), keymap);
    injector->releaseAll();
    sink->sync();
    EXPECT_TRUE(recorder->keysDown().empty());
    EXPECT_EQ(recorder->pointerMask(), 0);
    EXPECT_EQ(tool("xmodmap -pke"), keymap);
}

TEST_F(XInjection, PointerStaysOnTheTargetMonitor) {
    server = std::make_unique<test::XvfbServer>(1280, 480);
    ASSERT_TRUE(server->ok());
    ASSERT_EQ(test::run(server->env() + "xrandr --setmonitor left 640/170x480/127+0+0 none && " +
                        server->env() + "xrandr --setmonitor right 640/170x480/127+640+0 none")
                  .status,
              0);
    recorder = std::make_unique<XInputRecorder>(server->display());
    ASSERT_TRUE(recorder->ok());
    auto connected = X11InputSink::connect(server->display());
    ASSERT_TRUE(connected) << connected.error();
    sink = std::move(*connected);
    uint32_t left = 0, right = 0;
    for (uint32_t id : sink->displayIDs()) {
        auto b = sink->displayBounds(id);
        ASSERT_TRUE(b);
        if (*b == InputRect{0, 0, 640, 480}) left = id;
        if (*b == InputRect{640, 0, 640, 480}) right = id;
    }
    ASSERT_NE(left, 0u);
    ASSERT_NE(right, 0u);
    injector = std::make_unique<InputInjector>(right, sink);

    uint32_t pseq = 0;
    auto pointer = [&](VXPointerEvent::Kind kind, uint16_t x, uint16_t y, int16_t dx, int16_t dy) {
        VXPointerEvent e;
        e.kind = kind;
        e.seq = ++pseq;
        e.x = x;
        e.y = y;
        e.dx = dx;
        e.dy = dy;
        injector->apply(e);
    };
    using K = VXPointerEvent::Kind;
    const struct {
        K kind;
        uint16_t x, y;
        int16_t dx, dy;
        std::pair<int, int> at;
    } moves[] = {
        {K::moveAbs, 0, 0, 0, 0, {640, 0}},       {K::moveAbs, 65535, 65535, 0, 0, {1279, 479}},
        {K::moveAbs, 0, 65535, 0, 0, {640, 479}}, {K::moveAbs, 65535, 0, 0, 0, {1279, 0}},
        {K::moveRel, 0, 0, -3000, 0, {640, 0}},   {K::moveRel, 0, 0, 0, 3000, {640, 479}},
        {K::moveRel, 0, 0, 3000, 0, {1279, 479}}, {K::moveRel, 0, 0, 0, -3000, {1279, 0}},
    };
    for (const auto& m : moves) {
        pointer(m.kind, m.x, m.y, m.dx, m.dy);
        sink->sync();
        EXPECT_EQ(recorder->pointer(), m.at) << pseq;
    }
    EXPECT_EQ(tool("xdotool getmouselocation --shell | head -2"), "X=1279\nY=0\n");
    injector->switchDisplay(left);
    sink->sync();
    EXPECT_EQ(recorder->pointer(), (std::pair<int, int>{320, 240}));

    pointer(K::scroll, 0, 0, 0, 100);
    ASSERT_TRUE(recorder->waitForCount(Type::buttonRelease, 2));
    pointer(K::scroll, 0, 0, 0, 20);
    ASSERT_TRUE(recorder->waitForCount(Type::buttonRelease, 3));
    pointer(K::scroll, 0, 0, 0, -39); // the other way: the remainder starts again
    pointer(K::scroll, 0, 0, -45, -1);
    ASSERT_TRUE(recorder->waitForCount(Type::buttonRelease, 5));
    std::vector<int> buttons;
    for (const auto& e : recorder->events())
        if (e.type == Type::buttonPress) buttons.push_back(e.detail);
    EXPECT_EQ(buttons, (std::vector<int>{4, 4, 4, 5, 7}));
}

TEST(XInjectionUnavailable, WithoutXtestAWarningAndNothingPosted) {
    test::XvfbServer server(320, 240, 24, {"-extension", "XTEST"});
    ASSERT_TRUE(server.ok());
    auto sink = X11InputSink::connect(server.display());
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "o servidor X não tem XTEST");
    testing::internal::CaptureStderr();
    auto fallback = openInputSink(server.display());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "aviso: sem injeção de entrada (o servidor X não tem XTEST)\n");
    InputInjector injector(0, fallback);
    injector.receive(VXCriticalInput::text(0, "x"));
    EXPECT_EQ(injector.cursorOnDisplay(), InputInjector::CursorReport{});
    EXPECT_EQ(injector.ackSeq(), 0u);
    // Nothing typed is reported as typed.
    uint32_t seq = 1;
    for (const VXCriticalInput& input :
         {VXCriticalInput::key(0, 4, true, 0, 0), VXCriticalInput::text(0, "olá")}) {
        bool reached = true;
        injector.receive(
            VXCriticalEvent(input.withSeq(seq), seq + 1),
            [](const VXCriticalEvent&) { return true; },
            [&](const VXCriticalEvent&) { reached = false; });
        ++seq;
        EXPECT_FALSE(reached);
    }
}

TEST(XInjectionUnavailable, WithoutAServer) {
    testing::internal::CaptureStderr();
    auto fallback = openInputSink(":0.9999");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "aviso: sem injeção de entrada (sem servidor X)\n");
    EXPECT_EQ(fallback->displayBounds(0), std::nullopt);
}

} // namespace
} // namespace vx
