// The small changes of latency_bench as delta frames, to weigh the region coder on its own: a
// 64x64 patch and a 200x100 repaint of text-like glyphs (dark on light, an occasional blue one)
// on a plain 1920 x 1080 desktop, converted as the capture converts, planned, built and encoded
// with LZ4 and with LZFSE.
#include <benchmark/benchmark.h>

#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXHostKit/streaming/DirtyRegionPlanner.h"
#include "platform/capture/PixelConvert.h"

namespace vx {
namespace {

constexpr int32_t W = 1920, H = 1080;

// Cells of 9x24 pixels holding glyphs of 2x2-pixel strokes on a 3x7 grid.
uint32_t glyphInk(uint32_t x, uint32_t y, uint32_t seed) {
    const uint32_t cx = x / 9, cy = y / 24, gx = x % 9, gy = y % 24;
    uint32_t h = (cx * 73856093u) ^ (cy * 19349663u) ^ (seed * 83492791u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const uint32_t glyph = h & 255;
    if (glyph < 40 || gx < 1 || gx >= 7 || gy < 4 || gy >= 18) return 0xF0F0F0;
    const uint32_t bit = (gy - 4) / 2 * 3 + (gx - 1) / 2;
    const bool ink = ((glyph * 0x9E3779B1u) >> (bit % 21 + 8)) & 1;
    return ink ? (glyph < 60 ? 0x2050C0 : 0x202020) : 0xF0F0F0;
}

void BM_SmallChangeDelta(benchmark::State& state) {
    const bool repaint = state.range(0) == 1;
    const VXDeltaCodec codec = state.range(1) == 1 ? VXDeltaCodec::lz4 : VXDeltaCodec::lzfse;
    const PixelRect spot = repaint ? PixelRect{1040, 800, 200, 100} : PixelRect{928, 800, 64, 64};
    std::vector<uint32_t> bgrx(size_t(W) * H, 0xF0F0F0);
    NV12Image img(W, H);
    convertBGRXToNV12(reinterpret_cast<const uint8_t*>(bgrx.data()), size_t(W) * 4, {0, 0, W, H},
                      img);
    auto before = DeltaFrameBuilder::cellGrid(&img, 16);
    for (int32_t y = 0; y < spot.height; ++y)
        for (int32_t x = 0; x < spot.width; ++x)
            bgrx[size_t(spot.y + y) * W + size_t(spot.x + x)] =
                glyphInk(uint32_t(x), uint32_t(y), 100);
    convertBGRXToNV12(reinterpret_cast<const uint8_t*>(bgrx.data()), size_t(W) * 4, spot, img);
    auto after = DeltaFrameBuilder::cellGrid(&img, 16);
    const auto plan = DirtyRegionPlanner().plan(after->diff(before.get()));
    size_t bytes = 0;
    for (auto _ : state) {
        auto frame = DeltaFrameBuilder::build(&img, plan.regions, 2, 1, 0, 16, codec, false);
        if (!frame) {
            state.SkipWithError("not buildable");
            return;
        }
        Bytes wire = frame->encode();
        bytes = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.counters["wire_bytes"] = double(bytes);
    state.counters["regions"] = double(plan.regions.size());
    state.SetLabel(std::string(repaint ? "200x100 " : "64x64 ") + std::string(codec.name()));
}
BENCHMARK(BM_SmallChangeDelta)
    ->ArgNames({"repaint", "codec"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vx
