/*
 * Builds a short-lived encoder at a fixed 64000 bit/s just to read its codec configuration.
 */
#include "VXMedia/AACELD.h"

#include "VXMedia/AACELDEncoder.h"

namespace vx {

std::optional<std::vector<uint8_t>> AACELD::cookie(uint32_t channels, double sampleRate) {
    auto encoder = AACELDEncoder::make(channels, sampleRate, 64000);
    if (!encoder) return std::nullopt;
    return encoder->cookie();
}

} // namespace vx
