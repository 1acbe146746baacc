/*
 * Opens an FDK AAC decoder with the configuration taken from a local encoder, then decodes one
 * packet per call into a fresh float buffer.
 */
#include "VXMedia/AACELDDecoder.h"

#include "VXMedia/AACELD.h"
#include "platform/audio/FdkAacDecoder.h"

namespace vx {

AACELDDecoder::AACELDDecoder(std::unique_ptr<FdkAacDecoder> conv, uint32_t channels)
    : conv_(std::move(conv)), channels_(channels) {}
// Defaulted here, where FdkAacDecoder is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
AACELDDecoder::~AACELDDecoder() = default;
AACELDDecoder::AACELDDecoder(AACELDDecoder&&) noexcept = default;
AACELDDecoder& AACELDDecoder::operator=(AACELDDecoder&&) noexcept = default;

std::optional<AACELDDecoder> AACELDDecoder::make(uint32_t channels, double sampleRate) {
    // Whatever rate the sender runs at, the configuration is that of a 64000 bit/s encoder.
    auto cookie = AACELD::cookie(channels, sampleRate);
    if (!cookie) return std::nullopt;
    auto conv = FdkAacDecoder::open(*cookie);
    if (!conv) return std::nullopt;
    return AACELDDecoder(std::move(conv), channels);
}

std::optional<std::vector<float>> AACELDDecoder::decode(std::span<const uint8_t> packet) {
    // conv_ is null once this object has been moved from.
    if (!conv_ || packet.empty() || packet.size() > maxPacketBytes) return std::nullopt;
    // Room for one full packet, 960 floats for two channels, then resized to the count the codec
    // reports.
    std::vector<float> pcm(size_t(channels_) * AACELD::framesPerPacket, 0.0f);
    auto decoded = conv_->decode(packet, pcm);
    if (!decoded || decoded->frames == 0) return std::nullopt;
    pcm.resize(decoded->samples);
    return pcm;
}

} // namespace vx
