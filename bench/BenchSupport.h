#pragma once
// What the benchmarks share: the machine's load beside each figure.

#include <cstdio>
#include <string>

namespace vx::bench {

/// The one-minute load average, as /proc/loadavg gives it; "?" when unreadable.
inline std::string loadAverage() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "?";
    char text[32] = {};
    const bool ok = std::fscanf(f, "%31s", text) == 1;
    std::fclose(f);
    return ok ? text : "?";
}

} // namespace vx::bench
