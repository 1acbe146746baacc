#pragma once
// The device's loudspeaker: the host's sound packets decoded (AAC-ELD), held in a jitter buffer
// and played out at the pace of this machine's clock into a file of interleaved float samples, as
// a sound card would take them; and, when asked, a line for each packet as it arrived. Runs on the
// device's queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VXMedia/AACELDDecoder.h"
#include "VXMedia/AudioJitterBuffer.h"
#include "VXWire/media/VXMediaHeader.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "device/OutputFile.h"

namespace vx::device {

class AudioSink {
public:
    using Line = std::function<void(const std::string&)>;

    /// `samples`: where the sound is played to (absent: nothing is decoded); `units`: where each
    /// packet's line goes (absent: nowhere). `failed` ends the run when a file cannot be opened.
    AudioSink(std::optional<std::filesystem::path> samples,
              std::optional<std::filesystem::path> units, DispatchQueue& queue, Line warn,
              OutputFile::Failed failed);
    AudioSink(const AudioSink&) = delete;
    AudioSink& operator=(const AudioSink&) = delete;

    /// Readies the decoder when the sound is played; the error says what could not be had.
    std::optional<std::string> open();
    /// One datagram of the sound stream. `captureUs` is the host's capture time on this
    /// machine's clock, when the clock is known yet.
    void packet(const VXMediaHeader& header, ByteSpan datagram, std::optional<uint64_t> captureUs,
                uint64_t atUs);
    /// Stops playing and closes the file, warning of a sound that never came or never played.
    /// On a connection that was made, a sound asked for that never came fails the run: the
    /// reason is returned.
    std::optional<std::string> close(bool connected);

    int64_t packets() const { return packets_; }
    int64_t undecodable() const { return undecodable_; }

private:
    /// 10 ms units of sound out of the jitter buffer, as many as are due, to the file.
    void play();

    const std::optional<std::filesystem::path> samplesPath_;
    DispatchQueue& queue_;
    const Line warn_;
    OutputFile samples_, units_;
    std::optional<AACELDDecoder> decoder_;
    std::unique_ptr<AudioJitterBuffer> buffer_;
    DispatchTimer timer_;
    /// When playback started, and the 10 ms units played since.
    uint64_t startUs_ = 0;
    uint64_t pulled_ = 0;
    std::vector<float> scratch_;
    int64_t packets_ = 0;
    int64_t undecodable_ = 0;
};

} // namespace vx::device
