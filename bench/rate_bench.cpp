// The x264 session's rate control on screen scenes at 1080p, 60 frames a second: what it sends
// against the rate, its picture sizes, each decoded picture's luma PSNR against the source, and
// the time each picture takes to code. The judge for any change of how quantisers are chosen.
//
//   rate_bench [scene] [kbit/s] [--frames]   (no scene: every scene at 12000 and 3000 kbit/s)
//
// Scenes: "scroll" (a page of text scrolling 8 rows a picture), "pages" (typing on a page, a new
// page every 30 pictures), "scrollpages" (scrolling, a new page every 60), "video" (a window of
// unpredictable grain on a still page), "stepdown" (scrolling with grain, the rate quartered
// half way). --frames prints every picture.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "TextInk.h"
#include "VXHostKit/streaming/H264Encoder.h"
#include "base/NV12Image.h"
#include "device/VideoDecoder.h"
#include "platform/video/X264Session.h"

namespace vx {
namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 240;

// Dark glyph-like marks in 10x20 cells on a light page; each page its own text, tinted.
void text(NV12Image& img, int page, int scroll, int x0 = 0, int y0 = 0, int w = kW, int h = kH) {
    for (int y = y0; y < y0 + h; ++y) {
        uint8_t* p = img.y() + size_t(y) * img.yStride();
        for (int x = x0; x < x0 + w; ++x)
            p[x] = textInk(x, y + scroll, page) ? 40 : 235;
    }
    for (int y = y0 / 2; y < (y0 + h) / 2; ++y)
        for (int x = x0 / 2; x < (x0 + w) / 2; ++x) {
            uint8_t* uv = img.uv() + size_t(y) * img.uvStride() + size_t(x) * 2;
            uv[0] = uint8_t(128 + ((page * 37 + y / 40) % 3) * 20);
            uv[1] = 128;
        }
}

void grain(NV12Image& img, int i, int x0, int y0, int w, int h) {
    std::mt19937 rng{uint32_t(i)};
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            img.y()[size_t(y) * img.yStride() + size_t(x)] =
                uint8_t(16 + (((x + y + i * 4) & 0xFF) + int(rng() % 64)) % 219);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

void setRate(X264Session& s, int64_t kbps) {
    s.setProperty(EncoderProperty::averageBitRate, kbps * 1000);
    s.setProperty(EncoderProperty::dataRateLimit,
                  std::pair<double, double>(double(kbps) * 1000 * 0.125 * 1.5, 1.0));
}

// The session as the daemon's encoder sets it up.
bool run(const std::string& scene, int64_t kbps, bool everyFrame) {
    namespace P = EncoderProperty;
    X264Session s(kW, kH);
    s.setProperty(P::realTime, true);
    s.setProperty(P::frameReordering, false);
    s.setProperty(P::expectedFrameRate, int64_t(60));
    s.setProperty(P::speedOverQuality, true);
    s.setProperty(P::longTermReferences, true);
    setRate(s, kbps);
    if (s.prepare() != 0) return false;
    auto decoder = device::VideoDecoder::create();
    if (!decoder) return false;
    NV12Image img(kW, kH);
    text(img, 0, 0);
    std::vector<double> bytes, ms, psnr;
    double total = 0;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<NV12Image::Changes::Area> areas{{0, 0, kW, kH}};
        if (scene == "scroll") {
            text(img, 0, i * 8);
        } else if (scene == "pages") {
            if (i % 30 == 0) {
                text(img, i / 30, 0);
            } else {
                const int x = 100 + (i % 30) * 10, y = 200;
                text(img, 1000 + i, 0, x, y, 10, 20);
                areas = {{x, y, 10, 20}};
            }
        } else if (scene == "scrollpages") {
            text(img, i / 60, (i % 60) * 8);
        } else if (scene == "video") {
            grain(img, i, 320, 180, 960, 540);
            areas = {{320, 180, 960, 540}};
        } else if (scene == "stepdown") {
            text(img, 0, i * 8);
            grain(img, i, 0, 0, 640, 360);
            if (i == kFrames / 2) setRate(s, kbps / 4);
        } else {
            fmt::print(stderr, "no scene {}\n", scene);
            return false;
        }
        if (i == 0) areas = {{0, 0, kW, kH}};
        img.changes() = {7, uint64_t(i + 1), areas};
        EncodeOptions options;
        options.forceKeyframe = i == 0;
        const auto start = std::chrono::steady_clock::now();
        auto coded = s.encode(img, uint64_t(i) * 16'667, options);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (!coded || !*coded) return false;
        auto annexB = H264Encoder::toAnnexB(**coded);
        device::Picture shown;
        if (!annexB) return false;
        auto decoded = (*decoder)->decode(*annexB, shown);
        if (!decoded || !*decoded) return false;
        double se = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double d = double(shown.y[size_t(y * kW + x)]) -
                                 double(img.y()[size_t(y) * img.yStride() + size_t(x)]);
                se += d * d;
            }
        psnr.push_back(se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / (kW * kH))));
        bytes.push_back(double((*coded)->units.size()));
        total += bytes.back();
        if (everyFrame)
            fmt::print("{:3} {:8.0f} B  qp {:2}  {:5.1f} dB  {:6.2f} ms{}\n", i, bytes.back(),
                       (*coded)->qp, psnr.back(), ms.back(),
                       (*coded)->keyframe ? "  keyframe" : "");
    }
    double mean = 0;
    for (double p : psnr)
        mean += p;
    mean /= double(psnr.size());
    const std::vector<double> after(bytes.begin() + 1, bytes.end());
    fmt::print(
        "{:<12} {:>6} {:>8.0f} {:>8.0f} {:>8.0f} {:>8.0f} {:>8.0f} {:>6.1f} {:>6.1f} {:>6.2f} "
        "{:>6.2f}\n",
        scene, kbps, total * 8 / 1000 / (kFrames / 60.0), bytes[0], percentile(after, 0.5),
        percentile(after, 0.95), percentile(after, 1), mean,
        *std::min_element(psnr.begin(), psnr.end()), percentile(ms, 0.5), percentile(ms, 0.95));
    return true;
}

} // namespace
} // namespace vx

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool everyFrame = std::erase(args, "--frames") > 0;
    fmt::print("{:<12} {:>6} {:>8} {:>8} {:>8} {:>8} {:>8} {:>6} {:>6} {:>6} {:>6}\n", "scene",
               "kbit/s", "sent", "first B", "p50 B", "p95 B", "max B", "dB", "min dB", "ms p50",
               "p95");
    if (!args.empty()) {
        const int64_t kbps = args.size() > 1 ? std::atoll(args[1].c_str()) : 12000;
        return vx::run(args[0], std::max<int64_t>(kbps, 100), everyFrame) ? 0 : 1;
    }
    for (int64_t kbps : {12000, 3000})
        for (const char* scene : {"scroll", "pages", "scrollpages", "video", "stepdown"})
            if (!vx::run(scene, kbps, false)) return 1;
    return 0;
}
