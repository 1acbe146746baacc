#pragma once
// LZ4 block format (no frame, no size prefix, no checksum) on liblz4.

#include <optional>
#include <span>

#include "base/Bytes.h"

namespace vx {

/// Compresses `in` as one LZ4 block into `out`. Returns the block's length, or nothing when it
/// does not fit in `out` or `in` is beyond what LZ4 can take (about 2 GB). Callers that want
/// compression only when it pays pass an `out` exactly as large as `in` and keep the result only
/// when it is strictly smaller.
std::optional<size_t> lz4Encode(ByteSpan in, std::span<uint8_t> out);

/// Room that always holds the block of n input bytes (n within what LZ4 can take).
size_t lz4EncodeBound(size_t n);

/// Decompresses one LZ4 block that must inflate to exactly `out.size()` bytes. A block that is
/// malformed, inflates to fewer bytes, or would inflate to more is refused; nothing is ever
/// written past `out`.
bool lz4Decode(ByteSpan in, std::span<uint8_t> out);

/// The LZ4 block of `in` when it is strictly smaller than `in`; nothing otherwise.
std::optional<Bytes> lz4Compress(ByteSpan in);

/// The most an LZ4 block inflates: each byte of a length extension adds 255 bytes.
inline constexpr size_t kLz4MaxRatio = 255;

/// The `expected` bytes that the block `in` inflates to, or nothing unless it inflates to
/// exactly that many; a claim beyond kLz4MaxRatio times `in` is refused before allocating. The work
/// buffer has one spare byte, so that a block inflating to more shows as such rather than as a
/// truncated success.
std::optional<Bytes> lz4Decompress(ByteSpan in, size_t expected);

} // namespace vx
