#pragma once
// The device's playout queue for decoded sound: packets by sequence number, played once enough
// are held, silence in place of a missing one, the oldest dropped when too many pile up.
// The network side pushes while the audio output pulls on its own thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vx {

class AudioJitterBuffer {
public:
    struct Stats {
        int64_t played = 0;    // packets taken from the buffer
        int64_t lost = 0;      // missing packets replaced by silence or skipped
        int64_t late = 0;      // refused as too old or behind the play position
        int64_t trimmed = 0;   // dropped to bring an overfull buffer down
        int64_t underruns = 0; // times the buffer ran empty while playing
        bool operator==(const Stats&) const = default;
    };

    AudioJitterBuffer(int channels, int framesPerPacket, int targetPackets, int maxPackets,
                      uint64_t maxAgeUs);

    /// `captureUs` and `nowUs` on one clock. A packet of any length other than
    /// `framesPerPacket` x `channels` samples is ignored.
    void push(uint32_t seq, std::vector<float> pcm, std::optional<uint64_t> captureUs,
              uint64_t nowUs);
    /// Fills `into` (samples, not frames) with what plays next; silence where nothing does.
    void pull(std::span<float> into);
    void reset();

    int buffered() const;
    Stats stats() const;
    int channels() const { return channels_; }
    int framesPerPacket() const { return framesPerPacket_; }
    int targetPackets() const { return targetPackets_; }
    int maxPackets() const { return maxPackets_; }
    uint64_t maxAgeUs() const { return maxAgeUs_; }

private:
    using Packets = std::map<uint32_t, std::vector<float>>;
    // Under the lock: the held packet nearest at or after `from` in wrapping order; every held
    // packet lies less than 2^31 ahead of the play position.
    Packets::iterator oldestFrom(uint32_t from);
    void trim();

    const int channels_;
    const int framesPerPacket_;
    const int targetPackets_;
    const int maxPackets_;
    const uint64_t maxAgeUs_;
    const size_t packetSamples_;

    mutable std::mutex lock_;
    Packets packets_;
    std::optional<uint32_t> next_;
    std::vector<float> current_;
    size_t offset_ = 0;
    bool playing_ = false;
    Stats stats_;
};

} // namespace vx
