#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/DispatchQueue.h"
#include "platform/sched/NiceKeeper.h"
#include "platform/sched/ServerPriorityHold.h"
#include "platform/sched/ThreadPriority.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/ThreadScheduling.h"

namespace vx {
namespace {

pid_t currentTid() {
    return pid_t(::syscall(SYS_gettid));
}

// Makes this process an ordinary user's: no CAP_SYS_NICE, RLIMIT_NICE and RLIMIT_RTPRIO at 0.
// For a forked child, whose one thread is the process. 0, or the step that failed.
int dropNicePrivilege() {
    const rlimit zero{0, 0};
    if (setrlimit(RLIMIT_NICE, &zero) != 0 || setrlimit(RLIMIT_RTPRIO, &zero) != 0) return 10;
    // Out of the bounding set too: root gets its capabilities back at exec, and the keeper is
    // started by one.
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0) return 13;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return 11;
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    data[0].permitted &= ~(1u << CAP_SYS_NICE);
    if (syscall(SYS_capset, &header, data) != 0) return 12;
    return 0;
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

// A process standing in for an X server: it only waits, at the nice it was given.
class StandIn {
public:
    /// `ordinary`: a process of an ordinary user, as the daemon's own X server is.
    explicit StandIn(int nice, bool ordinary = false) {
        pid_ = fork();
        if (pid_ == 0) {
            if (ordinary) dropNicePrivilege();
            pause();
            _exit(0);
        }
        setpriority(PRIO_PROCESS, id_t(pid_), nice);
    }
    ~StandIn() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    /// The process as a capture's connection would have found it.
    ServerProcess process() const { return ServerProcess::read(pid_).value(); }
    int nice() const { return test::threadScheduling(pid_, pid_).value().nice; }
    /// Whether its nice becomes `nice` within a few seconds.
    bool settlesAt(int nice) const {
        return test::waitUntil([&] { return this->nice() == nice; }, std::chrono::seconds(3)) ||
               this->nice() == nice;
    }

private:
    pid_t pid_ = -1;
};

// Another process that holds a server until it is killed, as a daemon does.
class OtherHolder {
public:
    explicit OtherHolder(const ServerProcess& server) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const auto hold = ServerPriorityHold::take(server);
            const char nice = char(hold ? hold->applied().nice : 99);
            if (write(ready[1], &nice, 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char nice = 99;
        if (read(ready[0], &nice, 1) == 1) applied_ = nice;
        close(ready[0]);
    }
    ~OtherHolder() { killNow(); }
    /// The nice its hold reported; 99 when it got none.
    int applied() const { return applied_; }
    void killNow() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int applied_ = 99;
};

// The keepers' records go to a runtime folder of the test's own.
class ServerPriorityHoldTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::haveCapability(CAP_SYS_NICE)) GTEST_SKIP() << "needs CAP_SYS_NICE";
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
    test::TempDir runtime_;
};

// What a server runs at while held, and after: raised where that serves it first, put back to
// what it had; one that already runs at least as high stays; one its user lowered to a positive
// nice stays lowered, and the banner says so.
TEST_F(ServerPriorityHoldTest, RaisesADefaultServerWhileHeldAndLeavesOneItsUserLowered) {
    using W = PriorityWay;
    struct Case {
        const char* name;
        int nice;
        PriorityApplied applied;
        std::string banner; // what the priority row adds for the server
    };
    const Case cases[] = {
        {"default", 0, {-5, W::direct}, " · nice -5 no servidor X"},
        {"a little higher", -2, {-5, W::direct}, " · nice -5 no servidor X"},
        {"already higher", -15, {-15, W::none}, " · nice -15 no servidor X"},
        {"lowered by its user", 5, {5, W::none}, " · servidor X mantido no nice 5 que lhe deram"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn server(c.nice);
        auto hold = ServerPriorityHold::take(server.process());
        ASSERT_TRUE(hold);
        EXPECT_EQ(hold->applied(), c.applied);
        EXPECT_EQ(ThreadPriority::describe({}, hold->applied()),
                  ThreadPriority::describe({}) + c.banner);
        EXPECT_EQ(server.nice(), c.applied.nice);
        hold.reset();
        EXPECT_EQ(server.nice(), c.nice);
    }
}

// The holds of every process on a server are counted together, and the server gets its nice
// back when the last one ends, however its process ends: a process killed with SIGKILL runs no
// code of its own.
TEST_F(ServerPriorityHoldTest, TheLastHoldOfAnyProcessPutsBackHoweverItsProcessEnds) {
    {
        SCOPED_TRACE("a holder killed with SIGKILL");
        StandIn server(0);
        OtherHolder other(server.process());
        EXPECT_EQ(other.applied(), -5);
        EXPECT_EQ(server.nice(), -5);
        other.killNow();
        EXPECT_TRUE(server.settlesAt(0)) << server.nice();
    }
    {
        SCOPED_TRACE("two processes: the first to end leaves the other's hold in force");
        StandIn server(0);
        auto mine = ServerPriorityHold::take(server.process());
        OtherHolder other(server.process());
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->applied(), (PriorityApplied{-5, PriorityWay::direct}));
        EXPECT_EQ(other.applied(), -5);
        mine.reset();
        EXPECT_EQ(server.nice(), -5);
        mine = ServerPriorityHold::take(server.process());
        other.killNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(server.nice(), -5);
        ServerPriorityHold::releaseAll();
        EXPECT_EQ(server.nice(), 0);
        mine.reset();
        EXPECT_EQ(server.nice(), 0);
    }
    {
        SCOPED_TRACE("two holds of one process");
        StandIn server(0);
        auto first = ServerPriorityHold::take(server.process());
        auto second = ServerPriorityHold::take(server.process());
        ASSERT_TRUE(first && second);
        EXPECT_EQ(second->applied().nice, -5);
        first.reset();
        EXPECT_EQ(server.nice(), -5);
        second.reset();
        EXPECT_EQ(server.nice(), 0);
    }
    {
        SCOPED_TRACE("someone set another nice meanwhile");
        StandIn server(0);
        auto hold = ServerPriorityHold::take(server.process());
        setpriority(PRIO_PROCESS, id_t(server.pid()), -7);
        hold.reset();
        EXPECT_EQ(server.nice(), -7);
    }
}

// The record a keeper leaves while it holds a server, named as the keeper names it.
std::filesystem::path recordOf(const std::filesystem::path& folder, pid_t server) {
    char name[64];
    NiceKeeper::recordName(ServerProcess::read(server).value(), name);
    return folder / name;
}

// A keeper killed while it held a server leaves a record that says so: the next one puts the
// server back to the default nice rather than taking the raised nice for the server's own. What
// a record holds is never a nice to set: whoever could write one could otherwise set any nice
// through a keeper that may.
TEST_F(ServerPriorityHoldTest, AKilledKeepersRecordPutsTheServerBackAndNoRecordSetsANice) {
    using W = PriorityWay;
    struct Case {
        const char* name;
        int nice;             // the server's when the hold is taken
        const char* record;   // what the folder holds under the record's name
        PriorityApplied held; // what the hold reports
        int after;            // the server's once it is let go
    };
    const Case cases[] = {
        {"a killed keeper's record", -5, "raised 1\n", {-5, W::direct}, 0},
        {"one that went through RealtimeKit", -5, "raised 2\n", {-5, W::rtkit}, 0},
        {"no record: raised by someone else", -5, nullptr, {-5, W::none}, -5},
        {"a nice to put back", -5, "-20 -5 1\n", {-5, W::none}, -5},
        {"a nice to put back, server at its own", 0, "19 0 0\n", {-5, W::direct}, 0},
        {"a lower one", 0, "-20 0 1\n", {-5, W::direct}, 0},
        {"rubbish", -5, "raised -20\n", {-5, W::none}, -5},
    };
    const auto folder = runtime_ / "vx-host";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn server(c.nice);
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        if (c.record) std::ofstream(recordOf(folder, server.pid())) << c.record;
        auto hold = ServerPriorityHold::take(server.process());
        ASSERT_TRUE(hold);
        EXPECT_EQ(hold->applied(), c.held);
        EXPECT_EQ(server.nice(), -5);
        hold.reset();
        EXPECT_EQ(server.nice(), c.after);
        std::filesystem::remove(recordOf(folder, server.pid()));
    }
}

// Runs `body` in a child process of user `uid` that may still set any nice (CAP_SYS_NICE), as a
// daemon given the capability does; its status, or 100 + the step that failed to set it up.
int asUserWithNiceCapability(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(101);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        data[0].permitted = data[0].effective = 1u << CAP_SYS_NICE;
        if (syscall(SYS_capset, &header, data) != 0) _exit(102);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The keeper's records live in a folder of the user's own. Where the runtime folder is missing
// (su, cron, a login without a session manager) that folder is made in the shared temporary
// folder, where another user can have made it first, or left a link in its place, or links
// inside it to the user's own files: none of it is written through, and the server still gets its
// nice back.
TEST(ServerPriorityHoldFolders, AFolderOrLinkAnotherUserPlantedIsNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as two users";
    constexpr uid_t kUser = 64711, kOther = 64712;
    namespace fs = std::filesystem;
    enum class Plant { folder, linkToFolder, runtimeFolder };
    const std::pair<Plant, const char*> cases[] = {
        {Plant::folder, "another user's folder under the user's name"},
        {Plant::linkToFolder, "a link under the user's name to another user's folder"},
        {Plant::runtimeFolder, "a runtime folder another user owns"},
    };
    for (const auto& [plant, name] : cases) {
        SCOPED_TRACE(name);
        test::TempDir top;
        fs::permissions(top.path(),
                        fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
        // The user's own file, which a link planted in the folder points at.
        const auto home = top / "home";
        fs::create_directory(home);
        const auto precious = home / "precious";
        std::ofstream(precious) << "mine\n";
        ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
        ASSERT_EQ(chown(precious.c_str(), kUser, kUser), 0);
        fs::permissions(precious, fs::perms::owner_read | fs::perms::owner_write);
        // The shared temporary folder, and what the other user put there first.
        const auto tmp = top / "tmp";
        fs::create_directory(tmp);
        fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
        const auto planted = top / "planted";
        fs::create_directory(planted);
        fs::permissions(planted, fs::perms::all);
        StandIn server(0);
        char record[64];
        NiceKeeper::recordName(server.process(), record);
        for (const std::string& entry : {std::string(record), std::string(record) + ".new"})
            fs::create_symlink(precious, planted / entry);
        std::string runtime;
        const auto mine = tmp / ("vx-host-" + std::to_string(kUser));
        fs::path others = planted; // everything the other user made, found there after
        switch (plant) {
        case Plant::folder:
            fs::rename(planted, mine);
            others = mine;
            break;
        case Plant::linkToFolder:
            fs::create_symlink(planted, mine);
            ASSERT_EQ(lchown(mine.c_str(), kOther, kOther), 0);
            break;
        case Plant::runtimeFolder:
            fs::create_directory(planted / "vx-host");
            fs::permissions(planted / "vx-host", fs::perms::all);
            for (const std::string& entry : {std::string(record), std::string(record) + ".new"})
                fs::create_symlink(precious, planted / "vx-host" / entry);
            runtime = planted.string();
            break;
        }
        ASSERT_EQ(lchown(others.c_str(), kOther, kOther), 0);
        for (const auto& p : fs::recursive_directory_iterator(others))
            ASSERT_EQ(lchown(p.path().c_str(), kOther, kOther), 0);

        const int status = asUserWithNiceCapability(kUser, [&] {
            if (runtime.empty())
                unsetenv("XDG_RUNTIME_DIR");
            else
                setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            setenv("TMPDIR", tmp.c_str(), 1);
            auto hold = ServerPriorityHold::take(server.process());
            if (!hold || hold->applied().nice != -5 || server.nice() != -5) return 1;
            hold.reset();
            return server.nice() == 0 ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        std::string text;
        std::getline(std::ifstream(precious), text);
        EXPECT_EQ(text, "mine");
        for (const auto& p : fs::recursive_directory_iterator(others)) {
            struct stat st {};
            ASSERT_EQ(lstat(p.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOther) << p.path() << " was made or replaced by the user";
        }
        // Where the other user's folder was refused, the user's own was made beside it.
        if (plant == Plant::runtimeFolder) {
            struct stat st {};
            ASSERT_EQ(lstat(mine.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, kUser);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

// Starts `program` as user `uid`, with no capability but what the program's file gives, with
// `fds` as its descriptors 3 and on.
pid_t startAsUser(uid_t uid, const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, const std::vector<int>& fds) {
    std::vector<char*> argv, envp;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int high[8];
    const size_t count = std::min(fds.size(), std::size(high));
    const pid_t pid = fork();
    if (pid == 0) {
        for (size_t i = 0; i < count; ++i)
            high[i] = fcntl(fds[i], F_DUPFD, 20);
        for (size_t i = 0; i < count; ++i)
            dup2(high[i], int(3 + i));
        close_range(unsigned(3 + count), ~0u, 0);
        // What the programs say (their usage, a refusal) is not the test's.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(120);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(121);
    }
    return pid;
}

// The host's programs with CAP_SYS_NICE set on the daemon, as its manual offers, in the hands of
// another local user: however that user starts them, with whatever arguments, descriptors and
// records, a process of someone else keeps its nice.
TEST(ServerPriorityHoldTrust, AnotherUserCannotSetAnyonesNiceThroughTheHostsPrograms) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to set a capability and act as a user";
    constexpr uid_t kStranger = 64713;
    namespace fs = std::filesystem;
    test::TempDir bin;
    fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const auto daemon = bin / "vx-host-proto";
    const auto keeper = bin / "vx-nice-keeper";
    const auto capableKeeper = bin / "capable" / "vx-nice-keeper";
    fs::create_directory(bin / "capable");
    fs::copy_file(VX_HOST_PROTO_PATH, daemon);
    fs::copy_file(VX_NICE_KEEPER_PATH, keeper);
    fs::copy_file(VX_NICE_KEEPER_PATH, capableKeeper);
    // The capability on the daemon as the manual says to set it; on a keeper too, as someone might.
    for (const auto& program : {daemon, capableKeeper})
        ASSERT_EQ(std::system(("setcap cap_sys_nice+ep " + program.string()).c_str()), 0);
    // The stranger's own records folder, with a record for every process.
    test::TempDir strangersFolder;
    ASSERT_EQ(chown(strangersFolder.path().c_str(), kStranger, kStranger), 0);
    fs::permissions(strangersFolder.path(), fs::perms::owner_all);

    struct Way {
        const char* name;
        fs::path program;
        bool keeperDescriptors; // the keeper's setup on descriptors 4 and 5
        bool oldArguments;      // the server named in the arguments and the environment
    };
    const Way ways[] = {
        {"the daemon, in the form its keeper was once started", daemon, false, true},
        {"the daemon, with a keeper's descriptors", daemon, true, true},
        {"the keeper, handed a server", keeper, true, false},
        {"a keeper given a capability of its own", capableKeeper, true, false},
    };
    for (int nice : {0, -5, 3}) {
        StandIn victim(nice);
        const ServerProcess target = victim.process();
        const uint64_t started = target.started;
        char record[64];
        NiceKeeper::recordName(target, record);
        const auto recordPath = strangersFolder / record;
        std::ofstream(recordPath) << "raised 1\n";
        ASSERT_EQ(chown(recordPath.c_str(), kStranger, kStranger), 0);
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + ", a process at nice " + std::to_string(nice));
            const std::string name = "vx-test/stranger/" + std::to_string(getpid()) + "/" +
                                     std::to_string(nice) + "/" + std::to_string(&way - ways);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0);
            ASSERT_EQ(listen(listener, 4), 0);
            int setup[2];
            ASSERT_EQ(pipe2(setup, O_CLOEXEC), 0);
            const NiceKeeper::Setup s{NiceKeeper::Setup::kMagic, target};
            ASSERT_EQ(write(setup[1], &s, sizeof s), ssize_t(sizeof s));
            close(setup[1]);
            const int folder = open(strangersFolder.path().c_str(), O_RDONLY | O_DIRECTORY);
            std::vector<int> fds{listener};
            if (way.keeperDescriptors) fds.insert(fds.end(), {setup[0], folder});
            std::vector<std::string> arguments{"vx-nice-keeper"}, environment;
            if (way.oldArguments) {
                arguments.insert(arguments.end(),
                                 {std::to_string(victim.pid()), std::to_string(started),
                                  std::to_string(kStranger), recordPath.string(),
                                  recordPath.string() + ".new"});
                environment.push_back("VX_NICE_KEEPER=3");
            }
            const pid_t program = startAsUser(kStranger, way.program, arguments, environment, fds);
            ASSERT_GT(program, 0);
            for (int fd : {listener, setup[0], folder})
                close(fd);
            // Asked as a holder would ask, then let go: a keeper that is one raises on the first
            // holder and puts back after the last.
            for (int round = 0; round < 2; ++round) {
                const int holder = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                if (connect(holder, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
                    timeval wait{1, 0};
                    setsockopt(holder, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                    NiceKeeper::Reply reply;
                    if (recv(holder, &reply, sizeof reply, 0) == ssize_t(sizeof reply)) {
                        EXPECT_EQ(victim.nice(), nice);
                        const uint8_t none = 0;
                        send(holder, &none, 1, MSG_NOSIGNAL);
                    }
                }
                EXPECT_EQ(victim.nice(), nice);
                close(holder);
            }
            const bool ended =
                test::waitUntil([&] { return waitpid(program, nullptr, WNOHANG) == program; },
                                std::chrono::seconds(10));
            if (!ended) {
                kill(program, SIGKILL);
                waitpid(program, nullptr, 0);
            }
            EXPECT_EQ(victim.nice(), nice);
            // Whatever it started on its own is given the time to act, and then ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            [[maybe_unused]] const int killed = std::system(
                ("pkill -KILL -u " + std::to_string(kStranger) + " 2>/dev/null").c_str());
            EXPECT_EQ(victim.nice(), nice);
        }
    }
}

// Where neither the daemon nor its keeper may raise the server, RealtimeKit is asked (here a
// privileged process of the test's stands in for it); the keeper still puts the server back, as
// a process may always lower a process of its own user.
TEST_F(ServerPriorityHoldTest, WithoutPrivilegeRealtimeKitRaisesAndTheKeeperPutsBack) {
    StandIn server(0, true);
    int ask[2], done[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t kit = fork();
    ASSERT_GE(kit, 0);
    if (kit == 0) {
        close(ask[1]);
        close(done[0]);
        for (int nice = 0; read(ask[0], &nice, sizeof nice) == sizeof nice;) {
            const char given = setpriority(PRIO_PROCESS, id_t(server.pid()), nice) == 0;
            if (write(done[1], &given, 1) != 1) break;
        }
        _exit(0);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (const int failed = dropNicePrivilege()) _exit(failed);
        PrioritySystem sys = ThreadPriority::system();
        std::vector<std::string> asked;
        sys.rtkitNiceOf = [&](pid_t p, pid_t tid, int nice) {
            asked.push_back(FakeSystem::fmt("kit-nice-of", p, nice) + " " + std::to_string(tid));
            char given = 0;
            return write(ask[1], &nice, sizeof nice) == sizeof nice &&
                           read(done[0], &given, 1) == 1 && given
                       ? 0
                       : EPERM;
        };
        auto hold = ServerPriorityHold::take(server.process(), sys);
        if (!hold || !(hold->applied() == PriorityApplied{-5, PriorityWay::rtkit})) _exit(1);
        if (asked != std::vector<std::string>{FakeSystem::fmt("kit-nice-of", server.pid(), -5) +
                                              " " + std::to_string(server.pid())})
            _exit(2);
        if (server.nice() != -5) _exit(3);
        hold.reset();
        _exit(server.nice() == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(ask[1]);
    waitpid(kit, nullptr, 0);
    for (int fd : {ask[0], done[0], done[1]})
        close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
        if (const int failed = dropNicePrivilege()) _exit(failed);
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

bool realtimeNow(pid_t tid) {
    const auto s = test::threadScheduling(tid);
    return s && (s->policy == SCHED_RR || s->policy == SCHED_FIFO);
}

uint64_t monotonicUs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Runs `checks` in a child process, where the process-wide scheduling state it changes stays:
// it returns 0, 77 when the user has no real-time class, or the number of the check that failed.
void inAChild(int (*checks)()) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(checks());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no real-time class for this user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

// Only the thread that ran past the bound without blocking leaves the real-time class, while the
// others go on serving the stream; the process learns which thread it was, once, and how often;
// the thread comes back after a while in the normal class, twice, and stays there the third time.
// Exits with the number of the first check that failed.
int overrunThreeTimes() {
    std::atomic<pid_t> sleeperTid{0};
    std::atomic<bool> stop{false};
    std::atomic<int> overran{0}, resumed{0};
    std::thread sleeper([&] {
        prctl(PR_SET_NAME, "vx.test.sleeps");
        if (ThreadPriority::raiseCurrent(ThreadRole::latency).realtime == 0) _exit(77);
        sleeperTid = currentTid();
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (sleeperTid == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<pid_t> spinnerTid{0};
    std::thread spinner([&] {
        prctl(PR_SET_NAME, "vx.test.spins");
        ThreadPriority::raiseCurrent(ThreadRole::latency);
        spinnerTid = currentTid();
        for (int round = 1; round <= 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            while (realtimeNow(currentTid()) &&
                   std::chrono::steady_clock::now() - start <
                       std::chrono::microseconds(3 * ThreadPriority::kRealtimeBudgetUs)) {
            }
            overran = round;
            // Still running when it may come back: back in the real-time class now, it would
            // carry the time it ran there before and be demoted again.
            const auto busy = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - busy < std::chrono::milliseconds(30)) {
            }
            while (resumed < round)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    int failed = 0;
    for (int round = 1; round <= 3 && failed == 0; ++round) {
        while (overran != round)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        uint64_t events = 0;
        const std::vector<ThreadPriority::Demotion> told = ThreadPriority::takeDemotions();
        const std::string now = ThreadPriority::describeNow();
        const std::vector<std::string> back =
            ThreadPriority::comeBack(monotonicUs() + ThreadPriority::kComebackUs);
        if (!realtimeNow(sleeperTid))
            failed = 10 * round + 1;
        else if (read(ThreadPriority::demotionEvents(), &events, sizeof events) != sizeof events)
            failed = 10 * round + 2;
        else if (told.size() != 1 || told[0].thread != "vx.test.spins" || told[0].times != round ||
                 told[0].final != (round == 3))
            failed = 10 * round + 3;
        else if (!ThreadPriority::takeDemotions().empty())
            failed = 10 * round + 4;
        else if (now.find("tempo real em vx.test.sleeps") == std::string::npos ||
                 now.find("classe normal: vx.test.spins (rebaixada " + std::to_string(round) +
                          "×") == std::string::npos)
            failed = 10 * round + 5;
        else if (back != (round < 3 ? std::vector<std::string>{"vx.test.spins"}
                                    : std::vector<std::string>{}))
            failed = 10 * round + 6;
        resumed = round;
    }
    // A calm spell and a new load bring back the others, never the thread that stays out.
    if (failed == 0) {
        ThreadPriority::setContended(false);
        if (realtimeNow(sleeperTid) || realtimeNow(spinnerTid)) failed = 41;
        ThreadPriority::setContended(true);
        if (!realtimeNow(sleeperTid))
            failed = 42;
        else if (realtimeNow(spinnerTid))
            failed = 43;
    }
    resumed = 3;
    stop = true;
    spinner.join();
    sleeper.join();
    return failed;
}

TEST(ThreadPriority, OnlyTheThreadThatOverranIsDemotedItIsToldAndItComesBackTwice) {
    inAChild(overrunThreeTimes);
}

TEST(CpuTimes, ReadsTheKernelsCpuLinesAndNothingElse) {
    const std::string cores = "cpu0 1 0 1 1 0 0 0 0 0 0\ncpu1 1 0 1 1 0 0 0 0 0 0\n";
    struct Case {
        std::string text;
        std::optional<CpuTimes> expected;
    };
    const Case cases[] = {
        {"cpu  100 5 20 300 7 0 3 0 0 0\n" + cores + "intr 1 2 3\nctxt 9\n", CpuTimes{307, 435, 2}},
        // An older kernel's shorter line.
        {"cpu  100 5 20 300 7\n" + cores, CpuTimes{307, 432, 2}},
        {"cpu  100 5 20 300\n" + cores, std::nullopt},
        {"cpu  100 5 20 300 7 0 3 0 0 0\n", std::nullopt}, // no core
        {cores, std::nullopt},
        {"", std::nullopt},
        {"cpu  100 5 x 300 7\n" + cores, std::nullopt},
        {"cpu  100 5 -20 300 7\n" + cores, std::nullopt},
        {"cpu  18446744073709551615 5 20 300 7\n" + cores, std::nullopt},
        {"cpu  18446744073709551616 5 20 300 7\n" + cores, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CpuTimes::parse(c.text), c.expected);
    }
    EXPECT_FALSE(CpuTimes::read("/nonexistent/stat"));
    const auto now = CpuTimes::read();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->cores, int(std::thread::hardware_concurrency()));
}

// Readings every 250 ms on 8 cores, each with how many cores were idle over its span: the first
// span decides at once; then the computer is contended from the first span with less than half a
// core idle, and calm only after ten seconds of spans with a whole core idle; a span in between
// keeps it as it is and restarts the calm count.
TEST(LoadGovernor, ContendedAtOnceCalmOnlyAfterTenSecondsOfIdleCores) {
    struct Step {
        double idleCores;
        bool contended;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int calmSteps = 0; // then this many spans with 4 idle cores
        bool calmAtEnd = false;
    };
    const Case cases[] = {
        {"calm from the first span", {{7.5, false}, {1.0, false}}, 0, true},
        {"busy from the first span", {{0.9, true}, {4, true}}, 38, false},
        {"busy first, calm after 10 s", {{0.2, true}, {4, true}}, 39, true},
        {"one busy span raises at once", {{6, false}, {0.4, true}, {4, true}}, 39, true},
        {"a middling span restarts the count",
         {{0, true}, {4, true}, {4, true}, {0.7, true}},
         39,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t now = 1'000'000;
        CpuTimes t{1000, 8000, 8};
        LoadGovernor g(t, now);
        EXPECT_TRUE(g.contended());
        auto span = [&](double idleCores) {
            now += 250'000;
            t.total += 200; // 8 cores for 25 ticks
            t.idle += uint64_t(idleCores * 25);
            return g.observe(t, now);
        };
        for (const Step& s : c.steps)
            EXPECT_EQ(span(s.idleCores), s.contended) << s.idleCores;
        for (int i = 0; i < c.calmSteps; ++i)
            span(4);
        EXPECT_EQ(!g.contended(), c.calmAtEnd);
    }
    // A count that went back or did not move tells nothing.
    LoadGovernor g(CpuTimes{1000, 8000, 8}, 0);
    EXPECT_TRUE(g.observe(CpuTimes{1000, 8000, 8}, 250'000));
    EXPECT_TRUE(g.observe(CpuTimes{10, 20, 8}, 500'000));
}

// While the computer is calm the latency threads run as they were before being raised, those
// raised meanwhile included, and the report says so; as soon as it is contended they hold again
// what they were given. Exits with the number of the first check that failed.
int followTheLoad() {
    DispatchQueue early("vx.test.early");
    // A thread its user lowered gets that back, not nice 0.
    if (early.sync([] { return setpriority(PRIO_PROCESS, 0, 3); }) != 0) return 1;
    const PriorityApplied got = ThreadPriority::raise(early, ThreadRole::latency);
    if (got.realtime == 0 || got.nice == 0) return 77;
    const pid_t earlyTid = early.sync([] { return currentTid(); });
    auto is = [](pid_t tid, int policy, int nice) {
        const auto s = test::threadScheduling(tid);
        return s && s->policy == policy && s->nice == nice;
    };
    if (!is(earlyTid, SCHED_RR, ThreadPriority::kNice)) return 2;
    ThreadPriority::setContended(false);
    if (!is(earlyTid, SCHED_OTHER, 3)) return 3;
    DispatchQueue late("vx.test.late");
    if (ThreadPriority::raise(late, ThreadRole::latency) != got) return 4;
    const pid_t lateTid = late.sync([] { return currentTid(); });
    if (!is(lateTid, SCHED_OTHER, 0)) return 5;
    // The encoder's nice is not the latency threads' concern.
    DispatchQueue encoder("vx.test.enc");
    ThreadPriority::raise(encoder, ThreadRole::throughput);
    if (!is(encoder.sync([] { return currentTid(); }), SCHED_OTHER, ThreadPriority::kNice))
        return 6;
    if (ThreadPriority::describeNow() !=
        "CPU livre, prioridade normal: vx.test.early, vx.test.late")
        return 7;
    ThreadPriority::setContended(true);
    if (!is(earlyTid, SCHED_RR, ThreadPriority::kNice) ||
        !is(lateTid, SCHED_RR, ThreadPriority::kNice))
        return 8;
    if (ThreadPriority::describeNow() != "tempo real em vx.test.early, vx.test.late") return 9;
    return 0;
}

TEST(ThreadPriority, TheLatencyThreadsHoldTheirSchedulingOnlyWhileTheComputerIsContended) {
    inAChild(followTheLoad);
}

// The encoder's threads, its queue's and those the queue started (as x264 starts its own), take
// the real-time class only while the computer is contended and keep the encoder's nice all along;
// the report counts them under their one name. Once released, a change of load leaves them as
// they are. Exits with the number of the first check that failed.
int enrollTheEncoder() {
    ThreadPriority::setContended(false);
    DispatchQueue encoder("vx.test.enc");
    if (ThreadPriority::raise(encoder, ThreadRole::throughput).nice == 0) return 77;
    std::atomic<bool> done{false};
    std::vector<std::thread> started;
    std::vector<pid_t> tids{encoder.sync([] { return currentTid(); })};
    std::mutex m;
    encoder.sync([&] {
        for (int i = 0; i < 2; ++i)
            started.emplace_back([&] {
                {
                    std::lock_guard lock(m);
                    tids.push_back(currentTid());
                }
                while (!done)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
    });
    while (true) {
        std::lock_guard lock(m);
        if (tids.size() == 3) break;
    }
    DispatchQueue other("vx.test.other");
    const auto finish = [&](int check) {
        done = true;
        for (auto& t : started)
            t.join();
        return check;
    };
    std::vector<pid_t> enrolled = ThreadPriority::enroll(encoder);
    if (enrolled.empty()) return finish(77);
    std::ranges::sort(enrolled);
    std::ranges::sort(tids);
    if (enrolled != tids) return finish(1);
    auto all = [&](int policy) {
        return std::ranges::all_of(tids, [&](pid_t tid) {
            const auto s = test::threadScheduling(tid);
            return s && s->policy == policy && s->nice == ThreadPriority::kNice;
        });
    };
    if (!all(SCHED_OTHER)) return finish(2);
    if (ThreadPriority::describeNow() != "CPU livre, prioridade normal: vx.test.enc ×3")
        return finish(3);
    ThreadPriority::setContended(true);
    if (!all(SCHED_RR)) return finish(4);
    if (ThreadPriority::describeNow() != "tempo real em vx.test.enc ×3") return finish(5);
    ThreadPriority::setContended(false);
    if (!all(SCHED_OTHER)) return finish(6);
    ThreadPriority::setContended(true);
    ThreadPriority::release(enrolled);
    ThreadPriority::setContended(false);
    if (!all(SCHED_RR)) return finish(7);
    if (!ThreadPriority::describeNow().empty()) return finish(8);
    return finish(0);
}

TEST(ThreadPriority, TheEncodersThreadsTakeTheRealtimeClassOnlyWhileTheComputerIsContended) {
    inAChild(enrollTheEncoder);
}

} // namespace
} // namespace vx
