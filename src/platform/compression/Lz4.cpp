#include "platform/compression/Lz4.h"

#include <algorithm>
#include <climits>

#include <lz4.h>

namespace vx {

namespace {

const char* chars(const uint8_t* p) {
    return reinterpret_cast<const char*>(p);
}
char* chars(uint8_t* p) {
    return reinterpret_cast<char*>(p);
}

// liblz4 counts in int: a capacity beyond INT_MAX is as good as INT_MAX.
int clampedCapacity(size_t n) {
    return int(std::min<size_t>(n, INT_MAX));
}

} // namespace

std::optional<size_t> lz4Encode(ByteSpan in, std::span<uint8_t> out) {
    if (in.size() > LZ4_MAX_INPUT_SIZE || out.empty()) return std::nullopt;
    int n = LZ4_compress_default(chars(in.data()), chars(out.data()), int(in.size()),
                                 clampedCapacity(out.size()));
    if (n <= 0) return std::nullopt;
    return size_t(n);
}

size_t lz4EncodeBound(size_t n) {
    return n > LZ4_MAX_INPUT_SIZE ? 0 : size_t(LZ4_COMPRESSBOUND(n));
}

bool lz4Decode(ByteSpan in, std::span<uint8_t> out) {
    if (in.empty() || in.size() > INT_MAX || out.size() > INT_MAX) return false;
    // The safe decoder refuses a block that needs more room than it is given, so a capacity of
    // exactly out.size() both bounds the writes and reveals output that would be too long.
    int n =
        LZ4_decompress_safe(chars(in.data()), chars(out.data()), int(in.size()), int(out.size()));
    return n >= 0 && size_t(n) == out.size();
}

std::optional<Bytes> lz4Compress(ByteSpan in) {
    if (in.empty()) return std::nullopt;
    Bytes out(in.size());
    auto n = lz4Encode(in, out);
    if (!n || *n >= in.size()) return std::nullopt;
    out.resize(*n);
    return out;
}

std::optional<Bytes> lz4Decompress(ByteSpan in, size_t expected) {
    if (in.empty() || in.size() > INT_MAX || expected >= size_t(INT_MAX)) return std::nullopt;
    // A block inflates at most 255 times: a claim beyond that is refused before allocating.
    if (expected / kLz4MaxRatio > in.size()) return std::nullopt;
    Bytes out(expected + 1);
    int n =
        LZ4_decompress_safe(chars(in.data()), chars(out.data()), int(in.size()), int(out.size()));
    if (n < 0 || size_t(n) != expected) return std::nullopt;
    out.resize(expected);
    return out;
}

} // namespace vx
