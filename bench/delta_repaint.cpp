// The small changes of latency_bench as delta frames, to weigh the region coder on its own: a
// 64x64 patch and a 200x100 repaint of text-like glyphs (dark on light, an occasional blue one)
// on a plain 1920 x 1080 desktop, converted as the capture converts, planned, built and encoded
// with LZ4 and with LZFSE.
#include <benchmark/benchmark.h>

#include <vector>

#include "GlyphInk.h"
#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXHostKit/streaming/DirtyRegionPlanner.h"
#include "platform/capture/PixelConvert.h"

namespace vx {
namespace {

constexpr int32_t W = 1920, H = 1080;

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
