#include "platform/process/ChildProgram.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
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

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

ChildProgram::Result
ChildProgram::run(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    if (args.empty() || args.front().empty()) return {Result::Kind::notStarted, ENOENT};
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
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
    // A pidfd becomes readable when the child ends, so the wait needs no polling and no
    // SIGCHLD handler.
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{pidfd, POLLIN, 0};
            int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60'000)));
            if (n > 0) {
                ::close(pidfd);
                return resultOf(reap(pid));
            }
            if (n < 0 && errno != EINTR) break;
        }
        ::close(pidfd);
    } else {
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) return resultOf(status);
            if (done < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            ::usleep(10'000);
        }
    }
    // Past the limit: the whole group goes, then the child is reaped so that no zombie stays.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = reap(pid);
    if (WIFEXITED(status)) return resultOf(status);
    return {Result::Kind::timedOut, 0};
}

} // namespace vx
