#pragma once
// A TIFF image (as screenshots and image editors put on the clipboard) re-encoded as PNG. The
// picture is decoded in bands of rows and each band is written out before the next is read, so
// memory stays near one band whatever the image's size; the output stops growing at a limit.

#include <cstddef>
#include <expected>

#include "base/Bytes.h"

namespace vx {

struct TiffToPng {
    enum class Error {
        /// Not a TIFF this decoder reads, or damaged.
        unreadable,
        /// Wider or taller than maxSide pixels.
        tooManyPixels,
        /// The PNG would be longer than the limit given.
        tooLarge,
    };

    /// The largest width and height accepted: a TIFF of a few bytes may claim any size.
    static constexpr uint32_t maxSide = 16384;

    /// The first image of `tiff` as an 8-bit RGB PNG (RGBA when the TIFF carries alpha), at
    /// most `maxPngBytes` long.
    static std::expected<Bytes, Error> convert(ByteSpan tiff, size_t maxPngBytes);
};

} // namespace vx
