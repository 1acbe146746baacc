#pragma once
// Test tones and how close a decoded one came back.

#include <cmath>
#include <cstddef>
#include <vector>

namespace vx::test {

/// Interleaved stereo: left sin, right cos, at `amplitude` of full scale, so that swapped
/// channels show.
inline std::vector<float> stereoTone(double hz, size_t frames, double amplitude = 0.5,
                                     size_t rate = 48000) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double phase = 2 * M_PI * hz * double(i) / double(rate);
        out[2 * i] = float(amplitude * std::sin(phase));
        out[2 * i + 1] = float(amplitude * std::cos(phase));
    }
    return out;
}

/// Signal to noise ratio in dB of channel `ch` of interleaved stereo `got`, delayed by `delay`
/// frames against `want`, over frames [from, to) of `want`.
inline double snrDb(const std::vector<float>& want, const std::vector<float>& got, size_t delay,
                    int ch, size_t from, size_t to) {
    double signal = 0, noise = 0;
    for (size_t i = from; i < to; ++i) {
        const size_t j = i + delay;
        if (2 * j + 1 >= got.size()) return -1000;
        const double w = want[2 * i + ch], g = got[2 * j + ch];
        signal += w * w;
        noise += (g - w) * (g - w);
    }
    if (noise == 0) return 1000;
    return 10 * std::log10(signal / noise);
}

/// Mean power in dB of full scale of channel `ch` over frames [from, to).
inline double levelDb(const std::vector<float>& pcm, int ch, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to && 2 * i + 1 < pcm.size(); ++i)
        sum += double(pcm[2 * i + ch]) * pcm[2 * i + ch];
    return 10 * std::log10(sum / double(to - from) + 1e-30);
}

} // namespace vx::test
