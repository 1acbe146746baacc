#include "platform/quic/VXQuicTrace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/MonoClock.h"

namespace vx::VXQuic {

namespace {
std::atomic<bool>& flag() {
    // A function-local static: initialised once, thread-safely, on first use.
    static std::atomic<bool> on{std::getenv("VX_QUIC_DEBUG") != nullptr};
    return on;
}
} // namespace

bool debug() {
    return flag().load(std::memory_order_relaxed);
}

void setDebug(bool on) {
    flag().store(on, std::memory_order_relaxed);
}

void writeTraceLine(std::string_view message) {
    // Whole microseconds first, then seconds: the three decimals never see nanosecond noise.
    double seconds = double(MonoClock::nowUs()) / 1'000'000.0;
    std::string line = fmt::format("[quic {:.3f}] ", seconds);
    line.append(message);
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= size_t(n);
    }
}

} // namespace vx::VXQuic
