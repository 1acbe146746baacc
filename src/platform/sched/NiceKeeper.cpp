#include "platform/sched/NiceKeeper.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sched/ProcFiles.h"

namespace vx {

namespace {

using Answer = NiceKeeper::Answer;
using Reply = NiceKeeper::Reply;
using procfiles::putNumber;
using procfiles::readAll;
using procfiles::takeNumber;

constexpr int kNice = NiceKeeper::kNice;

bool niceOf(pid_t pid, int& nice) {
    errno = 0;
    nice = ::getpriority(PRIO_PROCESS, id_t(pid));
    return !(nice == -1 && errno != 0);
}

// The record a keeper leaves while it holds a server raised, so that the next keeper, should
// this one be killed, knows the raised nice it finds is not the server's own. It says only that,
// and how the nice was raised: the nice to put back is never read from a file, which would let
// whoever could write one set any nice through a keeper that may. Nor does it let a keeper use
// its privilege: whoever can write the folder (the user, anything the user runs) could write one
// for any process at the raised nice, so a record only leads to what the user could do without
// privilege, putting a process of the user's own back to the default nice; a keeper's own raise
// of a server the user may not lower (root's) is undone from its memory only.
constexpr char kRecordText[] = "raised ";

// The way a record in `folder` says the server was raised; none when there is no record of this
// user's there.
PriorityWay readRecord(int folder, const char* name) {
    if (folder < 0) return PriorityWay::none;
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return PriorityWay::none;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return PriorityWay::none;
    }
    char text[32];
    const ssize_t n = readAll(fd, text, sizeof text);
    const size_t prefix = sizeof kRecordText - 1;
    if (n < ssize_t(prefix) || std::memcmp(text, kRecordText, prefix) != 0)
        return PriorityWay::none;
    const char* p = text + prefix;
    unsigned long long way = 0;
    if (!takeNumber(p, text + n, way)) return PriorityWay::none;
    if (way == (unsigned long long)PriorityWay::direct) return PriorityWay::direct;
    if (way == (unsigned long long)PriorityWay::rtkit) return PriorityWay::rtkit;
    return PriorityWay::none;
}

// Written beside and renamed in place: a reader never meets half a record, and nothing that was
// at either name is followed.
void writeRecord(int folder, const char* name, PriorityWay way) {
    if (folder < 0) return;
    char temporary[72];
    const size_t length = std::strlen(name);
    std::memcpy(temporary, name, length);
    std::memcpy(temporary + length, ".new", 5);
    ::unlinkat(folder, temporary, 0);
    const int fd =
        ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char text[32];
    std::memcpy(text, kRecordText, sizeof kRecordText - 1);
    char* p = putNumber(text + sizeof kRecordText - 1, (unsigned long long)way);
    *p++ = '\n';
    const bool written = ::write(fd, text, size_t(p - text)) == p - text;
    ::close(fd);
    if (written)
        ::renameat(folder, temporary, folder, name);
    else
        ::unlinkat(folder, temporary, 0);
}

bool sendReply(int fd, const Reply& r) {
    return ::send(fd, &r, sizeof r, MSG_NOSIGNAL) == ssize_t(sizeof r);
}

bool peerIsOwner(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           (cred.uid == ::getuid() || cred.uid == 0);
}

// Sets `pid`'s nice with CAP_SYS_NICE out of the effective set: only what the user may do anyway.
void setNiceAsUser(pid_t pid, int nice) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    const __user_cap_data_struct held[2] = {data[0], data[1]};
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    if (::syscall(SYS_capset, &header, data) != 0) return;
    ::setpriority(PRIO_PROCESS, id_t(pid), nice);
    ::syscall(SYS_capset, &header, held);
}

// The keeper's state between holders.
struct Keeper {
    ServerProcess server;
    int folder;
    char record[64];
    bool putBack = false;    // whether the nice `before` goes back after the last holder
    bool fromRecord = false; // a killed keeper's raise, known only from its record
    int before = 0;
    Reply current; // what later holders are told

    // The first holder arrived: decides for all of them.
    void first(int fd) {
        int now = 0;
        if (!server.ownerFits() || !server.stillRuns() || !niceOf(server.pid, now)) {
            current = {0, Answer::gone, PriorityWay::none};
            sendReply(fd, current);
            return;
        }
        // A keeper killed before it put the server back left its record: the server still at
        // the raised nice goes back to the default one, which is what servers start at.
        const PriorityWay stale =
            now == kNice && server.userMayLower() ? readRecord(folder, record) : PriorityWay::none;
        before = stale != PriorityWay::none ? 0 : now;
        if (before <= kNice || before > 0) {
            // Already served first, or lowered by its user on purpose: the stream does not
            // override that.
            if (folder >= 0) ::unlinkat(folder, record, 0);
            current = {before, before > 0 ? Answer::userLowered : Answer::untouched,
                       PriorityWay::none};
            sendReply(fd, current);
            return;
        }
        putBack = true;
        if (stale != PriorityWay::none) {
            fromRecord = true;
            current = {kNice, Answer::raised, stale};
            sendReply(fd, current);
            return;
        }
        writeRecord(folder, record, PriorityWay::direct);
        // Checked right before: the process the daemon connected to, never whoever took its pid.
        if (server.stillRuns() && ::setpriority(PRIO_PROCESS, id_t(server.pid), kNice) == 0) {
            current = {kNice, Answer::raised, PriorityWay::direct};
            sendReply(fd, current);
            return;
        }
        // RealtimeKit is on the system bus, which the keeper does not reach: the holder asks it,
        // and says how it went before anyone else is answered.
        writeRecord(folder, record, PriorityWay::rtkit);
        current = {before, Answer::untouched, PriorityWay::none};
        if (!sendReply(fd, {before, Answer::askRealtimeKit, PriorityWay::none})) return;
        pollfd p{fd, POLLIN, 0};
        uint8_t way = 0;
        if (::poll(&p, 1, NiceKeeper::kAnswerMs) == 1 && ::recv(fd, &way, 1, 0) == 1 &&
            way == uint8_t(PriorityWay::rtkit))
            current = {kNice, Answer::held, PriorityWay::rtkit};
    }

    // The last holder has gone.
    void finish() {
        int now = 0;
        if (putBack && server.stillRuns() && niceOf(server.pid, now) && now == kNice) {
            if (fromRecord)
                setNiceAsUser(server.pid, before);
            else
                ::setpriority(PRIO_PROCESS, id_t(server.pid), before);
        }
        if (putBack && folder >= 0) ::unlinkat(folder, record, 0);
        putBack = fromRecord = false;
    }
};

} // namespace

void NiceKeeper::recordName(const ServerProcess& server, char (&out)[64], bool socket) {
    char* p = out;
    std::memcpy(p, "xserver-nice-", 13);
    p = putNumber(p + 13, (unsigned long long)server.pid);
    *p++ = '-';
    p = putNumber(p, server.started);
    if (socket) {
        std::memcpy(p, ".socket", 7);
        p += 7;
    }
    *p = 0;
}

void NiceKeeper::serve(int listener, int signals, int folder, const ServerProcess& server) {
    ::prctl(PR_SET_NAME, "vx-nice-keeper");
    pollfd fds[2 + kMaxHolders];
    fds[0] = {listener, POLLIN, 0};
    fds[1] = {signals, POLLIN, 0};
    int holders = 0;
    Keeper keeper{server, folder, {}, false, false, 0, {}};
    recordName(server, keeper.record);
    char name[64];
    recordName(server, name, true);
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
                if (!peerIsOwner(fd)) {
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
            // that connects while it closes finds no answer and starts the next keeper. Daemons
            // make the listener's name under the folder's lock: its name is taken away under it
            // too, so never one a daemon has just made for the next keeper.
            if (folder >= 0) ::flock(folder, LOCK_EX);
            pollfd l{listener, POLLIN, 0};
            if (::poll(&l, 1, 0) != 1) {
                if (folder >= 0) ::unlinkat(folder, name, 0);
                break;
            }
            if (folder >= 0) ::flock(folder, LOCK_UN);
        }
    }
    keeper.finish();
    ::_exit(0);
}

int NiceKeeper::programMain() {
    auto refuse = [](const char* why) {
        const char head[] = "vx-nice-keeper: ";
        [[maybe_unused]] ssize_t w = ::write(2, head, sizeof head - 1);
        w = ::write(2, why, std::strlen(why));
        w = ::write(2, "\n", 1);
        return 1;
    };
    // The keeper carries no privilege of its own: one that was given it by the program file
    // (a capability set on it, setuid) was not started by a daemon, which hands its own on.
    if (::getauxval(AT_SECURE) != 0)
        return refuse("recusado: iniciado com privilégios que não vêm de quem o iniciou");
    Setup setup;
    char text[sizeof setup + 1];
    if (readAll(kSetupFd, text, sizeof text) != ssize_t(sizeof setup))
        return refuse("só o vx-host-proto inicia este programa");
    std::memcpy(&setup, text, sizeof setup);
    int accepting = 0, domain = 0;
    socklen_t length = sizeof accepting;
    const bool listening =
        ::getsockopt(kListenerFd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 &&
        accepting == 1 &&
        (length = sizeof domain,
         ::getsockopt(kListenerFd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0) &&
        domain == AF_UNIX;
    if (setup.magic != Setup::kMagic || !listening || !setup.server.ownerFits() ||
        !setup.server.stillRuns())
        return refuse("só o vx-host-proto inicia este programa");
    // Records only in a folder of this user's that no one else may write.
    int folder = kFolderFd;
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
        folder = -1;
    // SIGTERM stayed blocked across exec, when a daemon started it: it is read from a descriptor.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &terminate, nullptr);
    const int signals = ::signalfd(-1, &terminate, SFD_CLOEXEC);
    serve(kListenerFd, signals, folder, setup.server);
}

} // namespace vx
