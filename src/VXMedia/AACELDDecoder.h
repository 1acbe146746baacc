#pragma once
// AAC-ELD packets into interleaved float PCM. The decoder needs nothing from the wire beyond
// the channel count and sample rate: it primes itself with the configuration a local encoder of
// those settings would give.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vx {

class FdkAacDecoder;

class AACELDDecoder {
public:
    static constexpr size_t maxPacketBytes = 1024;

    /// Nothing when no encoder of these settings, or no decoder for its configuration, can be
    /// made.
    static std::optional<AACELDDecoder> make(uint32_t channels, double sampleRate);
    ~AACELDDecoder();
    AACELDDecoder(AACELDDecoder&&) noexcept;
    AACELDDecoder& operator=(AACELDDecoder&&) noexcept;

    uint32_t channels() const { return channels_; }

    /// `channels` x 480 samples at most; nothing for an empty packet, one over 1024 bytes, or
    /// one the codec cannot read.
    std::optional<std::vector<float>> decode(std::span<const uint8_t> packet);

private:
    AACELDDecoder(std::unique_ptr<FdkAacDecoder> conv, uint32_t channels);

    std::unique_ptr<FdkAacDecoder> conv_;
    uint32_t channels_;
};

} // namespace vx
