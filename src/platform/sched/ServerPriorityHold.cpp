// The daemons' side of the X server's raised nice: each process holds one connection to the
// server's keeper (NiceKeeper.h), starting the keeper when there is none.
//
// The keeper is its own small program, started afresh: a fork that lived on would share every
// page of the daemon, so that each page the daemon wrote after it cost a copy and a flush of every
// core's TLB, on the capture's real-time thread among others, and the keeper would keep the
// daemon's memory of that moment for as long as it lives. Between fork and exec it makes system
// calls only, on fixed buffers.

#include "platform/sched/ServerPriorityHold.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/sched/NiceKeeper.h"

namespace vx {

namespace {

using Answer = NiceKeeper::Answer;
using Reply = NiceKeeper::Reply;
constexpr int kAnswerMs = NiceKeeper::kAnswerMs;

// Folder `name` in `parent`, made when missing; open only when it is this user's and nobody
// else's to write (a folder another user made first, or a link to one, is refused). -1 otherwise.
int ownFolder(int parent, const char* name) {
    if (parent < 0) return -1;
    ::mkdirat(parent, name, 0700);
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() ||
        ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Where keepers leave their records, open (-1 when there is no folder to trust): the user's
// runtime folder, which the system makes private and clears at each boot; without one (su, cron,
// a login without a session manager), a folder of the user's own in the temporary folder.
int recordFolder() {
    int folder = -1;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        const int parent = ::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (parent >= 0 && ::fstat(parent, &st) == 0 && st.st_uid == ::getuid() &&
            (st.st_mode & 022) == 0)
            folder = ownFolder(parent, "vx-host");
        if (parent >= 0) ::close(parent);
    }
    if (folder < 0) {
        const char* tmp = std::getenv("TMPDIR");
        const int parent =
            ::open(tmp && *tmp == '/' ? tmp : "/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder = ownFolder(parent, fmt::format("vx-host-{}", ::getuid()).c_str());
        if (parent >= 0) ::close(parent);
    }
    return folder;
}

// The keeper program beside this one's, open; -1 when there is none. `trusted` tells whether it
// may be handed this process's CAP_SYS_NICE: only a program and folder that root owns and no
// one else may write, so that the capability a daemon was given never reaches a program its
// user could have put there.
int keeperProgram(bool& trusted) {
    trusted = false;
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return -1;
    const int folder = ::open(self.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    const int fd = ::openat(folder, "vx-nice-keeper", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat dir {
    }, file{};
    const bool statted = fd >= 0 && ::fstat(folder, &dir) == 0 && ::fstat(fd, &file) == 0;
    ::close(folder);
    if (!statted || !S_ISREG(file.st_mode) || (file.st_mode & S_IXUSR) == 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    trusted = dir.st_uid == 0 && file.st_uid == 0 && (dir.st_mode & 022) == 0 &&
              (file.st_mode & 022) == 0;
    return fd;
}

// Whether this process may set any process's nice (CAP_SYS_NICE permitted), not being root,
// which the program it starts is too.
bool holdsNiceCapability() {
    if (::geteuid() == 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[0].permitted & (1u << CAP_SYS_NICE)) != 0;
}

// In the child, before exec: CAP_SYS_NICE in the inheritable and ambient sets, so that the
// keeper, a program without capabilities of its own, starts with it.
void handOnNiceCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    data[0].inheritable |= 1u << CAP_SYS_NICE;
    if (::syscall(SYS_capset, &header, data) != 0) return;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_NICE, 0, 0);
}

// Starts a keeper of `server` that listens on `listener` and keeps its records in `folder` (-1:
// none), detached from this process: its own session (a terminal's Ctrl-C ends the daemon, not
// the keeper) and no descriptor of ours but what it is handed.
void spawnKeeper(int listener, int folder, const ServerProcess& server) {
    // All it needs is made before the fork, which allows no allocation after it.
    bool trusted = false;
    const int program = keeperProgram(trusted);
    const bool handOn = trusted && holdsNiceCapability();
    int setup[2] = {-1, -1};
    if (::pipe2(setup, O_CLOEXEC) == 0) {
        const NiceKeeper::Setup s{NiceKeeper::Setup::kMagic, server};
        if (::write(setup[1], &s, sizeof s) != ssize_t(sizeof s)) {
            ::close(setup[0]);
            setup[0] = -1;
        }
        ::close(setup[1]);
    }
    const char* arguments[] = {"vx-nice-keeper", nullptr};
    const char* environment[] = {nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (int s : {SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU})
            ::sigaction(s, &ignore, nullptr);
        sigset_t terminate;
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        ::sigprocmask(SIG_SETMASK, &terminate, nullptr);
        // The nice of the thread that forked stays with it.
        ::setpriority(PRIO_PROCESS, 0, 0);
        // The descriptors the keeper expects, moved out of the way first.
        const int from[4] = {listener, setup[0], folder, program};
        int high[4];
        for (int i = 0; i < 4; ++i)
            high[i] = from[i] >= 0 ? ::fcntl(from[i], F_DUPFD, 10) : -1;
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(null, fd);
        for (int i = 0; i < 4; ++i)
            if (high[i] >= 0) ::dup2(high[i], NiceKeeper::kListenerFd + i);
        ::close_range(NiceKeeper::kListenerFd + 4, ~0u, 0);
        const int listenerFd = NiceKeeper::kListenerFd;
        const int folderFd = folder >= 0 ? NiceKeeper::kFolderFd : -1;
        if (program >= 0 && setup[0] >= 0) {
            const int programFd = NiceKeeper::kListenerFd + 3;
            ::fcntl(programFd, F_SETFD, FD_CLOEXEC);
            if (folder < 0) ::close(NiceKeeper::kFolderFd);
            if (handOn) handOnNiceCapability();
            ::syscall(SYS_execveat, programFd, "", const_cast<char* const*>(arguments),
                      const_cast<char* const*>(environment), AT_EMPTY_PATH);
        }
        // Without a program to start, this copy keeps the server's nice itself.
        const int signals = ::signalfd(-1, &terminate, SFD_CLOEXEC);
        NiceKeeper::serve(listenerFd, signals, folderFd, server);
    }
    for (int fd : {program, setup[0]})
        if (fd >= 0) ::close(fd);
    if (child < 0) return;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// A Unix socket bounded both ways: a keeper that stopped answering leaves its queue full, and a
// connect to it would otherwise wait for good.
int keeperSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval wait{kAnswerMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// The keeper's answer on `fd`, connected to it: false when it is not this user's (or root's), or
// it closed without one, as one that was ending as we came does.
bool keeperAnswers(int fd, Reply& reply) {
    ucred cred{};
    socklen_t size = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 &&
           (cred.uid == ::getuid() || cred.uid == 0) &&
           ::recv(fd, &reply, sizeof reply, 0) == ssize_t(sizeof reply);
}

// Where a keeper of the user's listens in `folder`, reached through the open folder itself:
// never another folder put in its place since it was checked, and short whatever its path.
sockaddr_un keeperAddress(int folder, const ServerProcess& server, socklen_t& length) {
    char name[64];
    NiceKeeper::recordName(server, name, true);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = fmt::format("/proc/self/fd/{}/{}", folder, name);
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    length = socklen_t(offsetof(sockaddr_un, sun_path) + std::strlen(a.sun_path) + 1);
    return a;
}

// Connects to the keeper of the server in the user's private `folder`, where no one else can
// make a name or reach one, starting it when there is none; -1 when none could be reached.
// `reply` is its answer.
int holdShared(int folder, const ServerProcess& server, Reply& reply) {
    socklen_t length = 0;
    const sockaddr_un address = keeperAddress(folder, server, length);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    // Finding no keeper and starting one are done under the folder's lock, which the keepers
    // take to remove their name as they end: a name is never taken away from the keeper just
    // started, nor two keepers started for one server. Its own opening of the folder, as the
    // lock goes with it and the keeper is handed the other.
    const int lock = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) return -1;
    int held = -1;
    for (int attempt = 0; attempt < 20 && held < 0; ++attempt) {
        ::flock(lock, LOCK_EX);
        const int fd = keeperSocket();
        if (fd < 0) break;
        if (::connect(fd, at, length) == 0) {
            ::flock(lock, LOCK_UN);
            if (keeperAnswers(fd, reply))
                held = fd;
            else
                ::close(fd);
            continue;
        }
        const int failure = errno;
        ::close(fd);
        if (failure != ECONNREFUSED && failure != ENOENT) break;
        // A killed keeper's name, or none.
        char name[64];
        NiceKeeper::recordName(server, name, true);
        ::unlinkat(folder, name, 0);
        const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener >= 0 && ::bind(listener, at, length) == 0 && ::listen(listener, 16) == 0)
            spawnKeeper(listener, folder, server);
        if (listener >= 0) ::close(listener);
        ::flock(lock, LOCK_UN);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return held;
}

// Without a private folder (the temporary folder's taken by someone else, no runtime folder) a
// keeper of this process's own, on a name the kernel picks, which nobody can have taken first:
// the server's nice is then held for this process only.
int holdAlone(const ServerProcess& server, Reply& reply) {
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(sa_family_t);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0 ||
        (length = sizeof address,
         ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    spawnKeeper(listener, -1, server);
    ::close(listener);
    const int fd = keeperSocket();
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        keeperAnswers(fd, reply))
        return fd;
    ::close(fd);
    return -1;
}

// Connects to the keeper of the server, starting it when there is none; -1 when none could be
// reached. `reply` is its answer.
int holdServer(const ServerProcess& server, Reply& reply) {
    const int folder = recordFolder();
    if (folder < 0) return holdAlone(server, reply);
    const int fd = holdShared(folder, server, reply);
    ::close(folder);
    return fd;
}

// Lets go of a keeper and waits until it has carried out what the release means.
void letGo(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char byte;
    while (::poll(&p, 1, kAnswerMs) == 1 && ::recv(fd, &byte, 1, 0) > 0) {
    }
    ::close(fd);
}

// The servers this process holds, by pid: one connection to each one's keeper.
struct HeldServer {
    ServerProcess server;
    int fd = -1;
    PriorityApplied applied;
    int holds = 0;
};

std::mutex heldLock;
std::map<pid_t, HeldServer>& heldServers() {
    static auto* held = new std::map<pid_t, HeldServer>;
    // A child forked from a holder has copies of its connections, which are not its holds: a
    // release through them would let go of the parent's.
    static pid_t holder = ::getpid();
    if (holder != ::getpid()) {
        for (auto& [pid, h] : *held)
            if (h.fd >= 0) ::close(h.fd);
        held->clear();
        holder = ::getpid();
    }
    return *held;
}

} // namespace

std::unique_ptr<ServerPriorityHold> ServerPriorityHold::take(const ServerProcess& server,
                                                             const PrioritySystem& sys) {
    if (server.pid <= 0 || server.pid == ::getpid() || !server.ownerFits()) return nullptr;
    std::lock_guard lock(heldLock);
    auto& held = heldServers();
    if (auto it = held.find(server.pid); it != held.end()) {
        if (it->second.server == server && server.stillRuns()) {
            ++it->second.holds;
            return std::unique_ptr<ServerPriorityHold>(
                new ServerPriorityHold(server, it->second.applied));
        }
        // The held server has ended and its pid went to another: its keeper has nothing left
        // to put back, and the holds of it still out count towards the new one's.
        letGo(std::exchange(it->second.fd, -1));
    }
    if (!server.stillRuns()) return nullptr;
    Reply reply;
    const int fd = holdServer(server, reply);
    PriorityApplied applied;
    if (fd >= 0) {
        switch (reply.answer) {
        case Answer::raised:
        case Answer::held:
            applied = {reply.nice, reply.way, 0, PriorityWay::none};
            break;
        case Answer::untouched:
        case Answer::userLowered:
            applied = {reply.nice, PriorityWay::none, 0, PriorityWay::none};
            break;
        case Answer::askRealtimeKit: {
            const bool given =
                server.stillRuns() && sys.rtkitNiceOf(server.pid, server.pid, kNice) == 0;
            const uint8_t way = uint8_t(given ? PriorityWay::rtkit : PriorityWay::none);
            ::send(fd, &way, 1, MSG_NOSIGNAL);
            if (given) applied = {kNice, PriorityWay::rtkit, 0, PriorityWay::none};
            break;
        }
        case Answer::gone:
        case Answer::full:
            break;
        }
    }
    HeldServer& entry = held[server.pid];
    entry.holds += 1;
    entry.server = server;
    entry.fd = fd;
    entry.applied = applied;
    return std::unique_ptr<ServerPriorityHold>(new ServerPriorityHold(server, applied));
}

ServerPriorityHold::~ServerPriorityHold() {
    std::lock_guard lock(heldLock);
    auto& held = heldServers();
    auto it = held.find(server_.pid);
    if (it == held.end() || --it->second.holds > 0) return;
    letGo(it->second.fd);
    held.erase(it);
}

void ServerPriorityHold::releaseAll() {
    std::lock_guard lock(heldLock);
    for (auto& [pid, h] : heldServers())
        letGo(std::exchange(h.fd, -1));
}

} // namespace vx
