// The host's routes: the texts built from them, the tailnet tool's output, tool runs through
// stand-in scripts, and the monitor's refresh rules on a manual clock and, in a network
// namespace, after a real address change.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "VXHostKit/services/TailnetInfo.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

VXInterfaceAddress at(const char* interface, const char* address) {
    return VXInterfaceAddress::parse(interface, address).value();
}

std::string writeScript(const test::TempDir& dir, const std::string& name,
                        const std::string& body) {
    const auto path = dir / name;
    // The temporary stream is closed at the end of this statement. The script must be complete and
    // no longer open for writing before it runs, or the kernel refuses to execute it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
}

int lineCount(const std::filesystem::path& path) {
    // A file that does not exist yet cannot be opened and counts as 0 lines, which the tests read
    // as "the tool has not run".
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

TEST(HostRoutes, Summary) {
    struct Case {
        HostRoutes routes;
        const char* expected;
    };
    // The fields are LAN addresses, tailnet addresses, MagicDNS name and client state. The tailnet
    // part prefers the name, then an IPv4 address even when an IPv6 one is listed first, then
    // IPv6. A name alone is enough to count as being on the tailnet, and the state never shows in
    // the text.
    const Case cases[] = {
        {{{"192.168.1.10"}, {}, {}, {}}, "Rede local 192.168.1.10 · fora da tailnet"},
        {{{}, {"fd7a:115c:a1e0::1", "100.101.102.103"}, {}, {}}, "Tailnet 100.101.102.103"},
        {{{}, {"fd7a:115c:a1e0::1"}, {}, {}}, "Tailnet fd7a:115c:a1e0::1"},
        {{{"10.0.0.2"}, {"100.64.0.5"}, "studio.tail1234.ts.net", "Running"},
         "Rede local 10.0.0.2 · Tailnet studio.tail1234.ts.net"},
        {{{}, {}, "studio.tail1234.ts.net", {}}, "Tailnet studio.tail1234.ts.net"},
        {{}, "fora da tailnet"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.routes.summary(), c.expected);
}

TEST(HostRoutes, QRRoutes) {
    struct Case {
        HostRoutes routes;
        std::optional<std::string> bonjour;
        std::vector<std::string> expected;
    };
    // One letter longer than the 255 of the Bonjour name below, which itself grows to 263 with its
    // "bonjour:" prefix. Both are expected to be left out.
    const std::string longName(256, 'a');
    const Case cases[] = {
        {{{"10.0.0.2", "fe80::1", "10.0.0.3", "10.0.0.4"}, {"100.64.0.5"}, "studio.ts.net", {}},
         "  Studio \n",
         {"bonjour:Studio", "10.0.0.2", "10.0.0.3", "studio.ts.net", "100.64.0.5"}},
        {{{"2001:db8::1", "2001:db8::2", "2001:db8::3"}, {}, {}, {}},
         " \t\n",
         {"2001:db8::1", "2001:db8::2"}},
        {{{"studio.ts.net"}, {"fd7a:115c:a1e0::1"}, "studio.ts.net", {}},
         std::nullopt,
         {"studio.ts.net", "fd7a:115c:a1e0::1"}},
        {{{"10.0.0.2"}, {}, longName, {}}, std::string(255, 'b'), {"10.0.0.2"}},
        {{}, std::nullopt, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.routes.qrRoutes(c.bonjour), c.expected);
}

TEST(HostRoutes, JSONRoundTripAndWrongTypes) {
    const HostRoutes full{
        {"192.168.1.10", "2001:db8::1"}, {"100.64.0.5"}, "studio.ts.net", "Running"};
    // Comparing the text pins the key names as well as the values. The JSON library sorts object
    // keys by default, so the order is stable.
    EXPECT_EQ(full.json().dump(),
              R"({"lan":["192.168.1.10","2001:db8::1"],"magic_dns":"studio.ts.net",)"
              R"("tailnet":["100.64.0.5"],"tailscale":"Running"})");
    EXPECT_EQ(HostRoutes::fromJSON(full.json()), full);
    // Absent optional values leave no key, while empty lists are still written.
    EXPECT_EQ(HostRoutes{}.json().dump(), R"({"lan":[],"tailnet":[]})");

    // Each field of the wrong type falls back to its empty value without an exception. The single
    // 7 costs the whole tailnet list, including the good address before it.
    const auto odd = nlohmann::json::parse(
        R"({"lan":"10.0.0.1","tailnet":["100.64.0.5",7],"magic_dns":5,"tailscale":null})");
    EXPECT_EQ(HostRoutes::fromJSON(odd), HostRoutes{});
    EXPECT_EQ(HostRoutes::fromJSON(nlohmann::json::array()), HostRoutes{});
    EXPECT_FALSE(HostRoutes{}.onTailnet());
    EXPECT_TRUE(full.onTailnet());
}

TEST(TailnetInfo, ParseStatus) {
    using S = TailnetInfo::CLIStatus;
    struct Case {
        const char* json;
        std::optional<S> expected;
    };
    // The name loses its outer spaces and tabs first and then one final dot, so "
    // \tstudio.ts.net.. " becomes "studio.ts.net.", still with a dot. A newline is not trimmed,
    // and a name with nothing left counts as absent. One address that is not a string empties the
    // list. An object without usable fields gives an empty status; text that is no JSON object
    // gives none at all.
    const Case cases[] = {
        {R"({"BackendState":"Running","Self":{"DNSName":"studio.tail1234.ts.net.",)"
         R"("TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::1234"]},"Peer":{}})",
         S{"studio.tail1234.ts.net", {"100.101.102.103", "fd7a:115c:a1e0::1234"}, "Running"}},
        {R"({"Self":{"DNSName":" \tstudio.ts.net.. "}})", S{"studio.ts.net.", {}, {}}},
        {R"({"Self":{"DNSName":"  \t "}})", S{}},
        {R"({"Self":{"DNSName":"."}})", S{}},
        {R"({"Self":{"DNSName":"a\n"}})", S{"a\n", {}, {}}},
        {R"({"Self":{"TailscaleIPs":["100.64.0.1",3]}})", S{}},
        {R"({"Self":"x","BackendState":"Stopped"})", S{{}, {}, "Stopped"}},
        {R"({"BackendState":7})", S{}},
        {"{}", S{}},
        {"[]", std::nullopt},
        {"\"Running\"", std::nullopt},
        {"{\"Self\":", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TailnetInfo::parseStatus(bytesOf(c.json)), c.expected) << c.json;
}

TEST(TailnetInfo, RoutesFromInterfacesAndTool) {
    // The order is mixed on purpose for the checks below: IPv6 before IPv4 on both eth0 and
    // tailscale0, with loopback, link-local and another tunnel in between.
    const std::vector<VXInterfaceAddress> interfaces{at("lo", "127.0.0.1"),
                                                     at("eth0", "2001:db8::5"),
                                                     at("tailscale0", "fd7a:115c:a1e0::1234"),
                                                     at("eth0", "192.168.1.20"),
                                                     at("tailscale0", "100.101.102.103"),
                                                     at("eth0", "fe80::1"),
                                                     at("wlan0", "10.0.0.7"),
                                                     at("tun0", "10.8.0.2")};
    // This address is on none of the interfaces, so it would stand out if the tool's list were
    // used in place of theirs.
    const TailnetInfo::CLIStatus status{"studio.ts.net", {"100.1.1.1"}, "Running"};

    const auto routes = TailnetInfo::routes(interfaces, status);
    // IPv4 comes before IPv6, and within each kind the interface order is kept. Loopback, the
    // link-local address and tun0 are left out.
    EXPECT_EQ(routes.lan, (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "2001:db8::5"}));
    // Unlike the LAN list, this one keeps the order of the interfaces, with IPv6 first here. The
    // address of tun0 is not taken for a tailnet one.
    EXPECT_EQ(routes.tailnet,
              (std::vector<std::string>{"fd7a:115c:a1e0::1234", "100.101.102.103"}));
    EXPECT_EQ(routes.magicDNS, "studio.ts.net");
    EXPECT_EQ(routes.tailscaleState, "Running");

    // The tool missing: addresses only.
    const auto noTool = TailnetInfo::routes(interfaces, std::nullopt);
    EXPECT_EQ(noTool.tailnet.size(), 2u);
    EXPECT_FALSE(noTool.magicDNS);
    EXPECT_FALSE(noTool.tailscaleState);

    // The client stopped: its state, but no name without a tailnet address.
    const std::vector<VXInterfaceAddress> lanOnly{at("eth0", "192.168.1.20")};
    const auto stopped =
        TailnetInfo::routes(lanOnly, TailnetInfo::CLIStatus{"studio.ts.net", {}, "Stopped"});
    EXPECT_TRUE(stopped.tailnet.empty());
    EXPECT_FALSE(stopped.magicDNS);
    EXPECT_EQ(stopped.tailscaleState, "Stopped");
}

TEST(TailnetInfo, RunsTheFirstInstalledTool) {
    test::TempDir dir;
    const std::string json = R"({"BackendState":"Running"})";
    // The script exits with 3 unless it is called with "status --json", so a good result also
    // proves the arguments.
    const auto good = writeScript(
        dir, "good", "[ \"$1 $2\" = 'status --json' ] || exit 3\nprintf '%s' '" + json + "'");
    // It prints valid JSON and then exits with 1: the output of a failed run must not be used.
    const auto failing = writeScript(dir, "failing", "printf '%s' '" + json + "'\nexit 1");
    const auto plain = (dir / "plain").string();
    std::ofstream(plain) << "not executable\n";
    const auto missing = (dir / "missing").string();

    // A path that is missing or not executable does not count as installed, so the search goes on
    // to the third.
    EXPECT_EQ(TailnetInfo::runCLI({missing, plain, good}, 2s), bytesOf(json));
    // Only the first installed tool counts, even when it fails.
    EXPECT_FALSE(TailnetInfo::runCLI({failing, good}, 2s));
    EXPECT_FALSE(TailnetInfo::runCLI({missing, plain}, 2s));
    EXPECT_FALSE(TailnetInfo::runCLI({}, 2s));
    // Folders normally carry the execute bit, where it means search, so a check of that bit alone
    // would accept one as a tool.
    EXPECT_FALSE(TailnetInfo::runCLI({dir.path().string(), missing}, 2s)); // a folder
}

// The state letter of a process, or 0 when it is gone.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The stat file disappears with its process, so failing to read it means the process is gone.
    if (!std::getline(in, line)) return 0;
    // The program name stands in parentheses and may contain ")" itself, hence the last one. In
    // "123 (sleep) S 1" it is at index 10 and the state at index 12.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Children of this process that have ended but were not reaped.
std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* e = ::readdir(proc)) {
        // atoi gives 0 for entries that are not processes, such as "self" or "meminfo", and those
        // are skipped.
        const pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process may end between the listing and this read; it is then simply passed over.
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // After the name come the state and then the parent's pid, the two fields read here.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state == 'Z') found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// A signal that a shell ignores stays ignored in the programs it starts, so the sleep withstands
// SIGTERM as well. Only a kill that cannot be ignored, reaching both processes, clears them away.
TEST(TailnetInfo, AHungToolIsEndedAndReaped) {
    test::TempDir dir;
    const auto pidFile = dir / "sleeper";
    // The tool leaves a child of its own behind that holds the output pipe open, and ignores
    // SIGTERM itself: both must still be gone afterwards.
    const auto hung = writeScript(dir, "hung",
                                  "trap '' TERM\nsleep 30 &\necho $! > " +
                                      test::shellQuote(pidFile.string()) + "\nwait");
    const auto start = SteadyClock::now();
    EXPECT_FALSE(TailnetInfo::runCLI({hung}, 300ms));
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s); // the limit, the kill delay, and slack for a loaded machine

    // An ended tool stays a zombie of this process until it is waited for, so one found here means
    // runCLI returned without reaping.
    EXPECT_TRUE(zombieChildren().empty());
    std::ifstream in(pidFile);
    pid_t sleeper = 0;
    // The script notes the pid before it waits. The sleep lasts 30 s, far beyond the 5 s below, so
    // its end in that time comes from the kill and not from its own time running out.
    ASSERT_TRUE(in >> sleeper);
    // Killed; reaped by whoever adopted it, which may take a moment.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const char s = processState(sleeper);
            return s == 0 || s == 'Z';
        },
        5s));
}

struct MonitorFixture {
    test::TempDir dir;
    // Gets one line for each run of the tool.
    std::filesystem::path count = dir / "count";
    // The tool prints this file afresh on each run, so rewriting it changes the next result.
    std::filesystem::path status = dir / "status.json";
    std::string tool;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<TailnetMonitor> monitor;

    explicit MonitorFixture(double refreshSeconds = 60) {
        std::ofstream(status)
            << R"({"BackendState":"Running","Self":{"DNSName":"studio.ts.net."}})";
        tool = writeScript(dir, "tailscale",
                           "echo run >> " + test::shellQuote(count.string()) + "\ncat " +
                               test::shellQuote(status.string()));
        TailnetMonitor::Options options;
        options.cliPaths = {tool};
        options.clock = clock;
        // Network changes on the test machine would add forced runs and spoil the counts; with the
        // watch off, they come from the tests' own pathChanged() calls.
        options.watchPath = false;
        monitor = TailnetMonitor::create(refreshSeconds, options);
    }
    int runs() const { return lineCount(count); }
    // Moves the clock on the monitor's queue, where its timers must run.
    void advance(std::chrono::microseconds d) {
        // The tests read runs() straight after this, so they count on a run set off by a due timer
        // being over when sync returns.
        monitor->queue().sync([&] { clock->advance(d); });
    }
    // An empty block waits for the work queued before it. After pathChanged() this lets the
    // monitor note the change at the present clock time; were the clock moved first, the 2 s would
    // count from a later moment.
    void settle() {
        monitor->queue().sync([] {});
    }
};

TEST(TailnetMonitor, FirstRunAtOnceThenPeriodicAndForced) {
    MonitorFixture f;
    EXPECT_FALSE(f.monitor->current().tailscaleState); // nothing runs before start
    f.settle();
    EXPECT_EQ(f.runs(), 0);

    f.monitor->start();
    f.monitor->start(); // once only
    const auto routes = f.monitor->waitFirst(10s);
    EXPECT_EQ(routes.tailscaleState, "Running");
    // Lets anything the second start() may have queued finish, so that an extra run would show in
    // the count.
    f.settle();
    EXPECT_EQ(f.runs(), 1);

    // The manual clock now stands at 60 s, the first periodic tick.
    f.advance(60s);
    EXPECT_EQ(f.runs(), 2);

    // Two path changes within 2 s: two forced runs, each 2 s after its change.
    f.monitor->pathChanged();
    f.settle();
    f.advance(1s);
    f.monitor->pathChanged();
    f.settle();
    // The clock stands at 61.999 s. The first change came at 60 s, so its run is due at 62 s and
    // must not be early.
    f.advance(999ms);
    EXPECT_EQ(f.runs(), 2);
    f.advance(1ms);
    EXPECT_EQ(f.runs(), 3);
    // Now at 63 s, 2 s after the second change at 61 s: it neither postponed the first run nor was
    // merged into it.
    f.advance(1s);
    EXPECT_EQ(f.runs(), 4);

    // The next tick comes 57 s after the last forced run: at least 0.9 x 60, so it runs.
    f.advance(57s);
    // The tick at 120 s comes 57 s after the run at 63 s, and the threshold is 54 s.
    EXPECT_EQ(f.runs(), 5);
    // A forced run 30 s before a tick makes that tick skip its run.
    f.advance(30s);
    f.monitor->pathChanged();
    f.settle();
    f.advance(2s);
    EXPECT_EQ(f.runs(), 6);
    // The tick at 180 s comes only 28 s after the forced run at 152 s, below the 54 s needed.
    f.advance(28s);
    EXPECT_EQ(f.runs(), 6);
}

TEST(TailnetMonitor, AFailedRunReplacesAGoodResult) {
    MonitorFixture f;
    f.monitor->start();
    EXPECT_EQ(f.monitor->waitFirst(10s).tailscaleState, "Running");
    // The tool still exits with 0 and only its output is unusable, so the failure lies in the
    // parsing.
    std::ofstream(f.status) << "not json";
    f.monitor->pathChanged();
    f.settle();
    f.advance(2s);
    // The earlier "Running" must not linger once the latest run has failed.
    EXPECT_FALSE(f.monitor->current().tailscaleState);
}

TEST(TailnetMonitor, WaitFirstGivesUpAtItsLimit) {
    test::TempDir dir;
    TailnetMonitor::Options options;
    options.cliPaths = {writeScript(dir, "slow", "exec sleep 30")};
    options.watchPath = false;
    // This clock is never moved, yet waitFirst must still return: its limit is measured in real
    // time.
    options.clock = std::make_shared<test::ManualClock>();
    auto monitor = TailnetMonitor::create(60, options);
    monitor->start();
    const auto start = SteadyClock::now();
    const auto routes = monitor->waitFirst(200ms);
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, 200ms);
    // Below the 2 s limit of the run itself, so a waitFirst that returned only when the tool was
    // ended would fail here.
    EXPECT_LT(took, 1500ms);
    EXPECT_FALSE(routes.tailscaleState);
    // Released while the hung run is in flight: the run ends at its 2 s limit.
}

// In a network namespace with the real clock and the kernel's path messages: a new address
// brings one forced run about 2 s later.
TEST(TailnetMonitor, ANewAddressForcesARunTwoSecondsLater) {
    test::TempDir dir;
    const auto count = dir / "count";
    const std::string tool = writeScript(
        dir, "tailscale",
        "echo run >> " + test::shellQuote(count.string()) +
            "\nprintf '%s' '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"h.ts.net.\"}}'");
    // Without IPv6, no link-local address turns up late and makes a change of its own.
    const auto run = test::runInNetworkNamespace(
        "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 || true\n"
        "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 || true\n"
        "ip link add enp3s0 type dummy 2>/dev/null || ip link add enp3s0 type bridge\n"
        "ip addr add 192.168.50.10/24 dev enp3s0\nip link set enp3s0 up\n"
        "ip link add tailscale0 type dummy 2>/dev/null || ip link add tailscale0 type bridge\n"
        "ip addr add 100.101.102.103/32 dev tailscale0\nip link set tailscale0 up\n",
        [&]() -> std::string {
            // Clock and watchPath keep their defaults here, unlike in the fixture, so real timers
            // and kernel messages drive the monitor.
            TailnetMonitor::Options options;
            options.cliPaths = {tool};
            auto monitor = TailnetMonitor::create(60, options);
            monitor->start();
            const auto first = monitor->waitFirst(5s);
            // The early returns in this function are words without a number in second place, so
            // the parse of "delay" and its value further down fails and shows them.
            if (lineCount(count) != 1) return "first run missing";
            // Let the path monitor settle on the start-up state (DAD, link-local addresses).
            monitor->queue().sync([] {});
            // Taken before the ip command, so the measured delay includes the time that command
            // needs and the polling of the count file.
            const auto changed = SteadyClock::now();
            if (!test::shellOutput("ip addr add 192.168.60.10/24 dev enp3s0")) return "ip failed";
            if (!test::waitUntil([&] { return lineCount(count) >= 2; }, 8s)) return "no forced run";
            const auto delay = std::chrono::duration<double>(SteadyClock::now() - changed).count();
            std::ostringstream report;
            report << "delay " << delay << "\nsummary " << first.summary() << "\n";
            return report.str();
        });
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    ASSERT_TRUE(run.completed) << run.report;
    SCOPED_TRACE(run.report);
    std::istringstream lines(run.report);
    std::string word;
    double delay = 0;
    ASSERT_TRUE(lines >> word >> delay) << run.report;
    // The lower bound shows that the run waited instead of starting at once; the upper one leaves
    // slack for a loaded machine.
    EXPECT_GE(delay, 1.9);
    EXPECT_LT(delay, 4.5);
    EXPECT_NE(run.report.find("summary Rede local 192.168.50.10 · Tailnet h.ts.net"),
              std::string::npos);
}

} // namespace
} // namespace vx
