#pragma once
// The host's displays as the device sees them: the active displays, mirrors listed once, named
// the way the desktop names them, the primary first, the streamed one marked; and bursts of
// reconfiguration notices turned into one call of a handler on the main queue.
//
// `list`, `name` and `isOnline` keep no state and may be called from any thread. The observation
// state is touched only on the main queue, where the handler also runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VXWire/session/VXDisplay.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"
#include "platform/capture/DisplayConfiguration.h"

namespace vx {

class HostDisplays {
public:
    /// A burst of notices gives one handler call this long after its first notice.
    static constexpr std::chrono::milliseconds coalescing{500};

    /// The displays, the primary first, then by ascending identifier; `active` (0 for none)
    /// is the one being streamed. Empty when the system cannot be asked or has no display.
    static std::vector<VXDisplay> list(uint32_t active);
    static std::vector<VXDisplay> list(DisplayConfiguration& system, uint32_t active);

    /// The display's name: "Tela integrada" for the built-in panel, the system's name for any
    /// other, "Tela " and the identifier when it has none (or is not found).
    static std::string name(uint32_t id);
    static std::string name(DisplayConfiguration& system, uint32_t id);

    /// Whether `list(0)` holds the display.
    static bool isOnline(uint32_t id);
    static bool isOnline(DisplayConfiguration& system, uint32_t id);

    /// Calls `handler` on `main` once per burst of reconfiguration notices, for as long as the
    /// system's configuration lives; `main` must outlive it.
    static void observeChanges(DispatchQueue& main, std::function<void()> handler);
    /// The same over a given configuration, with `mainClock`'s timers on `main`.
    static void observeChanges(DisplayConfiguration& system, DispatchQueue& main,
                               std::shared_ptr<TimerClock> mainClock,
                               std::function<void()> handler);

private:
    static std::string nameOf(const SystemDisplay& display);
};

} // namespace vx
