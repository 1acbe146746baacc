// Region-delta change detection and building on 1920 x 1080 frames: the cell hashes of a frame
// beside a plain memcpy of both planes (what any look at every byte costs at least), the grid of
// a captured picture as the session makes it, the diff of two grids, planning a one-cell, a
// one-line and a 30 %-scattered mask, a whole decision of the delta session, and a typing delta
// (one glyph) built and encoded with LZ4 and with LZFSE.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXHostKit/streaming/DeltaSession.h"
#include "VXHostKit/streaming/DirtyRegionPlanner.h"

namespace vx {
namespace {

constexpr int32_t W = 1920, H = 1080;

// A desktop: flat background, lines of glyph-like marks, a few coloured blocks.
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
        for (int b = 0; b < 10; ++b) {
            const int32_t x = int32_t(rng() % (W - 200)) & ~1, t = int32_t(rng() % (H / 2 - 60));
            for (int32_t r = 0; r < 60; ++r)
                std::memset(p.uv() + size_t(t + r) * p.uvStride() + size_t(x), 90, 200);
        }
        return p;
    }();
    return img;
}

void drawGlyph(NV12Image& img, int32_t x, int32_t y, uint8_t luma) {
    for (int32_t r = 0; r < 14; ++r)
        for (int32_t c = 0; c < 7; ++c)
            if ((r * 3 + c) % 4) img.y()[size_t(y + r) * img.yStride() + size_t(x + c)] = luma;
}

void BM_HashCells(benchmark::State& state) {
    const NV12Image& img = desktop();
    for (auto _ : state) {
        CellGrid g = CellGrid::hash(W, H, 16, img.y(), img.yStride(), img.uv(), img.uvStride());
        benchmark::DoNotOptimize(g.hashes.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 3 / 2);
}
BENCHMARK(BM_HashCells)->Unit(benchmark::kMicrosecond);

void BM_MemcpyBothPlanes(benchmark::State& state) {
    const NV12Image& img = desktop();
    NV12Image copy(W, H);
    for (auto _ : state) {
        std::memcpy(copy.y(), img.y(), img.yStride() * H);
        std::memcpy(copy.uv(), img.uv(), img.uvStride() * size_t(img.chromaHeight()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 3 / 2);
}
BENCHMARK(BM_MemcpyBothPlanes)->Unit(benchmark::kMicrosecond);

// What the capture path calls per frame: the shared grid, allocation included.
void BM_CellGridOfPicture(benchmark::State& state) {
    const NV12Image& img = desktop();
    for (auto _ : state)
        benchmark::DoNotOptimize(DeltaFrameBuilder::cellGrid(&img, 16));
}
BENCHMARK(BM_CellGridOfPicture)->Unit(benchmark::kMicrosecond);

void BM_Diff(benchmark::State& state) {
    const NV12Image& img = desktop();
    const CellGrid a = CellGrid::hash(W, H, 16, img.y(), img.yStride(), img.uv(), img.uvStride());
    CellGrid b = a;
    b.hashes[4000] ^= 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.diff(&a).bits.data());
}
BENCHMARK(BM_Diff)->Unit(benchmark::kMicrosecond);

// 0: one cell; 1: one line of text, 1200 x 16 pixels; 2: 30 % of the cells scattered at random.
CellMask maskOfKind(int64_t kind) {
    CellMask m(W, H, 16);
    if (kind == 0) m.set(60, 30, true);
    if (kind == 1) m.mark({304, 480, 1200, 16});
    if (kind == 2) {
        std::mt19937 rng(9);
        for (auto& bit : m.bits)
            bit = rng() % 10 < 3;
    }
    return m;
}

void BM_Plan(benchmark::State& state) {
    const CellMask m = maskOfKind(state.range(0));
    DirtyRegionPlanner planner;
    size_t regions = 0;
    for (auto _ : state) {
        auto p = planner.plan(m);
        regions = p.regions.size();
        benchmark::DoNotOptimize(p.regions.data());
    }
    state.counters["regions"] = double(regions);
}
BENCHMARK(BM_Plan)->ArgName("mask")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The session's whole decision on a one-glyph change: diff against the reference, plan, policy.
void BM_Decide(benchmark::State& state) {
    NV12Image img(W, H);
    std::memcpy(img.y(), desktop().y(), img.yStride() * H);
    std::memcpy(img.uv(), desktop().uv(), img.uvStride() * size_t(img.chromaHeight()));
    DeltaSession session(DeltaPolicy::Mode::on, DirtyRegionPlanner(), DeltaPolicy(),
                         VXDeltaCodec::lz4, true);
    session.setClientSupportsDelta(true);
    auto base = DeltaFrameBuilder::cellGrid(&img, 16);
    uint64_t now = 1'000'000;
    auto first = session.decide(*base, 0, std::nullopt, now, false);
    session.commit(first.decision, base, now, std::nullopt, now, std::nullopt);
    drawGlyph(img, 1001, 500, 20);
    auto next = DeltaFrameBuilder::cellGrid(&img, 16);
    bool delta = false;
    for (auto _ : state) {
        now += 100'000; // no run of changes: never motion
        auto out = session.decide(*next, 0, std::nullopt, now, false);
        delta = out.decision.isDelta();
        benchmark::DoNotOptimize(out.decision.regions.data());
    }
    if (!delta) state.SkipWithError("not a delta");
}
BENCHMARK(BM_Decide)->Unit(benchmark::kMicrosecond);

// One typed glyph: its planned rectangles built into a delta frame and encoded.
void BM_TypingDelta(benchmark::State& state) {
    const VXDeltaCodec codec = state.range(0) == 1 ? VXDeltaCodec::lz4 : VXDeltaCodec::lzfse;
    NV12Image img(W, H);
    std::memcpy(img.y(), desktop().y(), img.yStride() * H);
    std::memcpy(img.uv(), desktop().uv(), img.uvStride() * size_t(img.chromaHeight()));
    auto before = DeltaFrameBuilder::cellGrid(&img, 16);
    drawGlyph(img, 1001, 500, 20);
    auto after = DeltaFrameBuilder::cellGrid(&img, 16);
    const auto plan = DirtyRegionPlanner().plan(after->diff(before.get()));
    size_t bytes = 0;
    for (auto _ : state) {
        auto frame = DeltaFrameBuilder::build(&img, plan.regions, 2, 1, 0, 16, codec, false);
        Bytes wire = frame->encode();
        bytes = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.counters["wire_bytes"] = double(bytes);
    state.counters["regions"] = double(plan.regions.size());
    state.SetLabel(std::string(codec.name()));
}
BENCHMARK(BM_TypingDelta)->ArgName("codec")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace vx
