// The computer's sound for the device: samples encoded and sent while the client may hear.

#include "apps/vx-host-proto/modes/AudioMode.h"

#include <utility>

namespace vx {

// Sound buffers are stamped on arrival, moved to the feature's queue and pushed into the streamer,
// whose datagrams leave through the callback wired at construction. The switch and the client's
// rights are checked for each buffer on that queue, so a change applies from the next buffer
// encoded. Instances must be held by a shared pointer, because `received` makes a weak one from
// itself.
std::shared_ptr<AudioMode> AudioMode::make(ModeLink link, Parts parts,
                                           std::shared_ptr<TimerClock> clock) {
    return std::make_shared<AudioMode>(std::move(link), std::move(parts), std::move(clock));
}

AudioMode::AudioMode(ModeLink link, Parts parts, std::shared_ptr<TimerClock> clock)
    : FeatureMode("vx.audio", std::move(link), std::move(clock)),
      streamer_(parts.audioOn && parts.makeStreamer ? parts.makeStreamer(bitrate) : nullptr) {
    if (streamer_) {
        // The callback owns the sender and does not refer to this object.
        streamer_->onDatagram = [send = std::move(parts.sendDatagram)](const Bytes& datagram) {
            if (send) send(datagram);
        };
        streamer_->onEncodeUs = std::move(parts.encodeUs);
    } else if (parts.audioOn && parts.warning) {
        parts.warning("⚠️  --audio on, mas o AAC-ELD não abriu: sem som");
    }
}

bool AudioMode::allowed() const {
    if (!link_.quic() || !link_.allows(HostCapability::viewScreen)) return false;
    const std::optional<std::string> id = link_.pairedDevice();
    if (!id) return true;
    const std::optional<DeviceRegistry::Device> record = link_.device(*id);
    return !record || record->accessProfile() != AccessProfile::guest;
}

void AudioMode::switchTo(bool on) {
    on_ = on && streamer_;
    if (streamer_) streamer_->reset();
}

void AudioMode::received(const AudioSamples& buffer) {
    // Read before the hop, so time spent waiting in the queue does not shift the arrival.
    const uint64_t arrivalUs = clock_->nowUs();
    // Queued buffers do not keep the mode alive; those still waiting when it goes are dropped.
    std::weak_ptr<AudioMode> weak = std::static_pointer_cast<AudioMode>(shared_from_this());
    queue_->async([weak, buffer, arrivalUs] {
        if (auto self = weak.lock()) self->encode(buffer, arrivalUs);
    });
}

void AudioMode::encode(const AudioSamples& buffer, uint64_t arrivalUs) {
    if (!on_ || !streamer_ || !allowed()) return;
    streamer_->push(buffer, arrivalUs);
    // The first buffer after start-up reports at once, whatever the clock reads.
    if (reported_ && arrivalUs - lastReport_ < reportIntervalUs) return;
    reported_ = true;
    // Reports are driven by buffers, not by a timer. After one at 5 s, a buffer at 14.9 s has
    // already returned above, and one at 15 s reports.
    lastReport_ = arrivalUs;
    const AudioStreamer::Stats& s = streamer_->stats();
    // The average is total encoding time over packets: 300,000 µs over 200 packets gives 1500.
    // Before the first packet it is 0, which avoids a division by zero.
    link_.record("audio",
                 {{"packets", s.packets},
                  {"bytes", s.bytes},
                  {"dropped", s.dropped},
                  {"encode_us_avg", s.packets ? s.encodeUsTotal / uint64_t(s.packets) : 0}});
}

} // namespace vx
