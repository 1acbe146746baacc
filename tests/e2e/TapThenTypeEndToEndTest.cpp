// Typing right after a tap, with the programs themselves: under a window manager (openbox) that
// gives the focus to a clicked window only once it has seen the click, vx-device taps one of two
// terminals and types at once; the text must reach the terminal tapped, not the one that had the
// focus before.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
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
        for (const char* tool : {"Xvfb", "openbox", "xterm", "xdotool"})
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
    int xdotool(const std::string& args) const {
        return run(x_.env() + "xdotool " + args + " >/dev/null 2>&1").status;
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

    DaemonProcess::Options options;
    options.display = x_.display();
    options.args = {"--fps", "15", "--token", "toque"};
    DaemonProcess d(kDaemon, options);
    ASSERT_TRUE(d.waitForOutput("\n   métricas: ")) << d.out() << d.err();

    // The middle of the right terminal, then the text at once: no wait between them.
    const double x = (330.0 + 120.0) / kWidth, y = 60.0 / kHeight;
    const CommandResult r =
        run("timeout 60 " + shellQuote(kDevice) + " --port " + std::to_string(d.port()) +
            " --token toque --host-key " + shellQuote(d.fingerprint()) + " --frames 0 --state " +
            shellQuote((dir_ / "state").string()) + " --timeout 30 --do " +
            shellQuote("tap " + std::to_string(x) + " " + std::to_string(y)) +
            " --do 'text ola mundo' --do 'key enter' 2>&1");
    ASSERT_EQ(r.status, 0) << r.out << d.out() << d.err();

    EXPECT_TRUE(waitUntil([&] { return textOf(right) == "ola mundo\n"; }, 5s))
        << "direita: " << textOf(right) << "; esquerda: " << textOf(left);
    EXPECT_EQ(textOf(left), "");
    EXPECT_EQ(focusedTitle(), "vxdireita\n");
}

} // namespace
} // namespace vx::test
