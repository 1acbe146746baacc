/*
 * Wraps an FDK AAC encoder that takes one fixed-size packet of samples per call. make validates
 * the rate and opens the codec; cookie and encode then copy its output into vectors the caller
 * owns, and give nothing once the object has been moved from.
 */
#include "VXMedia/AACELDEncoder.h"

#include <array>
#include <cmath>

#include "VXMedia/AACELD.h"
#include "platform/audio/FdkAacEncoder.h"

namespace vx {

namespace {

// The codec takes whole rates only; anything else (a fraction, not a number, out of range) is
// no rate at all.
std::optional<uint32_t> wholeRate(double sampleRate) {
    // Written as a negated range so that NaN, which fails both comparisons, is rejected. 48000
    // passes and 44100.5 does not. The range also keeps the cast below within uint32_t.
    if (!(sampleRate >= 1 && sampleRate <= 1e6) || std::floor(sampleRate) != sampleRate)
        return std::nullopt;
    return uint32_t(sampleRate);
}

} // namespace

AACELDEncoder::AACELDEncoder(std::unique_ptr<FdkAacEncoder> conv, uint32_t channels,
                             double sampleRate)
    : conv_(std::move(conv)), channels_(channels), sampleRate_(sampleRate) {}
// Defaulted here because unique_ptr needs the complete FdkAacEncoder to delete it.
AACELDEncoder::~AACELDEncoder() = default;
AACELDEncoder::AACELDEncoder(AACELDEncoder&&) noexcept = default;
AACELDEncoder& AACELDEncoder::operator=(AACELDEncoder&&) noexcept = default;

std::optional<AACELDEncoder> AACELDEncoder::make(uint32_t channels, double sampleRate,
                                                 uint32_t bitrate) {
    auto rate = wholeRate(sampleRate);
    if (!rate) return std::nullopt;
    auto conv =
        FdkAacEncoder::open({.channels = channels, .sampleRate = *rate, .bitrate = bitrate});
    if (!conv) return std::nullopt;
    return AACELDEncoder(std::move(conv), channels, sampleRate);
}

std::optional<std::vector<uint8_t>> AACELDEncoder::cookie() const {
    if (!conv_) return std::nullopt;
    auto config = conv_->audioSpecificConfig();
    if (config.empty()) return std::nullopt;
    return std::vector<uint8_t>(config.begin(), config.end());
}

std::optional<std::vector<uint8_t>> AACELDEncoder::encode(std::span<const float> pcm) {
    // Two channels need exactly 960 floats; a shorter or longer block is refused, not padded or
    // split.
    if (!conv_ || pcm.size() != size_t(channels_) * AACELD::framesPerPacket) return std::nullopt;
    std::array<uint8_t, FdkAacEncoder::maxPacketBytes> out;
    auto size = conv_->encode(pcm, out);
    // A size of zero means the codec produced no packet for this block, reported the same way as
    // an error.
    if (!size || *size == 0) return std::nullopt;
    return std::vector<uint8_t>(out.begin(), out.begin() + ptrdiff_t(*size));
}

} // namespace vx
