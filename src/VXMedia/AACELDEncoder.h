#pragma once
// Interleaved float PCM, one packet of 480 frames at a time, into AAC-ELD packets.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vx {

class FdkAacEncoder;

class AACELDEncoder {
public:
    /// Nothing when no encoder can be made for these settings. A bit rate the codec cannot
    /// keep is replaced by one of its own.
    static std::optional<AACELDEncoder> make(uint32_t channels, double sampleRate,
                                             uint32_t bitrate);
    ~AACELDEncoder();
    AACELDEncoder(AACELDEncoder&&) noexcept;
    AACELDEncoder& operator=(AACELDEncoder&&) noexcept;

    uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }

    std::optional<std::vector<uint8_t>> cookie() const;
    /// One packet from exactly `channels` x 480 samples; nothing for any other count, on a
    /// codec error or when no packet came out.
    std::optional<std::vector<uint8_t>> encode(std::span<const float> pcm);

private:
    AACELDEncoder(std::unique_ptr<FdkAacEncoder> conv, uint32_t channels, double sampleRate);

    std::unique_ptr<FdkAacEncoder> conv_;
    uint32_t channels_;
    double sampleRate_;
};

} // namespace vx
