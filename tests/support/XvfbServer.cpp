#include "support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vx::test {

XvfbServer::XvfbServer(int width, int height, int depth, const std::vector<std::string>& extra) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    pid_ = fork();
    if (pid_ == 0) {
        // A test that crashes must not leave its server behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The write end must survive exec: -displayfd writes the chosen number to it.
        int fd = dup(fds[1]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        const std::string fdText = std::to_string(fd);
        // -noreset: monitors set with xrandr --setmonitor would vanish when their client exits.
        std::vector<const char*> args{
            "Xvfb",      "-displayfd", fdText.c_str(), "-screen",    "0",      screen.c_str(),
            "-nolisten", "tcp",        "-noreset",     "+extension", "DAMAGE", "+extension",
            "RANDR",     "+extension", "XFIXES",       "+extension", "MIT-SHM"};
        for (const auto& a : extra)
            args.push_back(a.c_str());
        args.push_back(nullptr);
        execvp("Xvfb", const_cast<char* const*>(args.data()));
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && text.find('\n') == std::string::npos && poll(&p, 1, 10'000) > 0) {
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fds[0]);
    if (auto end = text.find('\n'); end != std::string::npos && end > 0)
        display_ = ":" + text.substr(0, end);
}

void XvfbServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

XvfbServer::~XvfbServer() {
    kill();
}

} // namespace vx::test
