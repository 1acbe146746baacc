#pragma once
// When the daemon ends unexpectedly the menu app brings it back, but neither for ever nor in a
// tight loop. HostExit tells how the daemon ended and whether that was a crash; the restart policy
// remembers the recent automatic restarts and answers each crash with a delay or with giving up.
// The daemon's own endings (0 after a stop signal, 1 and 2 for refusals to run) are never crashes.

#include <cstdint>
#include <string>
#include <vector>

namespace vx {

struct HostExit {
    /// The exit status, or the signal number when `signaled`.
    int32_t status = 0;
    /// The process ended by an uncaught signal.
    bool signaled = false;

    /// "sinal 11" or "código 3".
    std::string description() const;
    /// Not a crash: statuses 0, 1, 2 and the signals TERM, INT, KILL and HUP.
    bool isCrash() const;

    friend bool operator==(const HostExit&, const HostExit&) = default;
};

class HostRestartPolicy {
public:
    struct Decision {
        enum class Kind { restart, giveUp };
        Kind kind = Kind::giveUp;
        /// Seconds to wait before the restart.
        double after = 0;
        /// 1 for the first restart counted in the window.
        int attempt = 0;

        static Decision restart(double after, int attempt) {
            return {Kind::restart, after, attempt};
        }
        static Decision giveUp() { return {}; }

        /// Two give-ups are equal whatever else they hold.
        friend bool operator==(const Decision& a, const Decision& b) {
            if (a.kind != b.kind) return false;
            return a.kind == Kind::giveUp || (a.after == b.after && a.attempt == b.attempt);
        }
    };

    /// Restarts allowed within `window`.
    int maxRestarts = 5;
    /// Seconds back that restarts are counted.
    double window = 600;
    /// Seconds before the first restart in the window; each later one waits twice as long.
    double baseDelay = 1;
    /// Upper bound of the delay, in seconds.
    double maxDelay = 30;
    /// A run of at least this many seconds forgets the history.
    double healthyRun = 120;

    /// `now` is the uptime in seconds, `ranFor` how long the ended process ran. A restart is
    /// recorded in the history; giving up records nothing.
    Decision decide(double now, double ranFor);
    void reset() { recent_.clear(); }

    /// Uptimes of the restarts still counted, oldest first.
    const std::vector<double>& recent() const { return recent_; }

    friend bool operator==(const HostRestartPolicy&, const HostRestartPolicy&) = default;

private:
    std::vector<double> recent_;
};

} // namespace vx
