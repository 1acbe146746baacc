#include "platform/process/ChildProgram.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vx {

namespace {

struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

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
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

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
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    pid_t pid = -1;
    if (int err =
            ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
        err != 0)
        return {Result::Kind::notStarted, err};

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
