#include "platform/process/ToolRun.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/UniqueFd.h"
#include "platform/process/Spawn.h"

namespace vx {
namespace {

using SteadyClock = std::chrono::steady_clock;

int pidfdOpen(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int remainingMs(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return int(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Waits until the process behind `pidfd` has ended or the deadline passed; whether it ended.
bool waitExit(int pidfd, SteadyClock::time_point deadline) {
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Ends the tool and everything it started: its group gets SIGTERM, then SIGKILL after the kill
// delay. The leader is still unreaped here, so its id (and the group's) cannot have been reused.
void endGroup(pid_t pid, int pidfd) {
    ::kill(-pid, SIGTERM);
    if (!waitExit(pidfd, SteadyClock::now() + toolKillDelay)) ::kill(-pid, SIGKILL);
    // A group member other than the leader may still be on its way out; SIGKILL it regardless,
    // a TERM-ignoring grandchild must not outlive the run.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::optional<std::string> firstExecutable(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::nullopt;
}

std::optional<ToolOutput> runTool(const std::string& path,
                                  const std::vector<std::string>& arguments,
                                  const ToolRunOptions& options) {
    const auto deadline = SteadyClock::now() + options.timeout;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    std::vector<std::string> args{path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // A process group of its own, so that ending the tool also ends what it started.
    const auto spawned =
        spawnChild(args, {.nullInput = options.nullInput, .output = writeEnd.get()});
    if (!spawned) return std::nullopt;
    const pid_t pid = *spawned;
    writeEnd.close();

    UniqueFd pidfd(pidfdOpen(pid));
    if (pidfd.get() < 0) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }

    ToolOutput result;
    bool eof = false;
    uint8_t buffer[16384];
    while (!eof) {
        pollfd p{readEnd.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            endGroup(pid, pidfd.get());
            return std::nullopt;
        }
        for (;;) {
            const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
            if (got > 0) {
                result.output.insert(result.output.end(), buffer, buffer + got);
                continue;
            }
            if (got == 0)
                eof = true;
            else if (errno == EINTR)
                continue;
            else if (errno != EAGAIN)
                eof = true;
            break;
        }
    }
    if (!waitExit(pidfd.get(), deadline)) {
        endGroup(pid, pidfd.get());
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

} // namespace vx
