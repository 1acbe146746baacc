// The daemon as a process on a virtual display of the test's own, with no avahi-daemon, desktop
// bus or sound server within reach: what it answers on its control socket (read with socat and
// jq, as any client would), how it starts when something is missing or taken, and how it ends.

#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXLink/VXClientCredential.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXPairingClient.h"
#include "VXLink/VXQuicClient.h"
#include "base/DispatchQueue.h"
#include "base/Hex.h"
#include "platform/sched/ServerPriorityHold.h"
#include "platform/sched/ThreadPriority.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/ThreadScheduling.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
const std::string kFarewell = "\n👋 saindo — soltando teclas/botões\n";

class DaemonTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb = new XvfbServer(320, 240);
        if (!xvfb->ok()) GTEST_SKIP() << "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!xvfb || !xvfb->ok()) GTEST_SKIP() << "Xvfb did not start";
        for (const char* tool : {"socat", "jq"})
            if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }

    std::unique_ptr<DaemonProcess> start(DaemonProcess::Options options = {}) {
        if (options.display.empty()) options.display = xvfb->display();
        return std::make_unique<DaemonProcess>(kProgram, std::move(options));
    }

    /// Sends one request with socat and returns what `jq` makes of the reply with `filter`.
    static CommandResult ask(const DaemonProcess& d, const std::string& request,
                             const std::string& filter = ".") {
        return run("socat -t 2 - UNIX-CONNECT:" + shellQuote(d.controlSocket().string()) +
                       " | jq -c -e " + shellQuote(filter),
                   request + "\n");
    }

    static inline XvfbServer* xvfb = nullptr;
};

DaemonProcess::Options with(std::function<void(DaemonProcess::Options&)> set) {
    DaemonProcess::Options options;
    set(options);
    return options;
}

/// A paired device in the registry at `home`, and the ones made for the test.
struct RegistryFixture {
    explicit RegistryFixture(const fs::path& home) {
        auto registry = DeviceRegistry::load(home / ".vextor" / "devices.json", 120).value();
        const double now = double(std::time(nullptr));
        registry->add(VXDeviceKey::generate().publicKey, "Ativo", {HostCapability::viewScreen},
                      AccessProfile::full, std::nullopt, std::nullopt, now);
        // Paired long ago for one minute: expired, but still known.
        registry->add(VXDeviceKey::generate().publicKey, "Vencido", {HostCapability::viewScreen},
                      AccessProfile::guest, 60, std::nullopt, 1'000'000);
        const auto revoked = registry->add(VXDeviceKey::generate().publicKey, "Revogado",
                                           {HostCapability::viewScreen}, AccessProfile::full,
                                           std::nullopt, std::nullopt, now);
        registry->revoke(revoked.id, now);
        registry->flush();
    }
};

TEST_F(DaemonTest, StatusWithAStuckBusCountsKnownDevicesAndRefusesUnknownCommands) {
    TempDir home, bus;
    RegistryFixture registry(home.path());
    // A bus that takes connections and never says a word.
    const std::string busPath = (bus / "bus").string();
    ChildProcess stuckBus("exec socat -u UNIX-LISTEN:" + shellQuote(busPath) +
                          ",fork OPEN:/dev/null");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(busPath); }));

    auto d = start(with([&](DaemonProcess::Options& o) {
        o.home = home.path();
        o.busAddress = "unix:path=" + busPath;
    }));
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();

    const std::string keysAndTypes =
        R"(.ok == true and (.host | type == "string" and length > 0))"
        R"( and .port == )" +
        std::to_string(d->port()) +
        R"( and .require_pairing == false)"
        R"( and (.fingerprint | test("^[0-9a-f]{4}(:[0-9a-f]{4}){3}$")))"
        R"( and .permissions == {"screen_recording": true, "accessibility": true})"
        R"( and .devices == 2 and (has("client") | not))"
        R"( and .pairing.open == false and (.pairing.seconds_left | type == "number"))";
    const auto status = ask(*d, R"({"cmd":"status"})", keysAndTypes);
    EXPECT_EQ(status.status, 0) << status.out;

    for (const char* request :
         {R"({"nocmd":"status"})", R"({"cmd":7})", R"({"cmd":"STATUS"})", R"({"cmd":"fly"})"}) {
        SCOPED_TRACE(request);
        const auto reply = ask(*d, request);
        EXPECT_EQ(reply.out, "{\"error\":\"comando desconhecido\",\"ok\":false}\n");
    }
    const auto none = ask(*d, R"({"cmd":"session.disconnect"})");
    EXPECT_EQ(none.out, "{\"error\":\"nenhum aparelho conectado\",\"ok\":false}\n");
}

TEST_F(DaemonTest, OnTheLabTransportAloneThereIsNoHostKeyAndNoPairing) {
    auto d = start(with([&](DaemonProcess::Options& o) { o.args = {"--transport", "tcp"}; }));
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    const auto status =
        ask(*d, R"({"cmd":"status"})", R"(.fingerprint == "—" and (has("pairing") | not))");
    EXPECT_EQ(status.status, 0) << status.out;
    const auto devices = ask(*d, R"({"cmd":"devices"})", ".error");
    EXPECT_EQ(devices.out, "\"comando desconhecido\"\n");
    EXPECT_FALSE(fs::exists(d->vextor() / "host-identity.key"));
}

/// A token client of the QUIC transport and what it saw.
struct TokenClient {
    DispatchQueue queue{"vx.test.device"};
    std::shared_ptr<VXQuicClient> client;
    std::mutex lock;
    std::vector<VXQuicClient::Event> events;

    TokenClient(uint16_t port, std::string token) {
        client = VXQuicClient::make(NetEndpoint::hostPort("127.0.0.1", port), std::move(token),
                                    queue, [](ByteSpan) { return true; });
        client->onEvent = [this](const VXQuicClient::Event& e) {
            std::lock_guard l(lock);
            events.push_back(e);
        };
        client->start();
    }
    ~TokenClient() {
        client->cancel();
        queue.sync([] {});
    }
    size_t count() {
        std::lock_guard l(lock);
        return events.size();
    }
};

TEST_F(DaemonTest, TheOwnerClosesATokenSessionOnce) {
    auto d = start(with([&](DaemonProcess::Options& o) { o.args = {"--token", "lab-token"}; }));
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    TokenClient device(d->port(), "lab-token");
    ASSERT_TRUE(waitUntil([&] { return device.count() == 1; }, 20s));
    ASSERT_TRUE(std::holds_alternative<VXQuicClient::Ready>(device.events[0]));

    const auto client = ask(*d, R"({"cmd":"status"})", ".client");
    EXPECT_EQ(client.out, "\"token de laboratório (local) por QUIC\"\n");

    const auto closed = ask(*d, R"({"cmd":"session.disconnect"})");
    EXPECT_EQ(closed.out, "{\"ok\":true}\n");
    EXPECT_TRUE(waitUntil([&] { return device.count() == 2; }, 20s));
    ASSERT_TRUE(waitUntil(
        [&] { return ask(*d, R"({"cmd":"status"})", R"(has("client") | not)").status == 0; }, 20s));
    const auto again = ask(*d, R"({"cmd":"session.disconnect"})");
    EXPECT_EQ(again.out, "{\"error\":\"nenhum aparelho conectado\",\"ok\":false}\n");

    const std::string line =
        "⏏️  sessão de token de laboratório (local) encerrada pelo dono do computador\n";
    const std::string out = d->out();
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
    int events = 0;
    for (const std::string& record : d->metricsLines())
        events += record.find(R"("event":"session_closed_by_host")") != std::string::npos;
    EXPECT_EQ(events, 1);
}

TEST_F(DaemonTest, WithoutXTestOnlyAccessibilityIsMissingAndTheDaemonRuns) {
    XvfbServer noXTest(320, 240, 24, {"-extension", "XTEST"});
    ASSERT_TRUE(noXTest.ok());
    auto d = start(with([&](DaemonProcess::Options& o) { o.display = noXTest.display(); }));
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    ASSERT_TRUE(d->waitForOutput(": 320x240\n")) << d->out() << d->err();
    EXPECT_TRUE(d->out().starts_with(
        "⚠️  Permissões faltando: XTEST para mouse e teclado.\n"
        "   Sem XTEST o aparelho vê a tela mas não controla: use um servidor X com a extensão "
        "XTEST (o Xvfb a tem por padrão) e rode de novo.\n🖥  transmitindo "))
        << d->out();
    // Warnings about the missing advertisement may follow.
    EXPECT_TRUE(
        d->err().starts_with("aviso: o servidor X em " + noXTest.display() + " não tem XTEST\n"))
        << d->err();
}

// A bare X server resets each time its last client leaves and refuses whoever connects
// meanwhile: a start whose checks each closed a connection of their own found XTEST, or the
// screen, missing on a display that has both, in about one start of three.
TEST_F(DaemonTest, AServerThatResetsWhenItsLastClientLeavesIsFoundWhole) {
    constexpr int kStarts = 10;
    std::vector<std::unique_ptr<XvfbServer>> screens;
    for (int i = 0; i < kStarts; ++i) {
        screens.push_back(
            std::make_unique<XvfbServer>(320, 240, 24, std::vector<std::string>{}, true));
        ASSERT_TRUE(screens.back()->ok());
    }
    std::vector<std::unique_ptr<DaemonProcess>> daemons;
    for (const auto& screen : screens)
        daemons.push_back(
            start(with([&](DaemonProcess::Options& o) { o.display = screen->display(); })));
    for (const auto& d : daemons) {
        ASSERT_TRUE(d->waitForOutput(": 320x240\n")) << d->out() << d->err();
        EXPECT_EQ(d->out().find("Permissões faltando"), std::string::npos) << d->out();
        EXPECT_EQ(ask(*d, R"({"cmd":"status"})", ".permissions.accessibility").out, "true\n");
    }
}

TEST_F(DaemonTest, StreamingStartsOnTheMainDisplayAndEndsWithStatus1WhenTheXServerGoes) {
    XvfbServer screen(640, 480);
    ASSERT_TRUE(screen.ok());
    auto d = start(with([&](DaemonProcess::Options& o) { o.display = screen.display(); }));
    ASSERT_TRUE(d->waitForOutput(": 640x480\n")) << d->out() << d->err();
    EXPECT_NE(d->out().find("🖥  transmitindo "), std::string::npos) << d->out();
    bool displayEvent = false;
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& record : d->metricsLines())
            displayEvent |= record.find(R"("event":"display")") != std::string::npos &&
                            record.find(R"("width":640)") != std::string::npos;
        return displayEvent;
    }));
    screen.kill();
    EXPECT_EQ(d->waitExit(), 1) << d->out() << d->err();
    EXPECT_NE(d->out().find("captura parou: "), std::string::npos) << d->out();
    EXPECT_FALSE(fs::exists(d->controlSocket()));
}

/// The start banner's rows, from its first row to the metrics row; empty until it is printed.
std::vector<std::string> bannerOf(const DaemonProcess& d) {
    // The priority row is the banner's last: the whole banner is written at once.
    if (!d.waitForOutput("\n   prioridade: ")) return {};
    const std::string out = d.out();
    const size_t begin = out.find("🖥  vx-host-proto: ");
    if (begin == std::string::npos) return {};
    std::vector<std::string> rows;
    std::istringstream in(out.substr(begin));
    for (std::string row; std::getline(in, row);) {
        rows.push_back(row);
        if (row.starts_with("   prioridade: ")) break;
    }
    return rows;
}

/// The name the display line gave the captured display.
std::string capturedName(const DaemonProcess& d) {
    const std::string out = d.out();
    const std::string_view prefix = "🖥  transmitindo ";
    const size_t begin = out.find(prefix);
    if (begin == std::string::npos) return {};
    const size_t end = out.find(" (", begin);
    return out.substr(begin + prefix.size(), end - begin - prefix.size());
}

/// The one metrics file of a daemon started in a home of its own.
std::string metricsFile(const DaemonProcess& d) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(d.vextor() / "metrics", ec))
        if (entry.path().extension() == ".jsonl") files.push_back(entry.path().string());
    return files.size() == 1 ? files.front()
                             : std::string("(" + std::to_string(files.size()) + " files)");
}

TEST_F(DaemonTest, TheStartBannerHasTheRowsOfTheTransportsAndTokensInForce) {
    struct Case {
        std::vector<std::string> args;
        bool quic, tcp, requirePairing;
        // Empty: the home token made up at start, six digits printed in clear.
        std::string homeToken;
        std::string remoteToken = "desligado — de fora da rede local ninguém entra";
    };
    const Case cases[] = {
        {{}, true, true, false, ""},
        {{"--transport", "quic", "--token", "caseiro"}, true, false, false, "caseiro"},
        {{"--transport", "tcp"}, false, true, false, ""},
        // Paired devices speak QUIC only, so the lab transport is left out.
        {{"--require-pairing"}, true, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto d = start(with([&](DaemonProcess::Options& o) { o.args = c.args; }));
        const std::vector<std::string> rows = bannerOf(*d);
        ASSERT_FALSE(rows.empty()) << d->out() << d->err();
        const std::string port = std::to_string(d->port());

        std::vector<std::string> expected = {
            "🖥  vx-host-proto: 320x240 @ 60 fps, 12000 kbps, H.264 x264 low-latency",
            "   telas: " + capturedName(*d) + " (transmitindo)",
        };
        if (c.quic) {
            const std::string fingerprint =
                nlohmann::json::parse(ask(*d, R"({"cmd":"status"})", ".fingerprint").out)
                    .get<std::string>();
            expected.push_back("   QUIC/UDP " + port +
                               " (mDNS _vxlab._udp), criptografado · pacing até 35 Mbps · "
                               "controle de taxa on · chave do host " +
                               fingerprint);
        }
        if (c.tcp)
            expected.push_back("   TCP " + port +
                               " (mDNS _vxlab._tcp), sem criptografia — só para comparar");
        // What the routes say depends on this machine's interfaces: a namespace test has them.
        const size_t routesRow = expected.size();
        expected.push_back("   rotas: ");
        if (c.quic)
            expected.push_back("   aparelhos pareados: 0 · parear um novo: vx-host-proto pair --qr "
                               "· convidar: vx-host-proto invite · lista: vx-host-proto devices");
        size_t homeRow = 0;
        if (c.requirePairing) {
            expected.push_back(
                "   token de laboratório: DESLIGADO (--require-pairing: só aparelho pareado)");
        } else {
            homeRow = expected.size();
            expected.push_back("   token de casa (só da rede local): " + c.homeToken);
            expected.push_back("   token remoto (tailnet): " + c.remoteToken);
        }
        expected.push_back("   ⚠️  LAN de laboratório ou tailnet própria apenas.");
        expected.push_back("   métricas: " + metricsFile(*d));
        // What the system allowed this test's user: the daemon's threads are checked against it
        // on their own.
        const size_t priorityRow = expected.size();
        expected.push_back("   prioridade: ");

        ASSERT_EQ(rows.size(), expected.size()) << d->out();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i == routesRow || i == priorityRow) {
                EXPECT_TRUE(rows[i].starts_with(expected[i])) << rows[i];
                continue;
            }
            if (homeRow != 0 && i == homeRow && c.homeToken.empty()) {
                EXPECT_TRUE(rows[i].starts_with(expected[i])) << rows[i];
                const std::string token = rows[i].substr(expected[i].size());
                EXPECT_EQ(token.size(), 6u) << rows[i];
                EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << rows[i];
                continue;
            }
            EXPECT_EQ(rows[i], expected[i]);
        }
        EXPECT_EQ(d->out().find("pareamento aberto"), std::string::npos);
    }
}

/// The kernel's account of CPU time, in a file of the test's own that the daemon reads in its
/// place (VX_CPU_STAT): two cores, idle or busy as the test says.
class CpuAccount {
public:
    explicit CpuAccount(bool idle) {
        // Read by daemons of other users too.
        fs::permissions(dir_.path(),
                        fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        advance(idle);
    }
    /// A second more of both cores, idle or busy. Replaced whole, so that the daemon never reads
    /// half of it.
    void advance(bool idle) {
        (idle ? idle_ : busy_) += 200;
        const fs::path next = dir_.path() / "stat.next";
        std::ofstream(next) << "cpu  " << busy_ << " 0 0 " << idle_ << " 0 0 0 0 0 0\n"
                            << "cpu0 0 0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0 0 0\n";
        fs::rename(next, path());
    }
    fs::path path() const { return dir_.path() / "stat"; }

private:
    TempDir dir_;
    uint64_t idle_ = 0, busy_ = 0;
};

/// The daemon's time-critical threads as the kernel shows them.
std::vector<ThreadScheduling> streamThreads(pid_t daemon) {
    std::vector<ThreadScheduling> out;
    for (const auto& [tid, s] : test::allThreads(daemon))
        if (s.name == "vx.state" || s.name == "vx.input" || s.name == "vx.quic.server")
            out.push_back(s);
    return out;
}

// The banner's priority row is what the daemon's time-critical threads have, read from /proc, on
// a computer whose cores are contended; with CAP_SYS_NICE (root) that is the real-time class.
TEST_F(DaemonTest, TheStreamThreadsHaveThePriorityTheBannerSays) {
    CpuAccount busy(false);
    auto d = start(with([&](DaemonProcess::Options& o) {
        o.env.emplace_back("VX_CPU_STAT", busy.path().string());
    }));
    const std::vector<std::string> rows = bannerOf(*d);
    const auto row = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
        return r.starts_with("   prioridade: ");
    });
    ASSERT_NE(row, rows.end()) << d->out();
    if (test::haveCapability(CAP_SYS_NICE)) {
        EXPECT_EQ(*row,
                  "   prioridade: tempo real (SCHED_RR 10) na captura, codificação, rede, estado e "
                  "entrada com a CPU disputada · nice -10 na codificação · nice -5 no "
                  "servidor X com a CPU disputada");
    }
    const bool realtime = row->find("tempo real (SCHED_RR 10") != std::string::npos;
    const bool nice = row->find("nice -10") != std::string::npos;
    const std::vector<ThreadScheduling> threads = streamThreads(d->pid());
    for (const ThreadScheduling& s : threads) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.policy, realtime ? SCHED_RR : SCHED_OTHER);
        EXPECT_EQ(s.realtime, realtime ? 10 : 0);
        EXPECT_EQ(s.nice, nice ? -10 : 0);
    }
    EXPECT_EQ(threads.size(), 3u);
    const auto server = test::threadScheduling(xvfb->pid(), xvfb->pid());
    ASSERT_TRUE(server);
    EXPECT_EQ(server->nice,
              row->ends_with(" no servidor X com a CPU disputada") ? ServerPriorityHold::kNice : 0);
}

// On a calm computer a raised thread only wakes later, so the time-critical threads and the X
// server run as any other; once threads wait for cores they take their priority back within a
// few readings.
TEST_F(DaemonTest, TheStreamThreadsAndTheXServerTakeTheirPriorityOnlyWhileTheComputerIsContended) {
    if (!test::haveCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs CAP_SYS_NICE";
    CpuAccount account(true);
    auto d = start(with([&](DaemonProcess::Options& o) {
        o.env.emplace_back("VX_CPU_STAT", account.path().string());
    }));
    ASSERT_FALSE(bannerOf(*d).empty()) << d->out();
    auto serverNice = [] { return test::threadScheduling(xvfb->pid(), xvfb->pid()).value().nice; };
    auto all = [&](int policy, int nice, int server) {
        const std::vector<ThreadScheduling> threads = streamThreads(d->pid());
        return threads.size() == 3 && serverNice() == server &&
               std::all_of(threads.begin(), threads.end(),
                           [&](auto& s) { return s.policy == policy && s.nice == nice; });
    };
    // Each step: the account moves on, then the daemon reads it within a few readings.
    auto becomes = [&](bool idle, int policy, int nice, int server) {
        account.advance(idle);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!all(policy, nice, server) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return all(policy, nice, server);
    };
    EXPECT_TRUE(becomes(true, SCHED_OTHER, 0, 0));
    EXPECT_TRUE(becomes(false, SCHED_RR, -10, ServerPriorityHold::kNice));
    for (const ThreadScheduling& s : streamThreads(d->pid()))
        EXPECT_EQ(s.realtime, 10) << s.name;
}

// Two daemons on one X server: the server keeps the raised nice while either captures, and gets
// back the nice it had when the last one ends, also when that one is killed with SIGKILL (as the
// tray app kills a daemon that does not stop).
TEST_F(DaemonTest, TheXServerGetsItsNiceBackWhenTheLastDaemonEndsHoweverItEnds) {
    if (!test::haveCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs CAP_SYS_NICE";
    auto serverNice = [] { return test::threadScheduling(xvfb->pid(), xvfb->pid()).value().nice; };
    ASSERT_EQ(serverNice(), 0);
    const std::string raised = " · nice -5 no servidor X com a CPU disputada";
    // Cores taken for good: the daemons hold the server while they capture.
    CpuAccount busy(false);
    // One user's session: the daemons share its runtime folder, where the keeper is found.
    TempDir runtime;
    auto onBusyCores = with([&](DaemonProcess::Options& o) {
        o.env.emplace_back("VX_CPU_STAT", busy.path().string());
        o.env.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());
    });
    auto first = start(onBusyCores);
    // Kept by another keeper than the one in `runtime`, the server would already be raised when
    // ours came: the keepers of this server, wherever they are, say whose.
    ASSERT_TRUE(bannerOf(*first).back().ends_with(raised))
        << first->out() << "server nice " << serverNice() << ", its keepers:\n"
        << run("ss -xlpH | grep -F xserver-nice-" + std::to_string(xvfb->pid()) + "-").out;
    auto second = start(onBusyCores);
    ASSERT_TRUE(bannerOf(*second).back().ends_with(raised)) << second->out();
    EXPECT_EQ(serverNice(), -5);

    first->signal(SIGTERM);
    EXPECT_EQ(first->waitExit(), 0);
    EXPECT_EQ(serverNice(), -5);

    second->signal(SIGKILL);
    EXPECT_EQ(second->waitExit(), 128 + SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return serverNice() == 0; }, 3s)) << serverNice();

    // The next daemon finds the nice the server had, and puts it back in its turn.
    auto third = start(onBusyCores);
    ASSERT_TRUE(bannerOf(*third).back().ends_with(raised)) << third->out();
    third->signal(SIGTERM);
    EXPECT_EQ(third->waitExit(), 0);
    EXPECT_EQ(serverNice(), 0);
}

/// The keeper of `server`'s nice: the process that listens on the keeper's socket of that
/// server.
std::optional<pid_t> keeperOf(pid_t server) {
    const auto r = run("ss -xlpH | awk '$5 ~ \"xserver-nice-" + std::to_string(server) +
                       "-\"' | sed -n 's/.*pid=\\([0-9]*\\).*/\\1/p' | head -n1");
    if (r.status != 0 || r.out.empty()) return std::nullopt;
    return pid_t(std::stoi(r.out));
}

// A hold on the X server being taken as the daemon is told to end waits for its keeper's answer
// (a keeper starting on a busy computer, here a stopped one), for up to two seconds: the daemon
// ends without waiting for it, as the keeper puts the nice back itself once no holder is left.
TEST_F(DaemonTest, AnEndDoesNotWaitForAHoldOnTheXServerBeingTaken) {
    if (!test::haveCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs CAP_SYS_NICE";
    XvfbServer screen(320, 240);
    ASSERT_TRUE(screen.ok());
    CpuAccount busy(false);
    TempDir runtime;
    auto onBusyCores = with([&](DaemonProcess::Options& o) {
        o.display = screen.display();
        o.env.emplace_back("VX_CPU_STAT", busy.path().string());
        o.env.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());
    });
    auto first = start(onBusyCores);
    ASSERT_TRUE(bannerOf(*first).back().ends_with(" no servidor X com a CPU disputada"))
        << first->out();
    const auto keeper = keeperOf(screen.pid());
    ASSERT_TRUE(keeper);
    ASSERT_EQ(::kill(*keeper, SIGSTOP), 0);
    // The second daemon's hold waits in the stopped keeper's queue of connections.
    auto second = start(onBusyCores);
    const std::string queued = "ss -xlH | awk '$5 ~ \"xserver-nice-" +
                               std::to_string(screen.pid()) + "-\" && $3 > 0' | grep -q .";
    const bool waiting = waitUntil([&] { return run(queued).status == 0; }, 20s);
    const auto signalled = std::chrono::steady_clock::now();
    second->signal(SIGTERM);
    const auto status = second->waitExit();
    const auto took = std::chrono::steady_clock::now() - signalled;
    ::kill(*keeper, SIGCONT);
    ASSERT_TRUE(waiting) << run("ss -xl").out;
    EXPECT_EQ(status, 0) << second->out() << second->err();
    EXPECT_LT(took, 1200ms);
    first->signal(SIGTERM);
    EXPECT_EQ(first->waitExit(), 0);
    EXPECT_TRUE(waitUntil(
        [&] { return test::threadScheduling(screen.pid(), screen.pid()).value().nice == 0; }, 3s));
}

/// The start time of process `pid` (/proc/PID/stat's twenty-second field); 0 when it is gone.
uint64_t startTimeOf(pid_t pid) {
    std::string stat;
    if (!std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat)) return 0;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field;)
        ++i;
    return std::stoull(field);
}

/// The abstract Unix address `name`.
sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

/// Passes on what arrives on each connection to `listener` to a connection of its own to
/// `target`, and back, descriptors included (MIT-SHM hands the server one), until killed. System
/// calls only: it runs in a fork of the test.
[[noreturn]] void forwardConnections(int listener, const sockaddr_un& target, socklen_t length) {
    constexpr int kPairs = 32;
    pollfd fds[1 + 2 * kPairs];
    fds[0] = {listener, POLLIN, 0};
    int used = 1;
    static char data[1 << 16];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
    for (;;) {
        if (poll(fds, nfds_t(used), -1) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client >= 0 && server >= 0 && used < 1 + 2 * kPairs &&
                connect(server, reinterpret_cast<const sockaddr*>(&target), length) == 0) {
                fds[used++] = {client, POLLIN, 0};
                fds[used++] = {server, POLLIN, 0};
            } else {
                close(client);
                close(server);
            }
            continue;
        }
        for (int i = 1; i < used; ++i) {
            if (fds[i].revents == 0) continue;
            const int pair = (i - 1) / 2 * 2 + 1; // the client's place; the server's follows
            const int to = fds[i == pair ? pair + 1 : pair].fd;
            iovec in{data, sizeof data};
            msghdr m{};
            m.msg_iov = &in;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(fds[i].fd, &m, MSG_CMSG_CLOEXEC);
            if (n <= 0) {
                close(fds[pair].fd);
                close(fds[pair + 1].fd);
                fds[pair] = fds[used - 2];
                fds[pair + 1] = fds[used - 1];
                used -= 2;
                break;
            }
            for (size_t sent = 0; sent < size_t(n);) {
                iovec out{data + sent, size_t(n) - sent};
                msghdr o{};
                o.msg_iov = &out;
                o.msg_iovlen = 1;
                if (sent == 0 && m.msg_controllen > 0) {
                    o.msg_control = control;
                    o.msg_controllen = m.msg_controllen;
                }
                const ssize_t w = sendmsg(to, &o, MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += size_t(w);
            }
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                    for (size_t k = 0; k < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k)
                        close(reinterpret_cast<const int*>(CMSG_DATA(c))[k]);
        }
    }
}

/// An X server of `user`'s own as a client sees it: a process of that user named "Xfwd" that
/// listens on a display of its own and hands each connection on to the X server `target`. Its
/// listening process can end while the connections it took go on through its child, as a
/// forwarder's do: a capture is then left with the pid of a process that is gone.
class XForwarder {
public:
    XForwarder(uid_t user, const std::string& target) {
        socklen_t targetLength = 0, length = 0;
        const sockaddr_un to = abstractAddress("/tmp/.X11-unix/X" + target.substr(1), targetLength);
        sockaddr_un address{};
        for (int n = 400; n < 1000 && display_.empty(); ++n) {
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
            address = abstractAddress(name, length);
            const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (!fs::exists(name) &&
                bind(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0)
                display_ = ":" + std::to_string(n);
            close(probe);
        }
        int report[2];
        if (display_.empty() || pipe2(report, O_CLOEXEC) != 0) return;
        listener_ = fork();
        if (listener_ == 0) {
            close(report[0]);
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                setresuid(user, user, user) != 0 || prctl(PR_SET_NAME, "Xfwd") != 0 ||
                bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
                listen(fd, 16) != 0)
                _exit(1);
            const pid_t child = fork();
            if (child == 0) forwardConnections(fd, to, targetLength);
            if (write(report[1], &child, sizeof child) != sizeof child) _exit(2);
            for (;;)
                pause();
        }
        close(report[1]);
        if (read(report[0], &forwarder_, sizeof forwarder_) != sizeof forwarder_) forwarder_ = -1;
        close(report[0]);
    }
    ~XForwarder() {
        endListener();
        if (forwarder_ > 0) ::kill(forwarder_, SIGKILL);
    }
    bool ok() const { return listener_ > 0 && forwarder_ > 0; }
    const std::string& display() const { return display_; }
    /// The process that listens, which the connections' peer names.
    pid_t listener() const { return listener_; }
    /// Ends the listening process and reaps it: its pid is free for the next process started.
    void endListener() {
        if (listener_ <= 0) return;
        ::kill(listener_, SIGKILL);
        waitpid(listener_, nullptr, 0);
        listener_ = -1;
    }

private:
    pid_t listener_ = -1, forwarder_ = -1;
    std::string display_;
};

/// A process of root's named `name` at `pid`, a pid no process has now: the next process started
/// with the pid of one that ended. -1 when the kernel would not give that pid.
pid_t startAtPid(pid_t pid, const char* name) {
    // The kernel's clone_args up to the pid asked for (its first version).
    struct {
        uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
            setTidSize;
    } args{};
    args.exitSignal = SIGCHLD;
    args.setTid = reinterpret_cast<uintptr_t>(&pid);
    args.setTidSize = 1;
    const long child = syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        prctl(PR_SET_NAME, name);
        for (;;)
            pause();
    }
    return pid_t(child);
}

/// A process of user `uid` that holds the abstract socket `name`, listening and never
/// answering, until it is killed.
pid_t holdAbstractName(uid_t uid, const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(name, length);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            listen(fd, 16) != 0)
            _exit(1);
        for (;;)
            pause();
    }
    return pid;
}

// The daemon given CAP_SYS_NICE (setcap, as its manual offers) in the hands of another local
// user, with the keeper root installed beside it: the raise goes to the X server its capture
// connected to, the user's own or root's (a display manager's), and to no other process. A
// process that took the pid of a server that went away keeps its nice, and the host says once why
// it gives the raise up; a record the user wrote does not take root's server off the nice root
// gave it; and another user holding the name keepers were once reached by keeps nobody's server
// from its raise.
TEST_F(DaemonTest, ADaemonWithTheCapabilityRaisesOnlyTheXServerItCaptures) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to set a capability and act as two users";
    if (!haveProgram("setcap")) GTEST_SKIP() << "setcap is not installed";
    constexpr uid_t kUser = 64716, kOther = 64717;
    TempDir bin;
    fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const fs::path program = bin / "vx-host-proto";
    fs::copy_file(kProgram, program);
    fs::copy_file(fs::path(kProgram).parent_path() / "vx-nice-keeper", bin / "vx-nice-keeper");
    ASSERT_EQ(run("setcap cap_sys_nice+ep " + shellQuote(program.string())).status, 0);
    // The user's runtime folder, private as a session's.
    auto runtimeFolder = [&] {
        auto folder = std::make_unique<TempDir>();
        EXPECT_EQ(chown(folder->path().c_str(), kUser, kUser), 0);
        return folder;
    };
    auto daemonOf = [&](const std::string& display, const TempDir& runtime,
                        const CpuAccount& account) {
        return std::make_unique<DaemonProcess>(
            program.string(), with([&](DaemonProcess::Options& o) {
                o.display = display;
                o.user = kUser;
                o.env = {{"VX_CPU_STAT", account.path().string()},
                         {"XDG_RUNTIME_DIR", runtime.path().string()},
                         // A program with a capability cannot be looked into by the leak
                         // checker, which ends it with an error.
                         {"ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_abort=0"}};
            }));
    };
    auto niceOf = [](pid_t pid) {
        const auto s = threadScheduling(pid, pid);
        return s ? s->nice : 99;
    };
    auto ends = [](DaemonProcess& d) {
        d.signal(SIGTERM);
        EXPECT_EQ(d.waitExit(), 0) << d.out() << d.err();
    };
    const std::string raised = " · nice -5 no servidor X com a CPU disputada";
    {
        SCOPED_TRACE("the user's own X server went away and a process of root's took its pid");
        XForwarder own(kUser, xvfb->display());
        ASSERT_TRUE(own.ok());
        CpuAccount account(true);
        const auto runtime = runtimeFolder();
        auto d = daemonOf(own.display(), *runtime, account);
        // Contended until the account's first span is read: the server is raised, then let go
        // once the cores are seen idle.
        ASSERT_TRUE(bannerOf(*d).back().ends_with(raised)) << d->out() << d->err();
        const pid_t pid = own.listener();
        EXPECT_EQ(niceOf(pid), -5);
        account.advance(true);
        EXPECT_TRUE(waitUntil([&] { return niceOf(pid) == 0; }, 5s)) << niceOf(pid);
        own.endListener();
        const pid_t other = startAtPid(pid, "Xfwd");
        ASSERT_EQ(other, pid) << "the kernel did not give the pid again";
        account.advance(false);
        const std::string told =
            "aviso: o processo do servidor X (pid " + std::to_string(pid) + ") terminou";
        waitUntil([&] { return d->err().find(told) != std::string::npos || niceOf(other) != 0; },
                  5s);
        // A raise that would come after the line is given its time.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(niceOf(other), 0);
        const std::string err = d->err();
        EXPECT_NE(err.find(told), std::string::npos) << err;
        EXPECT_EQ(err.find(told), err.rfind(told)) << err;
        ends(*d);
        ::kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    {
        SCOPED_TRACE("root's X server, as a display manager's");
        XvfbServer screen(320, 240);
        ASSERT_TRUE(screen.ok());
        CpuAccount busy(false);
        const auto runtime = runtimeFolder();
        // Raised while the user's daemon captures, and back after it.
        auto d = daemonOf(screen.display(), *runtime, busy);
        ASSERT_TRUE(bannerOf(*d).back().ends_with(raised)) << d->out() << d->err();
        EXPECT_EQ(niceOf(screen.pid()), -5);
        ends(*d);
        EXPECT_TRUE(waitUntil([&] { return niceOf(screen.pid()) == 0; }, 3s));
        // Set to the raised nice by root; the user writes the record a killed keeper leaves.
        ASSERT_EQ(setpriority(PRIO_PROCESS, id_t(screen.pid()), -5), 0);
        const fs::path records = runtime->path() / "vx-host";
        fs::create_directories(records);
        fs::permissions(records, fs::perms::owner_all);
        const fs::path record = records / ("xserver-nice-" + std::to_string(screen.pid()) + "-" +
                                           std::to_string(startTimeOf(screen.pid())));
        std::ofstream(record) << "raised 1\n";
        for (const fs::path& mine : {records, record})
            ASSERT_EQ(chown(mine.c_str(), kUser, kUser), 0);
        d = daemonOf(screen.display(), *runtime, busy);
        ASSERT_FALSE(bannerOf(*d).empty()) << d->out() << d->err();
        ends(*d);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(niceOf(screen.pid()), -5);
    }
    {
        SCOPED_TRACE("another user holds the name keepers were once reached by");
        XForwarder own(kUser, xvfb->display());
        ASSERT_TRUE(own.ok());
        const pid_t squatter =
            holdAbstractName(kOther, "vx-host/xserver-nice/" + std::to_string(kUser) + "/" +
                                         std::to_string(own.listener()) + "/" +
                                         std::to_string(startTimeOf(own.listener())));
        CpuAccount busy(false);
        const auto runtime = runtimeFolder();
        auto d = daemonOf(own.display(), *runtime, busy);
        EXPECT_TRUE(bannerOf(*d).back().ends_with(raised)) << d->out() << d->err();
        EXPECT_EQ(niceOf(own.listener()), -5);
        ends(*d);
        EXPECT_TRUE(waitUntil([&] { return niceOf(own.listener()) == 0; }, 3s));
        ::kill(squatter, SIGKILL);
        waitpid(squatter, nullptr, 0);
    }
    // Whatever the user's programs left (a keeper that had nothing to put back).
    run("pkill -KILL -u " + std::to_string(kUser));
}

TEST_F(DaemonTest, TheBannerSaysWhatRegionDeltasDoRightAfterTheRoutes) {
    struct Case {
        std::vector<std::string> args;
        // Empty: no region-delta row.
        std::string row;
    };
    const std::string on =
        "   delta por regiões: LIGADO para cliente com media.delta.v1 (só QUIC), ";
    const Case cases[] = {
        {{}, ""},
        // The tile cache needs deltas that are sent: the shadow row has no word of it.
        {{"--delta", "shadow", "--tile-cache", "on"},
         "   delta por regiões: SOMBRA (mede o que o delta mandaria; manda H.264), codec lz4"},
        {{"--delta", "on", "--delta-codec", "lzfse"}, on + "codec lzfse"},
        {{"--delta", "on", "--region-refresh", "on", "--tile-cache", "on"},
         on + "codec lz4 · refresh seletivo LIGADO (media.region_refresh.v1) · cache de tiles "
              "LIGADO (media.tile_cache.v1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto d = start(with([&](DaemonProcess::Options& o) { o.args = c.args; }));
        const std::vector<std::string> rows = bannerOf(*d);
        ASSERT_FALSE(rows.empty()) << d->out() << d->err();
        const auto routes = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
            return r.starts_with("   rotas: ");
        });
        ASSERT_NE(routes, rows.end()) << d->out();
        const auto delta = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
            return r.starts_with("   delta por regiões: ");
        });
        if (c.row.empty()) {
            EXPECT_EQ(delta, rows.end()) << d->out();
            continue;
        }
        ASSERT_NE(delta, rows.end()) << d->out();
        EXPECT_EQ(delta, routes + 1) << d->out();
        EXPECT_EQ(*delta, c.row);
    }
}

TEST_F(DaemonTest, TokenFilesAreNamedAsGivenNeverPrinted) {
    TempDir home;
    fs::create_directories(home / "segredos");
    const fs::path homeFile = home / "segredos" / "casa";
    const fs::path remoteFile = home / "segredos" / "remoto";
    std::ofstream(homeFile) << "483920\n";
    std::ofstream(remoteFile) << "um-token-remoto-forte\n";
    fs::permissions(homeFile, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(remoteFile, fs::perms::owner_read | fs::perms::owner_write);
    auto d = start(with([&](DaemonProcess::Options& o) {
        o.home = home.path();
        o.args = {"--lan-token-file", "~/segredos/casa", "--remote-token-file",
                  remoteFile.string()};
    }));
    const std::vector<std::string> rows = bannerOf(*d);
    ASSERT_FALSE(rows.empty()) << d->out() << d->err();
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        "   token de casa (só da rede local): do arquivo ~/segredos/casa"),
              rows.end())
        << d->out();
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        "   token remoto (tailnet): do arquivo " + remoteFile.string()),
              rows.end())
        << d->out();
    EXPECT_EQ(d->out().find("483920"), std::string::npos);
    EXPECT_EQ(d->out().find("um-token-remoto-forte"), std::string::npos);
}

TEST_F(DaemonTest, PairAtStartOpensTheWindowAfterTheBanner) {
    auto d = start(with([](DaemonProcess::Options& o) { o.args = {"--pair"}; }));
    ASSERT_TRUE(d->waitForOutput("🔐 pareamento aberto (")) << d->out() << d->err();
    const std::string out = d->out();
    EXPECT_LT(out.find("\n   métricas: "), out.find("🔐 pareamento aberto (")) << out;
    EXPECT_EQ(ask(*d, R"({"cmd":"status"})", ".pairing.open").out, "true\n");
}

TEST_F(DaemonTest, TheConfigurationRecordDescribesTheSettingsAndTheMachine) {
    TempDir home;
    RegistryFixture registry(home.path());
    auto d = start(with([&](DaemonProcess::Options& o) {
        o.home = home.path();
        o.args = {"--fps", "30", "--pace-mbps", "12.5"};
    }));
    ASSERT_FALSE(bannerOf(*d).empty()) << d->out() << d->err();
    std::string record;
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& line : d->metricsLines())
            if (line.find(R"("kind":"config")") != std::string::npos) record = line;
        return !record.empty();
    })) << d->out();

    const std::string types =
        R"(def whole: type == "number" and . == floor;)"
        R"( (del(.kind, .t) | keys | length) == 29)"
        R"( and ([.width, .height, .fps, .bitrate_kbps, .port, .displays, .paired_devices])"
        R"(      | all(whole)))"
        R"( and ([.scale, .pace_mbps] | all(type == "number")))"
        R"( and ([.codec, .mac_model, .cpu, .macos, .rate_control, .fec, .delta, .delta_codec,)"
        R"(       .region_refresh, .tile_cache, .cursor_overlay, .focus, .refine, .copy_rect,)"
        R"(       .semantic, .progressive, .p2p] | all(type == "string")))"
        R"( and ([.low_power_mode, .require_pairing] | all(type == "boolean")))";
    EXPECT_EQ(run("jq -e " + shellQuote(types), record).out, "true\n") << record;

    const std::string values =
        R"(.width == 320 and .height == 240 and .fps == 30 and .bitrate_kbps == 12000)"
        R"( and .scale == 1 and .port == )" +
        std::to_string(d->port()) +
        R"( and .codec == "h264" and .displays == 1 and .transports == ["tcp", "quic"])"
        R"( and .pace_mbps == 12.5 and .rate_control == "on" and .delta == "off")"
        R"( and .delta_codec == "lz4" and .require_pairing == false and .paired_devices == 2)";
    EXPECT_EQ(run("jq -e " + shellQuote(values), record).out, "true\n") << record;

    // The machine as the system's own tools see it.
    const std::string cpu =
        run("sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n 1").out;
    const std::string expectedCpu = cpu.empty() ? "?\n" : cpu;
    EXPECT_EQ(run("jq -r .cpu", record).out, expectedCpu);
    const std::string os =
        run(". /etc/os-release 2>/dev/null && printf '%s\\n' \"$PRETTY_NAME\"").out;
    EXPECT_EQ(run("jq -r .macos", record).out, os.empty() || os == "\n" ? "?\n" : os);
}

TEST_F(DaemonTest, TheBannerListsEveryMonitorAndMarksTheCapturedOne) {
    if (!haveProgram("xrandr")) GTEST_SKIP() << "xrandr is not installed";
    XvfbServer screen(640, 480);
    ASSERT_TRUE(screen.ok());
    ASSERT_EQ(run(screen.env() + "xrandr --setmonitor esquerda 320/85x480/127+0+0 screen && " +
                  screen.env() + "xrandr --setmonitor direita 320/85x480/127+320+0 none")
                  .status,
              0);
    auto d = start(with([&](DaemonProcess::Options& o) { o.display = screen.display(); }));
    const std::vector<std::string> rows = bannerOf(*d);
    ASSERT_GE(rows.size(), 2u) << d->out() << d->err();
    const std::string captured = capturedName(*d);
    const std::string other = captured == "esquerda" ? "direita" : "esquerda";
    EXPECT_EQ(rows[1], "   telas: " + captured + " (transmitindo), " + other) << d->out();
    std::string record;
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& line : d->metricsLines())
            if (line.find(R"("kind":"config")") != std::string::npos) record = line;
        return !record.empty();
    }));
    EXPECT_EQ(run("jq -e '.displays == 2 and .width == 320'", record).out, "true\n") << record;
}

TEST_F(DaemonTest, ASoundServerThatNeverAnswersOnlyWarnsAndTheBannerFollows) {
    TempDir sound;
    const std::string socket = (sound / "pulse").string();
    ChildProcess stuck("exec socat -u UNIX-LISTEN:" + shellQuote(socket) + ",fork OPEN:/dev/null");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); }));
    auto d = start(with([&](DaemonProcess::Options& o) {
        o.args = {"--audio", "on"};
        o.env = {{"PULSE_SERVER", "unix:" + socket}};
    }));
    ASSERT_FALSE(bannerOf(*d).empty()) << d->out() << d->err();
    EXPECT_NE(d->err().find("aviso: captura de som indisponível ("), std::string::npos) << d->err();
}

TEST_F(DaemonTest, NoPixelToCaptureFailsTheStartWithStatus1) {
    auto d = start(with([](DaemonProcess::Options& o) { o.args = {"--scale", "0.001"}; }));
    EXPECT_EQ(d->waitExit(), 1) << d->out() << d->err();
    EXPECT_NE(d->out().find("falha ao iniciar: "), std::string::npos) << d->out();
    EXPECT_EQ(d->out().find("🖥"), std::string::npos) << d->out();
    for (const std::string& record : d->metricsLines())
        EXPECT_EQ(record.find(R"("kind":"config")"), std::string::npos) << record;
}

TEST_F(DaemonTest, ARegistryOthersMayChangeStopsStartUpAfterTheMetricsFolder) {
    TempDir home;
    fs::create_directories(home / ".vextor");
    writeFile(home / ".vextor" / "devices.json", bytesOf("{\"devices\":[]}"));
    ASSERT_EQ(::chmod((home / ".vextor" / "devices.json").c_str(), 0664), 0);
    auto d = start(with([&](DaemonProcess::Options& o) { o.home = home.path(); }));
    EXPECT_EQ(d->waitExit(), 2) << d->out() << d->err();
    EXPECT_EQ(d->out(), "⚠️  aparelhos: " + (home / ".vextor" / "devices.json").string() +
                            " pode ser alterado por outros usuários; use chmod 600\n");
    EXPECT_TRUE(fs::is_directory(home / ".vextor" / "metrics"));
    EXPECT_FALSE(fs::exists(home / ".vextor" / "host-identity.key"));
}

TEST_F(DaemonTest, AnUnreadableHostKeyEndsStartUpForARetry) {
    TempDir home;
    fs::create_directories(home / ".vextor");
    const fs::path key = home / ".vextor" / "host-identity.key";
    writeFile(key, bytesOf("not a key at all"));
    ::chmod(key.c_str(), 0600);
    auto d = start(with([&](DaemonProcess::Options& o) { o.home = home.path(); }));
    EXPECT_EQ(d->waitExit(), 3) << d->out() << d->err();
    EXPECT_NE(d->err(), "");
    const Bytes kept = readFile(key);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "not a key at all");
}

TEST_F(DaemonTest, APortInUseEndsStartUpForARetry) {
    const uint16_t port = freeUdpAndTcpPort();
    ASSERT_NE(port, 0);
    const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto d = start(with([&](DaemonProcess::Options& o) {
        o.args = {"--transport", "quic"};
        o.port = port;
    }));
    EXPECT_EQ(d->waitExit(), 4) << d->out() << d->err();
    EXPECT_FALSE(fs::exists(d->controlSocket()));
    ::close(held);
}

TEST_F(DaemonTest, AMetricsFolderThatIsAFileOnlyWarns) {
    TempDir home;
    fs::create_directories(home / ".vextor");
    writeFile(home / ".vextor" / "metrics", bytesOf("a file"));
    auto d = start(with([&](DaemonProcess::Options& o) { o.home = home.path(); }));
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    EXPECT_TRUE(d->out().starts_with("⚠️  sem arquivo de métricas: ")) << d->out();
}

TEST_F(DaemonTest, ASecondDaemonOnAnotherPortRunsWithoutTheControlSocket) {
    auto first = start();
    ASSERT_TRUE(first->waitReady()) << first->out() << first->err();
    auto second = start(with([&](DaemonProcess::Options& o) { o.home = first->home(); }));
    ASSERT_TRUE(second->waitForOutput(" (vx-host-proto pair/devices/revoke não vão funcionar)\n"))
        << second->out() << second->err();
    EXPECT_TRUE(second->out().starts_with("⚠️  outro host já atende em ")) << second->out();
    // Still serving, and the first one still answers.
    EXPECT_FALSE(second->exited());
    EXPECT_EQ(ask(*first, R"({"cmd":"status"})", ".port").out,
              std::to_string(first->port()) + "\n");
}

TEST_F(DaemonTest, BothExitSignalsSayGoodbyeRemoveTheSocketAndLeaveWholeRecords) {
    // Streaming starts beside the main loop and the pairing notices come from a timer: stopped
    // before its banner is out, or with its first pairing tick due at the same moment as the
    // signal, the farewell is still the last line.
    for (const bool afterBanner : {false, true})
        for (int number : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(strsignal(number)) +
                         (afterBanner ? ", after the banner" : ""));
            auto d = start();
            ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
            if (afterBanner) {
                ASSERT_FALSE(bannerOf(*d).empty()) << d->out() << d->err();
                // Held past the tick's first second, so that tick and signal wake together.
                d->signal(SIGSTOP);
                std::this_thread::sleep_for(1200ms);
                d->signal(number);
                d->signal(SIGCONT);
            } else {
                d->signal(number);
            }
            EXPECT_EQ(d->waitExit(), 0);
            EXPECT_TRUE(d->out().ends_with(kFarewell)) << d->out();
            EXPECT_FALSE(fs::exists(d->controlSocket()));
            for (const std::string& line : d->metricsLines())
                EXPECT_EQ(run("jq -e 'type == \"object\"' >/dev/null", line).status, 0) << line;
        }
}

TEST_F(DaemonTest, AStoppedProcessRecordsItsLag) {
    auto d = start();
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    // The probe starts right after the control socket and measures from its second tick on.
    std::this_thread::sleep_for(150ms);
    // Stopped well beyond the 250 ms looked for: where in its tick the probe was caught costs
    // part of its period.
    d->signal(SIGSTOP);
    std::this_thread::sleep_for(400ms);
    d->signal(SIGCONT);
    std::optional<nlohmann::json> lag;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const std::string& line : d->metricsLines()) {
                auto record = nlohmann::json::parse(line, nullptr, false);
                if (record.is_object() && record.value("event", "") == "process_lag") lag = record;
            }
            return lag.has_value();
        },
        10s));
    ASSERT_TRUE(lag);
    EXPECT_EQ((*lag)["kind"], "event");
    EXPECT_GE((*lag)["lag_ms"].get<int64_t>(), 250) << lag->dump();
}

/// What a device client saw, in order.
template <typename Event> struct Seen {
    std::mutex lock;
    std::vector<Event> events;
    void add(const Event& e) {
        std::lock_guard l(lock);
        events.push_back(e);
    }
    template <typename T> std::optional<T> find() {
        std::lock_guard l(lock);
        for (const Event& e : events)
            if (auto* t = std::get_if<T>(&e)) return *t;
        return std::nullopt;
    }
};

TEST_F(DaemonTest, ACodePairingAndARevocationReachTheConsoleTheRecordsAndTheDevice) {
    auto d = start();
    ASSERT_TRUE(d->waitReady()) << d->out() << d->err();
    EXPECT_EQ(ask(*d, R"({"cmd":"pair.open"})", ".pairing.open").out, "true\n");

    DispatchQueue queue{"vx.test.device"};
    const VXDeviceKey key = VXDeviceKey::generate();
    const std::string shortID = VXDeviceKey::shortFingerprint(key.fingerprint());
    Seen<VXPairingClient::Event> pairing;
    auto pairer = VXPairingClient::make(NetEndpoint::hostPort("127.0.0.1", d->port()), key,
                                        "iPad de Teste", std::nullopt, queue);
    pairer->onEvent = [&](const VXPairingClient::Event& e) { pairing.add(e); };
    pairer->start();
    ASSERT_TRUE(
        waitUntil([&] { return pairing.find<VXPairingClient::Comparing>().has_value(); }, 20s))
        << d->out();
    pairer->confirm(true);
    const std::string code = pairing.find<VXPairingClient::Comparing>()->code;
    EXPECT_EQ(ask(*d, R"({"cmd":"pair.status"})", ".pairing.pending.code").out,
              "\"" + code + "\"\n");
    EXPECT_EQ(ask(*d, R"({"cmd":"pair.approve","code":")" + code + "\"}", ".ok").out, "true\n");
    ASSERT_TRUE(waitUntil([&] { return pairing.find<VXPairingClient::Paired>().has_value(); }, 20s))
        << d->out();
    const std::string pairedLine =
        "✅ iPad de Teste (" + shortID + ") pareado: Ver a tela, Controlar mouse e teclado\n";
    EXPECT_TRUE(d->waitForOutput(pairedLine)) << d->out();
    pairer->cancel();

    // The paired device comes back with its own key.
    Seen<VXQuicClient::Event> session;
    auto client = VXQuicClient::make(NetEndpoint::hostPort("127.0.0.1", d->port()),
                                     VXClientCredential::device(key), queue, std::nullopt, false,
                                     [](ByteSpan) { return true; });
    client->onEvent = [&](const VXQuicClient::Event& e) { session.add(e); };
    client->start();
    ASSERT_TRUE(waitUntil([&] { return session.find<VXQuicClient::Ready>().has_value(); }, 20s));
    EXPECT_EQ(ask(*d, R"({"cmd":"status"})", ".client").out,
              "\"iPad de Teste (" + shortID + ") por QUIC\"\n");

    EXPECT_EQ(
        ask(*d, R"({"cmd":"revoke","id":")" + hex(key.fingerprint()).substr(0, 8) + "\"}", ".ok")
            .out,
        "true\n");
    EXPECT_TRUE(waitUntil([&] { return session.find<VXQuicClient::Denied>().has_value(); }, 20s));
    if (auto denied = session.find<VXQuicClient::Denied>()) {
        EXPECT_EQ(denied->reason, VXDenial::deviceUnknown);
    }
    EXPECT_TRUE(d->waitForOutput("⛔️ iPad de Teste (" + shortID + ") revogado\n")) << d->out();
    client->cancel();
    queue.sync([] {});

    std::vector<nlohmann::json> events;
    for (const std::string& line : d->metricsLines()) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.value("kind", "") == "event" && record.value("event", "").starts_with("device_"))
            events.push_back(record);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "device_paired");
    EXPECT_EQ(events[0]["device"], shortID);
    EXPECT_EQ(events[0]["capabilities"], nlohmann::json({"view_screen", "control_input"}));
    EXPECT_EQ(events[1]["event"], "device_revoked");
    EXPECT_EQ(events[1]["device"], shortID);
}

// A package upgrade puts a new program file where the daemon's was, a removal deletes it: the
// daemon says once that a restart is due, and ends when its program is gone, so that a removed
// host never goes on serving.
TEST_F(DaemonTest, ARunningHostSaysWhenItsProgramWasUpgradedAndEndsWhenItWasRemoved) {
    TempDir bin;
    const fs::path program = bin / "vx-host-proto";
    fs::copy_file(kProgram, program);
    auto d = std::make_unique<DaemonProcess>(program.string(),
                                             with([&](auto& o) { o.display = xvfb->display(); }));
    ASSERT_TRUE(d->waitReady());
    const std::string upgraded = "o vx-host-proto foi atualizado; reinicie o host";
    // As dpkg installs a file: written beside, then renamed over the old one.
    fs::copy_file(kProgram, bin / "vx-host-proto.dpkg-new");
    fs::rename(bin / "vx-host-proto.dpkg-new", program);
    EXPECT_TRUE(waitUntil([&] { return d->err().find(upgraded) != std::string::npos; }, 10s))
        << d->err();
    EXPECT_FALSE(d->exited());
    EXPECT_EQ(d->request("{\"cmd\":\"ping\"}").empty(), false);
    fs::remove(program);
    EXPECT_EQ(d->waitExit(10s), 0);
    EXPECT_NE(d->out().find("📦 o vx-host-proto foi removido deste computador"), std::string::npos)
        << d->out();
    EXPECT_FALSE(fs::exists(d->controlSocket()));
    size_t told = 0;
    for (size_t at = 0; (at = d->err().find(upgraded, at)) != std::string::npos; ++at)
        ++told;
    EXPECT_EQ(told, 1u);
}

} // namespace
} // namespace vx::test
