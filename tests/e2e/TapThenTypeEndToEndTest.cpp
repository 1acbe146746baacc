// Typing right after a tap, with the programs themselves: under a window manager (openbox) that
// gives the focus to a clicked window only once it has seen the click, vx-device taps one of two
// terminals and types at once; the text must reach the terminal tapped, not the one that had the
// focus before. A GTK entry on a computer whose every core is busy, which reads its events and
// the key symbols they stand for late, gets a long accented text whole and in order; two entries
// one after the other each get theirs; a stopped entry makes the text fail in words; a window
// that takes no pings gets its letters. After each the keyboard mapping is as it was.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDaemon = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
const std::string kDevice = VX_BINARY_DIR "/tools/vx-device";
constexpr int kWidth = 640;
constexpr int kHeight = 240;

std::string textOf(const fs::path& path) {
    if (!fs::exists(path)) return {};
    const Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

class TapThenType : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xterm", "xdotool", "xwininfo"})
            if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(x_.ok());
        wm_ = std::make_unique<ChildProcess>(x_.env() + "HOME=" + home_.path().string() +
                                             " exec openbox --sm-disable 2>/dev/null");
        ASSERT_TRUE(waitUntil([&] { return wmReady(); }));
    }

    /// The window manager has taken over the screen.
    bool wmReady() const {
        return run(x_.env() + "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                   .out.find("window id") != std::string::npos;
    }
    // Bounded: a window that never shows fails the test instead of holding the suite.
    int xdotool(const std::string& args) const {
        return run(x_.env() + "timeout 30 xdotool " + args + " >/dev/null 2>&1").status;
    }

    /// A terminal titled `title` at `x` that writes each line typed into it to `file`.
    std::unique_ptr<ChildProcess> terminal(const std::string& title, int x, const fs::path& file) {
        auto child = std::make_unique<ChildProcess>(
            x_.env() + "exec xterm -T " + title + " -geometry 40x10+" + std::to_string(x) +
            "+0 -e sh -c " + shellQuote("stty -echo; exec cat > " + shellQuote(file.string())) +
            " 2>/dev/null");
        EXPECT_EQ(xdotool("search --sync --onlyvisible --name '^" + title + "$'"), 0);
        return child;
    }

    /// vx-device on the daemon `d`, doing each of `actions` in turn.
    CommandResult device(const DaemonProcess& d, const std::vector<std::string>& actions) const {
        std::string command = "timeout 60 " + shellQuote(kDevice) + " --port " +
                              std::to_string(d.port()) + " --token toque --host-key " +
                              shellQuote(d.fingerprint()) + " --frames 0 --state " +
                              shellQuote((dir_ / "state").string()) + " --timeout 30";
        for (const std::string& action : actions)
            command += " --do " + shellQuote(action);
        return run(command + " 2>&1");
    }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    /// Where the window titled `title` is on the screen, as the X server has it (xdotool's
    /// position is off by the frame under a window manager that reparents).
    std::optional<Geometry> windowGeometry(const std::string& title) const {
        const std::string out =
            run(x_.env() + "xwininfo -name " + shellQuote(title) + " 2>/dev/null").out;
        auto value = [&](const std::string& label) -> std::optional<int> {
            const size_t at = out.find(label);
            if (at == std::string::npos) return std::nullopt;
            return std::atoi(out.c_str() + at + label.size());
        };
        const auto x = value("Absolute upper-left X:"), y = value("Absolute upper-left Y:");
        const auto w = value("Width:"), h = value("Height:");
        if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
        return Geometry{*x, *y, *w, *h};
    }

    /// A GTK entry dialog titled `title` that writes the text it gets to `answer`, and the tap
    /// (fractions of the screen) that lands in its entry.
    std::pair<std::unique_ptr<ChildProcess>, std::string> entry(const std::string& title,
                                                                const fs::path& answer) const {
        auto dialog = std::make_unique<ChildProcess>(x_.env() + "exec zenity --entry --title " +
                                                     title + " --text campo > " +
                                                     shellQuote(answer.string()) + " 2>/dev/null");
        EXPECT_EQ(xdotool("search --sync --onlyvisible --name '^" + title + "$'"), 0);
        // The entry lies across the middle of the dialog, wherever the window manager put it:
        // GTK 3's dialog is centred, GTK 4's (Debian 13) stays in the corner.
        const auto where = windowGeometry(title);
        EXPECT_TRUE(where) << "no geometry for the dialog";
        if (!where) return {std::move(dialog), "tap 0.5 0.5"};
        const double x = (where->x + where->width / 2.0) / kWidth;
        const double y = (where->y + where->height * 0.51) / kHeight;
        return {std::move(dialog), "tap " + std::to_string(x) + " " + std::to_string(y)};
    }

    /// The daemon every case types through, on this screen, with the token the device gives.
    DaemonProcess::Options daemonOptions() const {
        DaemonProcess::Options options;
        options.display = x_.display();
        options.args = {"--fps", "15", "--token", "toque"};
        return options;
    }

    std::string keymap() const { return run(x_.env() + "xmodmap -pke").out; }
    bool windowExists(const std::string& title) const {
        return xdotool("search --name '^" + title + "$'") == 0;
    }

    std::string focusedTitle() const {
        return run(x_.env() + "xdotool getwindowfocus getwindowname 2>/dev/null").out;
    }

    XvfbServer x_{kWidth, kHeight};
    TempDir home_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> wm_;
};

TEST_F(TapThenType, TextTypedRightAfterATapReachesTheWindowTapped) {
    const fs::path right = dir_ / "direita.txt", left = dir_ / "esquerda.txt";
    auto rightTerminal = terminal("vxdireita", 330, right);
    // The one opened last has the focus.
    auto leftTerminal = terminal("vxesquerda", 0, left);
    ASSERT_TRUE(waitUntil([&] { return focusedTitle() == "vxesquerda\n"; })) << focusedTitle();

    DaemonProcess d(kDaemon, daemonOptions());
    ASSERT_TRUE(d.waitForOutput("\n   métricas: ")) << d.out() << d.err();

    // The middle of the right terminal, then the text at once: no wait between them.
    const double x = (330.0 + 120.0) / kWidth, y = 60.0 / kHeight;
    const CommandResult r = device(
        d, {"tap " + std::to_string(x) + " " + std::to_string(y), "text ola mundo", "key enter"});
    ASSERT_EQ(r.status, 0) << r.out << d.out() << d.err();

    EXPECT_TRUE(waitUntil([&] { return textOf(right) == "ola mundo\n"; }, 5s))
        << "direita: " << textOf(right) << "; esquerda: " << textOf(left);
    EXPECT_EQ(textOf(left), "");
    EXPECT_EQ(focusedTitle(), "vxdireita\n");
}

// More different characters than the keyboard map has free keys, typed by borrowing keys; the
// entry reads each key's symbol late, once the map may have changed again.
TEST_F(TapThenType, ALongAccentedTextReachesABusyGtkEntryWholeAndInOrder) {
    for (const char* tool : {"zenity", "stress-ng"})
        if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const fs::path answer = dir_ / "resposta.txt";
    auto [dialog, tap] = entry("vxcampo", answer);

    DaemonProcess d(kDaemon, daemonOptions());
    ASSERT_TRUE(d.waitForOutput("\n   métricas: ")) << d.out() << d.err();

    ChildProcess load("exec stress-ng --quiet --timeout 60 --cpu " +
                      std::to_string(std::max(1u, std::thread::hardware_concurrency())));
    const std::string text = "áéíóúàèìòùâêîôûãõçñäëïöü";
    const CommandResult r = device(d, {tap, "text " + text, "key enter"});
    ASSERT_EQ(r.status, 0) << r.out << d.out() << d.err();
    EXPECT_TRUE(waitUntil([&] { return textOf(answer) == text + "\n"; }, 10s)) << textOf(answer);
}

// An entry that reads nothing (stopped): the host gives the keyboard back and tells the device
// that the text did not arrive, in words and soon, not once its own time is up.
TEST_F(TapThenType, AStoppedEntryMakesTheTextFailAndGetsTheKeyboardBack) {
    if (!haveProgram("zenity")) GTEST_SKIP() << "zenity is not installed";
    const fs::path answer = dir_ / "resposta.txt";
    auto [dialog, tap] = entry("vxcampo", answer);
    DaemonProcess d(kDaemon, daemonOptions());
    ASSERT_TRUE(d.waitForOutput("\n   métricas: ")) << d.out() << d.err();
    const std::string before = keymap();
    const CommandResult tapped = device(d, {tap});
    ASSERT_EQ(tapped.status, 0) << tapped.out << d.out() << d.err();
    ASSERT_TRUE(waitUntil([&] { return focusedTitle() == "vxcampo\n"; })) << focusedTitle();

    ASSERT_EQ(::kill(dialog->pid(), SIGSTOP), 0);
    const std::string text = "áéíóúàèìòùâêîôûãõçñäëïöü";
    const auto began = std::chrono::steady_clock::now();
    // Once the device knows the host's clock, its presses and text carry a deadline.
    const CommandResult r = device(d, {"wait 500", "text " + text, "key enter"});
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string after = keymap();
    ::kill(dialog->pid(), SIGCONT);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("text " + text + " recusado pelo host: não foi aplicado"),
              std::string::npos)
        << r.out;
    EXPECT_LT(took, 10s);
    EXPECT_EQ(after, before);
}

// Under openbox, an entry opened as soon as the one before has taken its text and closed gets its
// own text whole, tapped a second after it started: typing the first did not keep the window
// manager busy past the second's start (it once left it unmanaged and without the focus for
// seconds while the device heard its text applied).
TEST_F(TapThenType, EntriesOneAfterTheOtherEachGetTheirTextWhole) {
    if (!haveProgram("zenity")) GTEST_SKIP() << "zenity is not installed";
    DaemonProcess d(kDaemon, daemonOptions());
    ASSERT_TRUE(d.waitForOutput("\n   métricas: ")) << d.out() << d.err();
    const std::string before = keymap();
    const fs::path first = dir_ / "a.txt", second = dir_ / "b.txt";
    auto [dialog, tap] = entry("vxa", first);
    const std::string a = "áéíóúàèìòùâêîôûãõçñäëïöü";
    const CommandResult r = device(d, {tap, "text " + a, "key enter"});
    EXPECT_EQ(r.status, 0) << r.out << d.out() << d.err();
    EXPECT_TRUE(waitUntil([&] { return textOf(first) == a + "\n"; })) << textOf(first);
    ASSERT_TRUE(waitUntil([&] { return !windowExists("vxa"); }));
    EXPECT_EQ(keymap(), before);

    // The same dialog again, where the first one was.
    ChildProcess next(x_.env() + "exec zenity --entry --title vxa --text campo > " +
                      shellQuote(second.string()) + " 2>/dev/null");
    std::this_thread::sleep_for(1s);
    const std::string b = "Ação à São Paulo";
    const CommandResult r2 = device(d, {tap, "text " + b, "key enter"});
    EXPECT_EQ(r2.status, 0) << r2.out << d.out() << d.err();
    EXPECT_TRUE(waitUntil([&] { return textOf(second) == b + "\n"; })) << textOf(second);
    EXPECT_EQ(keymap(), before);
}

// xev takes no pings: the host cannot know when it read its keys, gives it a while, and the
// keyboard is back within two seconds of the last one.
TEST_F(TapThenType, AWindowWithoutPingsGetsItsLettersAndTheKeyboardBack) {
    if (!haveProgram("xev")) GTEST_SKIP() << "xev is not installed";
    const fs::path log = dir_ / "xev.txt";
    ChildProcess xev(x_.env() + "exec stdbuf -oL xev -name vxxev -geometry 300x200+100+20 > " +
                     shellQuote(log.string()) + " 2>/dev/null");
    ASSERT_EQ(xdotool("search --sync --onlyvisible --name '^vxxev$'"), 0);
    DaemonProcess d(kDaemon, daemonOptions());
    ASSERT_TRUE(d.waitForOutput("\n   métricas: ")) << d.out() << d.err();
    const std::string before = keymap();
    const auto where = windowGeometry("vxxev");
    ASSERT_TRUE(where);
    const double x = (where->x + where->width / 2.0) / kWidth;
    const double y = (where->y + where->height / 2.0) / kHeight;
    const CommandResult r =
        device(d, {"tap " + std::to_string(x) + " " + std::to_string(y), "text áéíöü"});
    EXPECT_EQ(r.status, 0) << r.out << d.out() << d.err();
    EXPECT_EQ(keymap(), before);
    const std::string out = textOf(log);
    for (const char* name : {"aacute", "eacute", "iacute", "odiaeresis", "udiaeresis"})
        EXPECT_NE(out.find(std::string(", ") + name + ")"), std::string::npos) << name << out;
    EXPECT_EQ(out.find("NoSymbol"), std::string::npos) << out;
}

} // namespace
} // namespace vx::test
