#pragma once
// One chunk of recorded sound with its format, so that a reader can refuse what it does not
// understand instead of guessing at the bytes.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/Bytes.h"

namespace vx {

enum class AudioSampleType : uint8_t { float32, int16 };

struct AudioSamples {
    AudioSampleType sampleType = AudioSampleType::float32;
    uint32_t channels = 2;
    /// Interleaved: one buffer, frames after one another, each with a sample per channel.
    /// Planar: one buffer per channel.
    bool interleaved = true;
    uint32_t sampleRate = 48000;
    uint32_t frames = 0;
    std::vector<Bytes> buffers;
    uint64_t capturedAtUs = 0; // host time (MonoClock) when the chunk arrived

    /// Interleaved 32-bit float samples, `channels` to a frame.
    static AudioSamples interleavedFloat(std::span<const float> samples, uint32_t channels,
                                         uint32_t sampleRate, uint64_t capturedAtUs) {
        AudioSamples chunk;
        chunk.channels = channels;
        chunk.sampleRate = sampleRate;
        chunk.frames = channels ? uint32_t(samples.size() / channels) : 0;
        chunk.capturedAtUs = capturedAtUs;
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
        chunk.buffers.emplace_back(bytes, bytes + samples.size_bytes());
        return chunk;
    }

    /// The samples of buffer `i` as floats (only meaningful for `float32`).
    std::vector<float> floats(size_t i = 0) const {
        std::vector<float> out(i < buffers.size() ? buffers[i].size() / sizeof(float) : 0);
        if (!out.empty()) std::memcpy(out.data(), buffers[i].data(), out.size() * sizeof(float));
        return out;
    }
};

} // namespace vx
