/*
 * Tests the LZ4 wrappers in two forms, one returning a new buffer and one filling the caller's.
 * Round trips cover repetitive text of several sizes; the other tests cover data that does not
 * shrink, wrong expected lengths and damaged blocks.
 */
#include "platform/compression/Lz4.h"

#include <gtest/gtest.h>

#include <random>

namespace vx {
namespace {

// The phrase is 45 bytes long and repeats, so even the smallest size used, 120, contains matches.
Bytes repeatedText(size_t n) {
    const std::string_view words = "the quick brown fox jumps over the lazy dog; ";
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(words[i % words.size()]);
    return out;
}

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

TEST(Lz4, CompressibleInputsRoundTripThroughBothForms) {
    // The two largest sizes exceed the 64 KiB that an LZ4 match can reach back.
    for (size_t n : {size_t(120), size_t(1000), size_t(70'000), size_t(3'000'000)}) {
        Bytes in = repeatedText(n);
        auto packed = lz4Compress(in);
        ASSERT_TRUE(packed) << n;
        EXPECT_LT(packed->size(), n);
        EXPECT_EQ(lz4Decompress(*packed, n), in) << n;

        Bytes out(n);
        EXPECT_TRUE(lz4Decode(*packed, out));
        EXPECT_EQ(out, in);
    }
}

TEST(Lz4, CompressionIsKeptOnlyWhenStrictlySmaller) {
    EXPECT_FALSE(lz4Compress({}));
    EXPECT_FALSE(lz4Compress(Bytes{0x41}));
    Bytes noise = randomBytes(4096, 7);
    EXPECT_FALSE(lz4Compress(noise));
    // An output as large as the input cannot hold the block of incompressible data.
    Bytes out(noise.size());
    auto n = lz4Encode(noise, out);
    EXPECT_TRUE(!n || *n >= noise.size());
}

TEST(Lz4, DecodeRequiresExactlyTheExpectedLength) {
    Bytes in = repeatedText(5000);
    Bytes packed = *lz4Compress(in);
    EXPECT_FALSE(lz4Decompress(packed, 4999)); // inflates to one byte more than expected
    EXPECT_FALSE(lz4Decompress(packed, 5001)); // one byte short
    EXPECT_FALSE(lz4Decompress({}, 5000));
    // Here the size of the output buffer is itself the expected length, so one byte either way
    // must fail.
    Bytes small(4999), large(5001);
    EXPECT_FALSE(lz4Decode(packed, small));
    EXPECT_FALSE(lz4Decode(packed, large));
    EXPECT_FALSE(lz4Decode({}, small));
}

// The hand-written block differs from a valid one only in its offset. Token 0x14 means one literal
// and a match of 4 + 4 = 8 bytes, and 0x50 adds five literals, so the length is the expected 14.
// But the match reaches back 5 bytes when only one has been written.
TEST(Lz4, MalformedBlocksAreRefused) {
    Bytes in = repeatedText(5000);
    Bytes packed = *lz4Compress(in);
    for (size_t cut : {size_t(1), packed.size() / 2, packed.size() - 1})
        EXPECT_FALSE(lz4Decompress(ByteSpan(packed).first(cut), in.size())) << cut;
    // A match reaching back before the start of the output.
    EXPECT_FALSE(
        lz4Decompress(Bytes{0x14, 0x41, 0x05, 0x00, 0x50, 0x41, 0x41, 0x41, 0x41, 0x41}, 14));
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        Bytes mutated = packed;
        // The mask lies between 1 and 255, never 0, so the chosen byte really changes.
        mutated[rng() % mutated.size()] ^= uint8_t(1 + rng() % 255);
        auto out = lz4Decompress(mutated, in.size());
        // An LZ4 block carries no checksum, so a changed literal may still decode. Only the length
        // is promised then, not the content.
        if (out) {
            EXPECT_EQ(out->size(), in.size());
        }
    }
}

} // namespace
} // namespace vx
