// vx-device's commands through the daemon on a private Xvfb: a relative pointer move read back
// with xdotool, a switch between two RandR monitors read back from the device's picture and the
// host's display list, and the refusals of a semantic action and of the element list on a host
// without semantic access.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXLink/VXDeviceKey.h"
#include "VXWire/session/VXCapabilities.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/DeviceState.h"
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

std::unique_ptr<DaemonProcess> startDaemon(const XvfbServer& screen, const fs::path& home = {}) {
    DaemonProcess::Options options;
    options.display = screen.display();
    options.home = home;
    options.args = {"--fps", "10", "--token", "tok"};
    auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
    EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
    return d;
}

/// A device that holds on until the test ends it, so that commands can be given one by one.
DeviceOptions heldDevice(const DaemonProcess& d) {
    DeviceOptions o = tokenDevice(d, d.home() / "device");
    o.frames = 1;
    o.timeoutSeconds = 60;
    o.commands = {"wait 60000"};
    return o;
}

/// Where the X pointer is, as xdotool reads it.
std::optional<std::pair<int, int>> pointerOn(const XvfbServer& screen) {
    const std::string out = run(screen.env() + "xdotool getmouselocation --shell").out;
    const size_t x = out.find("X="), y = out.find("\nY=");
    if (x != 0 || y == std::string::npos) return std::nullopt;
    return std::pair{std::atoi(out.c_str() + 2), std::atoi(out.c_str() + y + 3)};
}

TEST(DeviceCommandsEndToEnd, ARelativeMoveMovesTheXPointerByItsDelta) {
    if (!haveProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    XvfbServer screen(640, 480);
    ASSERT_TRUE(screen.ok());
    auto d = startDaemon(screen);
    LiveDevice device(heldDevice(*d));
    ASSERT_TRUE(device.waitLine("🖥  telas: ")) << device.text() << d->out();

    // Each step from where the one before left the pointer; the display's edges hold it.
    const struct {
        const char* command;
        std::pair<int, int> at;
    } steps[] = {
        {"move 0.5 0.5", {320, 240}},    {"move-by 30 -20", {350, 220}},
        {"move-by -7 0", {343, 220}},    {"move-by 0 1", {343, 221}},
        {"move-by -1000 400", {0, 479}}, {"move-by 32767 -32768", {639, 0}},
    };
    for (const auto& step : steps) {
        device.command(step.command);
        EXPECT_TRUE(waitUntil([&] { return pointerOn(screen) == step.at; }, 10s))
            << step.command << ": " << pointerOn(screen).value_or(std::pair{-1, -1}).first << ","
            << pointerOn(screen).value_or(std::pair{-1, -1}).second;
    }
}

TEST(DeviceCommandsEndToEnd, APointerMoveGivenLastIsAppliedBeforeTheRunEnds) {
    if (!haveProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    XvfbServer screen(640, 480);
    ASSERT_TRUE(screen.ok());
    auto d = startDaemon(screen);
    ASSERT_EQ(run(screen.env() + "xdotool mousemove 300 200").status, 0);
    for (const auto& [command, at] : {std::pair{"move-by -100 50", std::pair{200, 250}},
                                      std::pair{"move 0.5 0.5", std::pair{320, 240}}}) {
        DeviceOptions o = tokenDevice(*d, d->home() / "device");
        o.frames = 1;
        o.timeoutSeconds = 20;
        o.commands = {command};
        device::Device device(
            std::move(o), [](const std::string&) {}, [](const std::string&) {});
        const auto outcome = device.run();
        ASSERT_TRUE(outcome.ok) << command << ": " << outcome.reason;
        // Read at once: the run ends only once the host applied the move.
        EXPECT_EQ(pointerOn(screen), at) << command;
    }
}

/// The displays of a "🖥  telas: " line, each "NAME (ID, WxH)" with " transmitindo" after the
/// streamed one: name → (id, width, streamed).
struct Listed {
    uint32_t id = 0;
    int width = 0;
    bool streamed = false;
};
std::map<std::string, Listed> displaysOf(const std::string& line) {
    std::map<std::string, Listed> out;
    const std::string prefix = "🖥  telas: ";
    if (!line.starts_with(prefix)) return out;
    for (size_t at = prefix.size(); at < line.size();) {
        const size_t open = line.find(" (", at), comma = line.find(", ", open),
                     cross = line.find('x', comma), close = line.find(')', cross);
        if (close == std::string::npos) break;
        Listed& d = out[line.substr(at, open - at)];
        d.id = uint32_t(std::stoul(line.substr(open + 2, comma - open - 2)));
        d.width = std::stoi(line.substr(comma + 2, cross - comma - 2));
        at = close + 1;
        if (line.compare(at, 13, " transmitindo") == 0) {
            d.streamed = true;
            at += 13;
        }
        if (line.compare(at, 2, ", ") == 0) at += 2;
    }
    return out;
}

TEST(DeviceCommandsEndToEnd, ADisplaySwitchChangesWhatTheHostStreams) {
    if (!haveProgram("xrandr")) GTEST_SKIP() << "xrandr is not installed";
    XvfbServer screen(640, 480);
    ASSERT_TRUE(screen.ok());
    ASSERT_EQ(run(screen.env() + "xrandr --setmonitor wide 400/106x480/127+0+0 screen && " +
                  screen.env() + "xrandr --setmonitor narrow 240/64x480/127+400+0 none")
                  .status,
              0);
    auto d = startDaemon(screen);
    LiveDevice device(heldDevice(*d));
    const auto first = device.waitLine("🖥  telas: ");
    ASSERT_TRUE(first) << device.text() << d->out();
    auto listed = displaysOf(*first);
    ASSERT_EQ(listed.size(), 2u) << *first;
    const std::string from = listed["wide"].streamed ? "wide" : "narrow";
    const std::string to = from == "wide" ? "narrow" : "wide";
    ASSERT_TRUE(listed[from].streamed) << *first;
    ASSERT_TRUE(waitUntil([&] { return device->picture().width == listed[from].width; }, 20s))
        << device.text();

    size_t seen = device.count();
    device.command("display " + std::to_string(listed[to].id));
    const auto switched = device.waitLine(
        [&](const std::string& s) {
            return s.starts_with("🖥  telas: ") && displaysOf(s)[to].streamed;
        },
        seen);
    ASSERT_TRUE(switched) << device.text() << d->out();
    EXPECT_NE(d->out().find("🖥  transmitindo " + to + " ("), std::string::npos) << d->out();
    EXPECT_TRUE(waitUntil([&] { return device->picture().width == listed[to].width; }, 20s))
        << device->picture().width;

    // The display that streams already: the host stays and answers with its list.
    seen = device.count();
    device.command("display " + std::to_string(listed[to].id));
    ASSERT_TRUE(
        device.waitLine([](const std::string& s) { return s.starts_with("🖥  telas: "); }, seen))
        << device.text();
    // One the host does not have: the same answer, a refusal this time.
    seen = device.count();
    device.command("display 999");
    EXPECT_TRUE(device.waitLine(
        [](const std::string& s) {
            return s == "❌ display 999 recusado pelo host: não há tela 999 ligada";
        },
        seen))
        << device.text();
    const auto outcome = device.end();
    EXPECT_EQ(outcome.reason, "display 999 recusado pelo host: não há tela 999 ligada");
    EXPECT_EQ(device.text().find("❌ display " + std::to_string(listed[to].id)), std::string::npos)
        << device.text();
    EXPECT_EQ(device->picture().width, listed[to].width);
}

TEST(DeviceCommandsEndToEnd, ASemanticActionOnAHostWithoutSemanticAccessSaysWhichIsMissing) {
    XvfbServer screen(320, 240);
    ASSERT_TRUE(screen.ok());
    TempDir home;
    TempDir states;
    // A paired device holding every grant a press needs.
    const VXDeviceKey key = device::DeviceState(states / "paired").deviceKey(true).value();
    {
        auto registry = DeviceRegistry::load(home / ".vextor" / "devices.json", 120).value();
        registry->add(key.publicKey, "Tablet",
                      {HostCapability::viewScreen, HostCapability::controlInput,
                       HostCapability::semanticRead, HostCapability::semanticAct},
                      AccessProfile::full, std::nullopt, std::nullopt, double(std::time(nullptr)));
        registry->flush();
    }
    auto d = startDaemon(screen, home.path());

    // Whatever the device's grants, what is missing is the host's semantic access; a device that
    // asks for the element list is told why none comes.
    const std::string off = "acesso semântico desligado neste computador";
    const std::string semantic(VXCapabilities::semanticV1);
    const struct {
        const char* who;
        bool paired;
        std::vector<std::string> capabilities;
        std::vector<std::string> commands;
        double timeout;
        std::string reason;
    } cases[] = {
        {"paired with the grants", true, {}, {"press 1"}, 20, "press 1 recusado pelo host: " + off},
        {"home token, without them",
         false,
         {},
         {"press 1"},
         20,
         "press 1 recusado pelo host: " + off},
        {"the element list",
         false,
         {semantic},
         {},
         2,
         "tempo esgotado: nenhuma lista de elementos chegou (o host manda a semântica com "
         "--semantic on, a um aparelho que pode ler pela acessibilidade, quando há uma janela em "
         "foco)"},
        // The refusal ends the run: the list it also waited for will not come either.
        {"a press while waiting for the list",
         false,
         {semantic},
         {"press 1"},
         20,
         "press 1 recusado pelo host: " + off},
    };
    for (const auto& c : cases) {
        DeviceOptions o = tokenDevice(*d, states / "paired");
        if (c.paired) o.token.reset();
        o.frames = 0;
        o.timeoutSeconds = c.timeout;
        o.capabilities = c.capabilities;
        o.commands = c.commands;
        std::vector<std::string> lines;
        std::mutex m;
        auto line = [&](const std::string& s) {
            std::lock_guard l(m);
            lines.push_back(s);
        };
        device::Device device(std::move(o), line, line);
        const auto outcome = device.run();
        EXPECT_FALSE(outcome.ok) << c.who;
        EXPECT_EQ(outcome.reason, c.reason) << c.who;
    }
}

} // namespace
} // namespace vx::test
