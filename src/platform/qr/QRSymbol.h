#pragma once
// QR symbols from libqrencode: the module matrix of some bytes at a correction level, without
// the quiet zone around it.

#include <optional>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace vx {

struct QRSymbol {
    /// Rows from top to bottom, each from left to right; true is a dark module. Square.
    using Matrix = std::vector<std::vector<bool>>;

    /// The smallest symbol holding `data` in 8-bit mode at `correction` ("L", "M", "Q" or "H").
    /// Nothing for another level, or when the data does not fit any symbol at that level.
    static std::optional<Matrix> encode(ByteSpan data, std::string_view correction);
};

} // namespace vx
