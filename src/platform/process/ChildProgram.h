#pragma once
// Runs an outside program to its end with a time limit: started directly (no shell, so no text
// of ours is ever read as a command), in a process group of its own, standard streams on
// /dev/null; past its limit it is killed and reaped, so nothing is left running behind a caller
// that gave up waiting.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vx {

struct ChildProgram {
    struct Result {
        enum class Kind { exited, signalled, timedOut, notStarted };
        Kind kind = Kind::notStarted;
        /// The exit status, the signal, or the errno of the failed start.
        int code = 0;

        bool exitedWith(int status) const { return kind == Kind::exited && code == status; }
    };

    /// Runs `argv` (the program looked up in PATH when it has no "/") with this process's
    /// environment plus `env` ("NAME" = value, replacing an inherited one), and waits up to
    /// `limit` for it to end.
    static Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::vector<std::pair<std::string, std::string>>& env = {});
};

} // namespace vx
