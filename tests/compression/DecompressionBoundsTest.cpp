// A payload that claims more than it can expand to is refused before its output is allocated:
// a few bytes from the network must not cost hundreds of megabytes.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>

#include "platform/compression/Lz4.h"
#include "platform/compression/Lzfse.h"

namespace vx {
namespace {

// A screen region of 8192 x 8192 BGRA pixels: what a delta frame may claim.
constexpr size_t kClaimed = size_t(8192) * 8192 * 4;

// Starts a new peak: Linux lets a process reset its high-water mark of resident memory.
void resetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

Bytes hex(std::initializer_list<uint8_t> bytes) {
    return Bytes(bytes);
}

TEST(DecompressionBounds, ClaimsBeyondWhatThePayloadCanProduceCostNoMemory) {
    // LZ4: ten bytes (a literal, then a match with a long length extension).
    const Bytes lz4 = hex({0x1F, 'a', 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
    // LZFSE: a stored block of five bytes, and an LZVN block whose header claims 256 MiB from
    // two bytes of payload.
    const Bytes stored =
        hex({'b', 'v', 'x', '-', 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 'b', 'v', 'x', '$'});
    const Bytes lzvn =
        hex({'b', 'v', 'x', 'n', 0, 0, 0, 0x10, 2, 0, 0, 0, 0xF0, 0xFF, 'b', 'v', 'x', '$'});
    struct Case {
        const char* name;
        std::function<bool()> decodes;
    } cases[] = {
        {"lz4", [&] { return lz4Decompress(lz4, kClaimed).has_value(); }},
        {"lzfse stored block", [&] { return lzfseDecompress(stored, kClaimed).has_value(); }},
        {"lzfse block header", [&] { return lzfseDecompress(lzvn, 0x10000000).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetPeak();
        const long before = peakKiB();
        EXPECT_FALSE(c.decodes());
        // Zero-filling the claimed output would raise the peak by 256 MiB.
        EXPECT_LT(peakKiB() - before, 32 * 1024);
    }
}

TEST(DecompressionBounds, TheBoundsLetWhatTheCodecsReallyProducePass) {
    // Long runs expand close to the limits the checks use.
    const Bytes run(4 * 1024 * 1024, 0x41);
    auto lz4 = lz4Compress(run);
    ASSERT_TRUE(lz4);
    EXPECT_EQ(lz4Decompress(*lz4, run.size()), run);
    auto lzfse = lzfseCompress(run);
    ASSERT_TRUE(lzfse);
    EXPECT_EQ(lzfseDeclaredSize(*lzfse), run.size());
    EXPECT_EQ(lzfseDecompress(*lzfse, run.size()), run);
    for (LzfseBlocks kind : {LzfseBlocks::lzvn, LzfseBlocks::fse}) {
        Bytes out(lzfseEncodeBound(run.size()));
        auto n = lzfseEncode(run, out, kind);
        ASSERT_TRUE(n);
        out.resize(*n);
        EXPECT_EQ(lzfseDeclaredSize(out), run.size());
        EXPECT_EQ(lzfseDecompress(out, run.size()), run);
    }
}

} // namespace
} // namespace vx
