// Packetizing with parity and rebuilding lost packets, the per-frame work of the media path,
// next to a plain copy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/media/VXMediaPacketizer.h"

namespace {

using namespace vx;

// The host's budget: 1200-byte datagrams less the channel tag and the parity length.
constexpr int64_t budget = 1200 - 1 - int64_t(VXMediaFEC::parityOverhead);
constexpr int parity = 4;

// Throughput counts the frame's bytes, whatever the case does with them.
void countBytes(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

Bytes frameOf(size_t n) {
    Bytes b(n);
    std::mt19937 rng(7);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

void BM_Memcpy(benchmark::State& state) {
    Bytes src = frameOf(size_t(state.range(0))), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    countBytes(state);
}

void BM_Packetize(benchmark::State& state) {
    Bytes frame = frameOf(size_t(state.range(0)));
    VXMediaPackets out;
    for (auto _ : state) {
        VXMediaPacketizer::packetize(0, 1, 0, VXMediaHeader::keyframe, frame, budget, out);
        benchmark::DoNotOptimize(out.byteCount());
    }
    countBytes(state);
}

void BM_PacketizeProtect(benchmark::State& state) {
    Bytes frame = frameOf(size_t(state.range(0)));
    VXMediaPackets out;
    for (auto _ : state) {
        VXMediaPacketizer::packetize(0, 1, 0, VXMediaHeader::keyframe, frame, budget, out);
        VXMediaFEC::protect(out, parity);
        benchmark::DoNotOptimize(out.byteCount());
    }
    state.counters["datagrams"] = double(out.size());
    countBytes(state);
}

// One lost data packet in every parity group, rebuilt from the others and the parity.
void BM_RecoverOnePerGroup(benchmark::State& state) {
    Bytes frame = frameOf(size_t(state.range(0)));
    VXMediaPackets packets;
    VXMediaPacketizer::packetize(0, 1, 0, 0, frame, budget, packets);
    const size_t n = packets.size();
    VXMediaFEC::protect(packets, parity);
    const size_t k = packets.size() - n;
    std::vector<ByteSpan> present;
    present.reserve(n / k + 1);
    Bytes rebuilt;
    for (auto _ : state) {
        for (size_t j = 0; j < k; ++j) {
            present.clear();
            for (size_t i = j + k; i < n; i += k)
                present.push_back(packets.payload(i));
            VXMediaFEC::recover(present, packets.payload(n + j), rebuilt);
            benchmark::DoNotOptimize(rebuilt.data());
        }
    }
    countBytes(state);
}

const std::vector<int64_t> frameSizes{100 * 1000, 1000 * 1000};

BENCHMARK(BM_Memcpy)->ArgName("bytes")->ArgsProduct({frameSizes});
BENCHMARK(BM_Packetize)->ArgName("bytes")->ArgsProduct({frameSizes});
BENCHMARK(BM_PacketizeProtect)->ArgName("bytes")->ArgsProduct({frameSizes});
BENCHMARK(BM_RecoverOnePerGroup)->ArgName("bytes")->ArgsProduct({frameSizes});

} // namespace
