// Scroll detection on 1920 x 1080 frames: the strip hashes of a frame's luma plane beside a
// memcpy of that plane (what any look at every byte costs at least), the bounding box of a
// changed-cell mask, and a detection over the whole frame scrolled by 48 rows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "VXHostKit/streaming/ScrollDetector.h"

namespace vx {
namespace {

constexpr int32_t W = 1920, H = 1080, shift = 48;

// A page of text lines; `offset` rows further down the page.
NV12Image page(int32_t offset) {
    NV12Image p(W, H);
    std::memset(p.uv(), 128, p.uvStride() * size_t(p.chromaHeight()));
    for (int32_t r = 0; r < H; ++r) {
        const int32_t docRow = r + offset;
        uint8_t* row = p.y() + size_t(r) * p.yStride();
        std::memset(row, 235, W);
        if (docRow % 22 < 4 || docRow % 22 >= 18) continue;
        std::mt19937 rng{uint32_t(docRow)};
        for (int32_t x = 10; x + 8 < W; x += 9)
            for (int32_t c = 0; c < 7; ++c)
                if (rng() % 4 == 0) row[x + c] = 30;
    }
    return p;
}

void BM_StripHashesOf(benchmark::State& state) {
    const NV12Image img = page(0);
    StripHashes h;
    for (auto _ : state) {
        h.assign(img.y(), img.yStride(), W, H);
        benchmark::DoNotOptimize(h.h.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H);
}
BENCHMARK(BM_StripHashesOf)->Unit(benchmark::kMicrosecond);

void BM_MemcpyLuma(benchmark::State& state) {
    const NV12Image img = page(0);
    NV12Image copy(W, H);
    for (auto _ : state) {
        std::memcpy(copy.y(), img.y(), img.yStride() * H);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H);
}
BENCHMARK(BM_MemcpyLuma)->Unit(benchmark::kMicrosecond);

void BM_Box(benchmark::State& state) {
    CellMask mask(W, H, 16);
    for (int64_t r = 4; r < 60; ++r)
        for (int64_t c = 10; c < 100; ++c)
            mask.set(c, r, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(ScrollDetector::box(mask));
}
BENCHMARK(BM_Box)->Unit(benchmark::kMicrosecond);

void BM_Detect(benchmark::State& state) {
    const NV12Image a = page(0), b = page(shift);
    const StripHashes ref = *StripHashes::of(&a), cur = *StripHashes::of(&b);
    const VXPixelRect box{0, 0, W, H};
    int64_t found = 0;
    for (auto _ : state) {
        auto r = ScrollDetector::detect(ref, cur, box, 400, 0.9, 16);
        found = r ? r->shift : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["shift"] = double(found);
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vx
