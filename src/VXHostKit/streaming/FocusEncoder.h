#pragma once
// One captured focus picture, whole or cut to a piece, written as a JPEG or HEIC still image of
// at most 1 MiB (the largest a focus frame carries), with the time it took. Used from the focus
// capture queue only: it keeps its library handle and its RGB buffer between pictures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VXWire/media/VXFocusFrame.h"
#include "base/Bytes.h"
#include "base/NV12Image.h"
#include "platform/capture/PixelRect.h"
#include "platform/image/StillImageEncoder.h"

namespace vx {

class FocusEncoder {
public:
    struct Output {
        Bytes bytes;
        uint64_t encodeUs = 0;
    };

    /// Whether this system can write `codec` (HEIC needs an HEVC encoder).
    static bool canEncode(VXFocusFrame::Codec codec);

    /// `quality` from 0 to 1. `heicPreset` is the HEVC encoder's speed preset; empty keeps the
    /// library's default.
    FocusEncoder(VXFocusFrame::Codec codec, double quality, std::string heicPreset = "ultrafast");

    VXFocusFrame::Codec codec() const { return codec_; }
    double quality() const { return quality_; }
    void setQuality(double q) { quality_ = q; }

    /// The picture, or the part `crop` of it (widened to even pixels; a crop outside the
    /// picture gives the whole picture), encoded. Absent when it cannot be written or is empty
    /// or larger than 1 MiB.
    std::optional<Output> encode(const NV12Image& picture, std::optional<PixelRect> crop);

private:
    VXFocusFrame::Codec codec_;
    double quality_;
    StillImageEncoder writer_;
    bool available_;
    std::vector<uint8_t> rgb_;
};

} // namespace vx
