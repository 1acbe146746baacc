#pragma once
// The computer's sound for the device, when the daemon runs with audio on: every sample buffer
// the capture hands over is encoded on the feature's queue and sent as media datagrams while the
// client announced audio and may hear it. The streamer lives as long as the daemon and is reset
// at every switch, so one session's pending samples never reach the next.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "VXHostKit/streaming/AudioStreamer.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"
#include "platform/capture/AudioSamples.h"

namespace vx {

class AudioMode final : public FeatureMode {
public:
    static constexpr uint32_t bitrate = 64000;
    static constexpr uint64_t reportIntervalUs = 10'000'000;

    struct Parts {
        /// The daemon's audio option.
        bool audioOn = false;
        /// The streamer at `bitrate`; none when the encoder cannot open.
        std::function<std::unique_ptr<AudioStreamer>(uint32_t bitrate)> makeStreamer =
            AudioStreamer::make;
        /// One datagram on the media channel; dropped without the QUIC server or a client.
        std::function<void(Bytes)> sendDatagram;
        /// The time one 10 ms unit took to encode, in µs.
        std::function<void(uint64_t)> encodeUs;
        /// The operator's warning line.
        std::function<void(const std::string&)> warning;
    };

    static std::shared_ptr<AudioMode> make(ModeLink link, Parts parts,
                                           std::shared_ptr<TimerClock> clock = nullptr);

    /// QUIC, the screen may be viewed, and not a guest: shared-token clients and devices without
    /// a registry record hear the sound. Any thread.
    bool allowed() const;
    /// One buffer from the capture; returns at once.
    void received(const AudioSamples& buffer);
    /// Whether there is anything to send with: the option is on and the encoder opened.
    bool hasStreamer() const { return streamer_ != nullptr; }

    AudioMode(ModeLink link, Parts parts, std::shared_ptr<TimerClock> clock);

private:
    bool on() const override { return on_; }
    void switchTo(bool on) override;
    void encode(const AudioSamples& buffer, uint64_t arrivalUs);

    const std::unique_ptr<AudioStreamer> streamer_;
    // The queue's.
    bool on_ = false;
    uint64_t lastReport_ = 0;
    bool reported_ = false;
};

} // namespace vx
