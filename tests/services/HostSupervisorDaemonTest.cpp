// The supervisor running the real daemon: every argument list the launch configuration builds
// is one the daemon takes, a crash under a live X server is restarted without losing the host's
// identity or its devices, a kill is not, and a refused token file reaches the app and the log.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXHostKit/services/HostSupervisor.h"
#include "VXLink/VXDeviceKey.h"
#include "services/SupervisorRecorder.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Event = HostSupervisor::RestartEvent;
using Config = HostLaunchConfig;
using F = HostLaunchConfig::Feature;

// The daemon from this build tree, so the tests exercise the binary built along with them.
const fs::path kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

using Recorder = test::SupervisorRecorder;

using test::DaemonEnvironment;

// Reads to the end of the stream instead of asking for a size, which also suits /proc files, whose
// reported size is 0. Binary mode keeps NUL bytes. A file that cannot be opened gives an empty
// string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// A token file of the given mode, long enough for the daemon and named after its file, so that
/// no two are alike.
fs::path tokenFile(const fs::path& path, mode_t mode) {
    // The temporary stream closes the file before the mode is changed.
    std::ofstream(path) << "um-token-comprido-o-bastante-para-o-host-" << path.filename().string()
                        << "\n";
    // Sets the mode explicitly because the one given at creation depends on the umask, while the
    // tests need exactly 0600 or 0644.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

// Directory iteration has no defined order; sorting by path lets the caller use front and back.
std::vector<fs::path> logsIn(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path());
    std::ranges::sort(out);
    return out;
}

// Without an X server the daemon stops at the permission check (exit 1); a list it did not take
// would end with 2 before that.
TEST(HostSupervisorDaemonTest, TheDaemonTakesEveryArgumentListTheConfigurationBuilds) {
    test::TempDir home, logs;
    DaemonEnvironment env(home.path(), "");
    // Both token files must be private: with a looser mode the daemon exits with 2, which here
    // would look like a rejected argument list.
    const fs::path lan = tokenFile(home / "lan-token", 0600);
    const fs::path remote = tokenFile(home / "remote-token", 0600);
    const fs::path shared = home / "Partilha";
    fs::create_directory(shared);
    const std::set<F> all(Config::allFeatures.begin(), Config::allFeatures.end());
    auto with = [](auto change) {
        Config c;
        change(c);
        return c;
    };
    // Much the same settings as in HostLaunchConfigTest, but with real files and a real folder, as
    // the daemon itself reads the arguments here.
    const std::vector<std::pair<std::string, Config>> cases{
        {"defaults", Config{}},
        {"numbers", with([](Config& c) {
             c.fps = 30;
             c.bitrateKbps = 800;
             c.scale = 1.0;
             c.transport = Config::Transport::both;
         })},
        {"tiny scale", with([](Config& c) { c.scale = 0.00001; })},
        {"peer to peer", with([&](Config& c) {
             c.peerToPeer = true;
             c.lanTokenFile = lan.string();
             c.remoteTokenFile = remote.string();
         })},
        {"pairing only", with([](Config& c) { c.requirePairing = true; })},
        {"token files", with([&](Config& c) {
             c.lanTokenFile = lan.string();
             c.remoteTokenFile = remote.string();
         })},
        {"shadow", with([](Config& c) {
             c.delta = Config::Delta::shadow;
             c.features = {F::tileCache, F::audio};
         })},
        {"every feature", with([&](Config& c) {
             c.delta = Config::Delta::on;
             c.features = all;
         })},
        {"delta off", with([&](Config& c) { c.features = all; })},
        {"files folder and pairing", with([&](Config& c) {
             c.openPairing = true;
             c.filesFolder = shared.string();
             c.features = {F::focus};
             c.requirePairing = true;
         })},
    };
    for (const auto& [what, config] : cases) {
        SCOPED_TRACE(what);
        // A new supervisor and recorder for each case, so exits and lines of one run cannot be
        // counted in the next.
        auto s = HostSupervisor::create(kProgram, logs.path());
        Recorder r;
        // Attached before start, so that no early line or exit is missed.
        r.attach(*s);
        ASSERT_TRUE(s->start(config));
        ASSERT_TRUE(r.waitExit());
        const auto lines = r.all<std::string>();
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        // The collected output is printed on failure, as it holds the daemon's own reason for
        // refusing a list.
        EXPECT_EQ(r.exits(), std::vector<int32_t>{1}) << text;
        // The exit code alone would not do: the message shows that the daemon got as far as
        // looking for a screen.
        EXPECT_NE(text.find("Sem tela para transmitir"), std::string::npos) << text;
    }
}

TEST(HostSupervisorDaemonTest, AnOpenLanTokenFileIsRefusedThroughTheAppAndTheLog) {
    test::TempDir home, logs;
    DaemonEnvironment env(home.path(), "");
    Config config;
    // Mode 0644 lets others read the file, which is the one thing wrong with this configuration.
    const std::string lan = tokenFile(home / "lan-token", 0644).string();
    config.lanTokenFile = lan;
    auto s = HostSupervisor::create(kProgram, logs.path());
    // With a restart policy in place, the empty event list below shows that exit 2 is not treated
    // as a crash. A restart would only repeat the same refusal.
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start(config));
    ASSERT_TRUE(r.waitExit());
    const std::string line =
        "--lan-token-file: " + lan + " pode ser lido por outros usuários; use chmod 600";
    EXPECT_EQ(r.exits(), std::vector<int32_t>{2});
    EXPECT_TRUE(r.all<Event>().empty());
    const auto lines = r.all<std::string>();
    // The line must match in full, with nothing put before or after it on its way to the app; in
    // the log it has to be followed by a newline.
    EXPECT_NE(std::ranges::find(lines, line), lines.end());
    ASSERT_TRUE(s->logURL());
    EXPECT_NE(slurp(*s->logURL()).find(line + "\n"), std::string::npos);
}

/// The daemon's answer to "status" reduced to what must survive a restart; empty when it does
/// not answer.
std::string identity(const fs::path& socket) {
    // Standard input ends right after the command, so -t 2 gives the daemon up to two seconds to
    // answer. With -e, jq fails when no answer arrives, where it would otherwise succeed on empty
    // input; its status is that of the whole pipeline.
    const auto r = test::run("socat -t 2 - UNIX-CONNECT:" + test::shellQuote(socket.string()) +
                                 " | jq -c -e '[.ok, .fingerprint, .devices]'",
                             "{\"cmd\":\"status\"}\n");
    return r.status == 0 ? r.out : std::string();
}

/// The supervisor's child, once it runs the daemon.
pid_t daemonChild() {
    // Looks only at direct children of this process, by exact name. pgrep exits with 1 when
    // nothing matches, which "|| true" hides, so an empty output is what means "no child".
    const auto r = test::run(fmt::format("pgrep -P {} -x vx-host-proto || true", ::getpid()));
    return r.out.empty() ? -1 : pid_t(std::atoi(r.out.c_str()));
}

// Contents by file name, for the device list and the files with "key" in their name. Others, such
// as logs or the socket, may change across a restart and are left out.
std::map<std::string, std::string> hostFiles(const fs::path& vextor) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(vextor)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() &&
            (name == "devices.json" || name.find("key") != std::string::npos))
            out[name] = slurp(e.path());
    }
    return out;
}

// Follows one host through two deaths. SIGSEGV counts as a crash and must bring back the same
// identity, arguments and files after the delay; SIGKILL does not and must end supervision.
// Snapshots are taken before the first signal and compared after the restart.
TEST(HostSupervisorDaemonTest, ACrashUnderXIsRestartedWithNothingLostAndAKillIsNot) {
    for (const char* tool : {"socat", "jq", "pgrep"})
        if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    test::XvfbServer xvfb(320, 240);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    test::TempDir home, bin, logs;
    {
        auto registry = DeviceRegistry::load(home / ".vextor" / "devices.json", 120).value();
        // One device is registered, which is the 1 at the end of the status answer checked below.
        registry->add(VXDeviceKey::generate().publicKey, "Ativo", {HostCapability::viewScreen},
                      AccessProfile::full, std::nullopt, std::nullopt, double(std::time(nullptr)));
        // Written out before the daemon starts, because the daemon reads the list from the file,
        // not from this object.
        registry->flush();
    }
    DaemonEnvironment env(home.path(), xvfb.display());
    // The daemon on a port of its own, under the name the supervisor would find beside the app.
    const uint16_t port = test::freeUdpAndTcpPort();
    ASSERT_NE(port, 0);
    const fs::path program = bin / "vx-host-proto";
    // exec replaces the shell, so the process the supervisor started becomes the daemon itself: it
    // stays a direct child, and the signals sent below reach it rather than a wrapper. "$@" passes
    // the supervisor's arguments on unchanged.
    std::ofstream(program) << "#!/bin/sh\nexec " << test::shellQuote(kProgram.string())
                           << " --port " << port << " \"$@\"\n";
    // Makes the script executable; a newly created file is not.
    fs::permissions(program, fs::perms::owner_all);

    auto s = HostSupervisor::create(program, logs.path());
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    const fs::path socket = home / ".vextor" / "control.sock";
    std::string before;
    // Keeps the last answer in before. Once the daemon answers it has finished starting, so its
    // process and its key files can be looked up.
    ASSERT_TRUE(test::waitUntil([&] { return !(before = identity(socket)).empty(); }, 30s));
    EXPECT_TRUE(before.starts_with("[true,\"") && before.ends_with(",1]\n")) << before;
    const pid_t first = daemonChild();
    ASSERT_GT(first, 0);
    // The arguments in /proc are separated by NUL bytes, so equal strings later mean equal
    // argument lists, port included.
    const std::string cmdline = slurp(fmt::format("/proc/{}/cmdline", first));
    const auto files = hostFiles(home / ".vextor");
    ASSERT_TRUE(files.contains("devices.json"));
    // Two at the least: the device list and one key file. Without a key the comparison after the
    // restart would say nothing about identity.
    ASSERT_GE(files.size(), 2u) << "no host key among the daemon's files";

    ASSERT_EQ(::kill(first, SIGSEGV), 0);
    // Waits for both events, the scheduling and the restart itself, so the one-second delay is
    // already over.
    ASSERT_TRUE(r.waitFor<Event>(2));
    // Attempt 1 of 5 after 1.0 second: the first step of the default policy, carrying the exit
    // that caused it.
    EXPECT_EQ(r.all<Event>(),
              (std::vector<Event>{HostSupervisor::Scheduled{1, 5, 1.0, HostExit{SIGSEGV, true}},
                                  HostSupervisor::Restarted{1}}));
    std::string after;
    // The restarted process still needs time before it answers on the socket, so this polls again
    // instead of asking once.
    ASSERT_TRUE(test::waitUntil([&] { return !(after = identity(socket)).empty(); }, 30s));
    EXPECT_EQ(after, before);
    const pid_t second = daemonChild();
    ASSERT_GT(second, 0);
    // A new process id proves that the answer comes from a second daemon and not from one that
    // survived the signal.
    EXPECT_NE(second, first);
    EXPECT_EQ(slurp(fmt::format("/proc/{}/cmdline", second)), cmdline);
    EXPECT_EQ(hostFiles(home / ".vextor"), files);
    const auto logFiles = logsIn(logs.path());
    // Each run has a log of its own. The last by name must be the one logURL now points at, so the
    // crashed run's log is kept, not overwritten.
    ASSERT_EQ(logFiles.size(), 2u);
    EXPECT_EQ(s->logURL(), logFiles.back());
    EXPECT_TRUE(slurp(logFiles.front()).starts_with("binário: " + program.string()));
    // A crash that leads to a restart is reported through events only; an exit is reported once
    // the host stays down.
    EXPECT_TRUE(r.exits().empty());

    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(r.waitExit());
    // For a death by signal the exit value is the signal's number.
    EXPECT_EQ(r.exits(), std::vector<int32_t>{SIGKILL});
    // Still the two events of the crash, so nothing was scheduled after the kill; the log count
    // below confirms that no third run began.
    EXPECT_EQ(r.all<Event>().size(), 2u);
    EXPECT_FALSE(s->isRunning());
    EXPECT_EQ(logsIn(logs.path()).size(), 2u);
}

} // namespace
} // namespace vx
