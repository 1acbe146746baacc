#pragma once
// LZFSE stream format: our own encoder and a strict decoder of every block kind real encoders
// write (stored, LZVN, and FSE-coded with either header version).

#include <optional>
#include <span>

#include "base/Bytes.h"

namespace vx {

/// Which compressed blocks the encoder writes. `automatic` is the codec's choice; the others
/// exist to compare the two kinds.
enum class LzfseBlocks {
    automatic,
    lzvn, ///< one LZVN block: simple opcodes, no entropy coding
    fse,  ///< FSE-coded blocks, falling back to stored blocks where coding does not pay
};

/// Writes a complete LZFSE stream of `in` into `out`. Returns its length, or nothing when it does
/// not fit or `in` has 4 GiB or more. Callers that want compression only when it pays pass an `out`
/// exactly as large as `in` and keep the result only when it is strictly smaller.
std::optional<size_t> lzfseEncode(ByteSpan in, std::span<uint8_t> out,
                                  LzfseBlocks blocks = LzfseBlocks::automatic);

/// Room that always holds the stream of n input bytes.
size_t lzfseEncodeBound(size_t n);

/// Decodes one LZFSE stream that must produce exactly `out.size()` bytes and end, with its
/// end-of-stream block, at the end of `in`. Anything else is refused: an unknown or truncated
/// block, inconsistent counts, a distance reaching before the output, output beyond `out`. The
/// decoder never reads outside `in`, never writes outside `out`, allocates nothing, and takes
/// time bounded by the sizes of both.
bool lzfseDecode(ByteSpan in, std::span<uint8_t> out);

/// The stream of `in` when it is strictly smaller than `in`; nothing otherwise.
std::optional<Bytes> lzfseCompress(ByteSpan in);

/// The number of bytes the blocks of the stream `in` declare they produce, read from their
/// headers alone; nothing when the headers do not form a stream (a block longer than what is
/// left, no end-of-stream block, a block declaring more than its payload can produce).
std::optional<uint64_t> lzfseDeclaredSize(ByteSpan in);

/// The `expected` bytes that the stream `in` produces, or nothing unless it produces exactly
/// that many. A stream whose blocks declare another size is refused before anything is
/// allocated.
std::optional<Bytes> lzfseDecompress(ByteSpan in, size_t expected);

} // namespace vx
