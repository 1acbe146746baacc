// The menu model running the real daemon under a virtual X server: started from beside the app,
// reached over its socket with the fingerprint "status" reports, brought back after a crash with
// the owner's texts, and stopped on quit before the app ends.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "menu/MenuTestSupport.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

using test::DaemonEnvironment;

/// The fingerprint the daemon reports to "status"; empty while it does not answer.
std::string reportedFingerprint(const fs::path& socket) {
    const auto r = test::run("socat -t 2 - UNIX-CONNECT:" + test::shellQuote(socket.string()) +
                                 " 2>/dev/null" + " | jq -r -e 'select(.ok) | .fingerprint'",
                             "{\"cmd\":\"status\"}\n");
    if (r.status != 0) return {};
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

/// Polls until a reply finds the daemon; a refresh made while it was still starting may be
/// applied first.
bool pollUntilReachable(test::MenuLab& lab, HostMenuModel& m) {
    for (int i = 0; i < 5 && !m.reachable(); ++i)
        if (!test::pollOnce(lab, m)) return false;
    return m.reachable();
}

/// The supervisor's child, once it runs the daemon.
pid_t daemonChild() {
    const auto r = test::run(fmt::format("pgrep -P {} -x vx-host-proto || true", ::getpid()));
    return r.out.empty() ? -1 : pid_t(std::atoi(r.out.c_str()));
}

TEST(HostMenuDaemonTest, TheAppsDaemonRunsIsReachedComesBackAfterACrashAndStopsOnQuit) {
    for (const char* tool : {"socat", "jq", "pgrep"})
        if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    test::XvfbServer xvfb(320, 240);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    test::MenuLab lab;
    test::TempDir bin;
    DaemonEnvironment env(lab.home.path(), xvfb.display());
    // The daemon under the name the app looks for beside itself, on a port of its own.
    const uint16_t port = test::freeUdpAndTcpPort();
    ASSERT_NE(port, 0);
    test::scriptDaemon(bin.path(), "exec " + test::shellQuote(kProgram.string()) + " --port " +
                                       std::to_string(port) + " \"$@\"\n");
    auto e = lab.environment();
    e.hostBinary = HostSupervisor::bundledHost(bin.path());
    ASSERT_TRUE(e.hostBinary);
    e.screenRecording = [] { return HostPermissions::screenRecording(); };
    e.accessibility = [] { return HostPermissions::accessibility(); };
    e.supervisorClock = lab.executor->clock();
    auto m = test::startedModel(lab, e);
    ASSERT_TRUE(m->screenRecording());
    EXPECT_FALSE(m->reachable());

    m->startHost();
    EXPECT_TRUE(m->running());
    const fs::path socket = lab.socket;
    std::string fingerprint;
    ASSERT_TRUE(
        test::waitUntil([&] { return !(fingerprint = reportedFingerprint(socket)).empty(); }, 30s));
    ASSERT_TRUE(pollUntilReachable(lab, *m));
    EXPECT_TRUE(m->running());
    EXPECT_TRUE(m->reachable());
    EXPECT_EQ(m->fingerprint(), fingerprint);
    EXPECT_NE(fingerprint, "—");
    EXPECT_EQ(m->menuIcon(), HostMenuModel::MenuIcon::ofBrand(HostMenuModel::BrandState::running));

    const pid_t first = daemonChild();
    ASSERT_GT(first, 0);
    const size_t timers = lab.executor->clock()->requested().size();
    ASSERT_EQ(::kill(first, SIGSEGV), 0);
    ASSERT_TRUE(lab.executor->runUntil([&] {
        return m->lastExit() == "O host caiu (sinal 11). Volta em 1 s, tentativa 1 de 5.";
    })) << m->lastExit().value_or("");
    EXPECT_TRUE(m->running());
    EXPECT_FALSE(m->reachable());
    // The supervisor arms the restart just after it announced it.
    ASSERT_TRUE(test::waitUntil([&] {
        const auto requested = lab.executor->clock()->requested();
        return requested.size() > timers && requested.back() == 1s;
    }));
    lab.executor->advance(1s);
    // Relaunched is not back yet: "voltou sozinho" waits for the daemon's first answer.
    ASSERT_TRUE(lab.executor->runUntil([&] { return daemonChild() > 0; }, 30s));
    EXPECT_EQ(m->lastExit(), "O host caiu (sinal 11). Volta em 1 s, tentativa 1 de 5.");
    ASSERT_TRUE(test::waitUntil([&] { return reportedFingerprint(socket) == fingerprint; }, 30s));
    ASSERT_TRUE(pollUntilReachable(lab, *m));
    EXPECT_TRUE(m->reachable());
    EXPECT_EQ(m->lastExit(), "O host caiu e voltou sozinho (tentativa 1). Veja o log.");
    const pid_t second = daemonChild();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    m->quit();
    lab.executor->advance(500ms);
    ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }, 20s));
    EXPECT_EQ(m->lastExit(), "O host parou.");
    EXPECT_EQ(daemonChild(), -1);
}

} // namespace
} // namespace vx
