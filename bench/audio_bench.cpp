// What the sound stream costs, on 20 s of a synthetic programme (a chord that changes every
// half second, a little noise, a click every 250 ms):
// - encoder time per 10 ms packet, with the afterburner on (as streamed) and off, against the
//   10 ms a packet lasts;
// - decoder time per packet;
// - the datagrams' bytes a second, headers included, from the audio streamer at 64 kbit/s;
// - the audio bandwidth the codec keeps at that rate.
//
// A plain program: audio_bench [seconds of signal, default 20].

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "VXHostKit/streaming/AudioStreamer.h"
#include "VXMedia/AACELDDecoder.h"
#include "platform/audio/FdkAacEncoder.h"

using namespace vx;

namespace {

// Counted in interleaved floats, not frames: 480 stereo frames, which is 10 ms at 48 kHz.
constexpr size_t kPacketSamples = 960;

// Interleaved stereo at 48 kHz. The generator's seed is fixed, so runs of the same length on the
// same build measure the same signal.
std::vector<float> programme(double seconds) {
    const size_t frames = size_t(seconds * 48000);
    std::vector<float> out(frames * 2);
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0, 0.01f);
    const double roots[] = {220, 247, 262, 294, 330, 349, 392};
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / 48000;
        // Truncating t * 2 moves to the next root every half second and the modulo wraps after
        // seven: t = 3.6 gives 7, then 0, so 220 Hz again.
        const double root = roots[size_t(t * 2) % 7];
        double s = 0;
        // Four partials of 0.12 peak at 0.48 at most. A click brings that to 0.98, just under full
        // scale before the noise.
        for (double ratio : {1.0, 1.25, 1.5, 2.0})
            s += 0.12 * std::sin(2 * M_PI * root * ratio * t);
        // 12000 frames are 250 ms, and the first 48 of them make a click of 1 ms.
        const bool click = (i % 12000) < 48;
        // Each channel draws its own noise and the right one carries a quieter chord, so the two
        // are never plain copies.
        out[2 * i] = float(s + (click ? 0.5 : 0)) + noise(random);
        out[2 * i + 1] = float(0.8 * s + (click ? 0.5 : 0)) + noise(random);
    }
    return out;
}

struct Times {
    double median, p95, max;
};

// Sorts its own copy, leaving the caller's order alone, and needs at least one value. With 2000
// values the median is index 1000 and p95 index 1900.
Times summarise(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 95 / 100], us.back()};
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    const auto pcm = programme(seconds);
    // Whole packets only, a shorter tail being dropped: 20 s gives 1,920,000 samples, so 2000
    // packets.
    const size_t packets = pcm.size() / kPacketSamples;

    std::vector<std::vector<uint8_t>> encoded;
    // The pass with the afterburner on also supplies the packets for the decoder timing below; the
    // other is only timed.
    for (bool afterburner : {true, false}) {
        auto encoder = FdkAacEncoder::open({.afterburner = afterburner});
        if (!encoder) {
            fmt::print("no encoder\n");
            return 1;
        }
        if (afterburner)
            fmt::print("bandwidth kept at {} bit/s: {} Hz, delay {} frames\n", encoder->bitrate(),
                       encoder->bandwidthHz(), encoder->delayFrames());
        std::vector<double> us;
        std::vector<uint8_t> out(FdkAacEncoder::maxPacketBytes);
        for (size_t p = 0; p < packets; ++p) {
            const auto t0 = std::chrono::steady_clock::now();
            auto size =
                encoder->encode(std::span(pcm).subspan(p * kPacketSamples, kPacketSamples), out);
            // The clock is read before the packet is copied, so the copy's allocation stays out of
            // the figure.
            us.push_back(since(t0));
            if (afterburner && size) encoded.emplace_back(out.begin(), out.begin() + *size);
        }
        const Times t = summarise(us);
        // A packet lasts 10,000 us, so dividing by 100 gives a percentage: 250 us is 2.5 %.
        fmt::print("encode, afterburner {}: median {:.1f} us, p95 {:.1f} us, max {:.1f} us per "
                   "10 ms packet ({:.2f} % of real time at the median)\n",
                   afterburner ? "on " : "off", t.median, t.p95, t.max, t.median / 100);
    }

    auto decoder = AACELDDecoder::make(2, 48000);
    if (!decoder) return 1;
    std::vector<double> us;
    for (const auto& packet : encoded) {
        const auto t0 = std::chrono::steady_clock::now();
        auto pcmOut = decoder->decode(packet);
        us.push_back(since(t0));
        if (!pcmOut) {
            fmt::print("decode failed\n");
            return 1;
        }
    }
    const Times d = summarise(us);
    fmt::print("decode: median {:.1f} us, p95 {:.1f} us, max {:.1f} us per packet\n", d.median,
               d.p95, d.max);

    auto streamer = AudioStreamer::make(64000);
    if (!streamer) return 1;
    size_t largest = 0;
    streamer->onDatagram = [&](const Bytes& datagram) {
        largest = std::max(largest, datagram.size());
    };
    // 10.24 ms chunks, as the sound server hands them over.
    const size_t chunk = 512 * 2;
    uint64_t arrival = 1'000'000;
    for (size_t at = 0; at < pcm.size(); at += chunk) {
        const size_t n = std::min(chunk, pcm.size() - at);
        // Multiplying before dividing keeps the integer arithmetic from giving zero: 512 frames
        // add 10,666 us. The clock moves before the push, so the stamp marks the chunk's end.
        arrival += n / 2 * 1'000'000 / 48000;
        streamer->push(AudioSamples::interleavedFloat(std::span(pcm).subspan(at, n), 2, 48000, 0),
                       arrival);
    }
    const auto& stats = streamer->stats();
    // Rates divide by the signal's length, not by elapsed time, since the loop pushes without
    // pacing. The floor of 1 avoids dividing by zero when no packet came out.
    fmt::print("streamer at 64 kbit/s: {} datagrams, {:.0f} bytes/s with the media and audio "
               "headers ({:.1f} kbit/s), largest {} bytes, mean encode {:.1f} us\n",
               stats.packets, double(stats.bytes) / seconds,
               double(stats.bytes) * 8 / seconds / 1000, largest,
               double(stats.encodeUsTotal) / double(std::max<int64_t>(stats.packets, 1)));
    return 0;
}
