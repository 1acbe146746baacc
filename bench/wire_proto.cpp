// Reading protobuf bodies: a typical control message parsed and its fields looked up.
#include <benchmark/benchmark.h>

#include "VXWire/frame/Proto.h"

namespace vx {
namespace {

Bytes sampleMessage() {
    ProtoWriter w;
    w.uint(1, 123456);
    w.string(2, "display.configure");
    w.uint(3, 1700000000123456ull);
    w.boolean(4, true);
    w.message(5, [](ProtoWriter& n) {
        n.uint(1, 2560);
        n.uint(2, 1440);
        n.uint(3, 60);
        n.string(4, "Monitor embutido \xE2\x80\x94 principal");
    });
    // Field 6 is written eight times, which makes it a repeated field; the benchmark reads it back
    // as a list and adds its length, 8, to the sum.
    for (uint64_t i = 0; i < 8; ++i)
        w.uint(6, i * 1000);
    w.bytes(7, Bytes(48, 0xA5));
    return w.take();
}

void BM_ProtoParseAndRead(benchmark::State& state) {
    Bytes body = sampleMessage();
    for (auto _ : state) {
        auto m = ProtoMessage::parse(body);
        if (!m) {
            state.SkipWithError("parse failed");
            break;
        }
        // The sum and the text go to DoNotOptimize below, so the lookups cannot be dropped as dead
        // code. Field 4 was written as a boolean and is read here as an integer.
        uint64_t sum = m->uint(1) + m->uint(3) + m->uint(4) + m->all(6).size();
        std::string text = m->string(2);
        auto nested = m->sub(5);
        if (nested && *nested) sum += (*nested)->uint(1) + (*nested)->string(4).size();
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ProtoParseAndRead);

void BM_ProtoPackedVarints(benchmark::State& state) {
    Bytes packed;
    for (uint64_t i = 0; i < 1024; ++i) {
        // The multiplier spreads the values over several varint lengths: 0 takes one byte, i = 1
        // to 12 take five, and i = 13 to 1023 take six.
        uint64_t v = i * 2654435761u;
        while (v >= 0x80) {
            // Seven bits go out at a time, lowest first. The cast drops everything above the low
            // byte, and the high bit says that another byte follows.
            packed.push_back(uint8_t(v | 0x80));
            v >>= 7;
        }
        packed.push_back(uint8_t(v));
    }
    for (auto _ : state) {
        auto values = ProtoMessage::packedVarints(packed);
        benchmark::DoNotOptimize(values->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_ProtoPackedVarints);

} // namespace
} // namespace vx
