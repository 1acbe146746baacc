#pragma once
// One display the host offers to the device, as listed in the answer to a display-list request.

#include <cstdint>
#include <string>

#include "VXWire/frame/Proto.h"

namespace vx {

struct VXDisplay {
    uint32_t id = 0;
    std::string name;
    /// Pixel size of the current mode.
    uint32_t widthPx = 0;
    uint32_t heightPx = 0;
    /// Whole hertz.
    uint32_t refreshHz = 0;
    bool primary = false;
    bool active = false;

    /// Appends the fields of one list entry: 1 id, 2 name, 3 widthPx, 4 heightPx, 6 refreshHz,
    /// 7 primary, 8 active, each left out when 0, false or empty. Field 5 is not used.
    void write(ProtoWriter& writer) const;
    /// The display of a parsed entry; numbers keep their low 32 bits.
    static VXDisplay read(const ProtoMessage& entry);

    bool operator==(const VXDisplay&) const = default;
};

} // namespace vx
