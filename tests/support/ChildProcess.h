#pragma once
// Outside programs a test keeps running in the background (a fake server, a bus, a mock, Xvfb,
// a sound server), ended with their owner.
//
// Tests run threads, so a child made by fork may only call what is safe after fork in a
// threaded process: every argument, path and environment entry is made before the fork, the
// child does no allocation, and ending a child never waits without limit.

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vx::test {

/// How a helper starts.
struct SpawnRequest {
    /// The program (looked up in PATH when it has no "/") and its arguments.
    std::vector<std::string> argv;
    /// Changes to this process's environment: set to a value, or removed (nothing).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    /// A process group of its own, so that ending it ends what it started.
    bool ownGroup = false;
    /// Standard output, and standard error, to /dev/null.
    bool quietOutput = true;
    bool quietErrors = false;
    /// Given to the child as descriptor 3 (for example the write end of a pipe); -1: none.
    int passFd = -1;
};

/// Starts the helper; -1 when the program is missing or the fork failed. The child ends with
/// SIGTERM when the test process dies.
pid_t spawnProcess(const SpawnRequest& request);

/// Whether the child has ended (it is reaped then).
bool hasExited(pid_t pid);

/// Sends `signal` to the child (its group with `group`), waits up to `limit` for it, then
/// kills it with SIGKILL and reaps it.
void endProcess(pid_t pid, int signal = SIGTERM, bool group = false,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

class ChildProcess {
public:
    /// Runs `command` through /bin/sh in a process group of its own, standard input and output
    /// on /dev/null, standard error inherited.
    explicit ChildProcess(const std::string& command);
    /// Ends the whole group (SIGTERM, then SIGKILL after a few seconds) and reaps the shell.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    /// Sends `signal` to the group and reaps the shell (SIGKILL if it outlasts the limit).
    void kill(int signal = SIGTERM);

private:
    pid_t pid_ = -1;
};

/// Calls `check` every 20 ms until it holds or `limit` passes; whether it held.
bool waitUntil(const std::function<bool()>& check,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace vx::test
