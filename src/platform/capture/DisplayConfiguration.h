#pragma once
// The desktop's displays as the system arranges them, and the notices it gives when that
// arrangement changes. The host's display list is built on this; the X11 implementation reads
// RandR 1.5 monitors, whose identifiers are the ones the screen grabber captures by.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/PixelRect.h"

namespace vx {

struct SystemDisplay {
    /// The display's identifier (on X11 the atom of the monitor's name).
    uint32_t id = 0;
    /// The name the system shows for it; empty when it has none.
    std::string name;
    /// The panel built into the machine (a laptop's screen).
    bool builtIn = false;
    /// Where it lies on the desktop, in pixels.
    PixelRect bounds;
    /// The refresh rate of its current mode; absent when it has no mode (or one that says
    /// nothing of its timing).
    std::optional<double> refreshHz;
    bool primary = false;

    bool operator==(const SystemDisplay&) const = default;
};

class DisplayConfiguration {
public:
    using Notice = std::function<void()>;

    virtual ~DisplayConfiguration() = default;

    /// The active displays in the system's order; nothing when the system cannot be asked.
    /// Any thread.
    virtual std::optional<std::vector<SystemDisplay>> displays() = 0;
    /// Calls `notice` after every completed reconfiguration, on a thread of the configuration's
    /// own, until the configuration is destroyed; false when the system gives no notices. Once.
    virtual bool observe(Notice notice) = 0;

    /// The desktop this process runs on (X11 on $DISPLAY), shared by the whole process.
    static std::shared_ptr<DisplayConfiguration> system();
};

} // namespace vx
