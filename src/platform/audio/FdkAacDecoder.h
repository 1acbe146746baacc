#pragma once
// AAC-ELD decoding with fdk-aac, one raw access unit at a time, configured from the
// AudioSpecificConfig of a matching encoder instead of anything carried with the packets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct AAC_DECODER_INSTANCE;

namespace vx {

class FdkAacDecoder {
public:
    /// Nothing when the library refuses the configuration.
    static std::unique_ptr<FdkAacDecoder> open(std::span<const uint8_t> audioSpecificConfig);
    ~FdkAacDecoder();
    FdkAacDecoder(const FdkAacDecoder&) = delete;
    FdkAacDecoder& operator=(const FdkAacDecoder&) = delete;

    struct Decoded {
        uint32_t frames = 0;
        uint32_t channels = 0;
        /// Interleaved samples written to the caller's buffer: frames x channels, at most its
        /// size.
        size_t samples = 0;
    };

    /// Decodes one access unit into `out` as interleaved floats. Nothing when the unit cannot
    /// be decoded; the next unit starts afresh.
    std::optional<Decoded> decode(std::span<const uint8_t> accessUnit, std::span<float> out);

private:
    FdkAacDecoder() = default;
    void discardInput();

    AAC_DECODER_INSTANCE* handle_ = nullptr;
    std::vector<int16_t> output_; // the library's 16-bit output, kept between calls
};

} // namespace vx
