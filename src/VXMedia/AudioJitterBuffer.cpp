/*
 * Reorders decoded packets by sequence number and plays them out as an unbroken stream of samples.
 * push files packets and trims a backlog; pull waits for the target depth, then copies packet
 * after packet, putting silence where one is missing. The public methods take the lock, while trim
 * and oldestFrom rely on their caller holding it.
 */
#include "VXMedia/AudioJitterBuffer.h"

#include <algorithm>

namespace vx {

// Negative sizes count as 0, which makes packetSamples_ 0 and push refuse every packet.
AudioJitterBuffer::AudioJitterBuffer(int channels, int framesPerPacket, int targetPackets,
                                     int maxPackets, uint64_t maxAgeUs)
    : channels_(channels), framesPerPacket_(framesPerPacket), targetPackets_(targetPackets),
      maxPackets_(maxPackets), maxAgeUs_(maxAgeUs),
      packetSamples_(size_t(std::max(channels, 0)) * size_t(std::max(framesPerPacket, 0))) {}

// Finds the next held packet in wrapping order: from 4294967290 with 3 and 5 held, it gives 3. The
// map must not be empty, or the result is end().
AudioJitterBuffer::Packets::iterator AudioJitterBuffer::oldestFrom(uint32_t from) {
    auto it = packets_.lower_bound(from);
    return it != packets_.end() ? it : packets_.begin();
}

void AudioJitterBuffer::push(uint32_t seq, std::vector<float> pcm,
                             std::optional<uint64_t> captureUs, uint64_t nowUs) {
    if (pcm.size() != packetSamples_ || pcm.empty()) return;
    std::lock_guard lock(lock_);
    // The first comparison keeps the unsigned subtraction from wrapping when the capture time lies
    // ahead of now.
    const bool tooOld = captureUs && nowUs > *captureUs && nowUs - *captureUs > maxAgeUs_;
    // The signed difference survives wrap-around: with 4294967295 next, packet 1 is 2 ahead, not
    // behind.
    const bool behind = next_ && int32_t(seq - *next_) < 0;
    if (tooOld || behind) {
        ++stats_.late;
        return;
    }
    packets_[seq] = std::move(pcm);
    // The first packet fixes the start, so an earlier number arriving after it counts as late.
    if (!next_) next_ = seq;
    if (int64_t(packets_.size()) > maxPackets_) trim();
}

void AudioJitterBuffer::trim() {
    if (!next_) return;
    uint32_t s = *next_;
    // With a target of 3 and a maximum of 6, a seventh packet drops the four oldest. Play then
    // continues after the last one dropped.
    while (!packets_.empty() && int64_t(packets_.size()) > targetPackets_) {
        auto it = packets_.find(s);
        if (it == packets_.end()) {
            // Nothing is held between here and the oldest packet: a sender that restarted far
            // ahead would otherwise be walked to one number at a time.
            s = oldestFrom(s)->first;
            continue;
        }
        packets_.erase(it);
        ++stats_.trimmed;
        ++s;
    }
    next_ = s;
}

void AudioJitterBuffer::pull(std::span<float> into) {
    std::lock_guard lock(lock_);
    if (!playing_ && int64_t(packets_.size()) >= targetPackets_) playing_ = true;
    size_t pos = 0;
    while (pos < into.size()) {
        // A request need not match the packet size, so the rest of the current packet goes out
        // first.
        if (offset_ < current_.size()) {
            const size_t n = std::min(current_.size() - offset_, into.size() - pos);
            std::copy_n(current_.begin() + ptrdiff_t(offset_), n, into.begin() + ptrdiff_t(pos));
            offset_ += n;
            pos += n;
            continue;
        }
        if (!playing_ || !next_) break;
        auto it = packets_.find(*next_);
        if (it == packets_.end()) {
            if (packets_.empty()) {
                // Run dry: play stops until the target depth has built up again.
                playing_ = false;
                ++stats_.underruns;
                break;
            }
            // A gap longer than the buffer could ever hold is not waited out in silence, one
            // packet at a time: play resumes at the oldest packet and the numbers skipped count
            // as lost.
            auto oldest = oldestFrom(*next_);
            // With 10 next, 30 the oldest held and a maximum of 8, the gap of 20 is skipped and
            // counted as lost.
            const uint32_t gap = oldest->first - *next_;
            if (int64_t(gap) > maxPackets_) {
                stats_.lost += gap;
                next_ = oldest->first;
                it = oldest;
            }
        }
        if (it != packets_.end()) {
            current_ = std::move(it->second);
            packets_.erase(it);
            ++stats_.played;
        } else {
            // A short gap costs one packet of silence per missing number; a packet arriving after
            // its turn is then late.
            current_.assign(packetSamples_, 0.0f);
            ++stats_.lost;
        }
        offset_ = 0;
        next_ = *next_ + 1;
    }
    std::fill(into.begin() + ptrdiff_t(pos), into.end(), 0.0f);
}

void AudioJitterBuffer::reset() {
    std::lock_guard lock(lock_);
    packets_.clear();
    // With no next number, the first packet pushed after this sets a new start.
    next_.reset();
    current_.clear();
    offset_ = 0;
    playing_ = false;
    stats_ = Stats{};
}

int AudioJitterBuffer::buffered() const {
    std::lock_guard lock(lock_);
    return int(packets_.size());
}

AudioJitterBuffer::Stats AudioJitterBuffer::stats() const {
    std::lock_guard lock(lock_);
    return stats_;
}

} // namespace vx
