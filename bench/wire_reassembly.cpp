// The device's per-datagram work: every datagram of a stream of frames through the reassembler,
// whole, or with the first data packet of every parity group lost and rebuilt from parity.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/media/VXMediaPacketizer.h"
#include "VXWire/media/VXMediaReassembler.h"

namespace {

using namespace vx;

constexpr int64_t budget = 1200 - 1 - int64_t(VXMediaFEC::parityOverhead);
constexpr int parity = 4;

void BM_Reassemble(benchmark::State& state) {
    const size_t frameBytes = size_t(state.range(0));
    const bool lossy = state.range(1) != 0;
    Bytes frame(frameBytes);
    std::mt19937 rng(7);
    for (auto& b : frame)
        b = uint8_t(rng());
    VXMediaPackets packets;
    VXMediaPacketizer::packetize(0, 0, 0, VXMediaHeader::keyframe, frame, budget, packets);
    const size_t n = packets.size();
    VXMediaFEC::protect(packets, parity);
    const size_t k = packets.size() - n;
    // Copies whose frame number is rewritten for every frame.
    std::vector<Bytes> datagrams;
    for (size_t i = 0; i < packets.size(); ++i)
        if (!lossy || i >= k) datagrams.emplace_back(packets[i].begin(), packets[i].end());

    VXMediaReassembler r(100'000, 20'000, 3, 10'000, 8);
    std::vector<VXAssembledFrame> out;
    uint32_t id = 0;
    uint64_t now = 1;
    for (auto _ : state) {
        for (Bytes& d : datagrams) {
            storeLE32(d.data() + 8, id);
            r.push(d, now, out);
        }
        for (VXAssembledFrame& f : out)
            r.recycle(std::move(f.data));
        out.clear();
        ++id;
        now += 1000;
    }
    if (r.stats().framesCompleted != int64_t(state.iterations()))
        state.SkipWithError("frames were lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameBytes));
    state.counters["datagrams"] = double(datagrams.size());
}

BENCHMARK(BM_Reassemble)
    ->ArgNames({"bytes", "lossy"})
    ->ArgsProduct({{10 * 1000, 100 * 1000, 1000 * 1000}, {0, 1}});

} // namespace
