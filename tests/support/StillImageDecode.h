// JPEG and HEIC pictures read back to packed R,G,B, to judge what the still-image encoders made.
#pragma once

#include <cstdint>
#include <vector>

#include "base/Bytes.h"

namespace vx::test {

struct RGBPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> px; // packed R,G,B
    /// The JPEG's chroma subsampling (turbojpeg's TJSAMP value); -1 for HEIC or on failure.
    int jpegSubsampling = -1;
};

/// Empty (no pixels) when the bytes do not decode.
RGBPicture decodeJPEG(ByteSpan jpeg);
RGBPicture decodeHEIC(ByteSpan heic);

/// PSNR over every channel of two pictures of one size; 0 when the sizes differ or are empty,
/// 99 when they are equal.
double rgbPSNR(const RGBPicture& a, const RGBPicture& b);

} // namespace vx::test
