// The tile cache between the daemon and vx-device: a window that keeps returning to the same
// content is sent as 16-byte references to the tiles the device holds, the device's picture
// staying equal to the screen; a device that forgot its tiles reports the miss and is repaired by
// a region refresh; and a device that kept its store between runs is referenced from its
// inventory alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "DeltaHarness.h"
#include "VXWire/session/VXCapabilities.h"
#include "XPixmapWindow.h"

namespace vx::test {
namespace {

class TileCacheEndToEndTest : public DeltaScreenTest {};

/// The window: 256 x 256 at a place on the 64-pixel tile grid.
constexpr Rect kWindow{128, 64, 256, 256};

/// Flat 16 x 16 blocks whose colours follow `seed`: two seeds differ in every cell.
std::vector<uint8_t> blocks(uint32_t seed) {
    std::vector<uint8_t> out(size_t(kWindow.width) * kWindow.height * 4);
    for (int y = 0; y < kWindow.height; ++y)
        for (int x = 0; x < kWindow.width; ++x) {
            const uint32_t cell = uint32_t((y / 16) * 16 + x / 16);
            const uint32_t c = (cell * 2654435761u) ^ (seed * 0x9e3779b9u);
            uint8_t* p = &out[(size_t(y) * kWindow.width + size_t(x)) * 4];
            p[0] = uint8_t(c);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(seed * 97 + cell);
            p[3] = 0;
        }
    return out;
}

/// The window's pixels, luma then both chroma planes, as the device shows them.
std::vector<uint8_t> windowOf(const Picture& p) {
    std::vector<uint8_t> out;
    if (p.width != kWidth || p.height != kHeight) return out;
    for (int y = kWindow.y; y < kWindow.y + kWindow.height; ++y)
        out.insert(out.end(), p.y.begin() + y * kWidth + kWindow.x,
                   p.y.begin() + y * kWidth + kWindow.x + kWindow.width);
    const int cw = p.chromaWidth();
    for (const std::vector<uint8_t>* plane : {&p.cb, &p.cr})
        for (int y = kWindow.y / 2; y < (kWindow.y + kWindow.height) / 2; ++y)
            out.insert(out.end(), plane->begin() + y * cw + kWindow.x / 2,
                       plane->begin() + y * cw + (kWindow.x + kWindow.width) / 2);
    return out;
}

/// The same of the screen as the daemon converts it.
std::vector<uint8_t> windowOf(const NV12Image& screen) {
    std::vector<uint8_t> out;
    for (int y = kWindow.y; y < kWindow.y + kWindow.height; ++y) {
        const uint8_t* row = screen.y() + size_t(y) * screen.yStride() + size_t(kWindow.x);
        out.insert(out.end(), row, row + kWindow.width);
    }
    for (int plane = 0; plane < 2; ++plane)
        for (int y = kWindow.y / 2; y < (kWindow.y + kWindow.height) / 2; ++y)
            for (int x = kWindow.x / 2; x < (kWindow.x + kWindow.width) / 2; ++x)
                out.push_back(screen.uv()[size_t(y) * screen.uvStride() + size_t(x) * 2 + plane]);
    return out;
}

/// The window as the device showed it at each change of its picture. The picture a change left
/// may not stay: a host that heard nothing of a delta in time (a busy computer) sends the same
/// content again as H.264, exact no longer. What the delta brought is what the test looks at.
class WindowChanges {
public:
    void seen(const Picture& p) {
        std::vector<uint8_t> window = windowOf(p);
        std::lock_guard l(lock_);
        shown_.push_back(std::move(window));
    }
    /// Forgets what was shown so far.
    void restart() {
        std::lock_guard l(lock_);
        shown_.clear();
    }
    /// Whether the window showed `wanted` since the last restart, waiting for it.
    bool showed(const std::vector<uint8_t>& wanted) {
        return waitUntil(
            [&] {
                std::lock_guard l(lock_);
                return std::find(shown_.begin(), shown_.end(), wanted) != shown_.end();
            },
            20s);
    }

private:
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> shown_;
};

struct Applied {
    int64_t rects = 0;
    int64_t refs = 0;
    int64_t bytes = 0;
};

/// The rectangles, references and bytes of every delta line after the first `skip` lines.
std::vector<Applied> appliedSince(const std::vector<std::string>& lines, size_t skip) {
    std::vector<Applied> out;
    for (size_t i = skip; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (!l.starts_with("delta ")) continue;
        Applied a;
        size_t at = l.find(' ', l.find("flags="));
        while (at != std::string::npos) {
            int x, y, w, h;
            if (std::sscanf(l.c_str() + at + 1, "%d,%d,%dx%d", &x, &y, &w, &h) == 4) ++a.rects;
            at = l.find(' ', at + 1);
        }
        std::sscanf(l.c_str() + l.find(" refs="), " refs=%ld", &a.refs);
        std::sscanf(l.c_str() + l.find(" bytes="), " bytes=%ld", &a.bytes);
        out.push_back(a);
    }
    return out;
}

TEST_F(TileCacheEndToEndTest, HeldContentGoesAsReferencesAMissIsRepairedAndAStoreOutlivesARun) {
    auto d = start({"--delta", "on", "--tile-cache", "on", "--region-refresh", "on"});
    const std::vector<std::string> capabilities{std::string(VXCapabilities::mediaDeltaV1),
                                                std::string(VXCapabilities::mediaTileCacheV1),
                                                std::string(VXCapabilities::mediaRegionRefreshV1)};
    XPixmapWindow window(screen_->display(), {kWindow.x, kWindow.y, kWindow.width, kWindow.height},
                         {blocks(2), blocks(1)});
    ASSERT_TRUE(window.ok());
    WindowChanges changes;
    auto watched = [&] {
        return std::make_unique<RunningDevice>(
            options(*d, capabilities),
            [&](const Picture& p, const Device::Arrival&) { changes.seen(p); });
    };
    auto device = watched();
    ASSERT_TRUE(firstPicture(*device));
    double psnr = 0;
    ASSERT_TRUE(settles(*device, psnr)) << psnr;

    constexpr size_t B = 0, A = 1;
    // Shows A or B and waits until a change of the device's picture makes its window equal the
    // screen's.
    auto showAndMatch = [&](RunningDevice& dev, size_t picture) {
        const size_t mark = dev.lines().size();
        changes.restart();
        window.show(picture);
        if (changes.showed(windowOf(screenNV12()))) return true;
        std::string since;
        const std::vector<std::string> lines = dev.lines();
        for (size_t i = mark; i < lines.size(); ++i)
            since += lines[i] + "\n";
        ADD_FAILURE() << "the device's lines since the window changed:\n" << since;
        return false;
    };

    for (int showing = 1; showing <= 5; ++showing) {
        SCOPED_TRACE("A, showing " + std::to_string(showing));
        const size_t before = device->lines().size();
        ASSERT_TRUE(showAndMatch(*device, A)) << d->out();
        if (showing >= 3) {
            // The whole window in 16 references and nothing else.
            const std::vector<Applied> applied = appliedSince(device->lines(), before);
            ASSERT_FALSE(applied.empty());
            EXPECT_EQ(applied.front().refs, 16);
            EXPECT_EQ(applied.front().rects, 16);
            std::printf("A as references: %ld bytes\n", applied.front().bytes);
        }
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(showAndMatch(*device, B)) << d->out();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ((*device)->counters().cacheMisses, 0);

    // Forgotten: A's references miss, and the region refresh repairs the still screen.
    (*device)->forgetTiles();
    const Device::Counters beforeMiss = (*device)->counters();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(showAndMatch(*device, A)) << d->out();
    std::printf(
        "A re-shown after a miss in %.0f ms\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    const Device::Counters afterMiss = (*device)->counters();
    EXPECT_GT(afterMiss.cacheMisses, beforeMiss.cacheMisses);
    EXPECT_GT(afterMiss.regionNacks, beforeMiss.regionNacks);
    EXPECT_EQ(afterMiss.framesDecoded, beforeMiss.framesDecoded) << "repaired by H.264";
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const std::string& line : d->metricsLines()) {
                const auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_object() && j.value("event", "") == "tile_cache_miss") return true;
            }
            return false;
        },
        5s));
    EXPECT_TRUE(device->end().ok);
    ASSERT_GT(fs::file_size(dir_ / "state" / Device::tileStoreFile), 0u);

    // A new run with the saved store: B, then A as references from the inventory alone.
    device = watched();
    ASSERT_TRUE(firstPicture(*device));
    ASSERT_TRUE(settles(*device, psnr)) << psnr;
    ASSERT_TRUE(showAndMatch(*device, B)) << d->out();
    std::this_thread::sleep_for(300ms);
    const size_t before = device->lines().size();
    ASSERT_TRUE(showAndMatch(*device, A)) << d->out();
    const std::vector<Applied> applied = appliedSince(device->lines(), before);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.front().refs, 16);
    EXPECT_GE((*device)->counters().inventories, 1);
    EXPECT_EQ((*device)->counters().cacheMisses, 0);
    EXPECT_TRUE(device->end().ok);
}

} // namespace
} // namespace vx::test
