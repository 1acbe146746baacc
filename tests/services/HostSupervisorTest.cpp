// The supervisor running shell-script daemons: exits, crashes and restarts on a hand-moved clock
// (the real one only where the time itself is the point), stopping, output lines and log files,
// and what the child inherits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "VXHostKit/services/HostSupervisor.h"
#include "services/SupervisorRecorder.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Event = HostSupervisor::RestartEvent;
using Scheduled = HostSupervisor::Scheduled;
using Restarted = HostSupervisor::Restarted;
using GaveUp = HostSupervisor::GaveUp;
using Failed = HostSupervisor::Failed;

// The flag says whether the number is a signal or an exit code: {SIGSEGV, true} is death by signal
// 11, while {3, false} is a plain `exit 3`.
const HostExit kSegv{SIGSEGV, true};

using Recorder = test::SupervisorRecorder;

/// A temporary folder with a script daemon and a log folder below it.
struct Lab {
    // Has to stay the first member: members are initialised in the order they are declared, and
    // the three paths below are built from `dir`.
    test::TempDir dir;
    fs::path script = dir / "daemon.sh";
    // Two levels that nothing here creates, so the supervisor has to make both `logs` and
    // `logs/host`. Tests that need files in it beforehand create it themselves.
    fs::path logs = dir / "logs" / "host";
    fs::path launches = dir / "launches";

    /// The script's body after a common head: no core files, and one line in `launches` per run.
    void write(const std::string& body) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. Linux can refuse to execute a file that is still open for writing. The `echo
        // run` comes before the body, so a run that crashes is counted too.
        std::ofstream(script) << "#!/bin/sh\nulimit -c 0\necho run >> "
                              << test::shellQuote(launches.string()) << "\n"
                              << body << "\n";
        // Adds the execute bit that a launch needs. Tests that want a launch to be refused take it
        // away again after calling this.
        fs::permissions(script, fs::perms::owner_all);
    }
    // Gives 0 when the daemon has not run yet, because reading from a file that does not exist
    // fails at the first line.
    int launchCount() const {
        std::ifstream in(launches);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            ++n;
        return n;
    }
    // Without a clock the supervisor gets a null pointer and its delays pass in real time, which
    // the one-second restart test measures. Tests that move time by hand keep their own pointer to
    // the clock they pass in.
    std::shared_ptr<HostSupervisor> supervisor(std::shared_ptr<TimerClock> clock = nullptr) {
        return HostSupervisor::create(script, logs, std::move(clock));
    }
    /// A script that crashes on its first `crashes` runs and otherwise waits to be stopped.
    void crashing(int crashes, const std::string& afterwards = "exec sleep 30") {
        // The head has already added this run's line, so run n counts n lines. With `crashes` = 1,
        // run 1 sees 1 and crashes, while run 2 sees 2 and goes on. The `exec` in the default
        // ending puts `sleep` in the shell's own process, so the stop signal reaches it directly
        // and no grandchild is left holding the pipe.
        write(fmt::format("if [ $(wc -l < {}) -le {} ]; then kill -SEGV $$; fi\n{}",
                          test::shellQuote(launches.string()), crashes, afterwards));
    }
};

// Returns an empty string for a file that cannot be opened. `children()` relies on that when a
// process ends between being listed and being read.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// Children of this test process, zombies included.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(e.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are counted from the last one. In `42 (a) b) S 7` the rest is ` S 7`, which gives
        // state S and parent 7.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        // The state is read only to get past it. A zombie therefore counts as a child, and a
        // daemon that was never reaped shows up in the tests that count children.
        if (parent == ::getpid()) out.push_back(pid_t(std::stoi(name)));
    }
    return out;
}

/// The supervisor arms a restart just after announcing it: waits for the `n`th timer, then moves
/// the clock on by `d`.
void advanceWhenArmed(test::ManualClock& clock, size_t n, std::chrono::microseconds d) {
    // `requested()` keeps timers that have already fired, so `n` counts from the start of the
    // test, not from the last call. Moving the clock before the timer is armed would leave the
    // restart a full delay away. A failed assertion here only leaves this helper: the test goes on
    // with the clock unmoved, and its next check fails.
    ASSERT_TRUE(test::waitUntil([&] { return clock.requested().size() >= n; }));
    clock.advance(d);
}

std::string procState(pid_t pid) {
    // `stat=` prints no header, so the output is empty once the process is gone, while a zombie
    // still shows a Z. `ps` fails when it finds no process, and `|| true` hides that.
    return test::run(fmt::format("ps -o stat= -p {} || true", pid)).out;
}

TEST(HostSupervisorTest, EndingsThatAreNotCrashesAreReportedOnly) {
    // `policy` says whether a restart policy is set for the case. Without one even a segfault is
    // only reported, as the last row but one shows.
    struct Case {
        std::string body;
        HostExit ending;
        bool policy;
    };
    // The first six rows have a policy and still must not restart: exit codes of any size tried
    // here, and TERM, KILL and HUP, do not count as crashes.
    const std::vector<Case> cases{
        {"exit 0", {0, false}, true},         {"exit 2", {2, false}, true},
        {"exit 1", {1, false}, true},         {"kill -TERM $$", {15, true}, true},
        {"kill -KILL $$", {9, true}, true},   {"kill -HUP $$", {1, true}, true},
        {"kill -SEGV $$", {11, true}, false}, {"exit 3", {3, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Lab lab;
        lab.write(c.body);
        auto clock = std::make_shared<test::ManualClock>();
        auto s = lab.supervisor(clock);
        if (c.policy) s->setRestartPolicy(HostRestartPolicy{});
        Recorder r;
        r.attach(*s);
        ASSERT_TRUE(s->start({}));
        ASSERT_TRUE(r.waitExit());
        EXPECT_EQ(r.endings(), std::vector<HostExit>{c.ending});
        EXPECT_TRUE(r.events().empty());
        EXPECT_FALSE(s->isRunning());
        // A minute is well past the first restart delay of one second, so a restart armed by
        // mistake would fire here and also raise the launch count.
        EXPECT_EQ(clock->advance(60s), 0);
        EXPECT_EQ(lab.launchCount(), 1);
    }
}

TEST(HostSupervisorTest, PassesTheArgumentsAndLogsToAPrivateFile) {
    Lab lab;
    // `printf` repeats its format for each argument, so the bars show where one ends and `/tmp/a
    // pasta` must arrive whole. `read x` meets the end of an empty standard input at once, which
    // leaves `x` empty and prints `in:.`. A supervisor that left standard input open would make
    // the script hang here.
    lab.write(
        "printf '%s|' \"$@\"; echo; echo \"$NSUnbufferedIO $(pwd)\"; read x; echo \"in:$x.\"");
    auto s = lab.supervisor();
    Recorder r;
    r.attach(*s);
    HostLaunchConfig config;
    config.requirePairing = true;
    config.filesFolder = "/tmp/a pasta";
    ASSERT_TRUE(s->start(config));
    ASSERT_TRUE(r.waitExit());
    EXPECT_EQ(r.exits(), std::vector<int32_t>{0});
    EXPECT_EQ(r.lines(), (std::vector<std::string>{
                             "--fps|60|--bitrate|12000|--scale|0.5|--transport|quic|--require-"
                             "pairing|--files-folder|/tmp/a pasta|",
                             "YES " + lab.logs.string(), "in:."}));

    const auto log = s->logURL();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->parent_path(), lab.logs);
    const std::string name = log->filename().string();
    // The 24 characters are `host-` (5), a stamp of eight digits, a dash and six digits (15), and
    // `.log` (4). A name with a clash suffix would be longer, but the folder is new here.
    EXPECT_TRUE(name.starts_with("host-") && name.ends_with(".log") && name.size() == 24) << name;
    struct stat st {};
    ASSERT_EQ(::stat(log->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(lab.logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The parent folder did not exist either, so it must be made with the same private mode as the
    // log folder itself.
    ASSERT_EQ(::stat(lab.logs.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(slurp(*log).starts_with("binário: " + lab.script.string() + " · app de menu\n"));
}

TEST(HostSupervisorTest, ALaunchInTheSameSecondGetsAFileOfItsOwn) {
    Lab lab;
    lab.write("echo novo");
    fs::create_directories(lab.logs);
    // Files named after this second and the next few, so that the launch cannot avoid a clash.
    std::vector<fs::path> taken;
    // The launch may come a second or two after the names are made. Taking three seconds in a row
    // keeps the clash certain on a slow machine.
    for (int ahead = 0; ahead < 3; ++ahead) {
        const std::time_t t = std::time(nullptr) + ahead;
        std::tm tm{};
        // The names must be in local time, as the supervisor's are, or they would not clash
        // outside UTC.
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        taken.push_back(lab.logs / fmt::format("host-{}.log", stamp));
        std::ofstream(taken.back()) << "antigo\n";
    }
    auto s = lab.supervisor();
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitExit());
    const auto log = s->logURL();
    ASSERT_TRUE(log);
    // The suffix starts at 2: the plain name counts as the first file of that second.
    EXPECT_TRUE(log->filename().string().ends_with("-2.log")) << *log;
    EXPECT_TRUE(slurp(*log).ends_with("novo\nvx-host-menu: o host saiu com código 0\n"));
    for (const auto& p : taken)
        EXPECT_EQ(slurp(p), "antigo\n");
}

TEST(HostSupervisorTest, PrunesOldLogsBeforeEachLaunch) {
    Lab lab;
    lab.write("exit 0");
    fs::create_directories(lab.logs);
    std::string make;
    // File i is dated 30 days and i seconds ago, so old1 is the newest and old7 the oldest.
    // Keeping five therefore drops exactly old6 and old7.
    for (int i = 1; i <= 7; ++i) {
        const std::string path =
            test::shellQuote((lab.logs / fmt::format("host-old{}.log", i)).string());
        make += fmt::format("echo x > {0} && touch -d '@{1}' {0} && ", path,
                            std::time(nullptr) - 30 * 86400 - i);
    }
    // Pruning must leave files alone that are not named like a host log.
    std::ofstream(lab.logs / "other.txt") << "x";
    // The commands are joined with `&&`, and the closing `true` completes the last join. A nonzero
    // status means that some file was not set up.
    ASSERT_EQ(test::run(make + "true").status, 0);

    auto s = lab.supervisor();
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitExit());
    // The newest five stay whatever their age; the new log is made after pruning.
    EXPECT_TRUE(fs::exists(lab.logs / "host-old5.log"));
    EXPECT_FALSE(fs::exists(lab.logs / "host-old6.log"));
    EXPECT_FALSE(fs::exists(lab.logs / "host-old7.log"));
    EXPECT_TRUE(fs::exists(lab.logs / "other.txt"));

    // No retention means no pruning. The old8 file is dated far before the others, so it is the
    // first that a pruning launch would remove.
    s->setLogRetention(std::nullopt);
    std::ofstream(lab.logs / "host-old8.log") << "x";
    ASSERT_EQ(
        test::run("touch -d @1000000 " + test::shellQuote((lab.logs / "host-old8.log").string()))
            .status,
        0);
    ASSERT_TRUE(s->start({}));
    // The recorder still holds the exit of the first run, so the second run's exit is number 2.
    ASSERT_TRUE(r.waitFor<HostExit>(2));
    EXPECT_TRUE(fs::exists(lab.logs / "host-old8.log"));
}

TEST(HostSupervisorTest, OutputLinesAndRawBytes) {
    Lab lab;
    // Four edge cases in one output: an empty line, a byte that is not valid UTF-8, a line ending
    // in CR LF, and a last line with no newline.
    lab.write("printf 'um\\n\\ndois\\n'\nprintf 'a\\377b\\r\\n'\nprintf 'sem fim'");
    auto s = lab.supervisor();
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitExit());
    // The app gets no empty line and no CR, and the byte 0xFF arrives as U+FFFD, which is EF BF BD
    // in UTF-8. The literal is split before `b` because a hex escape would take that letter as one
    // more digit.
    EXPECT_EQ(r.lines(), (std::vector<std::string>{"um", "dois",
                                                   "a\xEF\xBF\xBD"
                                                   "b",
                                                   "sem fim"}));
    // The log keeps what the lines lose: the empty line, the raw 0xFF and the CR. Only the newline
    // after `sem fim` is added, so that the closing message starts on a line of its own.
    EXPECT_EQ(slurp(*s->logURL()), "binário: " + lab.script.string() +
                                       " · app de menu\num\n\ndois\na\377b\r\nsem fim\n"
                                       "vx-host-menu: o host saiu com código 0\n");
}

// The last words before a crash are what the owner needs most.
TEST(HostSupervisorTest, ALinePrintedJustBeforeACrashReachesTheAppAndTheLog) {
    Lab lab;
    // No policy is set in this test, so the crash comes as an exit and not as a scheduled restart.
    lab.write("echo 'último suspiro'; kill -SEGV $$");
    auto s = lab.supervisor();
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitExit());
    // The items are read directly here, because the order of a line and an exit is the point, so
    // the recorder's mutex has to be held.
    std::lock_guard lock(r.mutex);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0], Recorder::Item(std::string("último suspiro")));
    EXPECT_EQ(r.items[1], Recorder::Item(HostExit{SIGSEGV, true}));
    // The log the owner is sent to says how the daemon ended, which it could not print itself.
    EXPECT_TRUE(
        slurp(*s->logURL())
            .ends_with("último suspiro\nvx-host-menu: o host terminou com sinal 11 (SIGSEGV)\n"))
        << slurp(*s->logURL());
}

// A process the daemon left behind may hold the pipe open: its output is read for a second at
// most, and the exit comes after that.
TEST(HostSupervisorTest, AnHeirHoldingThePipeDelaysTheExitByASecondAtMost) {
    Lab lab;
    // The script exits at once, but the subshell inherits its output. It prints at 0.3 s, inside
    // the second allowed, and then holds the pipe until about 4.3 s.
    lab.write("(sleep 0.3; echo herdeiro; sleep 4) &\nexit 3");
    auto s = lab.supervisor();
    Recorder r;
    r.attach(*s);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitExit());
    const auto took = std::chrono::steady_clock::now() - begin;
    // Reading until the pipe closes would take over 4 s, so a limit of 3 s tells the two apart and
    // leaves room for a slow machine.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(r.lines(), std::vector<std::string>{"herdeiro"});
    EXPECT_EQ(r.exits(), std::vector<int32_t>{3});
}

TEST(HostSupervisorTest, SegfaultWithTheDefaultPolicyRestartsAboutOneSecondLater) {
    Lab lab;
    lab.crashing(1);
    auto s = lab.supervisor();
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitEvents(1));
    const auto scheduledAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.waitEvents(2));
    const auto waited = std::chrono::steady_clock::now() - scheduledAt;
    // The fields are the attempt, the limit of attempts, the delay in seconds and the ending that
    // caused it.
    EXPECT_EQ(r.events(), (std::vector<Event>{Scheduled{1, 5, 1.0, kSegv}, Restarted{1}}));
    // The limit is below a full second because `scheduledAt` is taken after the test has woken up,
    // when part of the delay has already passed.
    EXPECT_GT(waited, 900ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(s->isRunning());
    // The restart is announced before the new shell has necessarily written its line, so the count
    // is polled.
    EXPECT_TRUE(test::waitUntil([&] { return lab.launchCount() == 2; }));
    s->stop();
    ASSERT_TRUE(r.waitExit());
    // For a death by signal this list holds the signal number, here 15.
    EXPECT_EQ(r.exits(), std::vector<int32_t>{SIGTERM});
}

TEST(HostSupervisorTest, ARestartedDaemonThatDiesAtOnceIsReportedAfterItsRestart) {
    Lab lab;
    lab.crashing(2);
    auto clock = std::make_shared<test::ManualClock>();
    auto s = lab.supervisor(clock);
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    // A slow listener: the restarted daemon dies while its restart is still being announced.
    s->setOnRestart([&r](const Event& e) {
        // The sleep comes before the event is recorded. If the supervisor announced the second
        // crash from another thread meanwhile, `Scheduled{2}` would land ahead of `Restarted{1}`.
        if (std::holds_alternative<Restarted>(e)) std::this_thread::sleep_for(300ms);
        r.add(e);
    });
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitEvents(1));
    advanceWhenArmed(*clock, 1, 1s);
    ASSERT_TRUE(r.waitEvents(3));
    EXPECT_EQ(r.events(), (std::vector<Event>{Scheduled{1, 5, 1.0, kSegv}, Restarted{1},
                                              Scheduled{2, 5, 2.0, kSegv}}));
    s->stop();
}

// After a restart "Abrir log" opens the new run's log: it says why there was one, where the run
// that crashed wrote, and how that log ends.
TEST(HostSupervisorTest, ARestartedRunsLogSaysHowTheRunBeforeEnded) {
    Lab lab;
    lab.write(fmt::format("if [ $(wc -l < {}) -le 1 ]; then echo 'último suspiro'; kill -SEGV $$; "
                          "fi\necho 'de volta'\nexec sleep 30",
                          test::shellQuote(lab.launches.string())));
    auto clock = std::make_shared<test::ManualClock>();
    auto s = lab.supervisor(clock);
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitEvents(1));
    // Has to be read before the clock moves: after the restart `logURL()` names the new run's
    // file.
    const fs::path crashed = *s->logURL();
    advanceWhenArmed(*clock, 1, 1s);
    ASSERT_TRUE(r.waitEvents(2));
    // The notes about the previous run come before the daemon's own output, so once its last line
    // is there the whole file can be compared.
    ASSERT_TRUE(test::waitUntil([&] { return slurp(*s->logURL()).ends_with("de volta\n"); }));
    const fs::path restarted = *s->logURL();
    ASSERT_NE(restarted, crashed);
    // The old log is quoted with three spaces before each line, its closing message included. That
    // message must therefore be written before the new run's log is begun.
    EXPECT_EQ(slurp(restarted),
              "binário: " + lab.script.string() +
                  " · app de menu\n"
                  "vx-host-menu: reiniciado sozinho (tentativa 1): na execução anterior, o host "
                  "terminou com sinal 11 (SIGSEGV).\n"
                  "vx-host-menu: o log daquela execução é " +
                  crashed.string() +
                  "; termina assim:\n"
                  "   binário: " +
                  lab.script.string() +
                  " · app de menu\n"
                  "   último suspiro\n"
                  "   vx-host-menu: o host terminou com sinal 11 (SIGSEGV)\n"
                  "de volta\n");
    s->stop();
    ASSERT_TRUE(r.waitExit());
}

TEST(HostSupervisorTest, SixQuickCrashesGiveUpAfterFiveRestarts) {
    Lab lab;
    // More crashes than there will be launches, so no run survives.
    lab.crashing(100);
    auto clock = std::make_shared<test::ManualClock>();
    auto s = lab.supervisor(clock);
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    std::vector<Event> expected;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(r.waitEvents(expected.size() + 1));
        // The delay doubles with each attempt: 1, 2, 4, 8 and 16 seconds.
        const double delay = double(1 << (attempt - 1));
        expected.push_back(Scheduled{attempt, 5, delay, kSegv});
        // One timer is armed per restart, so attempt n waits for the nth timer.
        advanceWhenArmed(*clock, size_t(attempt), std::chrono::milliseconds(int(delay * 1000)));
        expected.push_back(Restarted{attempt});
        // There is no wait before this check: the restart must have been announced by the time
        // `advance` returns.
        ASSERT_EQ(r.events(), expected);
    }
    ASSERT_TRUE(r.waitEvents(expected.size() + 1));
    expected.push_back(GaveUp{5, kSegv});
    EXPECT_EQ(r.events(), expected);
    EXPECT_EQ(clock->requested(), (std::vector<std::chrono::microseconds>{1s, 2s, 4s, 8s, 16s}));
    EXPECT_EQ(clock->advance(600s), 0);
    // One launch by `start` and five by restarts.
    EXPECT_EQ(lab.launchCount(), 6);
    // Giving up is told by `GaveUp` alone; an exit as well would report the same ending twice.
    EXPECT_TRUE(r.exits().empty());
    EXPECT_FALSE(s->isRunning());

    // A start by the owner begins with a clean history.
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitEvents(expected.size() + 1));
    // Attempt 1 with a delay of 1 second again: had the old count been kept, this crash would have
    // given up at once.
    EXPECT_EQ(r.events().back(), Event(Scheduled{1, 5, 1.0, kSegv}));
    s->stop();
    ASSERT_TRUE(r.waitExit());
    // The stop falls in a restart delay, when no process is left to give an ending, so a plain
    // exit with code 0 is reported.
    EXPECT_EQ(r.exits(), std::vector<int32_t>{0});
}

TEST(HostSupervisorTest, StopDuringARestartDelayCancelsIt) {
    Lab lab;
    lab.crashing(1);
    auto clock = std::make_shared<test::ManualClock>();
    auto s = lab.supervisor(clock);
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitEvents(1));
    // Waiting for its restart, the daemon does not run but is not stopped either.
    EXPECT_FALSE(s->isRunning());
    EXPECT_TRUE(s->restartPending());
    s->stop();
    EXPECT_FALSE(s->restartPending());
    // Checked without waiting: with no process to wait for, `stop()` must report the exit before
    // it returns. A default `HostExit` is code 0 without a signal.
    EXPECT_EQ(r.endings(), std::vector<HostExit>{HostExit{}});
    EXPECT_EQ(clock->advance(60s), 0);
    EXPECT_EQ(lab.launchCount(), 1);
    EXPECT_EQ(r.events().size(), 1u);
    // Nothing runs and nothing is pending: a second stop does nothing.
    s->stop();
    EXPECT_EQ(r.exits().size(), 1u);
}

TEST(HostSupervisorTest, ADaemonIgnoringTermIsKilledThreeSecondsLater) {
    Lab lab;
    // The trap is set before `pronto` is printed, and the test waits for that line, so TERM cannot
    // arrive too early. Each `sleep` writes to /dev/null so that one outliving the killed shell
    // does not hold the pipe open.
    lab.write("trap '' TERM\necho pronto\nwhile :; do sleep 0.05 >/dev/null 2>&1; done");
    auto clock = std::make_shared<test::ManualClock>();
    auto s = lab.supervisor(clock);
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitFor<std::string>(1));
    s->stop();
    EXPECT_EQ(clock->requested(), std::vector<std::chrono::microseconds>{3s});
    // One millisecond short of the 3 seconds, then the last one: this fixes the moment of the kill
    // from both sides.
    clock->advance(2999ms);
    EXPECT_TRUE(s->isRunning());
    clock->advance(1ms);
    ASSERT_TRUE(r.waitExit());
    EXPECT_EQ(r.exits(), std::vector<int32_t>{SIGKILL});
    EXPECT_TRUE(r.events().empty());
}

TEST(HostSupervisorTest, StartWhileRunningKeepsOneDaemon) {
    Lab lab;
    lab.write("echo pronto; exec sleep 30");
    auto s = lab.supervisor(std::make_shared<test::ManualClock>());
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitFor<std::string>(1));
    const auto first = s->logURL();
    // A second start succeeds but launches nothing. The unchanged log path and launch count show
    // that the first run was left alone.
    ASSERT_TRUE(s->start({}));
    EXPECT_EQ(children().size(), 1u);
    EXPECT_EQ(s->logURL(), first);
    EXPECT_EQ(lab.launchCount(), 1);
    s->stop();
    ASSERT_TRUE(r.waitExit());
    EXPECT_EQ(r.exits(), std::vector<int32_t>{SIGTERM});
}

// The owner's start and the restart step used to race into two daemons, one of them orphaned.
TEST(HostSupervisorTest, StartRacingTheRestartLaunchesOneDaemon) {
    // Which thread wins differs from run to run, so several rounds are made.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Lab lab;
        lab.crashing(1);
        auto clock = std::make_shared<test::ManualClock>();
        auto s = lab.supervisor(clock);
        s->setRestartPolicy(HostRestartPolicy{});
        Recorder r;
        r.attach(*s);
        ASSERT_TRUE(s->start({}));
        ASSERT_TRUE(r.waitEvents(1));
        // The timer must be armed before the race, or moving the clock would fire nothing and the
        // owner's start would be alone.
        ASSERT_TRUE(test::waitUntil([&] { return clock->requested().size() == 1; }));
        // If the owner wins, the pending restart must be dropped; if the restart wins, this start
        // must find the daemon running. Both orders return success and leave one child.
        std::thread owner([&] { EXPECT_TRUE(s->start({})); });
        clock->advance(1s);
        owner.join();
        EXPECT_EQ(children().size(), 1u);
        s->stop();
        ASSERT_TRUE(r.waitExit());
        EXPECT_EQ(r.exits(), std::vector<int32_t>{SIGTERM});
        // `children()` looks at the whole test process, so a daemon left from this round would
        // spoil the count in the next one.
        EXPECT_TRUE(test::waitUntil([] { return children().empty(); }));
    }
}

TEST(HostSupervisorTest, TheChildInheritsNoIgnoredOrBlockedSignalAndNoExtraDescriptor) {
    Lab lab;
    // `exec` keeps the process number, so the number written by the shell is also that of the
    // `sleep` examined below.
    lab.write("echo $$ > " + test::shellQuote((lab.dir / "pid").string()) + "\nexec sleep 30");
    // What a tray app typically holds: SIGPIPE ignored, a blocked signal, open descriptors
    // without close-on-exec.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    // A new process takes its signal mask from the thread that creates it, and an ignored signal
    // stays ignored across an exec. Neither goes away unless it is reset for the child.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
    const int held = ::open("/dev/null", O_RDONLY);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);

    auto s = lab.supervisor();
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    pid_t pid = 0;
    // The file may be missing or still empty, which leaves `pid` at 0 and tries again. The name
    // `sleep` shows that the exec is done; before it, the shell would be examined instead.
    ASSERT_TRUE(test::waitUntil([&] {
        std::ifstream(lab.dir / "pid") >> pid;
        return pid > 0 && slurp(fmt::format("/proc/{}/comm", pid)) == "sleep\n";
    }));
    const std::string status = slurp(fmt::format("/proc/{}/status", pid));
    // Signal n is bit n - 1 of these hex masks. An inherited SIGPIPE (13) would show as ...1000
    // here, and a blocked SIGUSR2 (12) as ...0800 in the next check.
    EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
    // Just after the exec the loader holds a library open for a moment; an inherited descriptor
    // would stay, so the set is read until it settles.
    const std::set<std::string> standard{"0", "1", "2"};
    std::set<std::string> fds;
    // The result is not checked here, because the comparison after it prints the descriptors that
    // were left over.
    test::waitUntil([&] {
        fds.clear();
        for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid)))
            fds.insert(e.path().filename().string());
        return fds == standard;
    });
    EXPECT_EQ(fds, standard);

    s->stop();
    ASSERT_TRUE(r.waitExit());
    EXPECT_EQ(r.exits(), std::vector<int32_t>{SIGTERM});
    EXPECT_EQ(procState(pid), ""); // reaped: no zombie left

    ::close(held);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(HostSupervisorTest, LaunchFailuresAreErrorsNotExits) {
    Lab lab;
    auto clock = std::make_shared<test::ManualClock>();
    auto s = lab.supervisor(clock);
    Recorder r;
    r.attach(*s);
    // No script has been written yet. The reason must come back from `start` itself, and the empty
    // lists at the end show that no exit or event was sent as well.
    auto missing = s->start({});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find(std::strerror(ENOENT)), std::string::npos) << missing.error();

    lab.write("exit 0");
    // With no execute bit at all the launch is refused even for root, so the test does not depend
    // on who runs it.
    fs::permissions(lab.script, fs::perms::owner_read | fs::perms::owner_write);
    auto denied = s->start({});
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().find(std::strerror(EACCES)), std::string::npos) << denied.error();
    EXPECT_FALSE(s->isRunning());

    // A log folder that cannot be made.
    std::ofstream(lab.dir / "blocked") << "a file in the way";
    // Writing the script again also restores its execute bit, so the log folder is the one thing
    // left that can fail.
    lab.write("exit 0");
    auto blocked = HostSupervisor::create(lab.script, lab.dir / "blocked" / "host", clock);
    // The same recorder listens to both supervisors, so the final checks cover all three failures.
    r.attach(*blocked);
    auto noFolder = blocked->start({});
    ASSERT_FALSE(noFolder);
    EXPECT_NE(noFolder.error().find("blocked"), std::string::npos) << noFolder.error();
    EXPECT_TRUE(r.exits().empty());
    EXPECT_TRUE(r.events().empty());
}

TEST(HostSupervisorTest, ARestartThatCannotLaunchIsReportedOnce) {
    Lab lab;
    lab.crashing(1);
    auto clock = std::make_shared<test::ManualClock>();
    auto s = lab.supervisor(clock);
    s->setRestartPolicy(HostRestartPolicy{});
    Recorder r;
    r.attach(*s);
    ASSERT_TRUE(s->start({}));
    ASSERT_TRUE(r.waitEvents(1));
    // Done during the restart delay: the first launch needed the execute bit, and the restart must
    // fail without it.
    fs::permissions(lab.script, fs::perms::owner_read | fs::perms::owner_write);
    advanceWhenArmed(*clock, 1, 1s);
    const auto events = r.events();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<Failed>(events[1]));
    EXPECT_NE(std::get<Failed>(events[1]).text.find(std::strerror(EACCES)), std::string::npos);
    // A failed restart arms no further attempt, although the policy would allow four more.
    EXPECT_EQ(clock->advance(600s), 0);
    EXPECT_EQ(lab.launchCount(), 1);
    // `Failed` stands in for the exit, so the owner hears of this ending once.
    EXPECT_TRUE(r.exits().empty());
}

TEST(HostSupervisorTest, BundledHostIsAnExecutableFileBesideTheProgram) {
    test::TempDir dir;
    const fs::path host = dir / "vx-host-proto";
    EXPECT_EQ(HostSupervisor::bundledHost(dir.path()), std::nullopt);
    std::ofstream(host) << "#!/bin/sh\n";
    fs::permissions(host, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(HostSupervisor::bundledHost(dir.path()), std::nullopt);
    fs::permissions(host, fs::perms::owner_all);
    EXPECT_EQ(HostSupervisor::bundledHost(dir.path()), host);
    // A folder normally has execute bits too, so checking the permissions alone would take it for
    // the host.
    fs::remove(host);
    fs::create_directory(host);
    EXPECT_EQ(HostSupervisor::bundledHost(dir.path()), std::nullopt);

    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Called without a folder, the search starts beside the running executable. The two calls are
    // compared with each other, so this holds whether or not a host is there.
    EXPECT_EQ(HostSupervisor::bundledHost(), HostSupervisor::bundledHost(self.parent_path()));
}

} // namespace
} // namespace vx
