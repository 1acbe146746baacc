/*
 * Converts captured sound to interleaved float stereo, queues it in pending_ and encodes it from
 * there in whole packets. push drives everything: it appends the buffer, drains complete packets
 * and leaves a remainder shorter than a packet for the next call. The callbacks run inside push
 * while pending_ is still being read, so they must not call push or reset on the same streamer.
 * Nothing is locked, so calls must not overlap.
 */
#include "VXHostKit/streaming/AudioStreamer.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "VXMedia/AACELD.h"
#include "VXWire/media/VXAudioPacket.h"
#include "base/MonoClock.h"

namespace vx {

namespace {
constexpr uint32_t kMaxFrames = 48000;
constexpr uint64_t kRate = 48000;
constexpr uint64_t kPacketUs = 10'000;

// Copies the bytes because a byte buffer need not be aligned for float. It checks no bounds;
// callers compare the sizes first.
float sampleAt(const Bytes& buffer, size_t index) {
    float value;
    std::memcpy(&value, buffer.data() + index * sizeof(float), sizeof value);
    return value;
}
} // namespace

std::unique_ptr<AudioStreamer> AudioStreamer::make(uint32_t bitrate) {
    auto encoder = AACELDEncoder::make(AACELD::channels, AACELD::sampleRate, bitrate);
    if (!encoder) return nullptr;
    return std::unique_ptr<AudioStreamer>(new AudioStreamer(std::move(*encoder)));
}

AudioStreamer::AudioStreamer(AACELDEncoder encoder) : encoder_(std::move(encoder)) {}

// All size checks come before pending_ grows, so a refused buffer leaves the queue as it was.
bool AudioStreamer::appendInterleaved(const AudioSamples& buffer) {
    if (buffer.sampleType != AudioSampleType::float32 || buffer.channels == 0) return false;
    const size_t n = buffer.frames;
    if (n < 1 || n > kMaxFrames || buffer.buffers.empty()) return false;
    const size_t start = pending_.size();
    if (!buffer.interleaved) {
        // One buffer per channel; a mono source fills both sides.
        const Bytes& left = buffer.buffers[0];
        // Index 0 again when there is a single buffer, otherwise 1; further channels are ignored.
        const Bytes& right = buffer.buffers[std::min<size_t>(1, buffer.buffers.size() - 1)];
        if (left.size() < n * sizeof(float) || right.size() < n * sizeof(float)) return false;
        pending_.resize(start + 2 * n);
        float* out = pending_.data() + start;
        for (size_t j = 0; j < n; ++j) {
            out[2 * j] = sampleAt(left, j);
            out[2 * j + 1] = sampleAt(right, j);
        }
        return true;
    }
    const size_t c = buffer.channels;
    const Bytes& source = buffer.buffers[0];
    // Dividing the size, rather than multiplying n by c, keeps a large channel count from
    // overflowing the check.
    if (source.size() / sizeof(float) / c < n) return false;
    pending_.resize(start + 2 * n);
    float* out = pending_.data() + start;
    if (c == 2) {
        std::memcpy(out, source.data(), 2 * n * sizeof(float));
        return true;
    }
    // Only the first two channels are heard; mono is duplicated.
    const size_t second = std::min<size_t>(1, c - 1);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = sampleAt(source, i * c);
        out[2 * i + 1] = sampleAt(source, i * c + second);
    }
    return true;
}

void AudioStreamer::push(const AudioSamples& buffer, uint64_t arrivalUs) {
    if (!appendInterleaved(buffer)) {
        ++stats_.dropped;
        return;
    }
    const size_t packetSamples = size_t(channels_) * size_t(frames_);
    const uint64_t pendingFrames = pending_.size() / size_t(channels_);
    // Takes the arrival time as the end of the queued sound and counts back to its first sample.
    // With 120 frames left over and 960 new ones, 1080 frames are 22,500 us: an arrival at
    // 1,000,000 stamps packets 977,500 and 987,500, and 120 frames stay queued.
    const uint64_t backUs = pendingFrames * 1'000'000 / kRate;
    uint64_t t = arrivalUs > backUs ? arrivalUs - backUs : 0;
    // A delivery the sound server made late stamps its packets late; the next, on time, must
    // still not stamp earlier than the samples before it.
    if (lastStampUs_ && t <= *lastStampUs_) t = *lastStampUs_ + 1;
    size_t taken = 0;
    while (pending_.size() - taken >= packetSamples) {
        std::span<const float> pcm(pending_.data() + taken, packetSamples);
        taken += packetSamples;
        const uint64_t begin = MonoClock::nowUs();
        auto packet = encoder_.encode(pcm);
        const uint64_t spent = MonoClock::nowUs() - begin;
        stats_.encodeUsTotal += spent;
        if (onEncodeUs) onEncodeUs(spent);
        // A packet that fails to encode or is too large is skipped, yet its samples are consumed
        // and t still advances, so later stamps stay right. seq_ moves only for a finished
        // datagram, so such a skip leaves no gap in the numbers.
        if (packet && packet->size() <= VXAudioPacket::maxPayload) {
            VXAudioPacket audio;
            audio.channels = uint8_t(channels_);
            audio.sampleRate = uint32_t(kRate);
            audio.frames = uint16_t(frames_);
            audio.payload = std::move(*packet);
            if (auto datagram = audio.datagram(seq_, t)) {
                ++seq_;
                lastStampUs_ = t;
                ++stats_.packets;
                stats_.bytes += int64_t(datagram->size());
                if (onDatagram) onDatagram(*datagram);
            }
        }
        t += kPacketUs;
    }
    // Erased once after the loop, so the remainder is moved only one time however many packets
    // were cut.
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(taken));
}

void AudioStreamer::reset() {
    pending_.clear();
    // Without this, the old stamp would remain a lower bound for the next stream's times.
    lastStampUs_.reset();
    stats_ = Stats{};
}

} // namespace vx
