// The focus layer's pictures on a screen of text: capture of a region (our X connection, scale
// and NV12 conversion), NV12 to RGB, and JPEG and HEIC writing, with time and bytes per image
// and the luma PSNR of each image against the captured picture. HEIC is measured at the speed
// preset the focus layer uses ("ultrafast") and at the library's default.
//
//   focus_bench [images per measurement]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "VXHostKit/streaming/FocusCapturer.h"
#include "VXHostKit/streaming/FocusEncoder.h"
#include "base/MonoClock.h"
#include "platform/capture/X11ScreenGrabber.h"
#include "platform/image/StillImageEncoder.h"
#include "support/StillImageDecode.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

using namespace vx;
using namespace std::chrono_literals;

// Debian 12's x265 leaks a few KB of its own per encoder it opens, and libheif opens one per HEIC
// picture; sanitizer builds of this program would end on that report.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

// Dark glyph-like strokes on a light page: rows of 14-pixel text with word gaps, and a few
// coloured words, as an editor or a web page shows them.
std::vector<uint8_t> textPage(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0xF4);
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int line = 0; line * 20 + 20 < h; ++line) {
        const int top = line * 20 + 4;
        int x = 8;
        while (x < w - 20) {
            const int word = 3 + int(rnd() % 8);
            const bool coloured = rnd() % 9 == 0;
            for (int c = 0; c < word && x < w - 10; ++c, x += 8) {
                const uint32_t glyph = rnd();
                for (int gy = 0; gy < 14; ++gy)
                    for (int gx = 0; gx < 7; ++gx) {
                        // Vertical and horizontal strokes picked by the glyph's bits.
                        const bool on = ((glyph >> (gx % 5)) & 1 && gx % 3 == 0) ||
                                        ((glyph >> (5 + gy % 7)) & 1 && gy % 5 == 0);
                        if (!on) continue;
                        uint8_t* p = &px[(size_t(top + gy) * size_t(w) + size_t(x + gx)) * 4];
                        p[0] = coloured ? 0xC0 : 0x20;
                        p[1] = coloured ? 0x40 : 0x20;
                        p[2] = coloured ? 0x20 : 0x20;
                    }
            }
            x += 8;
        }
    }
    return px;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Luma (BT.709) PSNR between two packed R,G,B pictures of the same size.
double lumaPSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    const size_t n = a.size() / 3;
    for (size_t i = 0; i < n; ++i) {
        auto y = [](const uint8_t* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
        const double d = y(&a[i * 3]) - y(&b[i * 3]);
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

std::vector<uint8_t> decode(const Bytes& image, bool heic, int w, int h) {
    test::RGBPicture p = heic ? test::decodeHEIC(image) : test::decodeJPEG(image);
    if (p.width != w || p.height != h) return {};
    return std::move(p.px);
}

struct Latest {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<const NV12Image> picture;
    VXUnitRect rect;
    uint64_t atUs = 0;
    int count = 0;
};

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    constexpr int screenW = 1920, screenH = 1080;
    test::XvfbServer server(screenW, screenH);
    if (!server.ok()) {
        std::fprintf(stderr, "focus_bench: Xvfb did not start\n");
        return 1;
    }
    test::XPainter painter(server.display());
    const uint32_t window = painter.window({0, 0, screenW, screenH}, 0xF4F4F4);
    painter.put(window, {0, 0, screenW, screenH}, textPage(screenW, screenH));
    painter.sync();
    auto grabber = X11ScreenGrabber::connect(server.display());
    if (!grabber) return 1;
    const uint32_t displayID = (*grabber)->monitors()->front().id;

    Latest latest;
    FocusCapturer capturer(server.display());
    capturer.onFrame = [&](const FocusCapturer::Frame& f) {
        std::lock_guard lock(latest.m);
        latest.picture = f.pixelBuffer;
        latest.rect = f.rect;
        latest.atUs = MonoClock::nowUs();
        ++latest.count;
        latest.cv.notify_all();
    };

    std::printf("focus_bench: %d images per figure, text on a %dx%d screen, medians\n", runs,
                screenW, screenH);
    std::printf("HEIC writing available: %s\n",
                FocusEncoder::canEncode(VXFocusFrame::Codec::heic) ? "yes" : "no");

    struct Size {
        int w, h;
    };
    for (Size size : {Size{640, 360}, Size{1280, 720}}) {
        // Two regions of this size side by side; moving between them makes each picture a
        // whole new capture of the region.
        const double fw = double(size.w) / screenW, fh = double(size.h) / screenH;
        const VXUnitRect regions[2] = {VXUnitRect::fromFractions(0, 0, fw, fh),
                                       VXUnitRect::fromFractions(1 - fw, 1 - fh, fw, fh)};
        // A high rate, so that the wait for the next tick stays small next to the work.
        if (!capturer.start(displayID, regions[0], 1000)) return 1;
        std::vector<double> captureMs;
        std::shared_ptr<const NV12Image> picture;
        for (int i = 0; i <= runs; ++i) {
            const VXUnitRect want = regions[(i + 1) % 2];
            const uint64_t t0 = MonoClock::nowUs();
            capturer.move(want);
            std::unique_lock lock(latest.m);
            if (!latest.cv.wait_for(lock, 5s, [&] { return latest.rect == want; })) return 1;
            if (i > 0) captureMs.push_back(double(latest.atUs - t0) / 1000.0);
            picture = latest.picture;
        }
        capturer.stop();
        const NV12Image& pic = *picture;
        std::printf("\n%dx%d region -> %dx%d picture\n", size.w, size.h, pic.width(), pic.height());
        std::printf("  capture (move to first picture): %.2f ms\n", median(captureMs));

        std::vector<uint8_t> rgb(size_t(pic.width()) * size_t(pic.height()) * 3);
        std::vector<double> convertMs;
        for (int i = 0; i < runs; ++i) {
            const uint64_t t0 = MonoClock::nowUs();
            convertNV12ToRGB(pic, 0, 0, pic.width(), pic.height(), rgb.data(),
                             size_t(pic.width()) * 3);
            convertMs.push_back(double(MonoClock::nowUs() - t0) / 1000.0);
        }
        std::printf("  NV12 to RGB: %.3f ms\n", median(convertMs));

        struct Kind {
            const char* name;
            VXFocusFrame::Codec codec;
            double quality;
            const char* preset;
        };
        const Kind kinds[] = {{"JPEG q0.7", VXFocusFrame::Codec::jpeg, 0.7, ""},
                              {"HEIC q0.5 ultrafast", VXFocusFrame::Codec::heic, 0.5, "ultrafast"},
                              {"HEIC q0.5 default preset", VXFocusFrame::Codec::heic, 0.5, ""}};
        for (const Kind& k : kinds) {
            if (!FocusEncoder::canEncode(k.codec)) continue;
            FocusEncoder enc(k.codec, k.quality, k.preset);
            const int n =
                k.preset[0] || k.codec == VXFocusFrame::Codec::jpeg ? runs : std::min(runs, 5);
            std::vector<double> ms, bytes;
            double psnr = 0;
            for (int i = 0; i < n; ++i) {
                auto out = enc.encode(pic, std::nullopt);
                if (!out) {
                    std::printf("  %s: encode failed\n", k.name);
                    break;
                }
                ms.push_back(double(out->encodeUs) / 1000.0);
                bytes.push_back(double(out->bytes.size()));
                if (i == 0)
                    psnr = lumaPSNR(rgb, decode(out->bytes, k.codec == VXFocusFrame::Codec::heic,
                                                pic.width(), pic.height()));
            }
            std::printf("  %s: %.1f ms, %.0f bytes, luma PSNR %.1f dB (whole image)\n", k.name,
                        median(ms), median(bytes), psnr);
        }
    }
    return 0;
}
