#pragma once
// AAC-ELD encoding with fdk-aac: 480 frames per access unit, constant bit rate, no SBR (so that
// one access unit stays 480 frames and decoders without low-delay SBR can read it), raw access
// units without transport framing, the afterburner on unless asked otherwise.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct AACENCODER;

namespace vx {

class FdkAacEncoder {
public:
    static constexpr uint32_t framesPerPacket = 480;
    /// Room for the largest access unit the library may hand back for one call.
    static constexpr size_t maxPacketBytes = 1536;

    struct Settings {
        uint32_t channels = 2;
        uint32_t sampleRate = 48000;
        /// Bits per second; the library settles on a rate of its own when it cannot keep this.
        uint32_t bitrate = 64000;
        bool afterburner = true;
    };

    /// Nothing when the settings are outside what the library can encode (1 or 2 channels, one
    /// of the AAC sampling rates) or it refuses them.
    static std::unique_ptr<FdkAacEncoder> open(const Settings& settings);
    ~FdkAacEncoder();
    FdkAacEncoder(const FdkAacEncoder&) = delete;
    FdkAacEncoder& operator=(const FdkAacEncoder&) = delete;

    /// The AudioSpecificConfig a decoder needs before the first access unit.
    std::span<const uint8_t> audioSpecificConfig() const { return config_; }
    /// Input frames before a sample reaches the decoder's output.
    uint32_t delayFrames() const { return delayFrames_; }
    /// The audio bandwidth the library chose for this rate, in Hz; content above it is cut.
    uint32_t bandwidthHz() const { return bandwidthHz_; }
    /// The bit rate in use, in bits per second.
    uint32_t bitrate() const { return bitrate_; }
    uint32_t channels() const { return channels_; }

    /// Encodes `channels` x 480 interleaved samples into `out` (at least `maxPacketBytes`): the
    /// access unit's size, 0 when the library produced none for this call, nothing on any other
    /// sample count, a smaller `out` or an error.
    std::optional<size_t> encode(std::span<const float> pcm, std::span<uint8_t> out);

private:
    FdkAacEncoder() = default;

    AACENCODER* handle_ = nullptr;
    uint32_t channels_ = 0;
    uint32_t delayFrames_ = 0;
    uint32_t bandwidthHz_ = 0;
    uint32_t bitrate_ = 0;
    std::vector<uint8_t> config_;
    std::vector<int16_t> input_; // one packet converted to 16 bits, kept between calls
};

/// Whether the library takes this sampling rate; others make it fault rather than refuse.
bool isAacSampleRate(uint32_t sampleRate);

} // namespace vx
