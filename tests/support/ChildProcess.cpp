#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vx::test {

ChildProcess::ChildProcess(const std::string& command) {
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        // A test that crashes must not leave its helpers behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    // Also from this side, so that a kill right after the start reaches the group.
    if (pid_ > 0) setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() {
    kill(SIGTERM);
}

void ChildProcess::kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(-pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool waitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace vx::test
