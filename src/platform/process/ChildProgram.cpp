/*
 * Starts a program through spawnChild and waits until it ends, its time runs out or a Stop is
 * requested. The wait sleeps in poll() on a pidfd and the Stop's eventfd, or checks every 10 ms
 * when one of the needed descriptors is unavailable. If the child ends by itself it is reaped and
 * its status returned; otherwise the code kills its process group and then reaps it.
 */
#include "platform/process/ChildProgram.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/Spawn.h"

extern char** environ;

namespace vx {

namespace {

ChildProgram::Result resultOf(int status) {
    if (WIFEXITED(status)) return {ChildProgram::Result::Kind::exited, WEXITSTATUS(status)};
    return {ChildProgram::Result::Kind::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Repeats the wait when a signal interrupts it, which would otherwise leave the child unreaped.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

ChildProgram::Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildProgram::Stop::~Stop() {
    if (fd_ >= 0) ::close(fd_);
}

void ChildProgram::Stop::request() {
    // The flag is set before the eventfd is written, so a run woken by the descriptor already sees
    // requested() as true. Later calls return here. Nothing reads the eventfd, so it stays
    // readable.
    if (requested_.exchange(true)) return;
    if (fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
}

ChildProgram::Result
ChildProgram::run(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                  const std::vector<std::pair<std::string, std::string>>& env, const Stop* stop) {
    if (stop && stop->requested()) return {Result::Kind::stopped, 0};
    if (args.empty() || args.front().empty()) return {Result::Kind::notStarted, ENOENT};
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The "=" is part of the comparison: replacing LANG drops "LANG=..." but keeps
        // "LANGUAGE=...".
        for (const auto& [name, value] : env)
            if (entry.starts_with(name + "=")) replaced = true;
        if (!replaced) envText.emplace_back(entry);
    }
    for (const auto& [name, value] : env)
        envText.push_back(name + "=" + value);
    const auto spawned = spawnChild(args, {.searchPath = true, .environment = &envText});
    if (!spawned) return {Result::Kind::notStarted, spawned.error()};
    const pid_t pid = *spawned;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int stopFd = stop ? stop->fd() : -1;
    auto stopped = [stop] { return stop && stop->requested(); };
    // A pidfd becomes readable when the child ends, so the wait needs no polling and no
    // SIGCHLD handler.
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    // With a Stop that has no eventfd, poll() could not be woken by a request, so that case takes
    // the checking loop below.
    if (pidfd >= 0 && (stopFd >= 0 || !stop)) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stopped()) break;
            pollfd p[2] = {{pidfd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            // The cap keeps the value within int, and the loop then works out the rest: a limit of
            // 150 s waits at most 60, 60 and 30 s. A wake-up by the Stop is handled at the top of
            // the next round.
            int n = ::poll(p, stopFd >= 0 ? 2 : 1, int(std::min<int64_t>(left.count(), 60'000)));
            if (n > 0 && (p[0].revents & POLLIN)) {
                ::close(pidfd);
                return resultOf(reap(pid));
            }
            if (n < 0 && errno != EINTR) break;
        }
        ::close(pidfd);
    } else {
        if (pidfd >= 0) ::close(pidfd);
        // WNOHANG returns 0 while the child still runs, which leads on to the deadline and stop
        // checks.
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) return resultOf(status);
            if (done < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= deadline || stopped()) break;
            ::usleep(10'000);
        }
    }
    // Past the limit or stopped: the whole group goes, then the child is reaped so that no
    // zombie stays.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = reap(pid);
    // The child may have ended normally just before the kill; its real exit status is then
    // reported instead of a timeout.
    if (WIFEXITED(status)) return resultOf(status);
    return {stopped() ? Result::Kind::stopped : Result::Kind::timedOut, 0};
}

} // namespace vx
