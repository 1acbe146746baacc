// The X server's raised nice is held by a small keeper process per server, not by the daemons
// themselves: every daemon that captures the server holds one connection to it, the kernel closes
// that connection however the daemon ends (kill -9 and crashes included), and when the last one
// is gone the keeper puts back the nice it found. Daemons of one user on one server share the
// keeper, so the first of them to stop no longer puts the server back under the others.
//
// The keeper is this same program started afresh (it runs before main, see keeperEntry): a fork
// that lived on would share every page of the daemon, so that each page the daemon wrote after it
// cost a copy and a flush of every core's TLB, on the capture's real-time thread among others,
// and the keeper would keep the daemon's memory of that moment for as long as it lives. Between
// fork and exec, and in the keeper, it makes system calls only (no allocation, no locks, no
// stdio), on fixed buffers.

#include "platform/sched/ThreadPriority.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vx {

namespace {

// What the keeper answers a holder that connects.
enum class Answer : uint8_t {
    raised,         // the server runs at kNice for the holders
    askRealtimeKit, // the keeper may not raise it: the holder asks RealtimeKit and says how it went
    held,           // raised for an earlier holder; `nice` and `way` are what it got
    untouched,      // already at kNice or higher: left as it is
    userLowered,    // someone set a positive nice: left as it is
    gone,           // the server has ended
    full,           // too many holders
};

struct Reply {
    int32_t nice = 0;
    Answer answer = Answer::gone;
    PriorityWay way = PriorityWay::none;
};

constexpr int kMaxHolders = 64;
// A holder waits this long for the keeper's answer, and for its release to be carried out.
constexpr int kAnswerMs = 2000;

// ---- Helpers the keeper may call after fork: system calls on fixed buffers only. ----

// Decimal digits of `v` at `out`; returns the end.
char* putNumber(char* out, long long v) {
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    unsigned long long u = negative ? 0ull - (unsigned long long)v : (unsigned long long)v;
    do {
        digits[n++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative) *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// Reads a signed decimal at `p`, skipping blanks first; false when there is none.
bool takeNumber(const char*& p, const char* end, long long& v) {
    while (p < end && (*p == ' ' || *p == '\n'))
        ++p;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    unsigned long long u = 0;
    while (p < end && *p >= '0' && *p <= '9')
        u = u * 10 + unsigned(*p++ - '0');
    v = negative ? -(long long)u : (long long)u;
    return true;
}

// Up to `size` - 1 bytes of file `path`, NUL-terminated; -1 when it cannot be read.
ssize_t readSmallFile(const char* path, char* buffer, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got + 1 < size) {
        const ssize_t n = ::read(fd, buffer + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    buffer[got] = 0;
    return ssize_t(got);
}

// When process `pid` started, in the kernel's ticks since boot (the twenty-second field of its
// stat, after the name, which may hold spaces and parentheses); 0 when it is not there.
uint64_t startedAt(pid_t pid) {
    char path[64] = "/proc/";
    char* end = putNumber(path + 6, pid);
    std::memcpy(end, "/stat", 6);
    char stat[1024];
    const ssize_t n = readSmallFile(path, stat, sizeof stat);
    if (n <= 0) return 0;
    const char* close = nullptr;
    for (const char* p = stat; p < stat + n; ++p)
        if (*p == ')') close = p;
    if (!close) return 0;
    const char* p = close + 1;
    int field = 2;
    while (p < stat + n && field < 21) {
        while (p < stat + n && *p == ' ')
            ++p;
        while (p < stat + n && *p != ' ')
            ++p;
        ++field;
    }
    long long v = 0;
    return takeNumber(p, stat + n, v) && v > 0 ? uint64_t(v) : 0;
}

bool niceOf(pid_t pid, int& nice) {
    errno = 0;
    nice = ::getpriority(PRIO_PROCESS, id_t(pid));
    return !(nice == -1 && errno != 0);
}

// What the keeper notes before it raises a server, so that a keeper that was itself killed
// leaves the nice to put back to the next one: the nice found, the nice set, how it was set.
struct Record {
    long long before = 0, raised = 0, way = 0;
};

bool readRecord(const char* path, Record& r) {
    char text[128];
    const ssize_t n = readSmallFile(path, text, sizeof text);
    if (n <= 0) return false;
    const char* p = text;
    return takeNumber(p, text + n, r.before) && takeNumber(p, text + n, r.raised) &&
           takeNumber(p, text + n, r.way);
}

void writeRecord(const char* path, const char* temporary, const Record& r) {
    char text[96];
    char* p = putNumber(text, r.before);
    *p++ = ' ';
    p = putNumber(p, r.raised);
    *p++ = ' ';
    p = putNumber(p, r.way);
    *p++ = '\n';
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text, size_t(p - text)) == p - text;
    ::close(fd);
    if (written) ::rename(temporary, path);
}

struct KeeperSetup {
    pid_t server = 0;
    uint64_t started = 0;
    uid_t owner = 0;
    char record[512] = {};
    char temporary[512] = {};
};

bool sendReply(int fd, const Reply& r) {
    return ::send(fd, &r, sizeof r, MSG_NOSIGNAL) == ssize_t(sizeof r);
}

bool peerIsOwner(int fd, uid_t owner) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           (cred.uid == owner || cred.uid == 0);
}

// The keeper's state between holders.
struct Keeper {
    const KeeperSetup& setup;
    bool putBack = false; // whether the nice `before` goes back after the last holder
    int before = 0;
    Reply current; // what later holders are told

    // The first holder arrived: decides for all of them.
    void first(int fd) {
        int now = 0;
        if (startedAt(setup.server) != setup.started || !niceOf(setup.server, now)) {
            sendReply(fd, {0, Answer::gone, PriorityWay::none});
            current = {0, Answer::gone, PriorityWay::none};
            return;
        }
        // A keeper killed before it put the server back left its record: the server still at
        // the nice it set means the nice to come back to is the one it found.
        Record r;
        const bool stale = readRecord(setup.record, r) && r.raised == now;
        before = stale ? int(r.before) : now;
        if (before <= ServerPriorityHold::kNice || before > 0) {
            // Already served first, or lowered by its user on purpose: the stream does not
            // override that. A nice left by a killed keeper is put back first.
            if (now != before) ::setpriority(PRIO_PROCESS, id_t(setup.server), before);
            ::unlink(setup.record);
            current = {before, before > 0 ? Answer::userLowered : Answer::untouched,
                       PriorityWay::none};
            sendReply(fd, current);
            return;
        }
        putBack = true;
        if (stale) {
            current = {ServerPriorityHold::kNice, Answer::raised, PriorityWay(r.way)};
            sendReply(fd, current);
            return;
        }
        writeRecord(setup.record, setup.temporary,
                    {before, ServerPriorityHold::kNice, int(PriorityWay::direct)});
        if (::setpriority(PRIO_PROCESS, id_t(setup.server), ServerPriorityHold::kNice) == 0) {
            current = {ServerPriorityHold::kNice, Answer::raised, PriorityWay::direct};
            sendReply(fd, current);
            return;
        }
        // RealtimeKit is on the system bus, which a forked keeper does not reach: the holder
        // asks it, and says how it went before anyone else is answered.
        writeRecord(setup.record, setup.temporary,
                    {before, ServerPriorityHold::kNice, int(PriorityWay::rtkit)});
        current = {before, Answer::untouched, PriorityWay::none};
        if (!sendReply(fd, {before, Answer::askRealtimeKit, PriorityWay::none})) return;
        pollfd p{fd, POLLIN, 0};
        uint8_t way = 0;
        if (::poll(&p, 1, kAnswerMs) == 1 && ::recv(fd, &way, 1, 0) == 1 &&
            way == uint8_t(PriorityWay::rtkit))
            current = {ServerPriorityHold::kNice, Answer::held, PriorityWay::rtkit};
    }

    // The last holder has gone.
    void finish() {
        int now = 0;
        if (putBack && startedAt(setup.server) == setup.started && niceOf(setup.server, now) &&
            now == ServerPriorityHold::kNice)
            ::setpriority(PRIO_PROCESS, id_t(setup.server), before);
        ::unlink(setup.record);
        putBack = false;
    }
};

[[noreturn]] void keeperMain(int listener, int signals, const KeeperSetup& setup) {
    pollfd fds[2 + kMaxHolders];
    fds[0] = {listener, POLLIN, 0};
    fds[1] = {signals, POLLIN, 0};
    int holders = 0;
    Keeper keeper{setup, false, 0, {}};
    for (;;) {
        const int n = ::poll(fds, nfds_t(2 + holders), -1);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[1].revents != 0) break; // SIGTERM: put back and end
        for (int i = holders - 1; i >= 0; --i) {
            pollfd& h = fds[2 + i];
            if (h.revents == 0) continue;
            char byte;
            const ssize_t got = ::recv(h.fd, &byte, 1, MSG_DONTWAIT);
            if (got > 0) continue;
            if (got < 0 && errno == EAGAIN && !(h.revents & (POLLHUP | POLLERR))) continue;
            // A holder that leaves: the last one's release is carried out before its
            // connection closes, which is what a holder that lets go waits for.
            if (holders == 1) keeper.finish();
            ::close(h.fd);
            fds[2 + i] = fds[2 + holders - 1];
            --holders;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (!peerIsOwner(fd, setup.owner)) {
                    ::close(fd);
                } else if (holders == kMaxHolders) {
                    sendReply(fd, {0, Answer::full, PriorityWay::none});
                    ::close(fd);
                } else {
                    if (holders == 0) {
                        keeper.first(fd);
                    } else {
                        Reply r = keeper.current;
                        if (r.answer == Answer::raised) r.answer = Answer::held;
                        sendReply(fd, r);
                    }
                    fds[2 + holders++] = {fd, POLLIN, 0};
                }
            }
        }
        if (holders == 0) {
            // A holder that connected meanwhile keeps the keeper; otherwise it ends, and one
            // that connects while it closes finds no answer and starts the next keeper.
            pollfd l{listener, POLLIN, 0};
            if (::poll(&l, 1, 0) != 1) break;
        }
    }
    keeper.finish();
    ::_exit(0);
}

// Marks the keeper's environment, with the descriptor it listens on.
constexpr const char* kKeeperMark = "VX_NICE_KEEPER=3";
constexpr int kKeeperArguments = 6;

// Starts a keeper that listens on `listener`, detached from this process: its own session (a
// terminal's Ctrl-C ends the daemon, not the keeper) and no descriptor of ours but the listener.
void spawnKeeper(int listener, const KeeperSetup& setup) {
    // Its arguments are made before the fork, which allows no allocation after it.
    const std::string numbers[3] = {std::to_string(setup.server), std::to_string(setup.started),
                                    std::to_string(setup.owner)};
    const char* arguments[kKeeperArguments + 1] = {"vx-nice-keeper",
                                                   numbers[0].c_str(),
                                                   numbers[1].c_str(),
                                                   numbers[2].c_str(),
                                                   setup.record,
                                                   setup.temporary,
                                                   nullptr};
    const char* environment[] = {kKeeperMark, nullptr};
    const pid_t child = ::fork();
    if (child < 0) return;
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
        const int high = ::fcntl(listener, F_DUPFD, 10);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(null, fd);
        ::dup2(high, 3);
        ::close_range(4, ~0u, 0);
        ::execve("/proc/self/exe", const_cast<char* const*>(arguments),
                 const_cast<char* const*>(environment));
        // Without a program to start, this copy keeps the server's nice itself.
        const int signals = ::signalfd(-1, &terminate, SFD_CLOEXEC);
        ::prctl(PR_SET_NAME, "vx-nice-keeper");
        keeperMain(3, signals, setup);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// The keeper's start, in the program started by spawnKeeper: it runs before main (glibc hands an
// initialiser the program's arguments) and never returns.
__attribute__((constructor)) void keeperEntry(int argc, char** argv, char** envp) {
    if (argc != kKeeperArguments || !envp || !envp[0] || envp[1] ||
        std::strcmp(envp[0], kKeeperMark) != 0)
        return;
    KeeperSetup setup;
    long long server = 0, started = 0, owner = 0;
    const char* p = argv[1];
    if (!takeNumber(p, p + std::strlen(p), server)) ::_exit(1);
    p = argv[2];
    if (!takeNumber(p, p + std::strlen(p), started)) ::_exit(1);
    p = argv[3];
    if (!takeNumber(p, p + std::strlen(p), owner)) ::_exit(1);
    setup.server = pid_t(server);
    setup.started = uint64_t(started);
    setup.owner = uid_t(owner);
    if (std::strlen(argv[4]) >= sizeof setup.record ||
        std::strlen(argv[5]) >= sizeof setup.temporary)
        ::_exit(1);
    std::memcpy(setup.record, argv[4], std::strlen(argv[4]) + 1);
    std::memcpy(setup.temporary, argv[5], std::strlen(argv[5]) + 1);
    // SIGTERM stayed blocked across exec: it is read from a descriptor.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &terminate, nullptr);
    const int signals = ::signalfd(-1, &terminate, SFD_CLOEXEC);
    ::prctl(PR_SET_NAME, "vx-nice-keeper");
    keeperMain(3, signals, setup);
}

// ---- The holders' side, in the daemon. ----

std::string keeperName(pid_t server, uint64_t started) {
    return fmt::format("vx-host/xserver-nice/{}/{}/{}", ::getuid(), server, started);
}

sockaddr_un keeperAddress(const std::string& name, socklen_t& length) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The abstract namespace: nothing to remove when a keeper is killed.
    std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 +
                       std::min(name.size(), sizeof a.sun_path - 1));
    return a;
}

// Where a keeper leaves its record: the user's runtime folder, cleared at each boot.
std::string recordFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime && *runtime ? std::string(runtime) + "/vx-host"
                                                   : fmt::format("/tmp/vx-host-{}", ::getuid());
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

// Connects to the keeper of the server, starting it when there is none; -1 when none could be
// reached. `reply` is its answer.
int holdServer(pid_t server, uint64_t started, Reply& reply) {
    const std::string name = keeperName(server, started);
    socklen_t length = 0;
    const sockaddr_un address = keeperAddress(name, length);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            ucred cred{};
            socklen_t size = sizeof cred;
            timeval wait{kAnswerMs / 1000, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            // Another user's listener under our name is nobody to trust.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
                (cred.uid != ::getuid() && cred.uid != 0)) {
                ::close(fd);
                return -1;
            }
            if (::recv(fd, &reply, sizeof reply, 0) == ssize_t(sizeof reply)) return fd;
            // A keeper that was ending as we came: the next one is started below.
            ::close(fd);
            continue;
        }
        ::close(fd);
        if (errno != ECONNREFUSED && errno != ENOENT) return -1;
        const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener < 0) return -1;
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            ::listen(listener, 16) == 0) {
            KeeperSetup setup;
            setup.server = server;
            setup.started = started;
            setup.owner = ::getuid();
            const std::string file =
                recordFolder() + fmt::format("/xserver-nice-{}-{}", server, started);
            const std::string temporary = file + ".new";
            if (temporary.size() < sizeof setup.temporary) {
                std::memcpy(setup.record, file.c_str(), file.size() + 1);
                std::memcpy(setup.temporary, temporary.c_str(), temporary.size() + 1);
            }
            spawnKeeper(listener, setup);
        } else {
            // Another daemon started a keeper at the same moment.
            ::usleep(1000);
        }
        ::close(listener);
    }
    return -1;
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
    uint64_t started = 0;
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

std::unique_ptr<ServerPriorityHold> ServerPriorityHold::take(pid_t server,
                                                             const PrioritySystem& sys) {
    if (server <= 0 || server == ::getpid()) return nullptr;
    std::lock_guard lock(heldLock);
    const uint64_t started = startedAt(server);
    if (started == 0) return nullptr;
    auto& held = heldServers();
    if (auto it = held.find(server); it != held.end()) {
        if (it->second.started == started) {
            ++it->second.holds;
            return std::unique_ptr<ServerPriorityHold>(
                new ServerPriorityHold(server, it->second.applied));
        }
        // The held server has ended and its pid went to another: its keeper has nothing left
        // to put back, and the holds of it still out count towards the new one's.
        letGo(std::exchange(it->second.fd, -1));
    }
    Reply reply;
    const int fd = holdServer(server, started, reply);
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
            const bool given = sys.rtkitNiceOf(server, server, kNice) == 0;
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
    HeldServer& entry = held[server];
    entry.holds += 1;
    entry.started = started;
    entry.fd = fd;
    entry.applied = applied;
    return std::unique_ptr<ServerPriorityHold>(new ServerPriorityHold(server, applied));
}

ServerPriorityHold::~ServerPriorityHold() {
    std::lock_guard lock(heldLock);
    auto& held = heldServers();
    auto it = held.find(server_);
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
