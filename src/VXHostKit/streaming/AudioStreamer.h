#pragma once
// The computer's sound as AAC-ELD media datagrams: whatever channel layout arrives becomes
// interleaved stereo, cut into packets of 480 frames (10 ms at 48 kHz), each stamped with the
// host time its first sample was captured at. Confined to its owner's serial queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "VXMedia/AACELDEncoder.h"
#include "base/Bytes.h"
#include "platform/capture/AudioSamples.h"

namespace vx {

class AudioStreamer {
public:
    struct Stats {
        int64_t packets = 0;        // datagrams produced
        int64_t bytes = 0;          // their total size
        uint64_t encodeUsTotal = 0; // time spent in the encoder
        int64_t dropped = 0;        // sample buffers that could not be read
        bool operator==(const Stats&) const = default;
    };

    /// Nothing when the AAC-ELD encoder cannot be made.
    static std::unique_ptr<AudioStreamer> make(uint32_t bitrate);

    /// One sample buffer and the host time it arrived at; finished datagrams go to `onDatagram`
    /// before this returns.
    void push(const AudioSamples& buffer, uint64_t arrivalUs);
    /// Drops the samples not yet encoded and zeroes the statistics; sequence numbers go on.
    void reset();
    const Stats& stats() const { return stats_; }

    std::function<void(const Bytes&)> onDatagram;
    std::function<void(uint64_t)> onEncodeUs;

private:
    explicit AudioStreamer(AACELDEncoder encoder);
    // Appends the buffer to `pending_` as interleaved stereo; false when it cannot be read.
    bool appendInterleaved(const AudioSamples& buffer);

    AACELDEncoder encoder_;
    int channels_ = 2;
    int frames_ = 480;
    std::vector<float> pending_;
    uint32_t seq_ = 0;
    std::optional<uint64_t> lastStampUs_;
    Stats stats_;
};

} // namespace vx
