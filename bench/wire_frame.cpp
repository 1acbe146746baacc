// Frame decoding as a QUIC stream sees it: the stream arrives in packet-sized chunks.
#include <benchmark/benchmark.h>

#include "VXWire/frame/VXFrame.h"

namespace vx {
namespace {

constexpr size_t chunk = 1200;
constexpr uint32_t fourMiB = 4194304;

// Runs one fresh decoder over the whole stream and drains it after each slice, since a slice can
// finish several frames or only part of one. An error and a frame still incomplete both end the
// inner loop, so a caller learns of either only from a count that is too low.
size_t decodeInChunks(const Bytes& stream) {
    VXFrameDecoder decoder(fourMiB);
    size_t frames = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        decoder.append(ByteSpan(stream).subspan(at, std::min(chunk, stream.size() - at)));
        while (true) {
            auto r = decoder.next();
            if (!r || !*r) break;
            benchmark::DoNotOptimize((*r)->payload.data());
            ++frames;
        }
    }
    return frames;
}

void BM_FrameDecoderSmallFrames(benchmark::State& state) {
    const auto payloadSize = static_cast<size_t>(state.range(0));
    constexpr size_t count = 20000;
    Bytes stream;
    for (size_t i = 0; i < count; ++i) {
        // The frame number runs from 0 to 19999, while the fill byte is the same counter cut to
        // eight bits and repeats after 256 frames.
        Bytes f = VXFrame(VXChannel::inputRealtime, uint32_t(i), Bytes(payloadSize, uint8_t(i)),
                          VXFrameFlags::protobuf)
                      .encode();
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (auto _ : state) {
        if (decodeInChunks(stream) != count) state.SkipWithError("lost frames");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
}
BENCHMARK(BM_FrameDecoderSmallFrames)->Arg(16)->Arg(64)->Arg(512);

void BM_FrameDecoderOneLargeFrame(benchmark::State& state) {
    // The payload is exactly the limit given to the decoder. At 1200 bytes a slice it takes at
    // least 3496 appends (4194304 / 1200 = 3495.25) before the single frame can come out.
    Bytes stream = VXFrame(VXChannel::bulk, 1, Bytes(fourMiB, 0x5A)).encode();
    for (auto _ : state) {
        if (decodeInChunks(stream) != 1) state.SkipWithError("lost the frame");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_FrameDecoderOneLargeFrame)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vx
