// The tray panel as the owner uses it: the app with the real daemon beside it, a tray (trayer)
// on a virtual screen, a private session bus whose accessibility tree tells what the panel
// shows, clicks made with xdotool where that tree places the controls, and screenshots kept for
// a person to look at. A device reads the QR code off the screen and pairs.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/ImageMagick.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

const fs::path kApp = VX_BINARY_DIR "/apps/vx-host-menu/vx-host-menu";
const fs::path kDaemon = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
const fs::path kDevice = VX_BINARY_DIR "/tools/vx-device";

/// One control on the screen as the accessibility tree reports it.
struct Node {
    std::string name;
    std::string role;
    int x = 0, y = 0, width = 0, height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

/// How long a control may take to show: on a busy machine one walk of the tree can take 20 s.
constexpr std::chrono::milliseconds kShowing = 60s;

fs::path shotFile(const std::string& name) {
    const fs::path dir = fs::path(VX_BINARY_DIR) / "screenshots" / "menupanel";
    fs::create_directories(dir);
    return dir / (name + ".png");
}

/// The desktop of the test: screen, bus (with the accessibility bus it starts on demand), tray,
/// and the app in a folder with the real daemon beside it, on a port of its own.
struct Desk {
    test::XvfbServer xvfb{1024, 600};
    test::TempDir home;
    test::TempDir appDir;
    std::string runtime = (home / "run").string();
    std::string busSocket = (home / "bus").string();
    uint16_t port = test::freeUdpAndTcpPort();
    std::unique_ptr<test::ChildProcess> bus;
    std::unique_ptr<test::ChildProcess> tray;
    std::unique_ptr<test::ChildProcess> app;
    /// What the last walk of the tree saw, for a failure's message.
    mutable std::string lastWalk;
    std::string problem;

    static std::optional<std::string> missingTool() {
        for (const char* tool : {"trayer", "import", "convert", "xdotool", "xwininfo", "zbarimg",
                                 "jq", "socat", "pgrep", "dbus-daemon"})
            if (!test::haveProgram(tool)) return tool;
        if (!fs::exists("/usr/libexec/at-spi-bus-launcher")) return "at-spi2-core";
        if (test::run("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null").status != 0)
            return "python3-pyatspi";
        return std::nullopt;
    }

    Desk() {
        if (!xvfb.ok()) {
            problem = "Xvfb did not start";
            return;
        }
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        bus = std::make_unique<test::ChildProcess>(
            "XDG_RUNTIME_DIR=" + runtime +
            " exec dbus-daemon --session --nofork --nopidfile --address=unix:path=" + busSocket +
            " 2>/dev/null");
        if (!test::waitUntil([&] { return fs::exists(busSocket); })) problem = "no session bus";
        // A copy where the temporary folder is on another file system than the build.
        std::error_code linked;
        fs::create_hard_link(kApp, appDir / "vx-host-menu", linked);
        if (linked) fs::copy_file(kApp, appDir / "vx-host-menu");
        // The daemon under the name the app looks for beside itself, on this test's port.
        const std::string wrapper = "#!/bin/sh\nexec " + test::shellQuote(kDaemon.string()) +
                                    " --port " + std::to_string(port) + " \"$@\"\n";
        test::writeFile(appDir / "vx-host-proto", Bytes(wrapper.begin(), wrapper.end()));
        fs::permissions(appDir / "vx-host-proto", fs::perms::owner_all);
        // An owner past the first start, whose onboarding window would stand over the panel.
        const std::string settings = R"({"onboardingShown": true})";
        fs::create_directories(settingsFile().parent_path());
        test::writeFile(settingsFile(), Bytes(settings.begin(), settings.end()));
    }

    std::string env() const {
        return "env -u QT_QPA_PLATFORM -u AT_SPI_BUS_ADDRESS " + xvfb.env() +
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busSocket +
               " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string() +
               " XDG_RUNTIME_DIR=" + runtime + " HOME=" + home.path().string() +
               " XDG_CONFIG_HOME=" + (home / "config").string() + " ";
    }
    std::string x(const std::string& command) const {
        return test::run(env() + command + " 2>/dev/null").out;
    }
    void startTray() {
        tray = std::make_unique<test::ChildProcess>(
            "exec " + env() +
            "trayer --edge top --align right --widthtype request --height 24 "
            "--SetDockType false --SetPartialStrut false --transparent false 2>/dev/null");
    }
    void startApp() {
        app = std::make_unique<test::ChildProcess>(
            "exec " + env() + "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 ASAN_OPTIONS=detect_leaks=0 " +
            test::shellQuote((appDir / "vx-host-menu").string()) + " >" +
            test::shellQuote((home / "app.out").string()) + " 2>&1");
    }
    fs::path settingsFile() const { return home / "config" / "vx-host-menu" / "settings.json"; }
    fs::path controlSocket() const { return home / ".vextor" / "control.sock"; }

    /// The showing controls of the app, as the accessibility tree has them.
    std::vector<Node> nodes() const {
        const char* script = R"(
import pyatspi
def walk(node):
    try:
        states = node.getState()
        if not states.contains(pyatspi.STATE_SHOWING):
            return
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # Newer AT-SPI (Debian 13) names a push button's role "button".
        role = "push button" if node.getRole() == pyatspi.ROLE_PUSH_BUTTON else node.getRoleName()
        print("%s\t%s\t%d\t%d\t%d\t%d" % (node.name.replace("\n", "\\n"), role,
                                          e.x, e.y, e.width, e.height), flush=True)
    except Exception:
        pass
    # A list that the app refills during the walk (the folder dialog's) loses children under
    # it: the rest of the tree is still walked.
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            walk(child)
for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.name == "vx-host-menu":
        for window in app:
            walk(window)
)";
        const auto start = std::chrono::steady_clock::now();
        // A walk asks the app once per property of every node: on a machine busy enough it takes
        // more than 10 s.
        const auto r = test::run(env() + "timeout 60 /usr/bin/python3 - 2>/dev/null", script);
        lastWalk = fmt::format(
            "walk of {} ms, exit {}:\n{}",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count(),
            r.status, r.out);
        std::vector<Node> out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            Node n;
            std::istringstream fields(line);
            std::getline(fields, n.name, '\t');
            std::getline(fields, n.role, '\t');
            fields >> n.x >> n.y >> n.width >> n.height;
            if (!fields.fail()) out.push_back(std::move(n));
        }
        return out;
    }
    std::optional<Node> find(const std::string& name, const std::string& role = {}) const {
        for (auto& n : nodes())
            if (n.name == name && (role.empty() || n.role == role) && n.width > 0) return n;
        return std::nullopt;
    }
    bool showsWithin(const std::string& name, std::chrono::milliseconds limit = kShowing) const {
        return test::waitUntil([&] { return find(name).has_value(); }, limit);
    }
    std::optional<Node> findStarting(const std::string& prefix) const {
        for (auto& n : nodes())
            if (n.name.starts_with(prefix) && n.width > 0) return n;
        return std::nullopt;
    }
    void clickAt(int x0, int y0) const {
        x(fmt::format("xdotool mousemove {} {} click 1", x0, y0));
    }
    /// Clicks the showing control of that name; false when none shows within the limit.
    bool click(const std::string& name, const std::string& role = "push button") const {
        std::optional<Node> n;
        if (!test::waitUntil([&] { return bool(n = find(name, role)); }, kShowing)) {
            fprintf(stderr, "\"%s\" (%s) not shown; the last %s\n", name.c_str(), role.c_str(),
                    lastWalk.c_str());
            return false;
        }
        clickAt(n->centreX(), n->centreY());
        return true;
    }

    /// Clicks a switch on its box (a click beside its text misses it).
    bool check(const std::string& name) const {
        std::optional<Node> n;
        if (!test::waitUntil([&] { return bool(n = find(name, "check box")); }, kShowing))
            return false;
        clickAt(n->x + 8, n->centreY());
        return test::waitUntil(
            [&] {
                for (const auto& c : nodes())
                    if (c.name == name && c.role == "check box") return true;
                return false;
            },
            5s);
    }
    /// The icon's window inside the tray, once embedded.
    std::optional<Node> icon() const {
        std::istringstream ids(x("xdotool search --name '^panel$'"));
        for (std::string id; std::getline(ids, id);) {
            std::istringstream tree(x("xwininfo -tree -id " + id));
            for (std::string line; std::getline(tree, line);) {
                if (line.find("\"Suvo Host\"") == std::string::npos) continue;
                const auto hex = line.find("0x");
                const std::string child = line.substr(hex, line.find(' ', hex) - hex);
                Node n;
                int found = 0;
                std::istringstream info(x("xwininfo -id " + child));
                for (std::string l; std::getline(info, l);) {
                    const auto value = [&](const char* key, int& out) {
                        if (const auto at = l.find(key); at != std::string::npos) {
                            out = std::stoi(l.substr(at + std::strlen(key)));
                            ++found;
                        }
                    };
                    value("Absolute upper-left X:", n.x);
                    value("Absolute upper-left Y:", n.y);
                    value("Width:", n.width);
                    value("Height:", n.height);
                }
                if (found == 4) return n;
            }
        }
        return std::nullopt;
    }
    /// Opens the panel from the tray icon (a fresh one each time).
    bool openPanel() const {
        std::optional<Node> i;
        if (!test::waitUntil([&] { return bool(i = icon()); }, 20s)) return false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (findStarting("Suvo · ")) return true;
            clickAt(i->centreX(), i->centreY());
            if (test::waitUntil([&] { return findStarting("Suvo · ").has_value(); }, 5s))
                return true;
        }
        return false;
    }
    /// Closes the shown panel from the icon, as the owner would.
    bool closePanel() const {
        if (!findStarting("Suvo · ")) return true;
        const auto i = icon();
        if (!i) return false;
        clickAt(i->centreX(), i->centreY());
        return test::waitUntil([&] { return !findStarting("Suvo · "); }, 10s);
    }
    /// The screen now, in this desk's own folder (what the test reads of it is its own, even
    /// with another copy of the test running) and copied where a developer looks for it.
    fs::path shot(const std::string& name) const {
        const fs::path file = home / (name + ".png");
        x("import -window root " + test::shellQuote(file.string()));
        std::error_code ignored;
        fs::copy_file(file, shotFile(name), fs::copy_options::overwrite_existing, ignored);
        return file;
    }
    /// "RRGGBB" of one pixel of a screenshot.
    static std::string pixel(const fs::path& picture, int x0, int y0) {
        auto r =
            test::run(fmt::format("{} {} -crop 1x1+{}+{} +repage -format "
                                  "'%[hex:p{{0,0}}]' info: 2>/dev/null",
                                  test::imageMagick(), test::shellQuote(picture.string()), x0, y0));
        return r.out.substr(0, 6);
    }

    json request(const json& line) const {
        const auto r =
            test::run("socat -t 3 - UNIX-CONNECT:" + test::shellQuote(controlSocket().string()) +
                          " 2>/dev/null",
                      line.dump() + "\n");
        return json::parse(r.out, nullptr, false);
    }
    /// The daemon this app started, by its port; -1 when none runs.
    pid_t daemonPid() const {
        const auto r = test::run(
            fmt::format("pgrep -f -- '^{} .*--port {}' | head -1", kDaemon.string(), port));
        return r.out.empty() ? -1 : pid_t(std::atoi(r.out.c_str()));
    }
    std::string cmdline(pid_t pid) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (char& c : s)
            if (c == '\0') c = ' ';
        return s;
    }
    /// Everything the daemons of this home printed to their logs.
    std::string daemonLogs() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(home / ".vextor", ec))
            if (e.is_regular_file() && e.path().extension() == ".log") {
                const Bytes b = test::readFile(e.path());
                all.append(b.begin(), b.end());
            }
        return all;
    }
};

#define REQUIRE_DESK(d)                                                                            \
    if (auto tool = Desk::missingTool()) GTEST_SKIP() << *tool << " is not installed";             \
    Desk d;                                                                                        \
    if (!d.problem.empty()) GTEST_SKIP() << d.problem;                                             \
    ASSERT_NE(d.port, 0)

TEST(MenuPanelDesktopTest, TheOwnerRunsPairsRevokesAndQuitsFromThePanel) {
    REQUIRE_DESK(d);
    d.startTray();
    ASSERT_TRUE(test::waitUntil([&] { return !d.x("xdotool search --name '^panel$'").empty(); }));
    d.startApp();
    ASSERT_TRUE(d.openPanel()) << test::run("cat " + (d.home / "app.out").string()).out;
    EXPECT_TRUE(d.showsWithin("Host parado"));

    // Start: the dot turns green and the key shows.
    ASSERT_TRUE(d.click("Iniciar o host"));
    ASSERT_TRUE(
        test::waitUntil([&] { return d.findStarting("Host rodando · chave ").has_value(); }, 30s));
    const auto title = d.findStarting("Suvo · ");
    ASSERT_TRUE(title);
    const auto running = d.shot("panel-running");
    // The dot is 9 points wide, 6 to the left of the title.
    EXPECT_EQ(Desk::pixel(running, title->x - 6 - 5, title->centreY()), "28A745");
    const pid_t first = d.daemonPid();
    ASSERT_GT(first, 0);

    // Stop, then start again.
    ASSERT_TRUE(d.click("Parar o host"));
    ASSERT_TRUE(d.showsWithin("O host parou."));
    EXPECT_TRUE(test::waitUntil([&] { return d.daemonPid() < 0; }));
    d.shot("panel-stopped");
    ASSERT_TRUE(d.click("Iniciar o host"));
    ASSERT_TRUE(
        test::waitUntil([&] { return d.findStarting("Host rodando · chave ").has_value(); }, 30s));
    EXPECT_GT(d.daemonPid(), 0);

    // Pair by QR: the device reads the code off the screen and pairs through loopback only.
    ASSERT_TRUE(d.click("Parear por QR…"));
    ASSERT_TRUE(d.showsWithin("Leia com o aparelho"));
    std::string qr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto file = d.shot("qr-window");
            qr = test::readQRCode(file);
            return qr.starts_with("vxpair1:");
        },
        20s));
    test::TempDir deviceState;
    const std::string device = test::shellQuote(kDevice.string()) + " --host 127.0.0.1 --port " +
                               std::to_string(d.port) + " --state " +
                               test::shellQuote(deviceState.path().string());
    const auto paired = test::run(device + " --pair-qr " + test::shellQuote(qr) +
                                  " --name 'iPhone do teste' --timeout 20 2>&1");
    ASSERT_EQ(paired.status, 0) << paired.out;

    ASSERT_TRUE(d.openPanel());
    ASSERT_TRUE(d.showsWithin("iPhone do teste", 30s));
    d.shot("panel-paired");

    // The device connects with its key; "Desconectar" ends its session.
    const fs::path deviceOut = deviceState / "connect.out";
    test::ChildProcess connected("exec " + device + " --frames 1000000 --timeout 60 >" +
                                 test::shellQuote(deviceOut.string()) + " 2>&1");
    ASSERT_TRUE(d.openPanel());
    ASSERT_TRUE(test::waitUntil([&] { return d.findStarting("Conectado: ").has_value(); }, 30s))
        << test::run("cat " + test::shellQuote(deviceOut.string())).out << "\n"
        << test::run("tail -5 " + test::shellQuote((d.home / ".vextor").string()) + "/*.log").out;
    // The daemon's client text without its transport ending.
    const std::string client = d.findStarting("Conectado: ")->name;
    EXPECT_TRUE(client.starts_with("Conectado: iPhone do teste")) << client;
    EXPECT_FALSE(client.ends_with(" por QUIC")) << client;
    d.shot("panel-connected");
    ASSERT_TRUE(d.click("Desconectar"));
    EXPECT_TRUE(
        test::waitUntil([&] { return d.daemonLogs().find("⏏️") != std::string::npos; }, 20s));
    connected.kill();

    // Revoke, confirmed in the panel's own dialog.
    ASSERT_TRUE(d.openPanel());
    ASSERT_TRUE(d.click("Revogar"));
    ASSERT_TRUE(d.showsWithin("Revogar iPhone do teste?"));
    d.shot("revoke-confirmation");
    // The dialog's own button, not the row's: the last one listed.
    std::optional<Node> confirm;
    for (const auto& n : d.nodes())
        if (n.name == "Revogar" && n.role == "push button") confirm = n;
    ASSERT_TRUE(confirm);
    d.clickAt(confirm->centreX(), confirm->centreY());
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const json reply = d.request({{"cmd", "devices"}});
            if (!reply.is_object() || !reply.contains("devices")) return false;
            for (const auto& dev : reply["devices"])
                if (dev.value("name", "") == "iPhone do teste") return dev.value("revoked", false);
            return false;
        },
        20s));

    // Settings chosen in the panel reach the file and the next daemon's command line.
    ASSERT_TRUE(d.closePanel());
    ASSERT_TRUE(d.openPanel());
    ASSERT_TRUE(d.click("Avançado", ""));
    ASSERT_TRUE(d.showsWithin("Delta por regiões"));
    std::optional<Node> combo;
    for (const auto& n : d.nodes())
        if (n.role == "combo box") combo = n;
    ASSERT_TRUE(combo);
    d.clickAt(combo->centreX(), combo->centreY());
    ASSERT_TRUE(d.click("Ligado", ""));
    ASSERT_TRUE(test::waitUntil([&] {
        const Bytes b = test::readFile(d.settingsFile());
        return json::parse(std::string(b.begin(), b.end()), nullptr, false).value("delta", "") ==
               "on";
    }));
    // On from the first launch or not, the switch ends up on.
    const auto stored = [&](const char* key) {
        const Bytes b = test::readFile(d.settingsFile());
        return json::parse(std::string(b.begin(), b.end()), nullptr, false).value(key, json());
    };
    ASSERT_TRUE(d.check("Só aparelhos pareados (sem token)"));
    if (!test::waitUntil([&] { return stored("requirePairing") == true; }, 3s)) {
        ASSERT_TRUE(d.check("Só aparelhos pareados (sem token)"));
    }
    ASSERT_TRUE(test::waitUntil([&] { return stored("requirePairing") == true; }));
    d.shot("panel-advanced");

    // A folder picked in Qt's own dialog.
    test::TempDir shared;
    const fs::path folder = shared / "Compartilhada";
    fs::create_directory(folder);
    // The folder's buttons lie further down the scrolled part: the wheel (over the combo box's
    // label, not over the box, which would take it) brings them up.
    d.x(fmt::format("xdotool mousemove {} {} click --repeat 10 --delay 30 5", combo->x - 40,
                    combo->centreY()));
    ASSERT_TRUE(d.click("Escolher…"));
    ASSERT_TRUE(d.showsWithin("Os aparelhos com a permissão Arquivos só veem esta pasta."));
    d.shot("folder-dialog");
    // Typed into the dialog's own line; the empty folder offers nothing to complete.
    std::optional<Node> line;
    for (const auto& n : d.nodes())
        if (n.role == "text") line = n;
    ASSERT_TRUE(line);
    d.clickAt(line->centreX(), line->centreY());
    d.x("xdotool type --delay 20 " + test::shellQuote(folder.string() + "/"));
    ASSERT_TRUE(d.click("Usar esta pasta"));
    ASSERT_TRUE(test::waitUntil([&] {
        const Bytes b = test::readFile(d.settingsFile());
        std::string chosen =
            json::parse(std::string(b.begin(), b.end()), nullptr, false).value("filesFolder", "");
        while (chosen.size() > 1 && chosen.back() == '/')
            chosen.pop_back();
        return chosen == folder.string();
    })) << test::run("cat " + test::shellQuote(d.settingsFile().string())).out;
    // A fresh panel, its experimental group open: the tile cache, enabled by the delta.
    ASSERT_TRUE(d.closePanel());
    ASSERT_TRUE(d.openPanel());
    ASSERT_TRUE(d.click("Recursos experimentais", ""));
    ASSERT_TRUE(d.check("Cache de tiles (experimental)"));
    d.shot("panel-experimental");
    ASSERT_TRUE(d.closePanel());

    const auto settings = test::run("jq -c '{delta, tileCache, requirePairing, filesFolder}' " +
                                    test::shellQuote(d.settingsFile().string()));
    EXPECT_EQ(json::parse(settings.out, nullptr, false), json({{"delta", "on"},
                                                               {"tileCache", true},
                                                               {"requirePairing", true},
                                                               {"filesFolder", folder.string()}}))
        << settings.out;

    ASSERT_TRUE(d.openPanel());
    ASSERT_TRUE(d.click("Parar o host"));
    ASSERT_TRUE(d.showsWithin("O host parou."));
    ASSERT_TRUE(d.click("Iniciar o host"));
    pid_t next = -1;
    ASSERT_TRUE(test::waitUntil([&] { return (next = d.daemonPid()) > 0; }, 20s));
    const std::string args = d.cmdline(next) + " ";
    for (const std::string& a :
         {std::string("--delta on "), std::string("--tile-cache on "),
          std::string("--require-pairing "), "--files-folder " + folder.string() + " "})
        EXPECT_NE(args.find(a), std::string::npos) << a << " in " << args;
    EXPECT_EQ(args.find("--token-file"), std::string::npos) << args;
    ASSERT_TRUE(
        test::waitUntil([&] { return d.findStarting("Host rodando · chave ").has_value(); }, 30s));

    // "Sair" asks while the daemon runs; then the app and the daemon are gone.
    ASSERT_TRUE(d.click("Sair"));
    ASSERT_TRUE(d.showsWithin("Sair do Suvo Host?"));
    d.shot("quit-confirmation");
    std::optional<Node> quit;
    for (const auto& n : d.nodes())
        if (n.name == "Sair" && n.role == "push button") quit = n;
    ASSERT_TRUE(quit);
    d.clickAt(quit->centreX(), quit->centreY());
    EXPECT_TRUE(test::waitUntil([&] { return test::hasExited(d.app->pid()); }, 15s));
    EXPECT_TRUE(test::waitUntil([&] { return d.daemonPid() < 0; }, 10s));
}

TEST(MenuPanelDesktopTest, ALabDaemonRefusesTheCodeAndTheErrorLineClearsOnAClick) {
    REQUIRE_DESK(d);
    test::DaemonProcess::Options o;
    o.display = d.xvfb.display();
    o.home = d.home.path();
    o.args = {"--transport", "tcp"};
    test::DaemonProcess daemon(kDaemon.string(), o);
    ASSERT_TRUE(daemon.ok());
    ASSERT_TRUE(daemon.waitReady());
    d.startTray();
    ASSERT_TRUE(test::waitUntil([&] { return !d.x("xdotool search --name '^panel$'").empty(); }));
    d.startApp();
    ASSERT_TRUE(d.openPanel());
    ASSERT_TRUE(d.showsWithin(
        "Outro host, aberto pelo Terminal, está atendendo. O Suvo Host só acompanha."));
    ASSERT_TRUE(d.click("Com código…"));
    // The approval window opens over the panel; the error waits in the panel.
    ASSERT_TRUE(d.openPanel());
    std::optional<Node> error;
    ASSERT_TRUE(
        test::waitUntil([&] { return bool(error = d.find("comando desconhecido")); }, kShowing));
    const auto picture = d.shot("panel-error");
    // Red ink: somewhere in the line, red stands well above green and blue.
    const auto red = test::run(
        fmt::format("{} {} -crop {}x{}+{}+{} +repage -fx 'r-(g+b)/2' -format '%[fx:maxima]' info: "
                    "2>/dev/null",
                    test::imageMagick(), test::shellQuote(picture.string()), error->width,
                    error->height, error->x, error->y));
    EXPECT_GT(std::atof(red.out.c_str()), 0.3) << red.out;
    d.clickAt(error->centreX(), error->centreY());
    EXPECT_TRUE(test::waitUntil([&] { return !d.find("comando desconhecido"); }, 10s));
}

} // namespace
} // namespace vx
