// What long-term references cost the x264 session at 1080p, 60 fps, 12 Mbit/s on scrolling text:
// per-frame encode time and resident memory with a reference buffer of 1 (no long-term
// references) and of 16 (the refresh window), each in a process of its own so that neither sees
// the other's memory; and, with 16, the size of a refresh after 3 and 10 lost frames beside the
// P-frames around it and a forced IDR.
//
// A plain program: encode_bench [frames per run, default 240].

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "TextInk.h"
#include "base/NV12Image.h"
#include "platform/video/X264Session.h"

namespace vx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A light page of glyph-like text, a static header and footer, scrolling 20 px a frame.
void paint(NV12Image& img, int i) {
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = img.y() + size_t(y) * img.yStride();
        if (y < 40 || y >= kH - 24) {
            std::fill(row, row + kW, uint8_t(y < 40 ? 60 : 90));
            continue;
        }
        for (int x = 0; x < kW; ++x)
            row[x] = textInk(x, y - 40 + 20 * i) ? 40 : 235;
    }
    for (int y = 0; y < img.chromaHeight(); ++y) {
        uint8_t* uv = img.uv() + size_t(y) * img.uvStride();
        for (int x = 0; x < img.chromaWidth(); ++x) {
            uv[2 * x] = 128;
            uv[2 * x + 1] = (y / 10 + i) % 7 == 0 ? 160 : 128; // some coloured words
        }
    }
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

int run(bool ltr, int frames) {
    const long before = residentKiB();
    X264Session s(kW, kH);
    s.setProperty(EncoderProperty::realTime, true);
    s.setProperty(EncoderProperty::frameReordering, false);
    s.setProperty(EncoderProperty::averageBitRate, int64_t(12'000'000));
    s.setProperty(EncoderProperty::dataRateLimit, std::pair<double, double>(2'250'000, 1.0));
    s.setProperty(EncoderProperty::expectedFrameRate, int64_t(60));
    s.setProperty(EncoderProperty::speedOverQuality, true);
    s.setProperty(EncoderProperty::longTermReferences, ltr);
    if (s.prepare() != 0) {
        std::fprintf(stderr, "prepare failed\n");
        return 1;
    }
    NV12Image img(kW, kH);
    std::vector<double> ms;
    size_t pBytes = 0, pCount = 0;
    std::optional<int64_t> acked;
    std::string sizes;
    size_t previous = 0;
    for (int i = 0; i < frames; ++i) {
        paint(img, i);
        EncodeOptions options;
        options.forceKeyframe = i == 0 || i == frames - 1;
        // With references: acknowledge frame 100 and 150, lose 3 after the first and 10 after
        // the second, then refresh.
        if (ltr && (i == 104 || i == 161)) {
            options.forceLTRRefresh = true;
            options.acknowledgedLTRTokens = {*acked};
        }
        const auto t0 = Clock::now();
        auto coded = s.encode(img, uint64_t(i) * 16'667, options);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!coded || !*coded) {
            std::fprintf(stderr, "frame %d failed\n", i);
            return 1;
        }
        if (i > 0) ms.push_back(took);
        const auto& p = **coded;
        if (i == 0) {
            // The level signalled: the buffer's size counts towards it. The parameter sets are
            // in the units, or beside them.
            auto level = [&](std::span<const uint8_t> sps) {
                if (sps.size() >= 4 && (sps[0] & 0x1F) == 7)
                    sizes += fmt::format("  SPS level {:.1f}\n", sps[3] / 10.0);
            };
            for (auto ps : p.parameterSets)
                level(ps);
            const auto u = p.units;
            for (size_t at = 0; at + 4 < u.size();) {
                const size_t n = size_t(u[at]) << 24 | size_t(u[at + 1]) << 16 |
                                 size_t(u[at + 2]) << 8 | u[at + 3];
                level(u.subspan(at + 4, std::min(n, u.size() - at - 4)));
                at += 4 + n;
            }
        }
        if (i == 100 || i == 150) acked = p.ltrToken;
        if (!p.keyframe && i >= 60 && i != 104 && i != 161) {
            pBytes += p.units.size();
            ++pCount;
        }
        if (ltr && (i == 104 || i == 161))
            sizes +=
                fmt::format("  refresh after {:2} lost: {:7} B, {} (frame before {} B)\n",
                            i == 104 ? 3 : 10, p.units.size(), p.keyframe ? "IDR" : "P", previous);
        previous = p.units.size();
        if (i == frames - 1) sizes += fmt::format("  forced IDR: {} B\n", p.units.size());
    }
    const long after = residentKiB();
    std::printf("reference buffer %2d: encode median %.2f ms, p95 %.2f ms, max %.2f ms; "
                "resident +%ld KiB (%ld KiB in all); mean P-frame %zu B\n%s",
                ltr ? X264Session::kReferenceWindow : 1, percentile(ms, 0.5), percentile(ms, 0.95),
                percentile(ms, 1.0), after - before, after, pCount ? pBytes / pCount : 0,
                sizes.c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace
} // namespace vx

int main(int argc, char** argv) {
    const int frames = std::max(argc > 1 ? std::atoi(argv[1]) : 240, 200);
    std::fflush(stdout);
    for (bool ltr : {false, true}) {
        const pid_t pid = fork();
        if (pid == 0) std::_Exit(vx::run(ltr, frames));
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}
