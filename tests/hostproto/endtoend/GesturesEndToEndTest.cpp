// System gestures from vx-device through the daemon, on a private Xvfb with and without a window
// manager (openbox with four desktops), read back with wmctrl and xprop as the owner's desktop
// shows them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXWire/session/VXCapabilities.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/LiveDevice.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;

// Each test starts a daemon on the fixture's screen, connects a device that sends gestures as text
// commands, and judges the result from two sides: the root window's state, polled because a
// gesture takes effect some time after it is sent, and the lines the device printed. The fixture
// owns the screen, the home directory and the window manager, while daemon and device are locals
// of the test and so are gone before it. The first test brings openbox up before the daemon, so
// the offer it checks is made with a manager already running.
const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
// Compared word for word with the host's answer, so a change of wording there must be made here
// too.
const std::string kSpaceSwitchOff = "o gerenciador de janelas deste computador não troca de mesa";

class GesturesEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        if (!screen_.ok()) GTEST_SKIP() << "Xvfb did not start";
        for (const char* tool : {"openbox", "wmctrl", "xprop"})
            if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }

    void startWindowManager() {
        // The temporary HOME keeps the user's own openbox settings out of the test, and exec
        // replaces the shell, leaving no extra process between the child and openbox.
        wm_ = std::make_unique<ChildProcess>(screen_.env() + "HOME=" + home_.path().string() +
                                             " exec openbox --sm-disable 2>/dev/null");
        ASSERT_TRUE(waitUntil([&] { return x("wmctrl -m").status == 0; }));
        ASSERT_EQ(x("wmctrl -n 4").status, 0);
        // wmctrl only asks the manager for four desktops and returns, so the count is polled until
        // the request has been carried out.
        ASSERT_TRUE(waitUntil([&] { return desktops() == 4; }));
        // The window manager announces its mode once it has taken over the screen.
        ASSERT_TRUE(waitUntil([&] { return showing() == 0; }));
    }

    std::unique_ptr<DaemonProcess> start() {
        DaemonProcess::Options options;
        options.display = screen_.display();
        options.args = {"--fps", "10", "--token", "tok"};
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    static DeviceOptions options(const DaemonProcess& d, std::vector<std::string> commands) {
        DeviceOptions o = tokenDevice(d, d.home() / "device");
        o.frames = 0;
        o.timeoutSeconds = 30;
        o.capabilities = {std::string(VXCapabilities::gesturesV1)};
        o.commands = std::move(commands);
        return o;
    }

    CommandResult x(const std::string& command) {
        return run(screen_.env() + command + " 2>/dev/null");
    }
    // wmctrl -d prints one line per desktop, so the newlines are the count; a failed call prints
    // none and gives 0.
    int desktops() {
        const auto out = x("wmctrl -d").out;
        return int(std::count(out.begin(), out.end(), '\n'));
    }
    /// The current desktop as wmctrl marks it; -1 when none is.
    int current() {
        // With "0  - DG…" and then "1  * DG…", the star is on the second line, the newline before
        // it marks that line's start, and stoi reads 1 and stops at the space. On the first line
        // no newline precedes the star, so reading starts at 0.
        const auto out = x("wmctrl -d").out;
        const auto star = out.find(" * ");
        if (star == std::string::npos) return -1;
        const auto lineStart = out.rfind('\n', star);
        return std::stoi(out.substr(lineStart == std::string::npos ? 0 : lineStart + 1));
    }
    /// _NET_SHOWING_DESKTOP on the root window; -1 when it is not set.
    int showing() {
        // "_NET_SHOWING_DESKTOP(CARDINAL) = 1" gives 1.
        const auto out = x("xprop -root _NET_SHOWING_DESKTOP").out;
        const auto eq = out.find(" = ");
        return eq == std::string::npos ? -1 : std::stoi(out.substr(eq + 3));
    }

    // Members are destroyed in reverse order: the window manager goes first, then its home, then
    // the screen it draws on.
    XvfbServer screen_{320, 240};
    TempDir home_;
    std::unique_ptr<ChildProcess> wm_;
};

TEST_F(GesturesEndToEndTest, TheDeviceMovesTheDesktopAndShowsItUnderAWindowManager) {
    startWindowManager();
    auto d = start();
    LiveDevice device(options(*d, {"wait 60000"}));
    ASSERT_TRUE(device.waitLine("👆 gestos: showDesktop, spaceLeft, spaceRight"))
        << device.text() << d->out();
    ASSERT_EQ(current(), 0);

    // Each step is awaited before the next gesture, or a desktop passed through quickly could be
    // missed: 0, 1, 2, then back to 1.
    device.command("gesture spaceRight");
    EXPECT_TRUE(waitUntil([&] { return current() == 1; })) << device.text();
    device.command("gesture spaceRight");
    EXPECT_TRUE(waitUntil([&] { return current() == 2; })) << device.text();
    device.command("gesture spaceLeft");
    EXPECT_TRUE(waitUntil([&] { return current() == 1; })) << device.text();

    device.command("gesture showDesktop");
    EXPECT_TRUE(waitUntil([&] { return showing() == 1; })) << device.text();
    device.command("gesture showDesktop");
    EXPECT_TRUE(waitUntil([&] { return showing() == 0; })) << device.text();

    // Never offered here, and answered with the host's refusal.
    device.command("gesture missionControl");
    EXPECT_TRUE(device.waitLine("❌ gesture missionControl recusado pelo host: ",
                                "este host não abre a visão geral das janelas"))
        << device.text();
    // One refused gesture is enough to make the whole run end as not ok.
    EXPECT_FALSE(device.end().ok);
    const std::string lines = device.text();
    size_t oks = 0;
    for (size_t at = lines.find(" ok\n"); at != std::string::npos; at = lines.find(" ok\n", at + 1))
        ++oks;
    // Three desktop switches and two showDesktop; the refused gesture adds none.
    EXPECT_EQ(oks, 5u) << lines;
    // First and last occurrence coincide, so no second gesture was refused.
    EXPECT_EQ(lines.find("recusado"), lines.rfind("recusado")) << lines;
}

TEST_F(GesturesEndToEndTest, WithoutAWindowManagerNothingIsOfferedAndSwitchingIsRefused) {
    auto d = start();
    Device::Outcome outcome;
    std::vector<std::string> lines;
    std::mutex m;
    auto line = [&](const std::string& s) {
        std::lock_guard l(m);
        lines.push_back(s);
    };
    // The run ends once the host answered.
    Device device(options(*d, {"gesture spaceRight"}), line, line);
    outcome = device.run();
    std::string all;
    // Read without the lock, as run() has returned by now.
    for (const std::string& s : lines)
        all += s + "\n";
    EXPECT_FALSE(outcome.ok) << all;
    EXPECT_EQ(outcome.reason, "gesture spaceRight recusado pelo host: " + kSpaceSwitchOff) << all;
    EXPECT_NE(all.find("👆 gestos: nenhum\n"), std::string::npos) << all;
    EXPECT_NE(all.find("❌ gesture spaceRight recusado pelo host: " + kSpaceSwitchOff + "\n"),
              std::string::npos)
        << all;
}

} // namespace
} // namespace vx::test
