// The tray program as the owner starts it: the smoke line two seconds after launch with what it
// finds, a clear refusal without a display, the icon in a real tray (trayer) seen in screenshots
// and clicked, the panel as a window without a tray, and a notification click that opens its
// window.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "menu/MenuTestSupport.h"
#include "menuapp/NotificationBus.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/ImageMagick.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = VX_BINARY_DIR "/apps/vx-host-menu/vx-host-menu";
const fs::path kDaemon = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
const std::string kFarewell = "👋 saindo — soltando teclas/botões";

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

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

/// The settings of an owner past the first start who has the host start with the app.
void startsTheHostAtLaunch(const test::TempDir& home) {
    const std::string settings = R"({"onboardingShown": true, "startHostOnLaunch": true})";
    fs::create_directories(home / "config" / "vx-host-menu");
    test::writeFile(home / "config" / "vx-host-menu" / "settings.json",
                    Bytes(settings.begin(), settings.end()));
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
        // Every window mapped on the screen is logged, until a mark on the root after the run.
        const fs::path events = home / "events";
        const bool watch = test::haveProgram("xev") && test::haveProgram("xprop");
        std::unique_ptr<test::ChildProcess> xev;
        if (watch) {
            xev = std::make_unique<test::ChildProcess>(
                "exec env " + xvfb.env() + "xev -root -event substructure -event property > " +
                test::shellQuote(events.string()));
            ASSERT_TRUE(test::waitUntil([&] { return fs::exists(events); }));
        }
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
        if (watch) {
            // No window, not even the panel that stands in for a missing tray.
            test::run(xvfb.env() + "xprop -root -f VX_SMOKE_DONE 8s -set VX_SMOKE_DONE 1");
            std::string log;
            ASSERT_TRUE(test::waitUntil([&] {
                log = readText(events);
                return log.find("VX_SMOKE_DONE") != std::string::npos;
            }));
            EXPECT_EQ(log.find("MapNotify"), std::string::npos) << log;
        }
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

/// What a window manager sends when the owner clicks a window's close button.
void askToClose(const std::string& display, const std::string& window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(std::stoul(window));
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    xcb_disconnect(c);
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
    // There is no tray here either: one panel window, not one per launch.
    const auto panels = windowsNamed(xvfb.display(), "^Suvo Host$");
    ASSERT_EQ(panels.size(), 1u);

    // Closed as a window manager closes them, both come back with the next launch, the
    // onboarding window as the same X window.
    // Under load the second launch may give up waiting before the first app has shown the
    // panel for it, so a window can come back after its close: each look closes what it sees.
    ASSERT_TRUE(test::waitUntil([&] {
        const auto visible = windowsNamed(xvfb.display(), "Suvo Host");
        for (const auto& id : visible)
            askToClose(xvfb.display(), id);
        return visible.empty();
    }));
    EXPECT_EQ(test::run(launch).status, 0);
    EXPECT_TRUE(test::waitUntil([&] {
        return windowsNamed(xvfb.display(), "Configurar o Suvo Host") == shown &&
               windowsNamed(xvfb.display(), "^Suvo Host$").size() == 1;
    }));
}

// Nothing is missing on a normal desktop, yet a new owner must learn where the app lives and how
// the host starts: the first start shows the onboarding window, and only the first.
TEST(HostMenuAppTest, TheFirstStartShowsTheOnboardingOnce) {
    if (!test::haveProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    test::XvfbServer xvfb(800, 600);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    test::TempDir home;
    const std::string launch = "exec " + launchEnv(home, xvfb.display()) +
                               test::shellQuote(kProgram.string()) + " 2>/dev/null";
    {
        test::ChildProcess first(launch);
        ASSERT_TRUE(test::waitUntil(
            [&] { return windowsNamed(xvfb.display(), "Configurar o Suvo Host").size() == 1; },
            20s));
    }
    ASSERT_TRUE(test::waitUntil([&] { return windowsNamed(xvfb.display(), "Suvo Host").empty(); }));
    test::ChildProcess again(launch);
    // Without a tray the panel opens as a window at launch: the app is up.
    ASSERT_TRUE(test::waitUntil(
        [&] { return windowsNamed(xvfb.display(), "^Suvo Host$").size() == 1; }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(windowsNamed(xvfb.display(), "Configurar o Suvo Host").empty());
}

TEST(HostMenuAppTest, ASignalToTheAppStopsTheHostItRunsBeforeItEnds) {
    test::XvfbServer xvfb(640, 480);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        test::TempDir home;
        startsTheHostAtLaunch(home);
        // A host that says when it was asked to end.
        AppFolder folder(true);
        const std::string daemon =
            fmt::format("#!/bin/sh\necho $$ > {0}/daemon.pid\n"
                        "trap 'echo ended > {0}/daemon.end; exit 0' TERM INT\n"
                        "while :; do sleep 0.1; done\n",
                        test::shellQuote(home.path().string()));
        test::writeFile(folder.program().parent_path() / "vx-host-proto",
                        Bytes(daemon.begin(), daemon.end()));
        test::ChildProcess app("exec " + launchEnv(home, xvfb.display()) +
                               test::shellQuote(folder.program().string()) + " 2>/dev/null");
        // The shell makes the file before it writes the number: a whole line says it is there.
        ASSERT_TRUE(test::waitUntil(
            [&] { return readText(home / "daemon.pid").ends_with('\n'); }, 20s));
        const pid_t host = std::stoi(readText(home / "daemon.pid"));

        ASSERT_EQ(::kill(app.pid(), signal), 0);
        EXPECT_TRUE(test::waitUntil([&] { return test::hasExited(app.pid()); }, 10s));
        EXPECT_EQ(readText(home / "daemon.end"), "ended\n");
        EXPECT_TRUE(test::waitUntil([&] { return ::kill(host, 0) != 0; }, 5s));
    }
}

// Where no daemon sits beside the app, its first start opens the set-up window and, without a
// tray, the panel's window; each only hides when asked to close, and Qt's quit gives up on a
// window that stays. A signal must end the app all the same.
TEST(HostMenuAppTest, ASignalEndsTheAppWhileItsWindowsAreOpenWithoutADaemon) {
    if (!test::haveProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    test::XvfbServer xvfb(800, 600);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        test::TempDir home;
        AppFolder folder(false);
        test::ChildProcess app("exec " + launchEnv(home, xvfb.display()) +
                               test::shellQuote(folder.program().string()) + " 2>/dev/null");
        ASSERT_TRUE(test::waitUntil(
            [&] {
                return windowsNamed(xvfb.display(), "Configurar o Suvo Host").size() == 1 &&
                       windowsNamed(xvfb.display(), "^Suvo Host$").size() == 1;
            },
            20s));
        // Settled, as they are when an owner's signal comes: a quit that asks the windows to
        // close can slip through while Qt is still mapping them.
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(::kill(app.pid(), signal), 0);
        EXPECT_TRUE(test::waitUntil([&] { return test::hasExited(app.pid()); }, 10s));
    }
}

/// The pids a host script wrote, one line per start, in `file`.
std::vector<pid_t> startedHosts(const fs::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(readText(file));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(pid_t(std::stol(line)));
    return out;
}

// An upgrade whose new app cannot be started (here a program whose interpreter is missing): the
// app that gave way to it stays, and starts the host it stopped again from what is installed.
TEST(HostMenuAppTest, AnUpgradedAppThatCannotStartLeavesTheOldOneRunningTheHost) {
    test::XvfbServer xvfb(640, 480);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    test::TempDir home;
    startsTheHostAtLaunch(home);
    AppFolder folder(true);
    const std::string daemon = fmt::format("#!/bin/sh\necho $$ >> {0}/hosts\n"
                                           "trap 'exit 0' TERM INT\n"
                                           "while :; do sleep 0.1; done\n",
                                           test::shellQuote(home.path().string()));
    test::writeFile(folder.program().parent_path() / "vx-host-proto",
                    Bytes(daemon.begin(), daemon.end()));
    test::ChildProcess app("exec " + launchEnv(home, xvfb.display()) +
                           test::shellQuote(folder.program().string()) + " 2>/dev/null");
    ASSERT_TRUE(test::waitUntil([&] { return startedHosts(home / "hosts").size() == 1; }, 20s));
    const pid_t first = startedHosts(home / "hosts")[0];

    // The package manager's way: the new file beside, then renamed over the old one.
    const fs::path upgraded = folder.program().parent_path() / "vx-host-menu.new";
    const std::string broken = "#!/nonexistent/interpreter\n";
    test::writeFile(upgraded, Bytes(broken.begin(), broken.end()));
    fs::permissions(upgraded, fs::perms::owner_all);
    fs::rename(upgraded, folder.program());

    ASSERT_TRUE(test::waitUntil([&] { return startedHosts(home / "hosts").size() == 2; }, 20s));
    EXPECT_TRUE(test::waitUntil([&] { return ::kill(first, 0) != 0; }, 5s));
    const pid_t second = startedHosts(home / "hosts")[1];
    EXPECT_EQ(::kill(second, 0), 0);
    EXPECT_FALSE(test::hasExited(app.pid()));
    // It tries no more: the host it brought back keeps running.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(startedHosts(home / "hosts").size(), 2u);
    EXPECT_FALSE(test::hasExited(app.pid()));

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_TRUE(test::waitUntil([&] { return test::hasExited(app.pid()); }, 10s));
    EXPECT_TRUE(test::waitUntil([&] { return ::kill(second, 0) != 0; }, 5s));
}

// The real daemon under the app, which is then killed outright: the daemon ends, and its log
// says why, though the app that wrote that log is gone.
TEST(HostMenuAppTest, ADaemonWhoseAppWasKilledSaysSoInItsLogAndEnds) {
    test::XvfbServer xvfb(320, 240);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    test::TempDir home;
    startsTheHostAtLaunch(home);
    AppFolder folder(true);
    const uint16_t port = test::freeUdpAndTcpPort();
    ASSERT_NE(port, 0);
    const std::string wrapper = "#!/bin/sh\nexec " + test::shellQuote(kDaemon.string()) +
                                " --port " + std::to_string(port) + " \"$@\"\n";
    test::writeFile(folder.program().parent_path() / "vx-host-proto",
                    Bytes(wrapper.begin(), wrapper.end()));
    test::ChildProcess app("exec " + launchEnv(home, xvfb.display()) +
                           test::shellQuote(folder.program().string()) + " 2>/dev/null");
    pid_t daemon = -1;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto r = test::run(fmt::format("pgrep -P {} -x vx-host-proto", app.pid()));
            daemon = r.out.empty() ? -1 : pid_t(std::atoi(r.out.c_str()));
            return daemon > 0;
        },
        20s));
    fs::path log;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator(home / ".vextor"))
                if (entry.path().extension() == ".log") log = entry.path();
            return !log.empty() && readText(log).find("QUIC/UDP") != std::string::npos;
        },
        30s));

    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    EXPECT_TRUE(test::waitUntil([&] { return ::kill(daemon, 0) != 0; }, 10s));
    const std::string text = readText(log);
    EXPECT_NE(text.find("o vx-host-menu, que supervisionava este host, sumiu"), std::string::npos)
        << text;
    // Its last words went to the log too.
    EXPECT_NE(text.find(kFarewell), std::string::npos) << text;
}

TEST(HostMenuAppTest, WithoutADisplayTheAppSaysSoAndEndsWithStatusOne) {
    test::TempDir home;
    const auto r =
        test::run(launchEnv(home, ":65000") + test::shellQuote(kProgram.string()) + " 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lastLine(r.out), "vx-host-menu: não consegui abrir a tela X (DISPLAY=:65000)");
}

/// Where the screenshots of these tests are kept, for a person to look at.
fs::path shotFile(const std::string& name) {
    const fs::path dir = fs::path(VX_BINARY_DIR) / "screenshots" / "menuapp";
    fs::create_directories(dir);
    return dir / (name + ".png");
}

/// A window's place on the screen, as xwininfo reports it.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

std::optional<Box> parseBox(const std::string& xwininfo) {
    Box b;
    int found = 0;
    std::istringstream in(xwininfo);
    for (std::string line; std::getline(in, line);) {
        const auto value = [&](const char* key, int& out) {
            if (const auto at = line.find(key); at != std::string::npos) {
                out = std::stoi(line.substr(at + std::strlen(key)));
                ++found;
            }
        };
        value("Absolute upper-left X:", b.x);
        value("Absolute upper-left Y:", b.y);
        value("Width:", b.width);
        value("Height:", b.height);
    }
    if (found != 4) return std::nullopt;
    return b;
}

/// The desktop of one launch: a private X screen, home, session bus with a notification server,
/// a scripted daemon on the home's control socket, and (when a test starts it) a tray.
struct TrayLab {
    test::XvfbServer xvfb{800, 600};
    test::TempDir home;
    fs::path errors = home / "app.err";
    std::unique_ptr<test::NotificationBus> bus;
    std::unique_ptr<test::ScriptedDaemon> daemon;
    std::unique_ptr<test::ChildProcess> tray;
    std::unique_ptr<test::ChildProcess> app;

    static std::optional<std::string> missingTool() {
        for (const char* tool : {"trayer", "import", "xdotool", "xwininfo"})
            if (!test::haveProgram(tool)) return tool;
        if (!test::NotificationBus::available()) return "dbus-daemon";
        return std::nullopt;
    }

    /// `firstStart`: nothing says the owner ever saw the onboarding window.
    explicit TrayLab(bool firstStart = false) {
        fs::create_directories(home / ".vextor");
        fs::permissions(home / ".vextor", fs::perms::owner_all);
        if (!firstStart) {
            const std::string settings = R"({"onboardingShown": true})";
            fs::create_directories(home / "config" / "vx-host-menu");
            test::writeFile(home / "config" / "vx-host-menu" / "settings.json",
                            Bytes(settings.begin(), settings.end()));
        }
        daemon =
            std::make_unique<test::ScriptedDaemon>((home / ".vextor" / "control.sock").string());
        bus = std::make_unique<test::NotificationBus>();
    }
    std::string x(const std::string& command) const {
        return test::run(xvfb.env() + command + " 2>/dev/null").out;
    }
    void startTray() {
        tray = std::make_unique<test::ChildProcess>(
            "exec env " + xvfb.env() +
            "trayer --edge top --align right --widthtype request --height 24 "
            "--SetDockType false --SetPartialStrut false --transparent false 2>/dev/null");
    }
    void startApp() {
        app = std::make_unique<test::ChildProcess>(
            "exec env -u QT_QPA_PLATFORM HOME=" + test::shellQuote(home.path().string()) +
            " XDG_CONFIG_HOME=" + test::shellQuote((home / "config").string()) +
            " XDG_RUNTIME_DIR=" + test::shellQuote(home.path().string()) +
            " DBUS_SESSION_BUS_ADDRESS=" + test::shellQuote(bus->address()) + " " + xvfb.env() +
            test::shellQuote(kProgram.string()) + " 2>" + test::shellQuote(errors.string()));
    }
    std::string errorText() const { return readText(errors); }
    /// The icon's window inside the tray, once embedded.
    std::optional<Box> icon() const {
        const auto panels = x("xdotool search --name '^panel$'");
        std::istringstream ids(panels);
        for (std::string id; std::getline(ids, id);) {
            std::istringstream tree(x("xwininfo -tree -id " + id));
            for (std::string line; std::getline(tree, line);) {
                if (line.find("\"Suvo Host\"") == std::string::npos) continue;
                const auto hex = line.find("0x");
                const std::string child = line.substr(hex, line.find(' ', hex) - hex);
                return parseBox(x("xwininfo -id " + child));
            }
        }
        return std::nullopt;
    }
    /// The visible top-level panel ("Suvo Host", wider than an icon).
    std::optional<Box> panel() const {
        for (const auto& id : windowsNamed(xvfb.display(), "^Suvo Host$")) {
            auto box = parseBox(x("xwininfo -id " + id));
            if (box && box->width > 100) return box;
        }
        return std::nullopt;
    }
    /// A screenshot of the whole screen, kept under `name`.
    fs::path shot(const std::string& name) const {
        const auto file = shotFile(name);
        test::run(xvfb.env() + "import -window root " + test::shellQuote(file.string()));
        return file;
    }
};

/// The darkest grey (0 to 255) inside `box` of the picture.
int darkest(const fs::path& picture, const Box& box) {
    const auto r = test::run(fmt::format(
        "{} {} -crop {}x{}+{}+{} +repage -colorspace Gray -format '%[fx:int(255*minima)]' info:",
        test::imageMagick(), test::shellQuote(picture.string()), box.width, box.height, box.x,
        box.y));
    return r.status == 0 && !r.out.empty() ? std::stoi(r.out) : -1;
}

TEST(HostMenuAppTest, TheTrayIconShowsTheHostsStateAndAClickOpensThePanel) {
    if (auto tool = TrayLab::missingTool()) GTEST_SKIP() << *tool << " is not installed";
    TrayLab lab;
    if (!lab.xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    lab.startTray();
    ASSERT_TRUE(
        test::waitUntil([&] { return !lab.x("xdotool search --name '^panel$'").empty(); }, 10s));
    bool client = false;
    lab.daemon->script([&client](const nlohmann::json& r) -> nlohmann::json {
        if (r.value("cmd", "") != "status") return {{"ok", true}};
        nlohmann::json status{{"ok", true}};
        if (client) status["client"] = "iPad de Ana por QUIC";
        return status;
    });
    lab.startApp();
    std::optional<Box> icon;
    ASSERT_TRUE(test::waitUntil([&] { return bool(icon = lab.icon()); }, 20s));
    EXPECT_LE(icon->width, 24);
    // Faded glyph, then full, then full with the dot in the lower right corner; the picture
    // follows the state within a second's poll.
    const Box corner{icon->x + icon->width * 3 / 4, icon->y + icon->height * 3 / 4, icon->width / 4,
                     icon->height / 4};
    struct Look {
        const char* name;
        bool full;
        bool dot;
    };
    const auto shows = [&](const Look& look) {
        return test::waitUntil(
            [&] {
                const auto file = lab.shot(std::string("tray-") + look.name);
                const int glyph = darkest(file, *icon);
                const int dot = darkest(file, corner);
                // The ink is 0x1d; faded to 0.55 over the tray's light grey it is above 100.
                return glyph > 0 && (glyph < 70) == look.full && (dot < 70) == look.dot;
            },
            10s);
    };
    EXPECT_TRUE(shows({"stopped", false, false}));
    ASSERT_TRUE(lab.daemon->start());
    EXPECT_TRUE(shows({"running", true, false}));
    client = true;
    EXPECT_TRUE(shows({"connected", true, true}));

    // Qt's idea of where the icon is can be stale; the click goes where the X server has it.
    EXPECT_FALSE(lab.panel());
    lab.x(fmt::format("xdotool mousemove {} {} click 1", icon->centreX(), icon->centreY()));
    std::optional<Box> panel;
    ASSERT_TRUE(test::waitUntil([&] { return bool(panel = lab.panel()); }, 10s));
    lab.shot("tray-panel");
    EXPECT_EQ(panel->width, 340);
    EXPECT_EQ(panel->y, icon->y + icon->height); // right under the icon
    EXPECT_LE(panel->x + panel->width, 800);
    EXPECT_LE(panel->x, icon->x);
    // A second click on the icon takes it down.
    lab.x(fmt::format("xdotool mousemove {} {} click 1", icon->centreX(), icon->centreY()));
    EXPECT_TRUE(test::waitUntil([&] { return !lab.panel(); }, 10s));
    EXPECT_EQ(lab.errorText().find("aviso: não há bandeja"), std::string::npos);
}

TEST(HostMenuAppTest, WithoutATrayThePanelIsAWindowAndNotificationsStillOpenTheirWindows) {
    if (auto tool = TrayLab::missingTool()) GTEST_SKIP() << *tool << " is not installed";
    TrayLab lab;
    if (!lab.xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    lab.bus->startServer();
    std::atomic<int> statuses = 0;
    lab.daemon->script([&statuses](const nlohmann::json& r) -> nlohmann::json {
        if (r.value("cmd", "") != "status") return {{"ok", true}};
        // A request arrives once the app has seen the daemon.
        if (++statuses < 3) return {{"ok", true}};
        return {{"ok", true},
                {"pairing",
                 {{"open", true},
                  {"pending", {{"name", "Ana"}, {"device", "d1"}, {"code", "123 456"}}}}}};
    });
    ASSERT_TRUE(lab.daemon->start());
    lab.startApp();
    const std::string warning = "aviso: não há bandeja do sistema; o painel abre numa janela e o "
                                "ícone aparece quando houver uma\n";
    ASSERT_TRUE(
        test::waitUntil([&] { return lab.errorText().find(warning) != std::string::npos; }, 20s));
    std::optional<Box> panel;
    ASSERT_TRUE(test::waitUntil([&] { return bool(panel = lab.panel()); }, 20s));
    EXPECT_EQ(panel->width, 340);
    lab.shot("notray-panel");

    // The owner clicks the pairing notification.
    ASSERT_TRUE(test::waitUntil([&] { return !lab.bus->notifies().empty(); }, 20s));
    EXPECT_NE(lab.bus->notifies()[0].find("\"Ana quer parear\""), std::string::npos);
    lab.bus->click(1);
    ASSERT_TRUE(test::waitUntil(
        [&] { return windowsNamed(lab.xvfb.display(), "Parear um aparelho").size() == 1; }, 10s));
    lab.shot("notray-pairing");

    // A tray that comes later gets the icon.
    lab.startTray();
    EXPECT_TRUE(test::waitUntil([&] { return bool(lab.icon()); }, 20s));
    lab.shot("notray-then-tray");
    const std::string errors = lab.errorText();
    EXPECT_EQ(errors.find(warning), errors.rfind(warning)) << errors;
}

// Without a notification server a message of the icon lasts 10 s and a request is easily missed:
// the window where the owner answers opens by itself, and stays.
TEST(HostMenuAppTest, WithoutANotificationServerARequestOpensItsWindow) {
    if (auto tool = TrayLab::missingTool()) GTEST_SKIP() << *tool << " is not installed";
    TrayLab lab;
    if (!lab.xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    lab.startTray();
    ASSERT_TRUE(
        test::waitUntil([&] { return !lab.x("xdotool search --name '^panel$'").empty(); }, 10s));
    std::atomic<int> statuses = 0;
    lab.daemon->script([&statuses](const nlohmann::json& r) -> nlohmann::json {
        if (r.value("cmd", "") != "status") return {{"ok", true}};
        if (++statuses < 3) return {{"ok", true}};
        return {{"ok", true},
                {"pairing",
                 {{"open", true},
                  {"pending", {{"name", "Ana"}, {"device", "d1"}, {"code", "123 456"}}}}}};
    });
    ASSERT_TRUE(lab.daemon->start());
    lab.startApp();
    ASSERT_TRUE(test::waitUntil(
        [&] { return windowsNamed(lab.xvfb.display(), "Parear um aparelho").size() == 1; }, 20s))
        << lab.errorText();
    lab.shot("noserver-pairing");
}

} // namespace
} // namespace vx
