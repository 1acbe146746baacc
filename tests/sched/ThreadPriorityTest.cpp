#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/DispatchQueue.h"
#include "platform/sched/ThreadPriority.h"
#include "support/ThreadScheduling.h"

namespace vx {
namespace {

pid_t currentTid() {
    return pid_t(::syscall(SYS_gettid));
}

// What a fake system was asked, and which of its four calls refuse.
struct FakeSystem {
    bool refuseNice = false, refuseRealtime = false, refuseKitNice = false,
         refuseKitRealtime = false;
    std::vector<std::string> calls;
    PrioritySystem sys() {
        auto answer = [this](const char* what, bool refuse) {
            return [this, what, refuse](pid_t tid, int value) {
                calls.push_back(fmt(what, tid, value));
                return refuse ? EPERM : 0;
            };
        };
        PrioritySystem s;
        s.setNice = answer("nice", refuseNice);
        s.setRealtime = answer("rt", refuseRealtime);
        s.rtkitNice = answer("kit-nice", refuseKitNice);
        s.rtkitRealtime = answer("kit-rt", refuseKitRealtime);
        return s;
    }
    static std::string fmt(const char* what, pid_t tid, int value) {
        return std::string(what) + " " + std::to_string(tid) + " " + std::to_string(value);
    }
};

TEST(ThreadPriority, TriesTheSystemCallThenRealtimeKitAndReportsWhatEachGave) {
    using W = PriorityWay;
    struct Case {
        const char* name;
        ThreadRole role;
        bool refuseNice, refuseRealtime, refuseKitNice, refuseKitRealtime;
        PriorityApplied expected;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"all allowed",
         ThreadRole::latency,
         false,
         false,
         false,
         false,
         {-10, W::direct, 10, W::direct},
         {"nice 42 -10", "rt 42 10"}},
        {"only rtkit",
         ThreadRole::latency,
         true,
         true,
         false,
         false,
         {-10, W::rtkit, 10, W::rtkit},
         {"nice 42 -10", "kit-nice 42 -10", "rt 42 10", "kit-rt 42 10"}},
        {"nice allowed, real time from rtkit",
         ThreadRole::latency,
         false,
         true,
         true,
         false,
         {-10, W::direct, 10, W::rtkit},
         {"nice 42 -10", "rt 42 10", "kit-rt 42 10"}},
        {"real time refused everywhere",
         ThreadRole::latency,
         false,
         true,
         false,
         true,
         {-10, W::direct, 0, W::none},
         {"nice 42 -10", "rt 42 10", "kit-rt 42 10"}},
        {"everything refused",
         ThreadRole::latency,
         true,
         true,
         true,
         true,
         {0, W::none, 0, W::none},
         {"nice 42 -10", "kit-nice 42 -10", "rt 42 10", "kit-rt 42 10"}},
        // The encoder never asks for a real-time class, even where it would be given.
        {"encoder",
         ThreadRole::throughput,
         false,
         false,
         false,
         false,
         {-10, W::direct, 0, W::none},
         {"nice 42 -10"}},
        {"encoder, rtkit only",
         ThreadRole::throughput,
         true,
         false,
         false,
         false,
         {-10, W::rtkit, 0, W::none},
         {"nice 42 -10", "kit-nice 42 -10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem fake{c.refuseNice, c.refuseRealtime, c.refuseKitNice, c.refuseKitRealtime, {}};
        EXPECT_EQ(ThreadPriority::raise(42, c.role, fake.sys()), c.expected);
        EXPECT_EQ(fake.calls, c.calls);
    }
}

// An X server as a fake system sees it: its nice, when it started, and which ways refuse.
struct FakeServer {
    static constexpr pid_t kPid = 4242;
    int nice = 0;
    uint64_t started = 1000;
    bool refuseNice = false, refuseKit = false;
    std::vector<std::string> calls;
    PrioritySystem sys() {
        PrioritySystem s;
        s.setNice = [this](pid_t tid, int value) {
            calls.push_back(FakeSystem::fmt("nice", tid, value));
            if (refuseNice) return EPERM;
            nice = value;
            return 0;
        };
        s.rtkitNiceOf = [this](pid_t pid, pid_t tid, int value) {
            calls.push_back(FakeSystem::fmt("kit-nice-of", pid, value) + " " + std::to_string(tid));
            if (refuseKit) return EPERM;
            nice = value;
            return 0;
        };
        s.niceOf = [this](pid_t) { return std::optional<int>(nice); };
        s.startedAt = [this](pid_t) { return std::optional<uint64_t>(started); };
        return s;
    }
};

TEST(ServerPriorityHold, RaisesTheServerWhileHeldAndPutsBackWhatItFound) {
    using W = PriorityWay;
    struct Case {
        const char* name;
        int nice;
        bool refuseNice, refuseKit;
        PriorityApplied expected;
        std::vector<std::string> calls; // taking and releasing
        int after;
    };
    const Case cases[] = {
        {"the system call", 0, false, false, {-5, W::direct}, {"nice 4242 -5", "nice 4242 0"}, 0},
        {"rtkit, for another process",
         5,
         true,
         false,
         {-5, W::rtkit},
         {"nice 4242 -5", "kit-nice-of 4242 -5 4242", "kit-nice-of 4242 5 4242"},
         5},
        {"refused", 0, true, true, {}, {"nice 4242 -5", "kit-nice-of 4242 -5 4242"}, 0},
        {"already higher", -15, false, false, {-15, W::none}, {}, -15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.nice = c.nice;
        server.refuseNice = c.refuseNice;
        server.refuseKit = c.refuseKit;
        auto hold = ServerPriorityHold::take(FakeServer::kPid, server.sys());
        ASSERT_TRUE(hold);
        EXPECT_EQ(hold->applied(), c.expected);
        EXPECT_EQ(server.nice, c.expected.nice != 0 ? c.expected.nice : c.nice);
        hold.reset();
        EXPECT_EQ(server.calls, c.calls);
        EXPECT_EQ(server.nice, c.after);
    }
}

TEST(ServerPriorityHold, OnlyTheLastHoldPutsBackAndOnlyWhatItSet) {
    {
        SCOPED_TRACE("two holds");
        FakeServer server;
        auto first = ServerPriorityHold::take(FakeServer::kPid, server.sys());
        auto second = ServerPriorityHold::take(FakeServer::kPid, server.sys());
        ASSERT_TRUE(first && second);
        EXPECT_EQ(second->applied().nice, -5);
        first.reset();
        EXPECT_EQ(server.nice, -5);
        second.reset();
        EXPECT_EQ(server.nice, 0);
        EXPECT_EQ(server.calls, (std::vector<std::string>{"nice 4242 -5", "nice 4242 0"}));
    }
    {
        SCOPED_TRACE("someone set another nice since");
        FakeServer server;
        auto hold = ServerPriorityHold::take(FakeServer::kPid, server.sys());
        server.nice = -7;
        hold.reset();
        EXPECT_EQ(server.nice, -7);
    }
    {
        SCOPED_TRACE("the server ended and its pid went to another process");
        FakeServer server;
        auto hold = ServerPriorityHold::take(FakeServer::kPid, server.sys());
        server.started = 2000;
        hold.reset();
        EXPECT_EQ(server.nice, -5);
        EXPECT_EQ(server.calls.size(), 1u);
    }
    {
        SCOPED_TRACE("a process about to end puts every server back at once");
        FakeServer server;
        auto hold = ServerPriorityHold::take(FakeServer::kPid, server.sys());
        ServerPriorityHold::releaseAll();
        EXPECT_EQ(server.nice, 0);
        server.nice = -5; // set again by someone else: not this process's to put back
        hold.reset();
        EXPECT_EQ(server.nice, -5);
    }
}

// Whatever this process may do, what the layer reports is what the kernel shows; with
// CAP_SYS_NICE (root) it is the whole of it. Threads a raised thread starts keep its nice when it
// is an encoder's, and never its real-time class.
TEST(ThreadPriority, AQueueGetsWhatItReportsAndItsThreadsInheritOnlyTheNice) {
    const bool privileged = test::haveCapability(CAP_SYS_NICE);
    for (ThreadRole role : {ThreadRole::latency, ThreadRole::throughput}) {
        SCOPED_TRACE(role == ThreadRole::latency ? "latency" : "throughput");
        DispatchQueue queue("vx.test.prio");
        const pid_t tid = queue.sync([] { return currentTid(); });
        const auto before = test::threadScheduling(tid);
        ASSERT_TRUE(before);
        const PriorityApplied applied = ThreadPriority::raise(queue, role);
        const auto after = test::threadScheduling(tid);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->nice, applied.nice != 0 ? applied.nice : before->nice);
        EXPECT_EQ(after->policy, applied.realtime != 0 ? SCHED_RR : before->policy);
        EXPECT_EQ(after->realtime, applied.realtime);
        if (privileged) {
            EXPECT_EQ(applied.niceWay, PriorityWay::direct);
            EXPECT_EQ(applied.realtimeWay,
                      role == ThreadRole::latency ? PriorityWay::direct : PriorityWay::none);
        }
        const auto child = queue.sync([] {
            std::optional<test::ThreadScheduling> s;
            std::thread([&s] { s = test::threadScheduling(currentTid()); }).join();
            return s;
        });
        ASSERT_TRUE(child);
        EXPECT_EQ(child->policy, SCHED_OTHER);
        if (role == ThreadRole::throughput) {
            EXPECT_EQ(child->nice, after->nice);
        }
    }
}

// RealtimeKit gives a nice with SCHED_RESET_ON_FORK, so that the threads an encoder's queue
// starts afterwards (x264's) begin at nice 0: they are found by the queue's name and raised too,
// and a thread of another name is left alone. Made here as RealtimeKit makes it, which takes
// CAP_SYS_NICE.
TEST(ThreadPriority, ThreadsStartedUnderAResetOnForkNiceAreRaisedOneByOne) {
    if (!test::haveCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs CAP_SYS_NICE";
    DispatchQueue queue("vx.test.reset");
    DispatchQueue other("vx.test.other");
    ASSERT_EQ(queue.sync([] {
        sched_param p{};
        if (sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &p) != 0) return errno;
        return setpriority(PRIO_PROCESS, id_t(currentTid()), ThreadPriority::kNice) == 0 ? 0
                                                                                         : errno;
    }),
              0);
    std::atomic<bool> done{false};
    std::vector<std::thread> started;
    std::vector<pid_t> tids;
    std::mutex m;
    auto start = [&] {
        started.emplace_back([&] {
            {
                std::lock_guard lock(m);
                tids.push_back(currentTid());
            }
            while (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    };
    queue.sync([&] {
        start();
        start();
    });
    other.sync(start);
    while (true) {
        std::lock_guard lock(m);
        if (tids.size() == 3) break;
    }
    for (pid_t tid : tids)
        EXPECT_EQ(test::threadScheduling(tid)->nice, 0);
    const PriorityApplied applied{ThreadPriority::kNice, PriorityWay::rtkit, 0, PriorityWay::none};
    // The kernel starts the others with the name of the thread that started them.
    EXPECT_EQ(ThreadPriority::raiseStarted(queue, applied), 2);
    std::vector<int> nices;
    for (pid_t tid : tids)
        nices.push_back(test::threadScheduling(tid)->nice);
    done = true;
    for (auto& t : started)
        t.join();
    std::ranges::sort(nices);
    EXPECT_EQ(nices, (std::vector<int>{-10, -10, 0}));
}

// A process without CAP_SYS_NICE and with RLIMIT_NICE and RLIMIT_RTPRIO at 0, as an ordinary
// user's: every real call is refused, the thread keeps its scheduling, nothing fails.
TEST(ThreadPriority, WithoutPermissionTheThreadKeepsItsSchedulingAndNothingFails) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit zero{0, 0};
        if (setrlimit(RLIMIT_NICE, &zero) != 0 || setrlimit(RLIMIT_RTPRIO, &zero) != 0) _exit(10);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) _exit(11);
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        data[0].permitted &= ~(1u << CAP_SYS_NICE);
        if (syscall(SYS_capset, &header, data) != 0) _exit(12);
        const auto before = test::threadScheduling(currentTid());
        // The real system calls; RealtimeKit says no as a desktop without it would.
        const PrioritySystem& real = ThreadPriority::system();
        PrioritySystem sys = real;
        sys.rtkitNice = [](pid_t, int) { return EPERM; };
        sys.rtkitRealtime = [](pid_t, int) { return EPERM; };
        const PriorityApplied applied =
            ThreadPriority::raise(currentTid(), ThreadRole::latency, sys);
        const auto after = test::threadScheduling(currentTid());
        if (!before || !after) _exit(13);
        if (!(applied == PriorityApplied{})) _exit(14);
        if (after->nice != before->nice || after->policy != before->policy) _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Raises the calling thread to the real-time class and runs without blocking past the hard
// limit: 0 when the thread ended up in the normal class, 1 when it stayed real-time, 77 when the
// system gave no real-time class.
int overrunTheBudget() {
    if (ThreadPriority::raiseCurrent(ThreadRole::latency).realtime == 0) return 77;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start <
           std::chrono::microseconds(3 * ThreadPriority::kRealtimeBudgetUs)) {
    }
    const auto after = test::threadScheduling(currentTid());
    return after && after->policy == SCHED_OTHER ? 0 : 1;
}

// A real-time thread that stops blocking is put back in the normal class at the soft limit of
// its budget: the stream slows down, the process is not killed at the hard limit. The kernel
// moves the soft limit a second on at each overrun, past the hard one: a thread that overran
// after another did would be killed without a warning, unless the limit is set back.
TEST(ThreadPriority, EachRealtimeThreadThatNeverBlocksIsDemotedNotKilled) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int round = 0; round < 3; ++round) {
            int outcome = -1;
            std::thread([&] { outcome = overrunTheBudget(); }).join();
            if (outcome != 0) _exit(outcome);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no real-time class for this user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace vx
