#pragma once
// Colour conversion and scaling of captured BGRX pixels (bytes B, G, R, unused, as X11 TrueColor
// roots deliver them on little-endian machines) into NV12 pictures.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/NV12Image.h"
#include "platform/capture/PixelRect.h"

namespace vx {

/// Converts `rect` of a BGRX image of the picture's size into the same place of `dst`, with the
/// BT.709 matrix in video range (Y 16-235, Cb/Cr 16-240). The rectangle is widened to even
/// coordinates, because each chroma sample covers 2x2 pixels, and clipped to the picture.
void convertBGRXToNV12(const uint8_t* src, size_t srcStride, PixelRect rect, NV12Image& dst);

/// The instruction sets the conversion can use, by how fast they go; every one gives the same
/// codes.
enum class ConvertPath : uint8_t { avx512, avxVnni, avx2, scalar };
/// Those this machine has, fastest first: the conversion above takes the first.
std::vector<ConvertPath> convertPaths();
/// The conversion on a path of `convertPaths()` (tests and benchmarks).
void convertBGRXToNV12(const uint8_t* src, size_t srcStride, PixelRect rect, NV12Image& dst,
                       ConvertPath path);

/// The part `dstClip` of a bilinear scaling of a `srcWidth` x `srcHeight` BGRX image to
/// `dstWidth` x `dstHeight`; the rest of `dst` is left alone.
void scaleBGRX(const uint8_t* src, size_t srcStride, int32_t srcWidth, int32_t srcHeight,
               uint8_t* dst, size_t dstStride, int32_t dstWidth, int32_t dstHeight,
               PixelRect dstClip);

/// The rectangle of a scaled image that a change of `rect` in the source can reach, with one
/// pixel of margin for the filter, clipped to the scaled image.
PixelRect scaledRect(PixelRect rect, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                     int32_t dstHeight);

} // namespace vx
