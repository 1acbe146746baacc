#pragma once
// The QUIC link's diagnostic trace: lines on standard error, only when VX_QUIC_DEBUG is present
// in the environment (an empty value counts).

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vx::VXQuic {

/// Whether the trace is on. Read from the environment once, on first use.
bool debug();
/// Turns the trace on or off for the rest of the process.
void setDebug(bool on);

/// Writes "[quic <uptime seconds, 3 decimals>] <message>\n" to standard error in one write.
void writeTraceLine(std::string_view message);

/// Traces the message that `makeMessage()` returns. With the trace off the message is not made,
/// so callers on hot paths pay one test.
template <typename F>
requires std::is_invocable_v<F&>
inline void log(F&& makeMessage) {
    if (!debug()) return;
    writeTraceLine(std::string_view(std::string(std::forward<F>(makeMessage)())));
}

} // namespace vx::VXQuic
