#include "platform/compression/Lzfse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/Hex.h"
#include "compression/ScreenContent.h"
#include "platform/crypto/Sha256.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::hexBytes;
using test::Screen;
using test::screenRegion;

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes encode(ByteSpan in, LzfseBlocks blocks) {
    Bytes out(lzfseEncodeBound(in.size()));
    auto n = lzfseEncode(in, out, blocks);
    EXPECT_TRUE(n) << in.size();
    out.resize(n.value_or(0));
    return out;
}

// ---- Round trips ----

TEST(Lzfse, ScreenRegionsRoundTripWithEveryBlockKind) {
    struct Case {
        Screen kind;
        int w, h;
    } cases[] = {
        {Screen::text, 64, 64},    {Screen::text, 256, 128},   {Screen::text, 1920, 1080},
        {Screen::flat, 64, 64},    {Screen::flat, 640, 480},   {Screen::noisy, 64, 64},
        {Screen::noisy, 320, 240}, {Screen::noisy, 1280, 720},
    };
    for (const Case& c : cases) {
        Bytes in = screenRegion(c.kind, c.w, c.h, uint32_t(c.w + c.h));
        for (LzfseBlocks blocks : {LzfseBlocks::automatic, LzfseBlocks::lzvn, LzfseBlocks::fse}) {
            SCOPED_TRACE(testing::Message()
                         << name(c.kind) << " " << c.w << "x" << c.h << " blocks " << int(blocks));
            Bytes stream = encode(in, blocks);
            EXPECT_EQ(lzfseDecompress(stream, in.size()), in);
            EXPECT_FALSE(lzfseDecompress(stream, in.size() - 1));
            EXPECT_FALSE(lzfseDecompress(stream, in.size() + 1));
        }
        auto packed = lzfseCompress(in);
        if (c.kind != Screen::noisy) {
            ASSERT_TRUE(packed) << name(c.kind);
            EXPECT_LT(packed->size(), in.size() / 4) << name(c.kind) << " " << c.w;
        }
        if (packed) {
            EXPECT_EQ(lzfseDecompress(*packed, in.size()), in);
        }
    }
}

TEST(Lzfse, LongRunsAndLongLiteralStretchesRoundTrip) {
    // A few megabytes of one colour (matches far longer than one L, M, D triple codes), and
    // stretches of noise longer than a block's literals, next to each other.
    Bytes flat(5 << 20, 0x80);
    std::mt19937 rng(11);
    Bytes mixed(300'000);
    for (size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = (i / 70'000) % 2 ? uint8_t(rng()) : uint8_t(i / 1000);
    for (const Bytes& in : {flat, mixed})
        for (LzfseBlocks blocks : {LzfseBlocks::automatic, LzfseBlocks::lzvn, LzfseBlocks::fse}) {
            Bytes stream = encode(in, blocks);
            EXPECT_EQ(lzfseDecompress(stream, in.size()), in) << in.size() << " " << int(blocks);
        }
    EXPECT_LT(encode(flat, LzfseBlocks::automatic).size(), 20'000u);
}

TEST(Lzfse, EmptyAndOneByteInputs) {
    Bytes out(16);
    auto n = lzfseEncode({}, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(*n)), bytesOf("bvx$"));
    EXPECT_TRUE(lzfseDecode(bytesOf("bvx$"), {}));
    EXPECT_FALSE(lzfseCompress({}));

    Bytes one{0x5A};
    for (LzfseBlocks blocks : {LzfseBlocks::automatic, LzfseBlocks::lzvn, LzfseBlocks::fse})
        EXPECT_EQ(lzfseDecompress(encode(one, blocks), 1), one) << int(blocks);
    EXPECT_FALSE(lzfseCompress(one));
    EXPECT_FALSE(lzfseEncode(one, std::span<uint8_t>(out).first(1)));
}

TEST(Lzfse, CompressedFormIsKeptOnlyWhenStrictlySmaller) {
    std::mt19937 rng(5);
    Bytes noise(10'000);
    for (auto& b : noise)
        b = uint8_t(rng());
    EXPECT_FALSE(lzfseCompress(noise));
    Bytes out(noise.size());
    EXPECT_FALSE(lzfseEncode(noise, out));
    // Given room, the noise is stored as it is, with the block and stream framing only.
    Bytes stream = encode(noise, LzfseBlocks::automatic);
    EXPECT_EQ(stream.size(), noise.size() + 12);
    EXPECT_EQ(lzfseDecompress(stream, noise.size()), noise);
}

// ---- Streams made by hand from the format ----

// The FSE block of the vectors: literals "abbabaab" and the triples (L 4, M 19, D 4) and
// (L 4, M 21, D 5), making "abba", 19 bytes copied from 4 back, "baab", 21 from 5 back.
// Tables: L symbol 4 (value 4) owns all 64 states, M symbol 16 (values 16 to 23, 3 extra bits)
// all 64, D symbol 4 (values 4 and 5, 1 extra bit) all 256, so that the triples cost only their
// extra bits, read from the top of the L, M, D stream: M-16 = 011, D-4 = 0, M-16 = 101,
// D-4 = 1, one byte 0x6B after the 8 zero bytes that open the stream.
// 'a' and 'b' own 512 of the 1024 literal states each, which makes a state a shift register:
// its top bit is the next literal of its stream (stream k carries literals k and k + 4) and
// each literal shifts in one bit, here 0, one zero byte in all. Initial states: "ab" 256,
// "ba" 512, "ba" 512, "ab" 256.
const std::string kFseOutput = "abbaabbaabbaabbaabbaabbbaabbbaabbbaabbbaabbbaabb";

struct FseFields {
    uint32_t raw = 48, literals = 8, matches = 2, literalPayload = 1, lmdPayload = 9;
    int32_t literalBits = 0, lmdBits = 0;
    uint16_t literalStates[4] = {256, 512, 512, 256};
    uint16_t l = 0, m = 0, d = 0;
    Bytes payload = hexBytes("00 0000000000000000 6B");
};

std::array<uint16_t, 360> fseFrequencies() {
    std::array<uint16_t, 360> f{};
    f[4] = 64;          // L
    f[20 + 16] = 64;    // M
    f[40 + 4] = 256;    // D
    f[104 + 'a'] = 512; // literals
    f[104 + 'b'] = 512;
    return f;
}

Bytes v1Block(const FseFields& b, std::array<uint16_t, 360> freq = fseFrequencies()) {
    ByteWriter w;
    w.text("bvx1");
    for (uint32_t v : {b.raw, b.literalPayload + b.lmdPayload, b.literals, b.matches,
                       b.literalPayload, b.lmdPayload, uint32_t(b.literalBits)})
        w.u32le(v);
    for (uint16_t s : b.literalStates)
        w.u16le(s);
    w.u32le(uint32_t(b.lmdBits));
    for (uint16_t s : {b.l, b.m, b.d})
        w.u16le(s);
    for (uint16_t f : freq)
        w.u16le(f);
    w.zeros(2);
    w.bytes(b.payload);
    return w.take();
}

// The frequencies above in the prefix code of "bvx2" headers, low bits first: 0 is 00, and
// 64, 256, 512 take 14 bits each, 1111 then the value less 24 in 10 bits.
const Bytes kCodedFrequencies = hexBytes("008f0200000000000000f02800008f0e0000000000000000000000000"
                                         "00000000000000000000000000000000000000000"
                                         "0000000000c0a3f7e8010000000000000000000000000000000000000"
                                         "00000000000000000000000000000000000000000");

Bytes v2Block(const FseFields& b, uint32_t headerSize = 32 + 98) {
    ByteWriter w;
    w.text("bvx2");
    w.u32le(b.raw);
    w.u64le(uint64_t(b.literals) | uint64_t(b.literalPayload) << 20 | uint64_t(b.matches) << 40 |
            uint64_t(b.literalBits + 7) << 60);
    w.u64le(uint64_t(b.literalStates[0]) | uint64_t(b.literalStates[1]) << 10 |
            uint64_t(b.literalStates[2]) << 20 | uint64_t(b.literalStates[3]) << 30 |
            uint64_t(b.lmdPayload) << 40 | uint64_t(b.lmdBits + 7) << 60);
    w.u64le(uint64_t(headerSize) | uint64_t(b.l) << 32 | uint64_t(b.m) << 42 | uint64_t(b.d) << 52);
    w.bytes(kCodedFrequencies);
    w.bytes(b.payload);
    return w.take();
}

Bytes lzvnBlock(uint32_t raw, const Bytes& ops) {
    ByteWriter w;
    w.text("bvxn");
    w.u32le(raw);
    w.u32le(uint32_t(ops.size()));
    w.bytes(ops);
    return w.take();
}

Bytes stored(std::string_view s) {
    ByteWriter w;
    w.text("bvx-");
    w.u32le(uint32_t(s.size()));
    w.text(s);
    return w.take();
}

const Bytes kEnd = bytesOf("bvx$");
const Bytes kLzvnEos = hexBytes("06 00000000000000");

// Every LZVN opcode kind once.
// clang-format off
const Bytes kLzvnOps = concat({
    hexBytes("E3"), bytesOf("abc"),       // 3 literals
    hexBytes("30 03"),                    // small distance: no literal, match 9 at distance 3
    hexBytes("46"), bytesOf("-"),         // previous distance: 1 literal, match 3
    hexBytes("B4 0900"), bytesOf("xy"),   // medium distance: 2 literals, match 20 at distance 2
    hexBytes("F5"),                       // match 5 at the previous distance
    hexBytes("0E"),                       // no operation
    hexBytes("0F 2800"),                  // large distance: match 4 at distance 40
    hexBytes("E0 00"), bytesOf("0123456789ABCDEF"), // 16 literals
    hexBytes("F0 04"),                    // match 20 at the previous distance
    kLzvnEos,
});
// clang-format on
const std::string kLzvnOutput =
    "abcabcabcabc-bc-xyxyxyxyxyxyxyxyxyxyxyxyxyxabca0123456789ABCDEFyxyxyxyxyxyxyxyxyxyx";

TEST(Lzfse, DecodesHandMadeStreamsOfEveryBlockKind) {
    struct Case {
        const char* name;
        Bytes stream;
        std::string out;
    } cases[] = {
        {"end of stream only", kEnd, ""},
        {"stored", concat({stored("hello"), kEnd}), "hello"},
        {"empty stored block", concat({stored(""), stored("x"), kEnd}), "x"},
        {"lzvn", concat({lzvnBlock(83, kLzvnOps), kEnd}), kLzvnOutput},
        {"fse, plain tables", concat({v1Block({}), kEnd}), kFseOutput},
        {"fse, coded tables", concat({v2Block({}), kEnd}), kFseOutput},
        // Matches reach back into earlier blocks of other kinds.
        {"blocks of every kind",
         concat({stored("hello world "), lzvnBlock(5, concat({hexBytes("10 0C"), kLzvnEos})),
                 v2Block({}), lzvnBlock(6, concat({hexBytes("E1 21 17 4200"), kLzvnEos})),
                 v1Block({}), kEnd}),
         "hello world hello" + kFseOutput + "!" + "hello" + kFseOutput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lzfseDecompress(c.stream, c.out.size()), bytesOf(c.out));
        EXPECT_FALSE(lzfseDecompress(c.stream, c.out.size() + 1));
        if (!c.out.empty()) {
            EXPECT_FALSE(lzfseDecompress(c.stream, c.out.size() - 1));
        }
    }
}

// Streams published as the output of other encoders, with what they decode to.
TEST(Lzfse, DecodesStreamsWrittenByOtherEncoders) {
    // "abc" 100 times, one LZVN block.
    Bytes abc = *lzfseDecompress(
        hexBytes("6276786e2c01000013000000c803616263f0fff005e163060000000000000062767824"), 300);
    std::string expected;
    for (int i = 0; i < 100; ++i)
        expected += "abc";
    EXPECT_EQ(abc, bytesOf(expected));

    // 4096 times 'A', one FSE block.
    EXPECT_EQ(lzfseDecompress(
                  hexBytes("6276783200100000040000000003007000000000000c0050830000002490000ce7d7"
                           "5c030000005c03000000c04ff0937c0f000000000000000000000000000000000000"
                           "00000000000000000000000000c0a30f000000000000000000000000000000000000"
                           "00000000000000000000000000000000000000000000000000000000000000000000"
                           "0000003456ff3f62767824"),
                  4096),
              Bytes(4096, 'A'));

    // 14047 bytes of placeholder text, one FSE block with rich tables.
    auto text =
        lzfseDecompress(hexBytes("62767832df360000a401200e000d0030b92c8bef56220070a50000003984"
                                 "70085f00b0000000383e59c0f1090000005fc027710c0000fc031c1f03c7"
                                 "700cc70000000000000000006c00003600000000005f07000000e7000000"
                                 "00100060418004120000e06338f9061e8067629dacdf013e836fe041f807"
                                 "be80fd14fc0e3fc29f704700000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000101288d24318d9f446277ac6"
                                 "885a4b5dea360854e4c4616262d667f9f1ff53187e598fe2f5ddf7b768f4"
                                 "bcc1f6441b9e55e0d1be84b4b91544337f11c4d0d615068c79817f5d19f2"
                                 "09c83975cf9669b7f3d1024d9cc795e8ac449090696a7660585fac1a891c"
                                 "40557bb46c1b62a35ab2608d574e82ba9f3956d0f811370c78d69b24240f"
                                 "fd80ec4eccb6dc1e7f1c6f2f276a71e9c73183844c3dce83088eeed6c77c"
                                 "3e35316f414db430fcd2e22d0c07998d601addd5907f852df080386fe69e"
                                 "b78675198704b4bf5361caaf482e9333c6de0d46fbf87b4387fc6ac57116"
                                 "0300000000000000000066b7fffffff3fffa3ff7ff1fd2273e1f85c5f04f"
                                 "0f4945ab8462767824"),
                        14047);
    ASSERT_TRUE(text);
    EXPECT_EQ(hex(sha256(*text)),
              "73d3dd96ca2e2f0144a117019256d770ee7c6febeaee09b24956c723ae22b529");
}

TEST(Lzfse, MalformedStreamsAreRefused) {
    auto fields = [](auto change) {
        FseFields f;
        change(f);
        return f;
    };
    auto freq = fseFrequencies();
    freq[40 + 4] = 255; // D frequencies one short of the 256 states
    auto empty = fseFrequencies();
    empty[4] = 0, empty[0] = 64;            // every L is 0
    empty[20 + 16] = 0, empty[20 + 0] = 64; // every M is 0
    struct Case {
        const char* name;
        Bytes stream;
        size_t size;
    } cases[] = {
        {"no end of stream", stored("hello"), 5},
        {"bytes after the end of stream", concat({stored("hello"), kEnd, {0}}), 5},
        {"unknown block", concat({bytesOf("bvx3"), kEnd}), 0},
        {"truncated magic", bytesOf("bvx"), 0},
        {"empty stream", {}, 0},
        {"stored block past its stream",
         concat({hexBytes("6276782D 0A000000"), bytesOf("hello"), kEnd}), 10},
        {"lzvn match before any distance",
         concat({lzvnBlock(3, concat({hexBytes("F3"), kLzvnEos})), kEnd}), 3},
        {"lzvn distance before the output",
         concat({lzvnBlock(4, concat({hexBytes("E1 61 00 02"), kLzvnEos})), kEnd}), 4},
        {"lzvn undefined opcode",
         concat({lzvnBlock(1, concat({hexBytes("E1 61 70"), kLzvnEos})), kEnd}), 1},
        {"lzvn without end of stream", concat({lzvnBlock(1, hexBytes("E1 61")), kEnd}), 1},
        {"lzvn bytes after its end",
         concat({lzvnBlock(1, concat({hexBytes("E1 61"), kLzvnEos, hexBytes("0E")})), kEnd}), 1},
        {"lzvn end of stream cut short", concat({lzvnBlock(1, hexBytes("E1 61 06 0000")), kEnd}),
         1},
        {"lzvn output short of its count",
         concat({lzvnBlock(2, concat({hexBytes("E1 61"), kLzvnEos})), kEnd}), 2},
        {"fse literals not a multiple of four",
         concat({v1Block(fields([](FseFields& f) { f.literals = 6; })), kEnd}), 48},
        {"fse state out of range", concat({v1Block(fields([](FseFields& f) { f.l = 64; })), kEnd}),
         48},
        {"fse literal state out of range",
         concat({v1Block(fields([](FseFields& f) { f.literalStates[2] = 1024; })), kEnd}), 48},
        {"fse frequencies not adding up", concat({v1Block({}, freq), kEnd}), 48},
        // Triples (0, 0, 4) and (0, 0, 5) after five stored bytes: valid distances, no output.
        {"fse triples producing nothing",
         concat({stored("abcde"),
                 v1Block(fields([](FseFields& f) {
                             f.raw = f.literals = f.literalPayload = 0;
                             f.lmdPayload = 10;
                         }),
                         empty),
                 kEnd}),
         5},
        {"fse bit count out of range",
         concat({v1Block(fields([](FseFields& f) { f.literalBits = 1; })), kEnd}), 48},
        {"fse literal stream exhausted",
         concat({v1Block(fields([](FseFields& f) {
                     f.literalPayload = 0;
                     f.lmdPayload = 10;
                 })),
                 kEnd}),
         48},
        {"fse distance before the output",
         concat({v2Block(fields([](FseFields& f) { f.payload.back() = 0x7B; })), kEnd}), 48},
        {"fse block longer than its count",
         concat({v2Block(fields([](FseFields& f) { f.raw = 47; })), kEnd}), 47},
        {"fse payload past the stream",
         concat({v2Block(fields([](FseFields& f) { f.lmdPayload = 14; })), kEnd}), 48},
        {"fse header shorter than its fixed part", concat({v2Block({}, 31), kEnd}), 48},
        {"fse header past the stream", concat({v2Block({}, 4000), kEnd}), 48},
        {"fse coded tables cut short", concat({v2Block({}, 32 + 97), kEnd}), 48},
    };
    for (const Case& c : cases) {
        Bytes out(c.size);
        EXPECT_FALSE(lzfseDecode(c.stream, out)) << c.name;
    }
}

} // namespace
} // namespace vx
