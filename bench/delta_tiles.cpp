// Tile cache and refinement on 1920 x 1080 frames: the plain region builder beside the
// cache-aware one (nothing held, so every whole tile is keyed and reported for storing; and
// everything held, so every whole tile goes as a reference), for the whole frame and for a
// 256 x 256 window; then the refinement analysis per captured frame (the classifier's observe)
// and per tick (the refiner's choice of cells on a settled, wholly lossy screen).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXHostKit/streaming/LossyRefiner.h"
#include "VXHostKit/streaming/RegionClassifier.h"
#include "VXHostKit/streaming/TileCacheSession.h"

namespace vx {
namespace {

constexpr int32_t W = 1920, H = 1080;

const NV12Image& desktop() {
    static NV12Image img = [] {
        NV12Image p(W, H);
        std::memset(p.y(), 235, p.yStride() * H);
        std::memset(p.uv(), 128, p.uvStride() * size_t(p.chromaHeight()));
        std::mt19937 rng(5);
        for (int32_t line = 20; line + 16 < H; line += 22)
            for (int32_t x = 10; x + 8 < W; x += 9)
                for (int32_t r = 0; r < 14; ++r)
                    for (int32_t c = 0; c < 7; ++c)
                        if (rng() % 4 == 0)
                            p.y()[size_t(line + r) * p.yStride() + size_t(x + c)] = 30;
        return p;
    }();
    return img;
}

const VXPixelRect wholeFrame{0, 0, W, H};
const VXPixelRect window256{640, 320, 256, 256};

void BM_PlainRegions(benchmark::State& state, VXPixelRect rect) {
    const NV12Image& img = desktop();
    const VXPixelRect rects[] = {rect};
    for (auto _ : state)
        benchmark::DoNotOptimize(DeltaFrameBuilder::regions(&img, rects, VXDeltaCodec::lz4));
}
BENCHMARK_CAPTURE(BM_PlainRegions, frame, wholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PlainRegions, window256, window256)->Unit(benchmark::kMicrosecond);

// `held`: the device has confirmed every tile of the rectangle.
void BM_CachedRegions(benchmark::State& state, VXPixelRect rect, bool held) {
    const NV12Image& img = desktop();
    const VXPixelRect rects[] = {rect};
    TileCacheSession cache(true);
    cache.setClientSupportsCache(true);
    if (held) {
        auto first = DeltaFrameBuilder::regions(&img, rects, VXDeltaCodec::lz4, cache);
        cache.sent(1, first->stored, first->refs);
        cache.acked(1);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        auto built = DeltaFrameBuilder::regions(&img, rects, VXDeltaCodec::lz4, cache);
        bytes = 0;
        for (const auto& r : built->regions)
            bytes += r.payload.size();
        benchmark::DoNotOptimize(built);
    }
    state.counters["payload_bytes"] = double(bytes);
}
BENCHMARK_CAPTURE(BM_CachedRegions, frame_nothing_held, wholeFrame, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CachedRegions, frame_all_held, wholeFrame, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CachedRegions, window256_nothing_held, window256, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CachedRegions, window256_all_held, window256, true)
    ->Unit(benchmark::kMicrosecond);

// One captured frame's mask, 2 % of the cells changed.
void BM_ClassifierObserve(benchmark::State& state) {
    CellMask mask(W, H, 16);
    std::mt19937 rng(3);
    for (auto& b : mask.bits)
        b = rng() % 50 == 0;
    RegionClassifier classifier;
    for (auto _ : state) {
        classifier.observe(mask);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ClassifierObserve)->Unit(benchmark::kMicrosecond);

// A settled screen after an H.264 frame: every cell lossy and a candidate; 96 chosen nearest
// the pointer.
void BM_RefinerNext(benchmark::State& state) {
    CellMask quiet(W, H, 16);
    RegionClassifier classifier;
    for (int i = 0; i < 40; ++i)
        classifier.observe(quiet);
    LossyRefiner refiner;
    refiner.h264Sent(W, H, 16);
    for (int i = 0; i < 30; ++i)
        refiner.tick();
    for (auto _ : state)
        benchmark::DoNotOptimize(refiner.next(classifier, LossyRefiner::CellPlace{60, 34}));
}
BENCHMARK(BM_RefinerNext)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vx
