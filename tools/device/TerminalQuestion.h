#pragma once
// A yes-or-no question to the person at the terminal, answered on standard input. The answer is
// awaited no longer than a deadline, and not past a wake from another thread (an interrupt, or
// the end of what was asked about).

#include <chrono>
#include <optional>

namespace vx::device {

class TerminalQuestion {
public:
    TerminalQuestion();
    ~TerminalQuestion();
    TerminalQuestion(const TerminalQuestion&) = delete;
    TerminalQuestion& operator=(const TerminalQuestion&) = delete;

    /// Reads the answer to a question already printed: "s", "S", "sim" or "y" is yes. Nothing
    /// when no answer came by `until`, the input ended, or wake() was called (before or during).
    std::optional<bool> answer(std::chrono::steady_clock::time_point until);
    /// Ends a wait on the answer, and every later one; from any thread but a signal handler's.
    void wake();

private:
    /// Written once on wake, so that a wait on the terminal's answer wakes.
    int wakeFds_[2] = {-1, -1};
};

} // namespace vx::device
