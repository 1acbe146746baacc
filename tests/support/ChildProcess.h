#pragma once
// An outside program a test keeps running in the background (a fake server, a bus, a mock),
// ended with the object.

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>

namespace vx::test {

class ChildProcess {
public:
    /// Runs `command` through /bin/sh in a process group of its own, standard input and output
    /// on /dev/null, standard error inherited.
    explicit ChildProcess(const std::string& command);
    /// Ends the whole group (SIGTERM) and waits for the shell.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    /// Sends `signal` to the group and waits for the shell.
    void kill(int signal = SIGTERM);

private:
    pid_t pid_ = -1;
};

/// Calls `check` every 20 ms until it holds or `limit` passes; whether it held.
bool waitUntil(const std::function<bool()>& check,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace vx::test
