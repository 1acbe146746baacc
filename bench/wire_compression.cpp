// Region compression as the delta frames use it: packed NV12 regions of screen content, each
// compressed into a buffer as large as itself and decompressed to exactly its size. Reports
// MB/s of uncompressed bytes and the ratio (uncompressed / compressed) for LZ4 and for LZFSE
// with each block kind.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/compression/ScreenContent.h"
#include "platform/compression/Lz4.h"
#include "platform/compression/Lzfse.h"

namespace vx {
namespace {

using test::Screen;

// lzvn and fse use the same LZFSE encoder as lzfse but force one block kind; the choice matters
// only when encoding.
enum class Codec { lz4, lzfse, lzvn, fse };

const char* name(Codec c) {
    switch (c) {
    case Codec::lz4:
        return "lz4";
    case Codec::lzfse:
        return "lzfse";
    case Codec::lzvn:
        return "lzfse-lzvn";
    case Codec::fse:
        return "lzfse-fse";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new codec is not handled.
    return "";
}

// An empty result means no compressed form was produced in `out`. encodeBench then counts the
// region at its raw size, while decodeBench has nothing to decode and skips.
std::optional<size_t> encode(Codec c, ByteSpan in, std::span<uint8_t> out) {
    switch (c) {
    case Codec::lz4:
        return lz4Encode(in, out);
    case Codec::lzfse:
        return lzfseEncode(in, out);
    case Codec::lzvn:
        return lzfseEncode(in, out, LzfseBlocks::lzvn);
    case Codec::fse:
        return lzfseEncode(in, out, LzfseBlocks::fse);
    }
    return std::nullopt;
}

bool decode(Codec c, ByteSpan in, std::span<uint8_t> out) {
    // The three LZFSE variants share one decoder, which is not told the block kind.
    return c == Codec::lz4 ? lz4Decode(in, out) : lzfseDecode(in, out);
}

struct Region {
    Screen kind;
    int w, h;
};

void encodeBench(benchmark::State& state, Codec codec, Region r) {
    Bytes in = test::screenRegion(r.kind, r.w, r.h);
    Bytes out(in.size());
    size_t n = 0;
    for (auto _ : state) {
        // A failed encode counts as the raw size, so the ratio becomes 1.0 and n is never left at
        // 0 for the division below.
        n = encode(codec, in, out).value_or(in.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(in.size()) / double(n);
}

void decodeBench(benchmark::State& state, Codec codec, Region r) {
    Bytes in = test::screenRegion(r.kind, r.w, r.h);
    Bytes packed(in.size());
    auto n = encode(codec, in, packed);
    if (!n) {
        // Returning before the timing loop keeps an unset n from being dereferenced.
        state.SkipWithError("not compressible: sent raw");
        return;
    }
    // Cut the buffer to the encoded length, so the decoder gets the stream without the unused
    // tail.
    packed.resize(*n);
    Bytes out(in.size());
    for (auto _ : state) {
        if (!decode(codec, packed, out)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// Registers an encode and a decode benchmark for each pairing of region and codec: 6 x 4 x 2 = 48.
int registerAll() {
    const Region regions[] = {
        {Screen::text, 64, 64},   {Screen::text, 256, 256},   {Screen::text, 1920, 1080},
        {Screen::flat, 256, 256}, {Screen::flat, 1920, 1080}, {Screen::noisy, 256, 256},
    };
    for (const Region& r : regions)
        for (Codec c : {Codec::lz4, Codec::lzfse, Codec::lzvn, Codec::fse}) {
            // name(r.kind) resolves to an overload for Screen, not the Codec one above. The size
            // part reads like 64x64.
            std::string region =
                std::string(name(r.kind)) + "/" + std::to_string(r.w) + "x" + std::to_string(r.h);
            // Codec and region are bound by value, so they outlive the local array.
            benchmark::RegisterBenchmark(("BM_RegionEncode/" + region + "/" + name(c)).c_str(),
                                         encodeBench, c, r);
            benchmark::RegisterBenchmark(("BM_RegionDecode/" + region + "/" + name(c)).c_str(),
                                         decodeBench, c, r);
        }
    return 0;
}
// Exists for its initializer, which runs during static initialization so that the benchmarks are
// registered before the library runs them.
const int registered = registerAll();

} // namespace
} // namespace vx
