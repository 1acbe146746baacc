/*
 * Exercises how changed screen regions are packed, framed and restored. NV12 bytes are copied out
 * of a picture, compressed if that makes them smaller, hashed and laid out in a frame, then
 * parsed, decompressed, compared with the hash and pasted into another picture; one test walks
 * that whole path. Parsing judges structure and lengths, while decompression and the hash come
 * later, region by region, so bad pixels can sit in a frame that parses. The tests build their
 * input from repeatable patterns and seeds, and the table of decode errors edits copies of one
 * valid encoded frame, where the order of the checks matters too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <unordered_set>

#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/media/VXNV12.h"
#include "VXWire/session/VXFNV1a.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Codec = VXDeltaCodec;
using E = VXDeltaFrameError;

// Every luma and chroma byte of the picture differs from its neighbours, so a wrong row, column
// or plane shows; the padding at the end of each row holds 0xEE so that a write past the
// rectangle shows too.
NV12Image pattern(int w, int h) {
    NV12Image img(w, h);
    for (int r = 0; r < h; ++r)
        for (size_t c = 0; c < img.yStride(); ++c)
            img.y()[r * img.yStride() + c] = c < size_t(w) ? uint8_t(r * 7 + c * 3 + 1) : 0xEE;
    for (int r = 0; r < img.chromaHeight(); ++r)
        for (size_t c = 0; c < img.uvStride(); ++c)
            img.uv()[r * img.uvStride() + c] =
                c < size_t(img.chromaWidth() * 2) ? uint8_t(0x80 + r * 5 + c) : 0xEE;
    return img;
}

// Flat background with short bursts of noise, roughly what a desktop region looks like to LZ4.
Bytes screenLike(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n, 0x30);
    // Bursts of 12 bytes start 40 to 119 bytes apart, so noise stays near or below 30 percent and
    // the rest compresses well. The fixed seed makes each run see the same bytes.
    for (size_t at = 0; at < n; at += 40 + rng() % 80)
        for (size_t i = at; i < std::min(n, at + 12); ++i)
            b[i] = uint8_t(rng());
    return b;
}

TEST(VXPixelRect, Geometry) {
    VXPixelRect a{10, 20, 30, 40};
    EXPECT_EQ(a.maxX(), 40);
    EXPECT_EQ(a.maxY(), 60);
    EXPECT_EQ(a.area(), 1200);
    EXPECT_EQ(a.description(), "30x40@10,20");
    EXPECT_TRUE((VXPixelRect{0, 0, 0, 5}).isEmpty());
    EXPECT_TRUE((VXPixelRect{0, 0, 5, -1}).isEmpty());

    // The right and bottom edges are exclusive: a covers x from 10 to 39, so a rectangle that
    // starts at x = 40 shares no pixel with it.
    VXPixelRect touching{40, 20, 5, 5};
    EXPECT_FALSE(a.intersects(touching));
    EXPECT_EQ(a.intersection(touching), std::nullopt);
    // This one ends at 45,65 and a ends at 40,60. The shared part is therefore 5x5 at 35,55, and
    // the union runs from 10,20 to 45,65, which is 35x45.
    VXPixelRect overlap{35, 55, 10, 10};
    EXPECT_TRUE(a.intersects(overlap));
    EXPECT_EQ(a.intersection(overlap), (VXPixelRect{35, 55, 5, 5}));
    EXPECT_EQ(a.unionWith(overlap), (VXPixelRect{10, 20, 35, 45}));
    // No special case for empty rectangles: the origin still counts.
    EXPECT_EQ(a.unionWith(VXPixelRect{0, 0, 0, 0}), (VXPixelRect{0, 0, 40, 60}));
    EXPECT_TRUE(a.contains(a));
    EXPECT_TRUE(a.contains(VXPixelRect{10, 20, 1, 1}));
    EXPECT_FALSE(a.contains(overlap));

    // The repeated a collapses into one entry. The last rectangle holds the same four numbers as a
    // in another order and must still count as different, which leaves three.
    std::unordered_set<VXPixelRect> set{a, overlap, a, VXPixelRect{20, 10, 40, 30}};
    EXPECT_EQ(set.size(), 3u);
}

TEST(VXFNV1a, KnownValues) {
    // Hashing no bytes returns the starting value of the 32-bit FNV-1a hash, so an empty input
    // does not hash to zero.
    EXPECT_EQ(VXFNV1a::hash32({}), 2166136261u);
    EXPECT_EQ(VXFNV1a::hash32(bytesOf("a")), 0xe40c292cu);
    EXPECT_EQ(VXFNV1a::hash32(bytesOf("foobar")), 0xbf9cf968u);
    Bytes b = bytesOf("foobar");
    EXPECT_EQ(VXFNV1a::hash32(b.data(), b.size()), 0xbf9cf968u);
    // A hash can be continued from an earlier result: "foo" followed by "bar" gives the same value
    // as "foobar" in one go.
    EXPECT_EQ(VXFNV1a::update(VXFNV1a::hash32(bytesOf("foo")), bytesOf("bar")), 0xbf9cf968u);
}

TEST(VXNV12, ByteCountAndRowsCopied) {
    // Luma takes width times height, and chroma takes another width for each full pair of rows:
    // 16x8 gives 128 + 64 = 192, 5x1 gives 5 + 0, and 4x3 gives 12 + 4 = 16. With both sides
    // negative the product would be positive, so emptiness has to be decided first.
    EXPECT_EQ(VXNV12::byteCount({0, 0, 16, 8}), 192);
    EXPECT_EQ(VXNV12::byteCount({0, 0, 5, 1}), 5);
    EXPECT_EQ(VXNV12::byteCount({0, 0, 4, 3}), 16);
    EXPECT_EQ(VXNV12::byteCount({0, 0, 0, 8}), 0);
    EXPECT_EQ(VXNV12::byteCount({0, 0, -2, -2}), 0);

    NV12Image img = pattern(20, 10);
    auto luma = [&](int r, int c) { return img.y()[r * img.yStride() + c]; };
    auto chroma = [&](int r, int c) { return img.uv()[r * img.uvStride() + c]; };

    // Height 3: three luma rows and the one chroma row of the first two.
    Bytes got = VXNV12::copy({2, 4, 4, 3}, img);
    Bytes want;
    for (int r = 4; r < 7; ++r)
        for (int c = 2; c < 6; ++c)
            want.push_back(luma(r, c));
    // Luma row 4 belongs to chroma row 4 / 2 = 2. The columns are the same as for luma, because
    // each pair of pixels shares one U byte and one V byte stored side by side.
    for (int c = 2; c < 6; ++c)
        want.push_back(chroma(2, c));
    EXPECT_EQ(got, want);

    // Height 1: one luma row, no chroma.
    got = VXNV12::copy({6, 9, 5, 1}, img);
    EXPECT_EQ(got, Bytes({luma(9, 6), luma(9, 7), luma(9, 8), luma(9, 9), luma(9, 10)}));

    // The whole picture.
    EXPECT_EQ(VXNV12::copy({0, 0, 20, 10}, img).size(), 300u);
}

TEST(VXNV12, PasteWritesOnlyTheRectangle) {
    NV12Image src = pattern(20, 10);
    NV12Image dst(20, 10);
    // Both planes are cleared including the padding after each row, so any byte written outside
    // the rectangle shows up as nonzero in the loops below.
    std::memset(dst.y(), 0, dst.yStride() * 10);
    std::memset(dst.uv(), 0, dst.uvStride() * 5);
    const VXPixelRect rect{4, 2, 6, 4};
    VXNV12::paste(VXNV12::copy(rect, src), rect, dst);
    for (int r = 0; r < 10; ++r)
        for (size_t c = 0; c < dst.yStride(); ++c) {
            // The loop runs over the whole stride and not just the 20 visible columns, so the
            // padding must have stayed zero as well.
            bool inside = r >= 2 && r < 6 && c >= 4 && c < 10;
            ASSERT_EQ(dst.y()[r * dst.yStride() + c], inside ? src.y()[r * src.yStride() + c] : 0)
                << r << "," << c;
        }
    for (int r = 0; r < 5; ++r)
        for (size_t c = 0; c < dst.uvStride(); ++c) {
            // Luma rows 2 to 5 map to chroma rows 1 and 2, while the byte columns 4 to 9 stay the
            // same.
            bool inside = r >= 1 && r < 3 && c >= 4 && c < 10;
            ASSERT_EQ(dst.uv()[r * dst.uvStride() + c],
                      inside ? src.uv()[r * src.uvStride() + c] : 0)
                << r << "," << c;
        }
}

TEST(VXNV12DeathTest, RefusesRectanglesOutsideThePlanesAndWrongLengths) {
    // In this style the death test runs in a freshly started copy of the test program instead of
    // carrying on in a bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NV12Image img = pattern(20, 10);
    // Each of these crosses one edge of the 20x10 picture: 18 + 4 = 22 on the right, 8 + 4 = 12 at
    // the bottom, and a negative x on the left. The process ends with a message; no error value
    // comes back to the caller.
    EXPECT_DEATH(VXNV12::copy({18, 0, 4, 2}, img), "outside the picture");
    EXPECT_DEATH(VXNV12::copy({0, 8, 2, 4}, img), "outside the picture");
    EXPECT_DEATH(VXNV12::copy({-2, 0, 2, 2}, img), "outside the picture");
    // A 4x4 rectangle packs into 16 + 8 = 24 bytes. The first paste has the right length and a bad
    // position, the second a good position and 23 bytes, so each check is reached on its own.
    Bytes packed(VXNV12::byteCount({0, 0, 4, 4}));
    EXPECT_DEATH(VXNV12::paste(packed, {18, 8, 4, 4}, img), "outside the picture");
    EXPECT_DEATH(VXNV12::paste(ByteSpan(packed).first(23), {0, 0, 4, 4}, img), "packed length");
    // Reaching 20 and 10 exactly is allowed, since the far edges are exclusive.
    EXPECT_TRUE(VXNV12::fits({16, 6, 4, 4}, img));
    // Odd sizes round the chroma plane up: the last luma row still has its chroma row.
    NV12Image odd(5, 5);
    EXPECT_TRUE(VXNV12::fits({0, 0, 5, 5}, odd));
    EXPECT_EQ(VXNV12::copy({1, 3, 4, 2}, odd).size(), 12u);
}

TEST(VXDeltaCodec, RawValuesAndNames) {
    for (size_t i = 0; i < vxDeltaCodecAllCases.size(); ++i) {
        // The raw value is the byte written into a region header, so the position in the list and
        // the wire value have to stay equal. Reordering the codecs would change the meaning of
        // encoded frames.
        EXPECT_EQ(vxDeltaCodecAllCases[i].rawValue(), i);
        EXPECT_EQ(Codec::fromRaw(uint8_t(i)), vxDeltaCodecAllCases[i]);
    }
    // The highest codec in use is copy, written as 4, so 5 is the first value with no codec behind
    // it.
    EXPECT_EQ(Codec::fromRaw(5), std::nullopt);
    EXPECT_EQ(Codec(Codec::cachedRef).name(), "cachedRef");
}

TEST(VXDeltaCodec, KeepsTheCompressedFormOnlyWhenStrictlySmaller) {
    Bytes screen = screenLike(6144, 1);
    for (Codec preferring : {Codec::lz4, Codec::lzfse}) {
        auto [codec, payload] = Codec::encode(screen, preferring);
        EXPECT_EQ(codec, preferring) << preferring.name();
        // At most about a third of the input is noise, so a result above half its size would mean
        // that the repeated background was not being shortened.
        EXPECT_LT(payload.size(), screen.size() / 2) << preferring.name();
        EXPECT_EQ(Codec::decode(payload, preferring, int64_t(screen.size())), screen)
            << preferring.name();
    }

    // Inputs for which encode has to hand back the original bytes and report raw, whatever codec
    // was asked for.
    struct Case {
        const char* what;
        Bytes input;
        Codec preferring;
    };
    // Empty, random and one-byte inputs do not shrink, so compressing them gains nothing. The last
    // three rows use input that would shrink well, but raw, cachedRef and copy are not compressors
    // and leave it as it is.
    const Case rawCases[] = {
        {"lz4, empty input", {}, Codec::lz4},
        {"lz4, incompressible", test::seededBytes(1000, 2), Codec::lz4},
        {"lz4, a single byte", {7}, Codec::lz4},
        {"lzfse, empty input", {}, Codec::lzfse},
        {"lzfse, incompressible", test::seededBytes(1000, 2), Codec::lzfse},
        {"lzfse, a single byte", {7}, Codec::lzfse},
        {"raw preferred", screen, Codec::raw},
        {"cachedRef preferred", screen, Codec::cachedRef},
        {"copy preferred", screen, Codec::copy},
    };
    for (const auto& c : rawCases) {
        // The first half of the result is the codec really used. A caller that stored the
        // preferred codec instead would label raw bytes as compressed.
        auto [got, bytes] = Codec::encode(c.input, c.preferring);
        EXPECT_EQ(got, Codec::raw) << c.what;
        EXPECT_EQ(bytes, c.input) << c.what;
    }
}

TEST(VXDeltaCodec, DecodeRequiresExactlyTheExpectedLength) {
    Bytes screen = screenLike(4096, 3);
    const int64_t n = int64_t(screen.size());
    struct Case {
        const char* what;
        Bytes payload;
        Codec codec;
        int64_t expected;
    };
    // Raw data has no length of its own to check, so its size must equal the expected one. A
    // negative expectation is refused before it could be turned into a huge unsigned size.
    std::vector<Case> refused{
        {"negative expected", screen, Codec::raw, -1},
        {"raw one byte short", Bytes(screen.begin(), screen.end() - 1), Codec::raw, n},
        {"raw one byte long", screen, Codec::raw, n - 1},
    };
    for (Codec codec : {Codec::lz4, Codec::lzfse}) {
        // The same seven refusals are added for each compressor. Expecting n - 1 shows that output
        // is not silently cut to fit, and expecting n + 1 that a short result is not passed on
        // with a gap at its end.
        Bytes packed = Codec::encode(screen, codec).second;
        Codec other = codec == Codec::lz4 ? Codec::lzfse : Codec::lz4;
        refused.insert(refused.end(),
                       {
                           {"expected 0", packed, codec, 0},
                           {"inflates to one byte more", packed, codec, n - 1},
                           {"inflates to one byte less", packed, codec, n + 1},
                           {"empty payload", {}, codec, n},
                           {"cut short", Bytes(packed.begin(), packed.end() - 1), codec, n},
                           {"garbage", test::seededBytes(64, 4), codec, n},
                           {"read as the other codec", packed, other, n},
                       });
    }
    for (const auto& c : refused)
        EXPECT_EQ(Codec::decode(c.payload, c.codec, c.expected), std::nullopt)
            << c.codec.name() << ": " << c.what;
    EXPECT_EQ(Codec::decode(screen, Codec::raw, n), screen);
    EXPECT_EQ(Codec::decode({}, Codec::raw, 0), Bytes());
    // decode passes cachedRef bytes through like raw ones when the length matches. That a
    // reference holds no pixels is decided in decodedNV12, tested further down.
    EXPECT_EQ(Codec::decode(Bytes(16, 1), Codec::cachedRef, 16), Bytes(16, 1));
}

TEST(VXDeltaRegion, PixelRegionsCarryTheHashOfTheUncompressedBytes) {
    NV12Image img = pattern(64, 64);
    const VXPixelRect rect{16, 8, 32, 16};
    Bytes nv12 = VXNV12::copy(rect, img);
    // 32x16 needs 512 + 256 = 768 bytes. All of them are equal here, so lz4 is sure to win over
    // raw.
    Bytes flat(VXNV12::byteCount(rect), 0x42);

    // This constructor takes pixels and a preferred codec, and works out the hash and the payload
    // itself. The one used at the end of the test takes codec, hash and payload as given.
    VXDeltaRegion raw(rect, nv12, Codec::raw);
    EXPECT_EQ(raw.codec, Codec::raw);
    EXPECT_EQ(raw.hash, VXFNV1a::hash32(nv12));
    EXPECT_EQ(raw.decodedNV12(), nv12);

    VXDeltaRegion packed(rect, flat, Codec::lz4);
    EXPECT_EQ(packed.codec, Codec::lz4);
    EXPECT_LT(packed.payload.size(), flat.size());
    // The hash covers the bytes before compression, so it can vouch for the decompressed result
    // and does not depend on which codec was chosen.
    EXPECT_EQ(packed.hash, VXFNV1a::hash32(flat));
    EXPECT_EQ(packed.decodedNV12(), flat);

    // One changed bit of the hash: decompression still succeeds, the pixels are refused.
    VXDeltaRegion damaged = packed;
    damaged.hash ^= 0x100;
    EXPECT_TRUE(Codec::decode(damaged.payload, damaged.codec, VXNV12::byteCount(rect)));
    EXPECT_EQ(damaged.decodedNV12(), std::nullopt);
    // A rectangle that does not match the payload's length.
    VXDeltaRegion wrongRect = raw;
    // 32x14 needs 672 bytes and the payload still holds 768, so the length check refuses it before
    // any pixel could be pasted.
    wrongRect.rect.height = 14;
    EXPECT_EQ(wrongRect.decodedNV12(), std::nullopt);
    // A cached reference has no pixels of its own.
    EXPECT_EQ(VXDeltaRegion(rect, Codec::cachedRef, raw.hash, Bytes(16)).decodedNV12(),
              std::nullopt);
}

TEST(VXDeltaRegion, CopyRegions) {
    // A copy region moves pixels already in a picture: the rectangle is the destination, and the
    // two numbers are the source origin. Its hash stays 0 because it carries no pixels to check.
    VXDeltaRegion c = VXDeltaRegion::copy({0, 100, 64, 32}, 0, 132);
    EXPECT_EQ(c.codec, Codec::copy);
    EXPECT_EQ(c.hash, 0u);
    // The payload is the source x and y as two 16-bit little-endian numbers. 132 is 0x84, hence
    // the bytes 84 00 after the zero x.
    EXPECT_EQ(hex(c.payload), "00008400");
    EXPECT_EQ(c.copySource(), (VXPixelRect{0, 132, 64, 32}));

    // Source coordinates are clamped to 0 through 65535 when the region is built, so -5 becomes 0
    // and 70000 becomes 65535. The size is taken from the destination.
    EXPECT_EQ(VXDeltaRegion::copy({0, 0, 2, 2}, -5, 70000).copySource(),
              (VXPixelRect{0, 65535, 2, 2}));
    VXDeltaRegion odd = c;
    // A source is given back just for the copy codec with exactly four payload bytes. Five bytes
    // fail here, and so do four bytes under the raw codec below.
    odd.payload.push_back(0);
    EXPECT_EQ(odd.copySource(), std::nullopt);
    EXPECT_EQ(VXDeltaRegion({0, 0, 2, 2}, Codec::raw, 0, Bytes(4)).copySource(), std::nullopt);
}

TEST(VXDeltaFrame, EncodesTheLittleEndianLayout) {
    VXDeltaFrame f;
    f.flags = VXDeltaFrame::Flag::chainStart | VXDeltaFrame::Flag::regionNack;
    // Each byte of these numbers is different, so a swapped byte order or two exchanged fields
    // would change the expected text.
    f.frameID = 0x01020304;
    f.baseFrameID = 0x05060708;
    f.captureTsUs = 0x1122334455667788;
    f.width = 1920;
    f.height = 1080;
    f.tileSize = 64;
    f.regions = {
        VXDeltaRegion::copy({2, 4, 6, 8}, 10, 12),
        VXDeltaRegion({0x102, 0x304, 2, 2}, Codec::raw, 0xAABBCCDD, Bytes{1, 2, 3, 4, 5, 6})};
    Bytes wire = f.encode();
    // The frame header is 28 bytes: version, flags, region count, two frame numbers, time, width,
    // height, tile size and two reserved bytes. Each region adds 20 bytes, made of the rectangle,
    // codec, three reserved bytes, hash and payload length, and then its payload.
    EXPECT_EQ(hex(wire), "01090200"
                         "04030201"
                         "08070605"
                         "8877665544332211"
                         "8007"
                         "3804"
                         "4000"
                         "0000"
                         // copy region
                         "0200040006000800"
                         "04000000"
                         "00000000"
                         "04000000"
                         "0a000c00"
                         // raw region
                         "0201040302000200"
                         "00000000"
                         "ddccbbaa"
                         "06000000"
                         "010203040506");
    // The total is 28 + (20 + 4) + (20 + 6) = 78 bytes. The area is 6 * 8 + 2 * 2 = 52, and the
    // payloads alone are 4 + 6 = 10 bytes.
    EXPECT_EQ(wire.size(), f.encodedLength());
    EXPECT_EQ(f.area(), 52);
    EXPECT_EQ(f.payloadBytes(), 10u);
    auto back = VXDeltaFrame::parse(wire);
    ASSERT_TRUE(back) << describe(back.error());
    EXPECT_EQ(*back, f);
}

TEST(VXDeltaFrame, EncodingClampsAndTheDecoderRefuses) {
    VXDeltaFrame f;
    f.width = 70000;
    f.height = -4;
    f.tileSize = 1 << 20;
    f.regions = {VXDeltaRegion({-2, 0, 70000, 2}, Codec::lz4, 0, Bytes{1})};
    Bytes wire = f.encode();
    // Numbers too large for 16 bits are written as 65535 and negative ones as 0. Without the clamp
    // 70000 would wrap to 4464, an even width that looks legal.
    EXPECT_EQ(hex(ByteSpan(wire).subspan(20, 6)), "ffff0000ffff");
    EXPECT_EQ(hex(ByteSpan(wire).subspan(28, 8)), "00000000ffff0200");
    EXPECT_EQ(VXDeltaFrame::parse(wire), std::unexpected(E::badSize()));
    // In a frame of legal size the 65535-wide region is out of bounds.
    f.width = 64;
    f.height = 64;
    EXPECT_EQ(VXDeltaFrame::parse(f.encode()), std::unexpected(E::badRegion(0)));
}

// Four regions of every payload rule in a 32 x 16 frame, edited byte by byte below.
VXDeltaFrame baseFrame() {
    // The four areas are 32, 128, 128 and 64, together 352 of the frame's 512 pixels, which leaves
    // room to enlarge one region. The lz4 bytes are filler and not a real block, which works
    // because parsing does not decompress.
    VXDeltaFrame f;
    f.frameID = 7;
    f.baseFrameID = 6;
    f.width = 32;
    f.height = 16;
    f.tileSize = 16;
    f.regions = {
        VXDeltaRegion::copy({0, 0, 8, 4}, 8, 8),
        VXDeltaRegion({8, 0, 16, 8}, Bytes(192, 9), Codec::raw),
        VXDeltaRegion({16, 8, 16, 8}, Codec::cachedRef, 5, Bytes(16, 3)),
        VXDeltaRegion({0, 8, 8, 8}, Codec::lz4, 5, Bytes(10, 4)),
    };
    return f;
}

// Offset of region i's header in the encoded base frame.
size_t regionOffset(const VXDeltaFrame& f, size_t i) {
    // For the base frame the headers start at 28, 52, 264 and 300, and the whole encoding is 330
    // bytes long.
    size_t at = VXDeltaFrame::headerLength;
    for (size_t j = 0; j < i; ++j)
        at += VXDeltaFrame::regionHeaderLength + f.regions[j].payload.size();
    return at;
}

TEST(VXDeltaFrame, ReportsEachDecodeErrorInOrder) {
    const VXDeltaFrame base = baseFrame();
    const Bytes good = base.encode();
    // The unedited bytes must parse, or a refusal below would say nothing about the edit that was
    // made.
    ASSERT_EQ(VXDeltaFrame::parse(good), base);
    auto r = [&](size_t i) { return regionOffset(base, i); };
    auto put16 = [](Bytes& b, size_t at, uint16_t v) { storeLE16(b.data() + at, v); };
    auto put32 = [](Bytes& b, size_t at, uint32_t v) { storeLE32(b.data() + at, v); };

    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        VXDeltaFrameError error;
    };
    // Most cases also break later checks, to show which one wins.
    const Case cases[] = {
        {"over 4 MiB",
         [](Bytes& b) {
             // One byte above 4 MiB. The version is spoiled as well, so the total size has to be
             // looked at before any header field.
             b.resize(4194305);
             b[0] = 9;
         },
         E::tooLarge()},
        {"27 bytes",
         [](Bytes& b) {
             // One byte less than the frame header, again with a bad version: the header must be
             // complete before its fields are judged.
             b.resize(27);
             b[0] = 9;
         },
         E::truncated()},
        {"empty", [](Bytes& b) { b.clear(); }, E::truncated()},
        {"version 2",
         [&](Bytes& b) {
             // The version, a reserved byte and the size are all wrong. The version wins here, and
             // the next multi-line case shows the reserved byte winning over size and count.
             b[0] = 2;
             b[26] = 1;
             put16(b, 20, 31);
         },
         E::badVersion()},
        {"version 0", [](Bytes& b) { b[0] = 0; }, E::badVersion()},
        {"byte 26, before the size",
         [&](Bytes& b) {
             b[26] = 1;
             put16(b, 20, 31);
             put16(b, 2, 0);
         },
         E::reservedNonZero()},
        {"byte 27", [](Bytes& b) { b[27] = 0x80; }, E::reservedNonZero()},
        {"odd width, before the count",
         [&](Bytes& b) {
             put16(b, 20, 31);
             put16(b, 2, 0);
         },
         E::badSize()},
        {"width 0", [&](Bytes& b) { put16(b, 20, 0); }, E::badSize()},
        {"width 1", [&](Bytes& b) { put16(b, 20, 1); }, E::badSize()},
        {"width 8194", [&](Bytes& b) { put16(b, 20, 8194); }, E::badSize()},
        {"odd height", [&](Bytes& b) { put16(b, 22, 15); }, E::badSize()},
        {"height 8194", [&](Bytes& b) { put16(b, 22, 8194); }, E::badSize()},
        {"0 regions", [&](Bytes& b) { put16(b, 2, 0); }, E::badRegionCount()},
        {"65 regions, whatever follows",
         [&](Bytes& b) {
             // After the cut just two bytes follow the frame header. The count is therefore
             // refused before any region header is read, otherwise this would report truncated.
             put16(b, 2, 65);
             b.resize(30);
         },
         E::badRegionCount()},
        {"65535 regions", [&](Bytes& b) { put16(b, 2, 65535); }, E::badRegionCount()},
        {"a fifth region announced", [&](Bytes& b) { put16(b, 2, 5); }, E::truncated()},
        {"region header cut", [&](Bytes& b) { b.resize(r(2) + 19); }, E::truncated()},
        {"codec 5, before reserved and geometry",
         [&](Bytes& b) {
             // Within a region the codec byte at offset 8 comes first, then the reserved bytes 9
             // to 11, then the rectangle. The error carries the unknown byte itself.
             b[r(1) + 8] = 5;
             b[r(1) + 9] = 1;
             put16(b, r(1), 1);
         },
         E::unknownCodec(5)},
        {"codec 255", [&](Bytes& b) { b[r(3) + 8] = 255; }, E::unknownCodec(255)},
        {"reserved byte 9, before geometry",
         [&](Bytes& b) {
             b[r(1) + 9] = 1;
             put16(b, r(1), 1);
         },
         E::reservedNonZero()},
        {"reserved byte 10", [&](Bytes& b) { b[r(2) + 10] = 1; }, E::reservedNonZero()},
        {"reserved byte 11", [&](Bytes& b) { b[r(2) + 11] = 1; }, E::reservedNonZero()},
        {"odd x, before the payload length",
         [&](Bytes& b) {
             // 15 is an odd x and the length is far beyond the data, so the rectangle is judged
             // before the payload length. The number in badRegion is the index of the region at
             // fault.
             put16(b, r(2), 15);
             put32(b, r(2) + 16, 0xFFFFFFFF);
         },
         E::badRegion(2)},
        {"odd y", [&](Bytes& b) { put16(b, r(2) + 2, 7); }, E::badRegion(2)},
        {"odd width", [&](Bytes& b) { put16(b, r(3) + 4, 7); }, E::badRegion(3)},
        {"odd height", [&](Bytes& b) { put16(b, r(3) + 6, 7); }, E::badRegion(3)},
        {"width 0", [&](Bytes& b) { put16(b, r(0) + 4, 0); }, E::badRegion(0)},
        {"height 0", [&](Bytes& b) { put16(b, r(0) + 6, 0); }, E::badRegion(0)},
        {"past the right edge", [&](Bytes& b) { put16(b, r(2), 18); }, E::badRegion(2)},
        {"past the bottom edge", [&](Bytes& b) { put16(b, r(2) + 2, 10); }, E::badRegion(2)},
        {"area sum over the frame", [&](Bytes& b) { put16(b, r(3) + 4, 32); }, E::badRegion(3)},
        {"payload past the end, before the raw length",
         [&](Bytes& b) { put32(b, r(1) + 16, uint32_t(b.size() - r(1) - 19)); }, E::truncated()},
        {"payload length 2^32 - 1", [&](Bytes& b) { put32(b, r(3) + 16, 0xFFFFFFFF); },
         E::truncated()},
        {"raw length one byte long", [&](Bytes& b) { put32(b, r(1) + 16, 193); }, E::badRegion(1)},
        {"copy source odd", [&](Bytes& b) { put16(b, r(0) + 20, 9); }, E::badRegion(0)},
        {"copy source past the right edge", [&](Bytes& b) { put16(b, r(0) + 20, 26); },
         E::badRegion(0)},
        {"copy source past the bottom edge", [&](Bytes& b) { put16(b, r(0) + 22, 14); },
         E::badRegion(0)},
        {"cachedRef length 15", [&](Bytes& b) { put32(b, r(2) + 16, 15); }, E::badRegion(2)},
        {"lz4 payload one byte short, so a byte is left over",
         [&](Bytes& b) { put32(b, r(3) + 16, 9); }, E::trailingBytes()},
        {"one extra byte", [](Bytes& b) { b.push_back(0); }, E::trailingBytes()},
    };
    // Two rows need arithmetic. Widening region 3 to 32 still fits the edges but raises the area
    // sum to 32 + 128 + 128 + 256 = 544, above 512. The overlong payload of region 1 announces 259
    // bytes where 258 remain, one too many for the buffer and also wrong for raw, and truncated
    // has to win.
    for (const auto& c : cases) {
        // Each case starts from a new copy, so edits do not add up from one row to the next.
        Bytes b = good;
        c.edit(b);
        auto got = VXDeltaFrame::parse(b);
        // Stops the test here if the frame parsed after all, since reading the error of a
        // successful result is not allowed.
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(describe(got.error()), describe(c.error)) << c.what;
    }
}

TEST(VXDeltaFrame, RegionRules) {
    auto raw = [](VXPixelRect rect, int64_t length) {
        return VXDeltaRegion(rect, Codec::raw, 0, Bytes(size_t(length), 1));
    };
    auto cached = [](VXPixelRect rect, size_t length) {
        return VXDeltaRegion(rect, Codec::cachedRef, 0, Bytes(length, 2));
    };
    auto copy = [](VXPixelRect rect, int64_t sx, int64_t sy) {
        return VXDeltaRegion::copy(rect, sx, sy);
    };
    // Placed ahead of a faulty region in some cases, so that the expected index is 1 and a parser
    // that reported 0 each time would be caught.
    const VXDeltaRegion fine = raw({0, 0, 2, 2}, 6);
    struct Case {
        const char* what;
        std::vector<VXDeltaRegion> regions;
        std::optional<uint32_t> badRegion; // nothing: decodes
    };
    // The frame is 32x16, so the areas may add up to 512 and no more. 256 + 128 + 128 is accepted,
    // while the whole frame sent twice makes 1024 and the second region is blamed. Compressed
    // payloads have no length rule at this stage, which is why three bytes of lz4 or none of lzfse
    // still parse.
    const Case cases[] = {
        {"raw 16x8 with 192 bytes", {raw({0, 0, 16, 8}, 192)}, {}},
        {"raw 16x8 with 191 bytes", {fine, raw({0, 2, 16, 8}, 191)}, 1},
        {"raw 16x8 with 193 bytes", {raw({0, 0, 16, 8}, 193)}, 0},
        {"at the right edge", {raw({30, 0, 2, 2}, 6)}, {}},
        {"over the right edge", {fine, raw({30, 2, 4, 2}, 12)}, 1},
        {"at the bottom edge", {raw({0, 14, 2, 2}, 6)}, {}},
        {"over the bottom edge", {raw({0, 14, 2, 4}, 12)}, 0},
        {"odd x", {raw({1, 0, 2, 2}, 6)}, 0},
        {"whole frame once", {raw({0, 0, 32, 16}, 768)}, {}},
        {"whole frame twice", {raw({0, 0, 32, 16}, 768), raw({0, 0, 32, 16}, 768)}, 1},
        {"area sum exactly the frame",
         {raw({0, 0, 32, 8}, 384), cached({0, 8, 16, 8}, 16), copy({16, 8, 16, 8}, 0, 0)},
         {}},
        {"cachedRef 16 bytes", {cached({0, 0, 16, 16}, 16)}, {}},
        {"cachedRef 15 bytes", {cached({0, 0, 16, 16}, 15)}, 0},
        {"cachedRef 17 bytes", {fine, cached({0, 0, 16, 16}, 17)}, 1},
        {"copy from the far corner", {copy({0, 0, 8, 8}, 24, 8)}, {}},
        {"copy source partly outside, x", {copy({0, 0, 8, 8}, 26, 8)}, 0},
        {"copy source partly outside, y", {copy({0, 0, 8, 8}, 0, 10)}, 0},
        {"copy source clamped far away", {copy({0, 0, 8, 8}, 0, 70000)}, 0},
        {"copy with 5 payload bytes",
         {VXDeltaRegion({0, 0, 8, 8}, Codec::copy, 0, Bytes{0, 0, 0, 0, 0})},
         0},
        {"lz4 of any length", {VXDeltaRegion({0, 0, 32, 16}, Codec::lz4, 0, Bytes(3, 0))}, {}},
        {"lzfse of no bytes", {VXDeltaRegion({0, 0, 32, 16}, Codec::lzfse, 0, {})}, {}},
    };
    for (const auto& c : cases) {
        VXDeltaFrame f;
        f.width = 32;
        f.height = 16;
        f.regions = c.regions;
        auto got = VXDeltaFrame::parse(f.encode());
        if (!c.badRegion) {
            // The message after << is evaluated just when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(got) << c.what << ": " << describe(got.error());
            EXPECT_EQ(*got, f) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), E::badRegion(*c.badRegion)) << c.what;
        }
    }
}

TEST(VXDeltaFrame, RegionCountAndSizeLimits) {
    VXDeltaFrame f;
    f.width = 64;
    f.height = 64;
    // The 64 regions sit on a grid of 8 pixels and cover 256 of 4096 pixels. Area and bounds are
    // far from their limits, which leaves the count as the one rule being tried.
    for (int i = 0; i < 64; ++i)
        f.regions.emplace_back(VXPixelRect{(i % 8) * 8, (i / 8) * 8, 2, 2}, Bytes(6, uint8_t(i)),
                               Codec::raw);
    EXPECT_EQ(VXDeltaFrame::parse(f.encode()), f);
    // The 65th region lies in a gap of the grid and is valid by itself, so the refusal can come
    // from the count alone.
    f.regions.emplace_back(VXPixelRect{2, 2, 2, 2}, Bytes(6), Codec::raw);
    EXPECT_EQ(VXDeltaFrame::parse(f.encode()), std::unexpected(E::badRegionCount()));

    VXDeltaFrame wide;
    wide.width = 8192;
    wide.height = 2;
    // The region ends at 8190 + 2 = 8192, the largest width accepted. 8194 is even, so it is
    // refused for being too wide and not for being odd.
    wide.regions = {VXDeltaRegion::copy({8190, 0, 2, 2}, 0, 0)};
    EXPECT_EQ(VXDeltaFrame::parse(wide.encode()), wide);
    wide.width = 8194;
    EXPECT_EQ(VXDeltaFrame::parse(wide.encode()), std::unexpected(E::badSize()));
}

// A region's pixels survive the trip: copied out of one picture, compressed, framed, decoded,
// decompressed, checked and pasted into another.
TEST(VXDeltaFrame, RegionsTravelBetweenPictures) {
    NV12Image src = pattern(64, 32);
    // Give the luma rows of the compressed regions something to shorten.
    for (int r = 0; r < 16; ++r)
        std::memset(src.y() + r * src.yStride(), 0x10, 32);
    NV12Image dst(64, 32);
    std::memset(dst.y(), 0, dst.yStride() * 32);
    std::memset(dst.uv(), 0, dst.uvStride() * 16);
    // The first and third rectangle lie in the flattened left part, rows 0 to 15, and go to the
    // two compressors. The second keeps the full pattern and travels raw.
    const std::vector<VXPixelRect> rects{{0, 0, 32, 8}, {32, 16, 32, 16}, {0, 8, 32, 8}};
    const std::vector<Codec> codecs{Codec::lz4, Codec::raw, Codec::lzfse};

    VXDeltaFrame f;
    f.width = 64;
    f.height = 32;
    for (size_t i = 0; i < rects.size(); ++i)
        f.regions.emplace_back(rects[i], VXNV12::copy(rects[i], src), codecs[i]);
    // encode may fall back to raw, and then the test would pass without any decompression. These
    // two lines make sure that both compressors were really used.
    EXPECT_EQ(f.regions[0].codec, Codec::lz4);
    EXPECT_EQ(f.regions[2].codec, Codec::lzfse);
    auto got = VXDeltaFrame::parse(f.encode());
    ASSERT_TRUE(got);
    for (const auto& region : got->regions) {
        // Decompression, the length check and the hash check all happen in this call. paste ends
        // the process on a wrong length, so the result is tested before it is used.
        auto pixels = region.decodedNV12();
        ASSERT_TRUE(pixels) << region.rect.description();
        VXNV12::paste(*pixels, region.rect, dst);
    }
    // Just the rectangles are compared, because the rest of dst was cleared and received nothing.
    for (const auto& rect : rects)
        EXPECT_EQ(VXNV12::copy(rect, dst), VXNV12::copy(rect, src)) << rect.description();
}

// Another LZ4 implementation reads our blocks, and we read its blocks.
TEST(VXDeltaCodec, LZ4BlocksMatchPythonLZ4) {
    const std::string python = "/usr/bin/python3";
    // A trial import decides whether the comparison can run at all, so a machine without the
    // Python module skips the test and does not fail it.
    if (test::run(python + " -c 'import lz4.block'").status != 0)
        GTEST_SKIP() << "python3-lz4 is not installed";
    for (uint32_t seed : {11u, 12u}) {
        // Adding the seed gives lengths of 24587 and 24588, so the blocks do not end on a round
        // size.
        Bytes input = screenLike(24576 + seed, seed);
        const std::string n = std::to_string(input.size());

        auto [codec, ours] = Codec::encode(input, Codec::lz4);
        ASSERT_EQ(codec, Codec::lz4);
        // Our block has no length in front of it, so the size must be passed to Python separately.
        auto theirsRead =
            test::run(python +
                          " -c 'import sys,lz4.block; sys.stdout.buffer.write(lz4.block.decompress("
                          "sys.stdin.buffer.read(), uncompressed_size=" +
                          n + "))'",
                      textOf(ours));
        ASSERT_EQ(theirsRead.status, 0);
        EXPECT_EQ(theirsRead.out, textOf(input));

        // By default the Python module puts the uncompressed size in front of the block.
        // store_size=False leaves it out, and decode gets a bare block like the ones encode makes.
        auto theirs = test::run(python + " -c 'import sys,lz4.block; sys.stdout.buffer.write("
                                         "lz4.block.compress(sys.stdin.buffer.read(), "
                                         "store_size=False))'",
                                textOf(input));
        ASSERT_EQ(theirs.status, 0);
        Bytes block(theirs.out.begin(), theirs.out.end());
        ASSERT_LT(block.size(), input.size());
        EXPECT_EQ(Codec::decode(block, Codec::lz4, int64_t(input.size())), input);
        // The exact length rule has to hold for blocks from another compressor too, whose
        // sequences may end differently from ours.
        EXPECT_EQ(Codec::decode(block, Codec::lz4, int64_t(input.size()) - 1), std::nullopt);
    }
}

} // namespace
} // namespace vx
