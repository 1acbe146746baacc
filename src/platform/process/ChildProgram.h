#pragma once
// Runs an outside program to its end with a time limit: started directly (no shell, so no text
// of ours is ever read as a command), in a process group of its own, standard streams on
// /dev/null; past its limit it is killed and reaped, so nothing is left running behind a caller
// that gave up waiting.

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vx {

struct ChildProgram {
    /// Ends a run early from any thread: the program goes as one past its limit does. Good for
    /// one run; a request made before the run starts ends it at once.
    class Stop {
    public:
        Stop();
        ~Stop();
        Stop(const Stop&) = delete;
        Stop& operator=(const Stop&) = delete;

        /// Any number of times, from any thread.
        void request();
        bool requested() const { return requested_.load(); }
        /// Readable once requested; -1 when none could be made (the run then checks `requested`
        /// every few milliseconds).
        int fd() const { return fd_; }

    private:
        int fd_ = -1;
        std::atomic<bool> requested_{false};
    };

    struct Result {
        enum class Kind { exited, signalled, timedOut, stopped, notStarted };
        Kind kind = Kind::notStarted;
        /// The exit status, the signal, or the errno of the failed start.
        int code = 0;

        bool exitedWith(int status) const { return kind == Kind::exited && code == status; }
    };

    /// Runs `argv` (the program looked up in PATH when it has no "/") with this process's
    /// environment plus `env` ("NAME" = value, replacing an inherited one), and waits up to
    /// `limit` for it to end, or until `stop` is requested.
    static Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      const Stop* stop = nullptr);
};

} // namespace vx
