#pragma once
// What the benchmarks that run the daemon of this build share: the machine's load beside each
// figure, and the host key the daemon's banner prints for the device to pin.

#include <cstdio>
#include <optional>
#include <string>

#include "support/DaemonProcess.h"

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

/// The key on the banner's QUIC line, once the banner is whole.
inline std::optional<std::string> bannerHostKey(const test::DaemonProcess& d) {
    if (!d.waitForOutput("\n   métricas: ")) return std::nullopt;
    const std::string out = d.out();
    const size_t at = out.find("\n   QUIC/UDP ");
    if (at == std::string::npos) return std::nullopt;
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    const std::string marker = " · chave do host ";
    const size_t m = line.find(marker);
    if (m == std::string::npos) return std::nullopt;
    return line.substr(m + marker.size());
}

} // namespace vx::bench
