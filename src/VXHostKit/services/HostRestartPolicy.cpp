/*
 * Sorts the daemon's endings into crashes and ordinary ones, and answers a crash with a growing
 * delay or a refusal, judged by the restart times kept in recent_.
 */
#include "VXHostKit/services/HostRestartPolicy.h"

#include <algorithm>
#include <cmath>
#include <csignal>

#include <fmt/format.h>

namespace vx {

std::string HostExit::description() const {
    return signaled ? fmt::format("sinal {}", status) : fmt::format("código {}", status);
}

bool HostExit::isCrash() const {
    if (signaled)
        return status != SIGTERM && status != SIGINT && status != SIGKILL && status != SIGHUP;
    return status != 0 && status != 1 && status != 2;
}

HostRestartPolicy::Decision HostRestartPolicy::decide(double now, double ranFor) {
    if (ranFor >= healthyRun) recent_.clear();
    // A restart exactly one window ago still counts.
    std::erase_if(recent_, [&](double t) { return now - t > window; });
    // With the defaults, crashes in quick succession wait 1, 2, 4, 8 and 16 seconds; the sixth
    // finds five entries and gives up.
    if (std::ssize(recent_) >= maxRestarts) return Decision::giveUp();
    const int n = int(recent_.size());
    recent_.push_back(now);
    return Decision::restart(std::min(std::ldexp(baseDelay, n), maxDelay), n + 1);
}

} // namespace vx
