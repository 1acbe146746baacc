#include "support/XvfbServer.h"

#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace vx::test {

XvfbServer::XvfbServer(int width, int height, int depth, const std::vector<std::string>& extra,
                       bool resets) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    SpawnRequest request;
    // -displayfd: Xvfb picks a free display and writes its number to descriptor 3.
    // -noreset: monitors set with xrandr --setmonitor would vanish when their client exits.
    request.argv = {"Xvfb",      "-displayfd", "3",        "-screen",    "0",      screen,
                    "-nolisten", "tcp",        "-noreset", "+extension", "DAMAGE", "+extension",
                    "RANDR",     "+extension", "XFIXES",   "+extension", "MIT-SHM"};
    if (resets) std::erase(request.argv, "-noreset");
    request.argv.insert(request.argv.end(), extra.begin(), extra.end());
    request.quietErrors = true;
    request.passFd = fds[1];
    pid_ = spawnProcess(request);
    close(fds[1]);
    // An Xvfb that exits early closes its end: the read then ends at once.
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
    endProcess(pid_, SIGKILL);
    pid_ = -1;
    // A server that went must stay gone: another test's Xvfb looking for a free display would be
    // given this number at once, and a client of this one that connects again would find it.
    // Xvfb takes a number by binding its abstract socket name; bound here, and never listened
    // on, the number stays taken and a connection to it is refused.
    if (display_.empty() || heldName_ >= 0) return;
    heldName_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (heldName_ >= 0 && bind(heldName_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(heldName_);
        heldName_ = -1;
    }
}

void XvfbServer::freeze() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
}

XvfbServer::~XvfbServer() {
    kill();
    if (heldName_ >= 0) close(heldName_);
}

} // namespace vx::test
