// The focus layer between the daemon and vx-device's library under a test X server: a viewport
// over text gives a HEIC key that outside readers decode close to the screen, a small change then
// travels as a JPEG piece over it, keys keep coming while the region changes, a touch moves the
// region and a clear with a still pointer ends it, and a rate too small for the images drops some
// and follows every drop with a key.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/streaming/FocusCapturer.h"
#include "VXHostKit/streaming/FocusPacer.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/LiveDevice.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;
using Image = Device::FocusImage;
using Reason = VXFocusHint::Reason;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
constexpr int kWidth = 640;
constexpr int kHeight = 480;
const PixelRect kMonitor{0, 0, kWidth, kHeight};

/// Dark 14-pixel glyph strokes on a light page, in rows, as an editor shows text.
std::vector<uint8_t> textPage(int w, int h, uint32_t seed) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0xF4);
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int top = 4; top + 16 < h; top += 20)
        for (int x = 8; x < w - 20;) {
            const int word = 3 + int(rnd() % 8);
            for (int c = 0; c < word && x < w - 10; ++c, x += 8) {
                const uint32_t glyph = rnd();
                for (int gy = 0; gy < 14; ++gy)
                    for (int gx = 0; gx < 7; ++gx)
                        if (((glyph >> (gx % 5)) & 1 && gx % 3 == 0) ||
                            ((glyph >> (5 + gy % 7)) & 1 && gy % 5 == 0)) {
                            uint8_t* p = &px[(size_t(top + gy) * size_t(w) + size_t(x + gx)) * 4];
                            p[0] = p[1] = p[2] = 0x20;
                        }
            }
            x += 8;
        }
    return px;
}

/// Luma (BT.709 weights, full range) of a picture of packed pixels.
struct Luma {
    int width = 0, height = 0;
    std::vector<double> y;
    double at(int x, int row) const { return y[size_t(row) * size_t(width) + size_t(x)]; }
};

Luma lumaOfBGRX(const std::vector<uint8_t>& bgrx, int stride, PixelRect r) {
    Luma out{r.width, r.height, {}};
    for (int row = r.y; row < r.bottom(); ++row)
        for (int x = r.x; x < r.right(); ++x) {
            const uint8_t* p = &bgrx[(size_t(row) * size_t(stride) + size_t(x)) * 4];
            out.y.push_back(0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]);
        }
    return out;
}

/// A binary PPM as djpeg writes it; empty on anything else.
Luma lumaOfPPM(const std::string& ppm) {
    int w = 0, h = 0, max = 0, used = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255)
        return {};
    const size_t start = size_t(used) + 1;
    if (w <= 0 || h <= 0 || ppm.size() < start + size_t(w) * size_t(h) * 3) return {};
    Luma out{w, h, {}};
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(ppm.data() + start + i * 3);
        out.y.push_back(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]);
    }
    return out;
}

double psnr(const Luma& a, const Luma& b) {
    if (a.width != b.width || a.height != b.height || a.y.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.y.size(); ++i)
        sum += (a.y[i] - b.y[i]) * (a.y[i] - b.y[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.y.size())));
}

class FocusSendingTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"heif-info", "heif-convert", "djpeg"})
            if (!haveProgram(p)) GTEST_SKIP() << p << " is not installed";
        screen_ =
            std::make_unique<XvfbServer>(kWidth, kHeight, 24, std::vector<std::string>{"-noreset"});
        if (!screen_->ok()) GTEST_SKIP() << "Xvfb did not start";
        painter_ = std::make_unique<XPainter>(screen_->display());
        ASSERT_TRUE(painter_->ok());
        page_ = painter_->window({0, 0, kWidth, kHeight}, 0xF4F4F4);
        painter_->put(page_, {0, 0, kWidth, kHeight}, textPage(kWidth, kHeight, 12345));
        painter_->movePointer(kWidth - 1, kHeight - 1);
        painter_->sync();
    }

    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args = {}) {
        DaemonProcess::Options options;
        options.display = screen_->display();
        options.args = {"--fps", "30", "--token", "tok", "--focus", "on"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    DeviceOptions options(const DaemonProcess& d) {
        DeviceOptions o = tokenDevice(d, dir_ / "state");
        o.focus = true;
        o.frames = 1'000'000;
        o.timeoutSeconds = 60;
        return o;
    }

    /// Connected, announced, and the layer on: the pointer's region has sent its first image.
    bool layerOn(LiveDevice& device) {
        return waitUntil([&] { return !device->focusImages().empty(); }, 20s);
    }

    /// The first image after the first `after` images that `want` accepts.
    std::optional<Image> next(LiveDevice& device, size_t after,
                              const std::function<bool(const Image&)>& want,
                              std::chrono::milliseconds limit = 10s) {
        std::optional<Image> found;
        waitUntil(
            [&] {
                const std::vector<Image> images = device->focusImages();
                for (size_t i = after; i < images.size() && !found; ++i)
                    if (want(images[i])) found = images[i];
                return found.has_value();
            },
            limit);
        return found;
    }

    Luma grab(PixelRect r) {
        int w = 0, h = 0;
        const std::vector<uint8_t> root = painter_->grabRoot(w, h);
        EXPECT_EQ(w, kWidth);
        return lumaOfBGRX(root, w, r);
    }

    /// The key read by the outside HEIC tools, as luma.
    Luma readKey(const Image& key) {
        const fs::path heic = dir_ / "key.heic", jpg = dir_ / "key.jpg";
        writeFile(heic, key.image);
        EXPECT_EQ(run("heif-info " + shellQuote(heic.string()) + " >/dev/null").status, 0);
        EXPECT_EQ(run("heif-convert -q 100 " + shellQuote(heic.string()) + " " +
                      shellQuote(jpg.string()) + " >/dev/null")
                      .status,
                  0);
        return lumaOfPPM(run("djpeg -pnm " + shellQuote(jpg.string())).out);
    }

    std::unique_ptr<XvfbServer> screen_;
    std::unique_ptr<XPainter> painter_;
    uint32_t page_ = 0;
    TempDir dir_;
};

const VXUnitRect kViewport = VXUnitRect::fromFractions(0.1, 0.1, 0.4, 0.3);

bool inside(const VXUnitRect& r, const VXUnitRect& region) {
    return r.x >= region.x && r.y >= region.y && r.x + r.w <= region.x + region.w + 2 &&
           r.y + r.h <= region.y + region.h + 2;
}

TEST_F(FocusSendingTest, AViewportOverTextGivesAHeicKeyAndASmallChangeThenAJpegPiece) {
    auto d = start();
    LiveDevice device(options(*d));
    ASSERT_TRUE(layerOn(device)) << d->out() << device.text();

    size_t before = device->focusImages().size();
    device->focusHint(Reason::viewport, kViewport);
    const auto key = next(device, before, [](const Image& i) { return i.rect == kViewport; });
    ASSERT_TRUE(key) << device.text();
    EXPECT_TRUE(key->key);
    EXPECT_EQ(key->codec, VXFocusFrame::Codec::heic);
    EXPECT_EQ(key->action.kind, VXFocusCanvas::Action::Kind::key);
    const PixelRect source = FocusCapturer::sourcePixels(kViewport, kMonitor);
    const Luma screen = grab(source);
    const Luma decoded = readKey(*key);
    ASSERT_EQ(decoded.width, source.width);
    ASSERT_EQ(decoded.height, source.height);
    EXPECT_GE(psnr(decoded, screen), 35.0);

    // A word's worth of change, within the 2 s in which pieces go; tried again when a late
    // picture still made a key of it.
    std::optional<Image> piece;
    PixelRect change;
    Luma changed, unchanged = screen;
    for (int attempt = 0; attempt < 3 && !piece; ++attempt) {
        // The key that took an earlier attempt's change holds it: only this one's is new.
        if (attempt > 0) unchanged = changed;
        before = device->focusImages().size();
        change = {source.x + 40 + attempt * 48, source.y + 30, 30, 24};
        painter_->put(page_, change, textPage(change.width, change.height, 99 + attempt));
        painter_->sync();
        changed = grab(source);
        const auto image =
            next(device, before, [](const Image& i) { return inside(i.rect, kViewport); });
        ASSERT_TRUE(image) << device.text();
        if (!image->key) piece = image;
    }
    ASSERT_TRUE(piece) << device.text();
    EXPECT_EQ(piece->codec, VXFocusFrame::Codec::jpeg);
    ASSERT_EQ(piece->action.kind, VXFocusCanvas::Action::Kind::piece) << device.text();
    // It covers the pixels that changed.
    int left = source.width, top = source.height, right = 0, bottom = 0;
    for (int row = 0; row < source.height; ++row)
        for (int x = 0; x < source.width; ++x)
            if (changed.at(x, row) != unchanged.at(x, row)) {
                left = std::min(left, x);
                top = std::min(top, row);
                right = std::max(right, x + 1);
                bottom = std::max(bottom, row + 1);
            }
    ASSERT_LT(left, right);
    auto unit = [](int px, int side) { return double(px) / side * 65535.0; };
    EXPECT_LE(piece->rect.x, unit(source.x + left, kWidth) + 1);
    EXPECT_LE(piece->rect.y, unit(source.y + top, kHeight) + 1);
    EXPECT_GE(piece->rect.x + piece->rect.w, unit(source.x + right, kWidth) - 1);
    EXPECT_GE(piece->rect.y + piece->rect.h, unit(source.y + bottom, kHeight) - 1);
    // And it matches the screen where the canvas puts it.
    const Luma image =
        lumaOfPPM(run("djpeg -pnm", std::string(piece->image.begin(), piece->image.end())).out);
    ASSERT_FALSE(image.y.empty());
    const int px = int(std::lround(piece->action.fx * source.width));
    const int py = int(std::lround(piece->action.fy * source.height));
    ASSERT_LE(px + image.width, source.width);
    ASSERT_LE(py + image.height, source.height);
    Luma there{image.width, image.height, {}};
    for (int row = 0; row < image.height; ++row)
        for (int x = 0; x < image.width; ++x)
            there.y.push_back(changed.at(px + x, py + row));
    EXPECT_GE(psnr(image, there), 30.0);
    EXPECT_TRUE(device.end().ok);
}

TEST_F(FocusSendingTest, WhileTheRegionChangesAKeyComesAtLeastEveryTwoSeconds) {
    auto d = start();
    LiveDevice device(options(*d));
    ASSERT_TRUE(layerOn(device));
    const size_t before = device->focusImages().size();
    device->focusHint(Reason::viewport, kViewport);
    ASSERT_TRUE(next(device, before, [](const Image& i) { return i.rect == kViewport; }));

    const PixelRect source = FocusCapturer::sourcePixels(kViewport, kMonitor);
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        painter_->fill(page_, {source.x + 10 + (i % 20) * 10, source.y + 60, 8, 12},
                       0x101010 * uint32_t(1 + i % 15));
        painter_->sync();
        std::this_thread::sleep_for(100ms);
    }
    std::vector<uint64_t> keys;
    for (const Image& i : device->focusImages())
        if (i.rect == kViewport && i.key) keys.push_back(i.captureTsUs);
    ASSERT_GE(keys.size(), 3u) << device.text();
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_LE(keys[i] - keys[i - 1], 2'500'000u) << i;
    EXPECT_TRUE(device.end().ok);
}

TEST_F(FocusSendingTest, ATouchMovesTheRegionAndAClearWithAStillPointerEndsIt) {
    auto d = start();
    LiveDevice device(options(*d));
    ASSERT_TRUE(layerOn(device));
    size_t before = device->focusImages().size();
    device->focusHint(Reason::touch, VXUnitRect::fromFractions(0.3, 0.3, 0.01, 0.01));
    const auto touched = next(device, before, [](const Image& i) {
        return i.key && i.rect.x < 0.31 * 65535 && i.rect.x + i.rect.w > 0.3 * 65535 &&
               i.rect.y < 0.31 * 65535 && i.rect.y + i.rect.h > 0.3 * 65535 &&
               i.rect.x + i.rect.w < 0.9 * 65535;
    });
    ASSERT_TRUE(touched) << device.text();
    const VXUnitRect region = touched->rect;

    device->focusHint(Reason::clear, {});
    // The clear reaches the planner within a planning period or two.
    std::this_thread::sleep_for(300ms);
    before = device->focusImages().size();
    // A change in the old region that the main stream shows...
    const PixelRect source = FocusCapturer::sourcePixels(region, kMonitor);
    const Device::Counters counters = device->counters();
    painter_->fill(page_, {source.x + 20, source.y + 20, 60, 40}, 0x0000FF);
    painter_->sync();
    ASSERT_TRUE(
        waitUntil([&] { return device->counters().framesDecoded > counters.framesDecoded; }, 10s));
    // ...and then the pointer moving: only the pointer's region comes.
    painter_->movePointer(kWidth / 2, kHeight / 8);
    painter_->sync();
    const auto pointer = next(device, before, [&](const Image& i) { return i.rect != region; });
    ASSERT_TRUE(pointer) << device.text();
    EXPECT_TRUE(pointer->key);
    const std::vector<Image> images = device->focusImages();
    ASSERT_GT(images.size(), before);
    EXPECT_EQ(images[before].frameID, pointer->frameID) << "an image of the cleared region came";
    EXPECT_TRUE(device.end().ok);
}

TEST_F(FocusSendingTest, ARateTooSmallForTheImagesDropsSomeAndSendsAKeyAfterEachDrop) {
    const PixelRect source = FocusCapturer::sourcePixels(kViewport, kMonitor);
    uint32_t page = 7;
    auto turnPage = [&] {
        painter_->put(page_, source, textPage(source.width, source.height, page++));
        painter_->sync();
    };
    // How large this machine's encoder makes the region's keys, at a rate that drops none.
    size_t keyBytes = 0;
    {
        auto d = start();
        LiveDevice device(options(*d));
        ASSERT_TRUE(layerOn(device));
        device->focusHint(Reason::viewport, kViewport);
        std::vector<size_t> sizes;
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (sizes.size() < 3 && std::chrono::steady_clock::now() < limit) {
            turnPage();
            std::this_thread::sleep_for(100ms);
            sizes.clear();
            for (const Image& i : device->focusImages())
                if (i.rect == kViewport && i.key && !i.image.empty())
                    sizes.push_back(i.image.size());
        }
        ASSERT_GE(sizes.size(), 3u) << device.text();
        keyBytes = *std::ranges::min_element(sizes);
        EXPECT_TRUE(device.end().ok);
    }

    // A focus share that refills the smallest of those keys in 2 s: a key the region offers
    // sooner than that after the last one is refused, however fast the encoder is.
    const int64_t focusKbps = std::max<int64_t>(1, int64_t(keyBytes) * 8 / 1000 / 2);
    int64_t bitrate = focusKbps;
    while (FocusBudget{}.split(bitrate, true).focus < focusKbps)
        ++bitrate;
    auto d = start({"--bitrate", std::to_string(bitrate), "--rate-control", "off"});
    LiveDevice device(options(*d));
    ASSERT_TRUE(layerOn(device));
    const size_t before = device->focusImages().size();
    // The region changes from the start: a key the pacer refuses waits for the next picture.
    device->focusHint(Reason::viewport, kViewport);
    // Until an image follows a drop: the drop is known only from the next frame number. The
    // pointer's region sent its image before the hint, so the first drop can come right after it.
    const size_t from = std::max<size_t>(before, 1);
    auto dropSeen = [&] {
        const std::vector<Image> images = device->focusImages();
        for (size_t i = from; i < images.size(); ++i)
            if (images[i].frameID != images[i - 1].frameID + 1) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!dropSeen() && std::chrono::steady_clock::now() < until) {
        turnPage();
        std::this_thread::sleep_for(30ms);
    }
    const std::vector<Image> images = device->focusImages();
    ASSERT_TRUE(next(
        device, before, [](const Image& i) { return i.rect == kViewport; }, 0ms))
        << device.text() << d->out() << d->err();
    int gaps = 0;
    for (size_t i = from; i < images.size(); ++i) {
        if (images[i].frameID == images[i - 1].frameID + 1) continue;
        ++gaps;
        EXPECT_TRUE(images[i].key) << "frame " << images[i].frameID;
        EXPECT_EQ(images[i].action.kind, VXFocusCanvas::Action::Kind::key);
    }
    EXPECT_GE(gaps, 1) << "keys of " << keyBytes << " bytes at " << focusKbps << " kbit/s\n"
                       << device.text();
    EXPECT_TRUE(device.end().ok);
}

} // namespace
} // namespace vx::test
