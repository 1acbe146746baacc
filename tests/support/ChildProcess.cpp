/*
 * Starts, watches and ends the helper programs of the tests. spawnProcess finds the program and
 * builds its arguments and environment before the fork, so that the child only makes system calls
 * before it becomes the program. Ending a child sends a signal, polls for its exit through
 * waitUntil, and turns to SIGKILL when the limit passes. ChildProcess ties this to an object's
 * lifetime for shell commands.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace vx::test {

namespace {

// Done here because execve does not search PATH.
std::optional<std::string> findProgram(const std::string& name) {
    // A name with a slash is not checked; if it cannot be run, the fork still succeeds and the
    // child exits with 127.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The "<=" lets an empty last entry count: for "/bin:" the final round starts at 5, the size,
    // and looks in the current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

pid_t spawnProcess(const SpawnRequest& request) {
    if (request.argv.empty()) return -1;
    auto program = findProgram(request.argv[0]);
    if (!program) return -1;
    // Everything the child needs, made now.
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& [name, value] : request.env)
            changed = changed || name == key;
        if (!changed) envText.push_back(std::move(entry));
    }
    // A name without a value was left out above and is not added here, which removes it from the
    // child's environment.
    for (const auto& [name, value] : request.env)
        if (value) envText.push_back(name + "=" + *value);
    // These hold bare pointers into the request and envText, so envText must be complete by now;
    // adding to it later could move its strings.
    std::vector<char*> argv, envp;
    for (const auto& a : request.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* path = program->c_str();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (request.ownGroup) ::setpgid(0, 0);
        // A test that crashes must not leave its helpers behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        if (request.quietOutput) ::dup2(devnull, 1);
        if (request.quietErrors) ::dup2(devnull, 2);
        // The copy stays open across exec (dup2 clears close-on-exec; onto itself it does not).
        if (request.passFd == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (request.passFd >= 0)
            ::dup2(request.passFd, 3);
        ::execve(path, argv.data(), envp.data());
        ::_exit(127);
    }
    // Also from this side, so that a kill right after the start reaches the group.
    if (pid > 0 && request.ownGroup) ::setpgid(pid, pid);
    return pid;
}

bool hasExited(pid_t pid) {
    if (pid <= 0) return true;
    int status = 0;
    // WNOHANG makes this a poll. ECHILD means there is no such child to wait for, as after an
    // earlier call reaped it, so it counts as ended.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

void endProcess(pid_t pid, int signal, bool group, std::chrono::milliseconds limit) {
    if (pid <= 0) return;
    ::kill(group ? -pid : pid, signal);
    // hasExited has already reaped the child when this succeeds, so no further wait is needed.
    if (waitUntil([pid] { return hasExited(pid); }, limit)) return;
    ::kill(group ? -pid : pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

ChildProcess::ChildProcess(const std::string& command) {
    SpawnRequest request;
    request.argv = {"/bin/sh", "-c", command};
    request.ownGroup = true;
    pid_ = spawnProcess(request);
}

ChildProcess::~ChildProcess() {
    kill(SIGTERM);
}

void ChildProcess::kill(int signal) {
    if (pid_ <= 0) return;
    endProcess(pid_, signal, true);
    // Makes later calls, the destructor's included, do nothing, so a pid the system may have
    // reused is not signalled.
    pid_ = -1;
}

bool waitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked before the clock, so even a zero limit gets one try.
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace vx::test
