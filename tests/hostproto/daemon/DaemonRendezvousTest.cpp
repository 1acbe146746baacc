// The daemon's rendezvous rooms with the test rendezvous service on loopback: what the operator
// and the control socket are told, which devices get a grant, a paired device reaching the host
// through its room (punched, and through the relay), and the room closing when the device is
// revoked. The device is vx-device's library.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXLink/VXDeviceKey.h"
#include "base/Hex.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/DeviceState.h"
#include "rendezvous/RendezvousServer.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;

// Runs the real daemon program against an in-process rendezvous service and checks four outcomes:
// refused grants, a session through the room, an access that runs out, and a server that cannot be
// used. The tests share one path: enrol() writes the device's key folder and the registry in
// `home`, start() launches the daemon with that home, and a Device in this process asks for the
// grant. What happened is then read from the daemon's output, its control socket and its metrics
// lines. Enrolling comes before starting in each test, and the key folder given to enrol() must be
// the one the device later opens.
const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

struct DeviceRun {
    Device::Outcome outcome;
    std::vector<std::string> lines;

    // Matches from the start of a line, so a caller can leave out the part that varies, such as an
    // address at the end.
    bool said(const std::string& prefix) const {
        for (const std::string& l : lines)
            if (l.starts_with(prefix)) return true;
        return false;
    }
    std::string text() const {
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all;
    }
};

class DaemonRendezvousTest : public testing::Test {
protected:
    // One X screen serves the whole suite. SetUp() tests it again, null included, because each
    // test needs its display.
    static void SetUpTestSuite() {
        screen = new XvfbServer(320, 240);
        if (!screen->ok()) GTEST_SKIP() << "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        delete screen;
        screen = nullptr;
    }
    void SetUp() override {
        if (!screen || !screen->ok()) GTEST_SKIP() << "Xvfb did not start";
        // ask() pipes through both tools; without them its output would be empty and the status
        // checks would fail for a reason that has nothing to do with the daemon.
        for (const char* tool : {"socat", "jq"})
            if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        auto made = tools::RendezvousServer::make(0, true);
        ASSERT_TRUE(made) << made.error();
        service = std::move(*made);
        // The port is read back from the running service, so no fixed number is assumed here.
        server = "127.0.0.1:" + std::to_string(service->port());
    }

    /// A device key kept in vx-device's folder `state` (`name` when empty), listed in the
    /// registry at `home` as `name` with `profile` (a guest for an hour, others for `seconds`);
    /// its registry id.
    std::string enrol(const std::string& name, AccessProfile profile, std::string state = {},
                      std::optional<double> seconds = std::nullopt) {
        // This folder under `dir` is the one the tests hand to meet() or meeting(), so the device
        // presents the very key that is listed below.
        const VXDeviceKey key =
            device::DeviceState(dir / (state.empty() ? name : state)).deviceKey(true).value();
        // The registry is read from its file on each call, so a second enrol() in the same home
        // adds to the first one's entry.
        auto registry = DeviceRegistry::load(*home / ".vextor" / "devices.json", 120).value();
        const double now = double(std::time(nullptr));
        // A guest gets 3600 seconds whatever the caller passed; for other profiles an empty
        // `seconds` goes through as it is.
        if (profile == AccessProfile::guest) seconds = 3600;
        const std::string id = registry
                                   ->add(key.publicKey, name, {HostCapability::viewScreen}, profile,
                                         seconds, std::nullopt, now)
                                   .id;
        // The daemon is another process and learns of the device through this file, so the entry
        // has to be written before start().
        registry->flush();
        return id;
    }

    // Returns once the metrics row of the banner is out, so tests can search out() for earlier
    // rows without waiting. A failed wait is recorded but still returns the process, which is why
    // callers assert ok() themselves.
    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args) {
        DaemonProcess::Options options;
        options.display = screen->display();
        options.home = home->path();
        options.args = {"--fps", "30", "--token", "tok"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    /// What `jq` makes of the reply to `request` with `filter`.
    static std::string ask(const DaemonProcess& d, const std::string& request,
                           const std::string& filter) {
        // socat's -t 2 leaves up to two seconds for the reply after the request's end of input.
        // jq's -c puts each result on one line with a newline, hence the "\n" in the expected
        // texts. Its exit status, which -e makes nonzero for false or null, is not looked at.
        return run("socat -t 2 - UNIX-CONNECT:" + shellQuote(d.controlSocket().string()) +
                       " | jq -c -e " + shellQuote(filter),
                   request + "\n")
            .out;
    }

    /// vx-device from folder `state` (the registry's key) or with the home token, asking for the
    /// grant and going on through the room as `how` says.
    static DeviceOptions meeting(const DaemonProcess& d, const fs::path& state, bool token,
                                 DeviceOptions::Rendezvous how) {
        DeviceOptions o;
        o.host = "127.0.0.1";
        o.port = d.port();
        if (token) o.token = "tok";
        // The device is told which host key to expect, taken from the daemon under test.
        o.hostKey = d.fingerprint();
        o.stateDir = state;
        o.rendezvous = how;
        // One frame is enough to prove that video arrives; a test that needs a lasting session
        // raises this.
        o.frames = 1;
        o.timeoutSeconds = 20;
        return o;
    }
    // Blocks until the device's run ends. Both of its text outputs go into the same list under one
    // lock, so said() and text() see them together.
    static DeviceRun meet(const DaemonProcess& d, const fs::path& state, bool token,
                          DeviceOptions::Rendezvous how) {
        DeviceRun r;
        std::mutex m;
        auto line = [&](const std::string& s) {
            std::lock_guard l(m);
            r.lines.push_back(s);
        };
        Device device(meeting(d, state, token, how), line, line);
        r.outcome = device.run();
        return r;
    }

    static std::vector<nlohmann::json> events(const DaemonProcess& d, const std::string& name) {
        std::vector<nlohmann::json> out;
        for (const std::string& line : d.metricsLines()) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            // The defaults let objects without these keys be passed over instead of throwing.
            if (record.value("kind", "") == "event" && record.value("event", "") == name)
                out.push_back(record);
        }
        return out;
    }

    static inline XvfbServer* screen = nullptr;
    std::unique_ptr<tools::RendezvousServer> service;
    std::string server;
    // Held by pointer so that a test can swap in a fresh home, and with it an empty registry,
    // between cases.
    std::unique_ptr<TempDir> home = std::make_unique<TempDir>();
    TempDir dir;
};

TEST_F(DaemonRendezvousTest, TheRoomsAreShownAndOnlyAPairedDeviceOfItsOwnGetsAGrant) {
    enrol("iPad", AccessProfile::full);
    enrol("Visita", AccessProfile::guest);
    auto d = start({"--rendezvous", server});
    ASSERT_TRUE(d->ok());
    EXPECT_TRUE(d->out().find("\n   rendezvous: " + server +
                              " · 0 aparelho(s) na sala · relay ligado (só aparelho pareado, "
                              "como par de fora)\n") != std::string::npos)
        << d->out();
    // The key count pins the shape of the status object: adding or removing a field there means
    // changing the 15 here. Two devices are enrolled, yet both counts are 0, since no grant has
    // been given.
    EXPECT_EQ(ask(*d, R"({"cmd":"status"})",
                  ".rendezvous | [(keys | length), .server, .relay, .devices, .registered]"),
              "[15,\"" + server + "\",true,0,0]\n");

    struct Refusal {
        std::string who;
        bool token;
        std::string reason;
    };
    // Each case fails on a different rule: the guest uses its own listed key but has the wrong
    // profile, while the iPad's folder holds a fully paired key but the run enters with the home
    // token.
    for (const Refusal& r : {
             Refusal{"Visita", false, "rendezvous recusado: rendezvous não vale para este acesso"},
             Refusal{"iPad", true, "rendezvous recusado: só aparelho pareado"},
         }) {
        SCOPED_TRACE(r.who);
        const DeviceRun run = meet(*d, dir / r.who, r.token, DeviceOptions::Rendezvous::automatic);
        EXPECT_FALSE(run.outcome.ok);
        EXPECT_EQ(run.outcome.reason, r.reason) << run.text();
    }
    // A refusal must leave no room and no grant event behind.
    EXPECT_EQ(ask(*d, R"({"cmd":"status"})", ".rendezvous.devices"), "0\n");
    EXPECT_TRUE(events(*d, "rendezvous_grant").empty());
}

TEST_F(DaemonRendezvousTest, APairedDeviceReachesTheHostThroughItsRoomUntilItIsRevoked) {
    struct Case {
        std::string name;
        DeviceOptions::Rendezvous how;
        std::string state;
        bool relayed;
    };
    for (const Case& c : {
             Case{"punched", DeviceOptions::Rendezvous::automatic, "🔀 rendezvous: direct ", false},
             Case{"relayed", DeviceOptions::Rendezvous::relay, "🔀 rendezvous: relay", true},
         }) {
        SCOPED_TRACE(c.name);
        // A registry of its own, so that the device has a room of its own at the service.
        home = std::make_unique<TempDir>();
        // The key folder is named after the case, so each round also makes a different device key,
        // though both are listed as "iPad".
        const std::string id = enrol("iPad", AccessProfile::full, c.name);
        const std::string shortID = VXDeviceKey::shortFingerprint(parseHex(id).value());
        // The service and its counters live through both cases, so the relay check compares
        // against the count before this round: it must stay equal when punched and grow when
        // relayed.
        const int64_t relayedBefore = service->stats().relayedPackets;
        auto d = start({"--rendezvous", server});
        ASSERT_TRUE(d->ok());

        // The first grant opens the device's room, and the device gets video through it.
        const DeviceRun run = meet(*d, dir / c.name, false, c.how);
        ASSERT_TRUE(run.outcome.ok) << run.outcome.reason << "\n" << run.text() << d->out();
        EXPECT_TRUE(run.said("🔑 rendezvous: " + server + " · relay ligado")) << run.text();
        EXPECT_TRUE(run.said(c.state)) << run.text();
        EXPECT_EQ(service->stats().relayedPackets > relayedBefore, c.relayed);
        // Rooms and registrations are exact, one device each; the flow and packet totals vary from
        // run to run, so they are just checked to be above zero.
        EXPECT_EQ(ask(*d, R"({"cmd":"status"})",
                      ".rendezvous | [.devices, .registered, .flows_opened_total > 0, "
                      ".packets_in_total > 0, .packets_out_total > 0]"),
                  "[1,1,true,true,true]\n");
        const auto grants = events(*d, "rendezvous_grant");
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0]["device"], shortID);
        EXPECT_EQ(grants[0]["relay"], true);

        // Revoked, the device loses its room at once.
        EXPECT_EQ(ask(*d, R"({"cmd":"revoke","id":")" + id.substr(0, 8) + "\"}", ".ok"), "true\n");
        EXPECT_TRUE(d->waitForOutput("⛔️ iPad (" + shortID + ") revogado\n")) << d->out();
        EXPECT_EQ(ask(*d, R"({"cmd":"status"})", ".rendezvous | [.devices, .registered]"),
                  "[0,0]\n");
    }
}

TEST_F(DaemonRendezvousTest, AnAccessThatEndsDuringTheSessionClosesTheRoomAtOnce) {
    // Long enough to meet the host through the room, and ended well before the first prune.
    const std::string id = enrol("iPad", AccessProfile::full, {}, 8);
    const std::string shortID = VXDeviceKey::shortFingerprint(parseHex(id).value());
    auto d = start({"--rendezvous", server});
    ASSERT_TRUE(d->ok());
    // The 8 seconds count from enrol(), so the daemon's start and the meeting have to fit in them
    // too.
    DeviceOptions o = meeting(*d, dir / "iPad", false, DeviceOptions::Rendezvous::automatic);
    // At 30 frames a second this is over nine hours of video, so the frame count cannot end the
    // session before the access does.
    o.frames = 1'000'000;
    std::mutex m;
    std::vector<std::string> lines;
    Device device(
        std::move(o),
        [&](const std::string& s) {
            // Lines are added on the thread that runs the device while said() reads them on the
            // test's thread.
            std::lock_guard l(m);
            lines.push_back(s);
        },
        [](const std::string&) {});
    std::thread running([&] { device.run(); });
    auto said = [&](const std::string& prefix) {
        std::lock_guard l(m);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& s) { return s.starts_with(prefix); });
    };
    const bool met = waitUntil([&] { return said("🔀 rendezvous: "); }, 10s);
    // Not an ASSERT: returning here would destroy `running` unjoined, which ends the whole test
    // program.
    EXPECT_TRUE(met);
    EXPECT_TRUE(d->waitForOutput("⏰ iPad (" + shortID + "): acesso venceu; sessão encerrada\n"))
        << d->out();
    // Without a meeting there may never have been a room, and a count of 0 would prove nothing.
    if (met) {
        EXPECT_EQ(ask(*d, R"({"cmd":"status"})", ".rendezvous.devices"), "0\n");
    }
    // Stopping comes before the join so that a device still running, as after a failed check
    // above, does not hold the test up.
    device.stop();
    running.join();
}

TEST_F(DaemonRendezvousTest, AServerThatDoesNotResolveLeavesTheDaemonWithoutRooms) {
    enrol("iPad", AccessProfile::full);
    auto d = start({"--rendezvous", "semporta"});
    ASSERT_TRUE(d->ok());
    const std::string out = d->out();
    const std::string warning =
        "⚠️  --rendezvous: não resolvi semporta (use host:porta); seguindo sem rendezvous\n";
    ASSERT_NE(out.find(warning), std::string::npos) << out;
    // First and last position agree, so the warning was printed exactly once.
    EXPECT_EQ(out.find(warning), out.rfind(warning));
    // The three leading spaces belong to the banner row; the warning has "--" before the word and
    // does not match.
    EXPECT_EQ(out.find("   rendezvous: "), std::string::npos) << out;
    EXPECT_EQ(ask(*d, R"({"cmd":"status"})", "has(\"rendezvous\")"), "false\n");
    // The device is fully paired, so the refusal comes from the missing service and not from its
    // access.
    const DeviceRun run = meet(*d, dir / "iPad", false, DeviceOptions::Rendezvous::automatic);
    EXPECT_FALSE(run.outcome.ok);
    EXPECT_EQ(run.outcome.reason, "rendezvous recusado: rendezvous desligado neste computador")
        << run.text();
}

} // namespace
} // namespace vx::test
