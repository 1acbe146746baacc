/*
 * Turns a region's packed pixel bytes into a payload and back, picking the compressor from a small
 * table of function pointers. Encoding falls back to raw when compression gains nothing, so the
 * codec returned, not the one preferred, must travel with the payload. Decoding gives bytes back
 * only at the length the caller expects.
 */
#include "VXWire/delta/VXDeltaCodec.h"

#include "platform/compression/Lz4.h"
#include "platform/compression/Lzfse.h"

namespace vx {

namespace {

// The compressed codecs behind one seam: compress returns a form only when it is strictly
// smaller than the input; decompress returns exactly `expected` bytes or nothing.
struct Compressor {
    std::optional<Bytes> (*compress)(ByteSpan in);
    std::optional<Bytes> (*decompress)(ByteSpan in, size_t expected);
};

constexpr Compressor lz4Compressor{lz4Compress, lz4Decompress};
constexpr Compressor lzfseCompressor{lzfseCompress, lzfseDecompress};

const Compressor* compressorOf(VXDeltaCodec codec) {
    switch (codec) {
    case VXDeltaCodec::lz4:
        return &lz4Compressor;
    case VXDeltaCodec::lzfse:
        return &lzfseCompressor;
    default:
        return nullptr;
    }
}

} // namespace

std::string_view VXDeltaCodec::name() const {
    // Indexed by the enum's number, so the order must follow Value.
    constexpr std::array<std::string_view, 5> names{"raw", "lz4", "lzfse", "cachedRef", "copy"};
    return names[value_];
}

std::pair<VXDeltaCodec, Bytes> VXDeltaCodec::encode(Bytes input, VXDeltaCodec preferring) {
    const Compressor* c = compressorOf(preferring);
    if (!c || input.empty()) return {raw, std::move(input)};
    if (auto packed = c->compress(input)) return {preferring, std::move(*packed)};
    return {raw, std::move(input)};
}

std::optional<Bytes> VXDeltaCodec::decode(ByteSpan payload, VXDeltaCodec codec, int64_t expected) {
    if (expected < 0) return std::nullopt;
    if (const Compressor* c = compressorOf(codec)) {
        // A compressor never sees an empty payload or a zero target, whereas an empty raw payload
        // with expected 0 decodes to an empty buffer.
        if (payload.empty() || expected == 0) return std::nullopt;
        return c->decompress(payload, size_t(expected));
    }
    if (int64_t(payload.size()) != expected) return std::nullopt;
    return Bytes(payload.begin(), payload.end());
}

} // namespace vx
