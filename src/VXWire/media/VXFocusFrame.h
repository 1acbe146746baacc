#pragma once
// A still image of one display region (the focus layer), sent by the host as one media frame:
// a 16-byte little-endian header, then the JPEG or HEIC bytes.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "VXWire/session/VXUnitRect.h"
#include "base/Bytes.h"

namespace vx {

struct VXFocusFrame {
    enum class Codec : uint8_t { jpeg = 1, heic = 2 };

    static constexpr size_t headerLength = 16;
    static constexpr uint8_t version = 1;
    static constexpr uint8_t streamID = 1;
    static constexpr uint32_t maxImageBytes = 1048576;

    /// A key image of the whole region; false for a piece replacing part of it.
    bool key = false;
    Codec codec = Codec::jpeg;
    /// Where the image goes on the display.
    VXUnitRect rect;
    Bytes image;

    /// Header and image as held, unvalidated; the image length must fit in 32 bits.
    Bytes encode() const;
    /// Nothing for a bad header, an empty or off-display rectangle, an image length of 0 or
    /// above 1 MiB, or a total length other than 16 + image length.
    static std::optional<VXFocusFrame> parse(ByteSpan bytes);

    bool operator==(const VXFocusFrame&) const = default;
};

} // namespace vx
