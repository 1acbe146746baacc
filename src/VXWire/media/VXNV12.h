#pragma once
// Packed NV12 bytes of a rectangle: its luma rows, then the chroma rows it covers (interleaved
// Cb,Cr pairs of the half-height plane). Delta regions and cached tiles carry pixels in this
// form; copy and paste move them between it and a full picture.

#include <cstdint>

#include "VXWire/session/VXPixelRect.h"
#include "base/Bytes.h"
#include "base/NV12Image.h"

namespace vx {

struct VXNV12 {
    /// w*h + w*(h/2) for a rectangle of w x h; 0 for an empty or negative size.
    static int64_t byteCount(const VXPixelRect& rect);

    /// The packed bytes of `rect` in `image`.
    static Bytes copy(const VXPixelRect& rect, const NV12Image& image);
    /// The same into `out`, which must hold exactly byteCount(rect) bytes: for callers that
    /// reuse one buffer per tile.
    static void copy(const VXPixelRect& rect, const NV12Image& image, std::span<uint8_t> out);
    /// Writes packed bytes back to the places copy() reads them from. `packed` must hold exactly
    /// byteCount(rect) bytes.
    static void paste(ByteSpan packed, const VXPixelRect& rect, NV12Image& image);

    /// Whether copy and paste may touch `rect` of `image`: a non-negative rectangle inside the
    /// picture, which puts its chroma rows and columns inside the chroma plane as well. copy and
    /// paste abort on any other rectangle: passing one is a programming error, and letting it
    /// through would read or write outside the picture.
    static bool fits(const VXPixelRect& rect, const NV12Image& image);
};

} // namespace vx
