// Semantic access end to end: the daemon with semantic access on, a paired vx-device that may
// read and act, and the Qt Widgets fixture on a private Xvfb and session bus with the AT-SPI
// registry. The device prints each snapshot and presses and focuses by the numbers it shows.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXWire/session/VXCapabilities.h"
#include "base/Hex.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/DeviceState.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/LiveDevice.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::DeviceOptions;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

/// One element line of vx-device: "semantic GENERATION ID ROLE STATE X Y W H LABEL".
struct ElementLine {
    uint32_t generation = 0;
    uint32_t id = 0;
    std::string role;
    std::string state;
    std::string label;

    static std::optional<ElementLine> parse(const std::string& line) {
        if (!line.starts_with("semantic ")) return std::nullopt;
        std::istringstream in(line.substr(9));
        ElementLine e;
        int x, y, w, h;
        if (!(in >> e.generation >> e.id >> e.role >> e.state >> x >> y >> w >> h))
            return std::nullopt;
        std::getline(in, e.label);
        if (!e.label.empty() && e.label[0] == ' ') e.label.erase(0, 1);
        return e;
    }
};

/// The newest element line labelled `label`, once one matching `match` arrived after `from`.
std::optional<ElementLine> waitElement(
    LiveDevice& device, const std::string& label, size_t from = 0,
    const std::function<bool(const ElementLine&)>& match = [](const ElementLine&) {
        return true;
    }) {
    auto line = device.waitLine(
        [&](const std::string& s) {
            auto e = ElementLine::parse(s);
            return e && e->label == label && match(*e);
        },
        from);
    return line ? ElementLine::parse(*line) : std::nullopt;
}

class SemanticDaemonTest : public testing::Test {
protected:
    void SetUp() override {
        if (!screen_.ok()) GTEST_SKIP() << "Xvfb did not start";
        if (!haveProgram("dbus-daemon") || !haveProgram("xdotool") ||
            !fs::exists("/usr/libexec/at-spi-bus-launcher"))
            GTEST_SKIP() << "sem dbus-daemon, xdotool ou at-spi2-core";
        // The launcher puts the accessibility bus under the runtime folder: one of its own.
        runtime_ = dir_ / "run";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        const fs::path socket = dir_ / "bus";
        // The launcher keeps the session's accessibility switch in the user's settings store:
        // this bus's own, or the tests would switch it for each other and for the user.
        bus_ = std::make_unique<ChildProcess>(
            "XDG_RUNTIME_DIR=" + runtime_.string() +
            " XDG_CONFIG_HOME=" + (dir_ / "config").string() +
            " exec dbus-daemon --session --nofork --nopidfile --address=unix:path=" +
            socket.string() + " 2>/dev/null");
        ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); }));
        address_ = "unix:path=" + socket.string();
    }

    std::string env() const {
        return screen_.env() + "DBUS_SESSION_BUS_ADDRESS=" + address_ +
               " XDG_RUNTIME_DIR=" + runtime_.string() + " ";
    }

    /// Whether the session says assistive technology is on.
    bool assistiveTechnologyOn() const {
        auto r = run(env() + "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                             "org.freedesktop.DBus.Properties.Get string:org.a11y.Status "
                             "string:IsEnabled 2>/dev/null");
        return r.status == 0 && r.out.find("boolean true") != std::string::npos;
    }

    /// A device key in vx-device's folder, paired with `capabilities`.
    fs::path enrol(HostCapabilitySet capabilities) {
        const fs::path state = dir_ / "device";
        const VXDeviceKey key = device::DeviceState(state).deviceKey(true).value();
        auto registry = DeviceRegistry::load(home_ / ".vextor" / "devices.json", 120).value();
        registry->add(key.publicKey, "iPad", capabilities, AccessProfile::full, std::nullopt,
                      std::nullopt, double(std::time(nullptr)));
        registry->flush();
        return state;
    }

    std::unique_ptr<DaemonProcess> start() {
        DaemonProcess::Options options;
        options.display = screen_.display();
        options.home = home_.path();
        options.busAddress = address_;
        options.args = {"--fps", "10", "--token", "tok", "--semantic", "on"};
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    static DeviceOptions paired(const DaemonProcess& d, const fs::path& state) {
        DeviceOptions o;
        o.host = "127.0.0.1";
        o.port = d.port();
        o.hostKey = d.fingerprint();
        o.stateDir = state;
        o.frames = 0;
        o.timeoutSeconds = 90;
        o.capabilities = {std::string(VXCapabilities::semanticV1)};
        o.commands = {"wait 90000"};
        return o;
    }

    /// The fixture window, started once assistive technology is on, and given the input focus.
    std::unique_ptr<ChildProcess> fixture() {
        auto child = std::make_unique<ChildProcess>(
            env() + "ASAN_OPTIONS=detect_leaks=0 exec " VX_SEMANTIC_FIXTURE " >" +
            (dir_ / "fixture.out").string() + " 2>/dev/null");
        EXPECT_EQ(run(env() + "xdotool search --sync --onlyvisible --name '^vx fixture$' "
                              "windowfocus --sync >/dev/null 2>&1")
                      .status,
                  0);
        return child;
    }
    std::string fixtureOutput() const {
        const Bytes b = readFile(dir_ / "fixture.out");
        return std::string(b.begin(), b.end());
    }

    XvfbServer screen_{1024, 768};
    TempDir dir_;
    TempDir home_;
    fs::path runtime_;
    std::string address_;
    std::unique_ptr<ChildProcess> bus_;
};

TEST_F(SemanticDaemonTest, TheDeviceSeesTheFrontWindowPressesAndFocusesAndAnOldListIsRefused) {
    const fs::path state = enrol({HostCapability::viewScreen, HostCapability::controlInput,
                                  HostCapability::semanticRead, HostCapability::semanticAct});
    auto d = start();
    LiveDevice device(paired(*d, state));
    // The announcement switches assistive technology on; the toolkit only then shows its tree.
    ASSERT_TRUE(waitUntil([&] { return assistiveTechnologyOn(); }, 20s))
        << device.text() << d->out() << d->err();
    auto window = fixture();

    // The password field is listed without its name or content. On a loaded machine the first
    // list can be a walk the time budget cut short: the list to use is the first that has it.
    const auto secure = device.waitLine([&](const std::string& s) {
        auto e = ElementLine::parse(s);
        return e && e->role == "secure_field";
    });
    ASSERT_TRUE(secure) << device.text() << d->out() << d->err();
    const uint32_t whole = ElementLine::parse(*secure)->generation;
    const auto send = waitElement(device, "Enviar", 0,
                                  [&](const ElementLine& e) { return e.generation == whole; });
    ASSERT_TRUE(send) << device.text();
    EXPECT_EQ(send->role, "button");
    const auto cancel = waitElement(device, "Cancelar", 0,
                                    [&](const ElementLine& e) { return e.generation == whole; });
    ASSERT_TRUE(cancel) << device.text();
    EXPECT_EQ(ElementLine::parse(*secure)->label, "");
    EXPECT_EQ(device.text().find("segredo"), std::string::npos);

    size_t mark = device.count();
    device.command("press " + std::to_string(send->id));
    EXPECT_TRUE(waitUntil([&] { return fixtureOutput() == "Enviar pressionado\n"; }))
        << fixtureOutput() << device.text();
    EXPECT_TRUE(device.waitLine([](const std::string& s) { return s.ends_with(" ok"); }, mark))
        << device.text();

    // Focus moves to the other button; the next list shows it, under a newer generation.
    mark = device.count();
    device.command("focus " + std::to_string(cancel->id));
    const auto focused = waitElement(device, "Cancelar", mark, [](const ElementLine& e) {
        return e.state.find("focused") != std::string::npos;
    });
    ASSERT_TRUE(focused) << device.text();
    EXPECT_NE(focused->generation, send->generation);

    mark = device.count();
    device.command("press " + std::to_string(send->id) + " " + std::to_string(send->generation));
    // A stale list is worth asking again, once a newer snapshot came.
    const std::string refused = "press " + std::to_string(send->id) +
                                " recusado pelo host: a janela mudou (pode tentar de novo)";
    EXPECT_TRUE(device.waitLine([&](const std::string& s) { return s == "❌ " + refused; }, mark))
        << device.text();
    EXPECT_EQ(fixtureOutput(), "Enviar pressionado\n");

    // The password field is in the list, and is no button: the refusal says it cannot be
    // pressed, not that it is missing. Under load the walk that saw the focus move may have been
    // cut by its budget: the whole window then comes in a later list.
    const auto field = device.waitLine([&](const std::string& s) {
        auto e = ElementLine::parse(s);
        return e && e->role == "secure_field" && e->generation >= focused->generation;
    });
    ASSERT_TRUE(field) << device.text();
    const ElementLine fieldLine = *ElementLine::parse(*field);
    const std::string fieldID = std::to_string(fieldLine.id);
    mark = device.count();
    device.command("press " + fieldID + " " + std::to_string(fieldLine.generation));
    EXPECT_TRUE(device.waitLine(
        [&](const std::string& s) {
            return s ==
                   "❌ press " + fieldID + " recusado pelo host: elemento não pode ser apertado";
        },
        mark))
        << device.text();
    // The run still ends, and says that something it asked for was refused.
    const auto end = device.end();
    EXPECT_FALSE(end.ok);
    EXPECT_EQ(end.reason, refused);
}

TEST_F(SemanticDaemonTest, TheSessionsAssistiveTechnologySwitchGoesBackWhenTheDaemonEnds) {
    const fs::path state = enrol({HostCapability::viewScreen, HostCapability::semanticRead});
    ASSERT_FALSE(assistiveTechnologyOn());
    auto d = start();
    LiveDevice device(paired(*d, state));
    ASSERT_TRUE(waitUntil([&] { return assistiveTechnologyOn(); }, 20s))
        << device.text() << d->out() << d->err();
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0) << d->out() << d->err();
    EXPECT_FALSE(assistiveTechnologyOn());
}

} // namespace
} // namespace vx::test
