/*
 * Polls standard input together with the read end of a pipe, so that a byte written by wake() ends
 * the wait. Nothing reads that byte back, which keeps the pipe readable for later calls.
 */
#include "device/TerminalQuestion.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>

namespace vx::device {

TerminalQuestion::TerminalQuestion() {
    // poll() ignores negative descriptors: without the pipe, answers and the deadline still work.
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds_[0] = wakeFds_[1] = -1;
}

TerminalQuestion::~TerminalQuestion() {
    for (int fd : wakeFds_)
        if (fd >= 0) ::close(fd);
}

std::optional<bool> TerminalQuestion::answer(std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd in[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // At most a minute a turn, which fits poll()'s int; the loop then measures what is left.
        const int ready = ::poll(in, 2, int(std::min<int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        // Tested before the input, so a wake wins over an answer that is also ready.
        if (ready < 0 || in[1].revents) return std::nullopt;
        if (ready > 0) break;
    }
    // An input that ended is nobody's answer either.
    std::string answer;
    if (!std::getline(std::cin, answer)) return std::nullopt;
    return answer == "s" || answer == "S" || answer == "sim" || answer == "y";
}

void TerminalQuestion::wake() {
    const char byte = 1;
    if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], &byte, 1);
}

} // namespace vx::device
