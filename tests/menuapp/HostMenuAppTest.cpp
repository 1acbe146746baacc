// The tray program as the owner starts it: the smoke line two seconds after launch with what it
// finds, and a clear refusal without a display.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = VX_BINARY_DIR "/apps/vx-host-menu/vx-host-menu";

/// The app in a folder of its own, with or without a daemon beside it.
class AppFolder {
public:
    explicit AppFolder(bool withDaemon) {
        // Beside the build, so that a hard link spares copying the program.
        dir_ = fs::path(VX_BINARY_DIR) / fmt::format("menuapp-{}-{}", ::getpid(), counter()++);
        fs::create_directories(dir_);
        std::error_code ec;
        fs::create_hard_link(kProgram, dir_ / "vx-host-menu", ec);
        if (ec) fs::copy_file(kProgram, dir_ / "vx-host-menu");
        if (withDaemon) {
            const std::string script = "#!/bin/sh\nexit 0\n";
            test::writeFile(dir_ / "vx-host-proto", Bytes(script.begin(), script.end()));
            fs::permissions(dir_ / "vx-host-proto", fs::perms::owner_all);
        }
    }
    ~AppFolder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path program() const { return dir_ / "vx-host-menu"; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path dir_;
};

/// The environment of a launch: a private home, no session bus.
std::string launchEnv(const test::TempDir& home, const std::string& display) {
    return fmt::format(
        "env -u DBUS_SESSION_BUS_ADDRESS -u QT_QPA_PLATFORM HOME={0} XDG_CONFIG_HOME={0}/config "
        "XDG_RUNTIME_DIR={0} DISPLAY={1} ",
        test::shellQuote(home.path().string()), test::shellQuote(display));
}

std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

TEST(HostMenuAppTest, TheSmokeTestReportsWhatTheAppFindsAndEnds) {
    struct Case {
        std::string what;
        bool withDaemon;
        std::vector<std::string> xvfbExtra;
        std::string line;
    };
    const std::vector<Case> cases{
        {"daemon beside",
         true,
         {},
         "vx-host-menu ok: host junto=true, Gravação de Tela=true, Acessibilidade=true"},
        {"no daemon, no XTEST",
         false,
         {"-extension", "XTEST"},
         "vx-host-menu ok: host junto=false, Gravação de Tela=true, Acessibilidade=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::XvfbServer xvfb(320, 240, 24, c.xvfbExtra);
        if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
        test::TempDir home;
        AppFolder folder(c.withDaemon);
        const auto started = std::chrono::steady_clock::now();
        // Standard error is what the smoke test writes to; the warnings before it stay.
        const auto r = test::run(launchEnv(home, xvfb.display()) + "VX_MENU_SMOKE= " +
                                 test::shellQuote(folder.program().string()) + " 2>&1");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(lastLine(r.out), c.line) << r.out;
        EXPECT_GE(took, 1900ms);
        // Without a daemon beside the app nothing was started: no log folder.
        EXPECT_FALSE(fs::exists(home / ".vextor" / "control.sock"));
    }
}

/// The visible windows with this title.
std::vector<std::string> windowsNamed(const std::string& display, const std::string& title) {
    const auto r = test::run("DISPLAY=" + display + " xdotool search --onlyvisible --name " +
                             test::shellQuote(title) + " 2>/dev/null");
    std::vector<std::string> out;
    std::string line;
    for (char c : r.out) {
        if (c == '\n') {
            if (!line.empty()) out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

TEST(HostMenuAppTest, AMissingPermissionShowsOnboardingAndASecondLaunchHandsOver) {
    if (!test::haveProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    test::XvfbServer xvfb(800, 600, 24, {"-extension", "XTEST"});
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    test::TempDir home;
    const std::string launch =
        launchEnv(home, xvfb.display()) + test::shellQuote(kProgram.string()) + " 2>/dev/null";
    test::ChildProcess first("exec " + launch);
    ASSERT_TRUE(first.ok());
    std::vector<std::string> shown;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return (shown = windowsNamed(xvfb.display(), "Configurar o Suvo Host")).size() == 1;
        },
        20s));
    // Centred on the screen: the window is 460 wide.
    const auto geometry = test::run("DISPLAY=" + xvfb.display() + " xwininfo -id " + shown[0]);
    EXPECT_NE(geometry.out.find("Width: 460"), std::string::npos) << geometry.out;
    EXPECT_NE(geometry.out.find("Absolute upper-left X:  170"), std::string::npos) << geometry.out;

    const auto second = test::run(launch);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(windowsNamed(xvfb.display(), "Configurar o Suvo Host"), shown);
    EXPECT_TRUE(fs::exists(home / ".vextor" / "menu.sock"));
}

TEST(HostMenuAppTest, WithoutADisplayTheAppSaysSoAndEndsWithStatusOne) {
    test::TempDir home;
    const auto r =
        test::run(launchEnv(home, ":65000") + test::shellQuote(kProgram.string()) + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lastLine(r.out), "vx-host-menu: não consegui abrir a tela X (DISPLAY=:65000)");
}

} // namespace
} // namespace vx
