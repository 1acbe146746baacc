/*
 * Cuts an NV12 picture to an even-aligned area, converts that area to packed RGB and has the
 * still-image writer compress it. Whether the codec can be written is settled once, at
 * construction, and every encode checks that result first. The RGB buffer is a member reused from
 * picture to picture, so calls must not overlap.
 */
#include "VXHostKit/streaming/FocusEncoder.h"

#include <algorithm>
#include <cmath>

#include "base/MonoClock.h"

namespace vx {

namespace {

StillImageEncoder::Format formatOf(VXFocusFrame::Codec codec) {
    return codec == VXFocusFrame::Codec::heic ? StillImageEncoder::Format::heic
                                              : StillImageEncoder::Format::jpeg;
}

} // namespace

bool FocusEncoder::canEncode(VXFocusFrame::Codec codec) {
    return StillImageEncoder::canWrite(formatOf(codec));
}

FocusEncoder::FocusEncoder(VXFocusFrame::Codec codec, double quality, std::string heicPreset)
    : codec_(codec), quality_(quality), writer_(formatOf(codec), std::move(heicPreset)),
      available_(canEncode(codec)) {}

std::optional<FocusEncoder::Output> FocusEncoder::encode(const NV12Image& picture,
                                                         std::optional<PixelRect> crop) {
    const uint64_t startUs = MonoClock::nowUs();
    if (!available_ || picture.width() < 1 || picture.height() < 1) return std::nullopt;
    const PixelRect whole{0, 0, picture.width(), picture.height()};
    PixelRect area = whole;
    if (crop) {
        const PixelRect inside = crop->intersection(whole);
        if (!inside.empty()) {
            // Chroma samples cover 2 x 2 pixels: a piece starts and ends on even pixels.
            const int32_t left = inside.x & ~1, top = inside.y & ~1;
            // Rounds outwards: a crop from x = 3 to 7 becomes 2 to 8. The picture's own edge still
            // limits it, so with an odd width the last piece ends on an odd pixel.
            const int32_t right = std::min(whole.width, (inside.right() + 1) & ~1);
            const int32_t bottom = std::min(whole.height, (inside.bottom() + 1) & ~1);
            area = {left, top, right - left, bottom - top};
        }
    }
    const size_t stride = size_t(area.width) * 3;
    rgb_.resize(stride * size_t(area.height));
    convertNV12ToRGB(picture, area.x, area.y, area.width, area.height, rgb_.data(), stride);

    // The quality is stored as given and bounded here: 0.75 becomes 75, and NaN or infinity
    // becomes 0, which keeps lround on a finite value.
    const double q = std::isfinite(quality_) ? std::clamp(quality_, 0.0, 1.0) : 0.0;
    Output out;
    if (!writer_.encode(rgb_.data(), stride, area.width, area.height, int(std::lround(q * 100)),
                        out.bytes))
        return std::nullopt;
    if (out.bytes.empty() || out.bytes.size() > VXFocusFrame::maxImageBytes) return std::nullopt;
    // The clock started before the colour conversion, so the time covers both conversion and
    // compression.
    out.encodeUs = MonoClock::nowUs() - startUs;
    return out;
}

} // namespace vx
