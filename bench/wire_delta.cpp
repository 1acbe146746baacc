// Region-delta frames as the host builds them and the device takes them apart: 8 regions of
// 256 x 256 NV12 copied out of a picture and compressed (LZ4, or LZFSE for comparison), then
// decoded, decompressed, checked against their hashes and pasted into another picture.
// Throughput counts the uncompressed NV12 bytes of the regions. Arguments: content (0 text-like,
// 1 noise), preferred codec (1 lz4, 2 lzfse).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/media/VXNV12.h"
#include "VXWire/session/VXFNV1a.h"

namespace vx {
namespace {

constexpr int64_t side = 256;
constexpr int pictureWidth = 1024;
constexpr int pictureHeight = 512;

// Text-like content: lines of 8 x 16 glyphs from a small alphabet on a flat background, a few
// coloured blocks in the chroma plane. `noisy` fills everything with random bytes instead, which
// LZ4 cannot shorten, so the regions go raw.
NV12Image picture(bool noisy) {
    NV12Image img(pictureWidth, pictureHeight);
    std::mt19937 rng(7);
    if (noisy) {
        for (size_t i = 0; i < img.yStride() * pictureHeight; ++i)
            img.y()[i] = uint8_t(rng());
        for (size_t i = 0; i < img.uvStride() * size_t(img.chromaHeight()); ++i)
            img.uv()[i] = uint8_t(rng());
        return img;
    }
    uint8_t glyphs[64][16];
    for (auto& g : glyphs)
        for (auto& row : g)
            row = uint8_t(rng());
    std::memset(img.y(), 235, img.yStride() * pictureHeight);
    for (int line = 0; line + 16 <= pictureHeight; line += 20)
        for (int col = 0; col + 8 <= pictureWidth; col += 8) {
            if (rng() % 8 == 0) continue; // spaces
            const uint8_t* g = glyphs[rng() % 64];
            for (int r = 0; r < 16; ++r)
                for (int c = 0; c < 8; ++c)
                    if ((g[r] >> c) & 1) img.y()[(line + r) * img.yStride() + col + c] = 40;
        }
    std::memset(img.uv(), 128, img.uvStride() * size_t(img.chromaHeight()));
    for (int block = 0; block < 12; ++block) {
        int x = int(rng() % (pictureWidth - 64)) & ~1, y = int(rng() % (pictureHeight / 2 - 32));
        for (int r = 0; r < 32; ++r)
            for (int c = 0; c < 64; c += 2) {
                img.uv()[(y + r) * img.uvStride() + x + c] = 90;
                img.uv()[(y + r) * img.uvStride() + x + c + 1] = 200;
            }
    }
    return img;
}

std::vector<VXPixelRect> regions() {
    std::vector<VXPixelRect> out;
    for (int64_t i = 0; i < 8; ++i)
        out.push_back({(i % 4) * side, (i / 4) * side, side, side});
    return out;
}

VXDeltaFrame build(const NV12Image& img, const std::vector<VXPixelRect>& rects,
                   VXDeltaCodec codec) {
    VXDeltaFrame f;
    f.frameID = 2;
    f.baseFrameID = 1;
    f.width = pictureWidth;
    f.height = pictureHeight;
    f.tileSize = 64;
    f.regions.reserve(rects.size());
    for (const auto& rect : rects)
        f.regions.emplace_back(rect, VXNV12::copy(rect, img), codec);
    return f;
}

int64_t nv12Bytes(const std::vector<VXPixelRect>& rects) {
    int64_t n = 0;
    for (const auto& r : rects)
        n += VXNV12::byteCount(r);
    return n;
}

VXDeltaCodec codecOf(const benchmark::State& state) {
    return *VXDeltaCodec::fromRaw(uint8_t(state.range(1)));
}

std::string label(const benchmark::State& state) {
    return std::string(codecOf(state).name()) +
           (state.range(0) ? ", noise (raw fallback)" : ", text-like");
}

void BM_DeltaBuild(benchmark::State& state) {
    const NV12Image img = picture(state.range(0) != 0);
    const auto rects = regions();
    size_t wireBytes = 0;
    for (auto _ : state) {
        Bytes wire = build(img, rects, codecOf(state)).encode();
        wireBytes = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * nv12Bytes(rects));
    state.counters["wire_bytes"] = double(wireBytes);
    state.counters["ratio"] = double(nv12Bytes(rects)) / double(wireBytes);
    state.SetLabel(label(state));
}
BENCHMARK(BM_DeltaBuild)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Unit(benchmark::kMicrosecond);

void BM_DeltaDecode(benchmark::State& state) {
    const NV12Image src = picture(state.range(0) != 0);
    const auto rects = regions();
    const Bytes wire = build(src, rects, codecOf(state)).encode();
    NV12Image dst(pictureWidth, pictureHeight);
    for (auto _ : state) {
        auto frame = VXDeltaFrame::parse(wire);
        if (!frame) {
            state.SkipWithError("frame refused");
            break;
        }
        for (const auto& region : frame->regions) {
            auto pixels = region.decodedNV12();
            if (!pixels) {
                state.SkipWithError("region refused");
                break;
            }
            VXNV12::paste(*pixels, region.rect, dst);
        }
        benchmark::DoNotOptimize(dst.y());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * nv12Bytes(rects));
    state.counters["wire_bytes"] = double(wire.size());
    state.SetLabel(label(state));
}
BENCHMARK(BM_DeltaDecode)->Args({0, 1})->Args({1, 1})->Args({0, 2})->Unit(benchmark::kMicrosecond);

// The integrity hash every pixel region carries: one serial multiply per byte, so it bounds both
// paths above.
void BM_FNV1a(benchmark::State& state) {
    Bytes bytes(size_t(VXNV12::byteCount({0, 0, side, side})), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(VXFNV1a::hash32(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_FNV1a);

} // namespace
} // namespace vx
