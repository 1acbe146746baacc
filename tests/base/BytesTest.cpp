/*
 * Exercises the cursor-style byte reader and writer and the hex conversion that other tests rely
 * on for expected values. Values written in either byte order must read back the same, and a read
 * that fails must leave the position alone.
 */
#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

TEST(ByteReader, ReadsBothByteOrdersAndRefusesShortReadsWithoutMoving) {
    Bytes data = test::hexBytes("01 02 03 04 05 06 07 08 09");
    ByteReader r(data);
    EXPECT_EQ(r.u16le(), 0x0201);
    EXPECT_EQ(r.u16be(), 0x0304);
    EXPECT_EQ(r.u32le(), 0x08070605u);
    // The reads so far took 2 + 2 + 4 of the nine bytes. The refused one must not consume the last
    // byte, which u8 then returns.
    EXPECT_EQ(r.u16le(), std::nullopt);  // one byte left
    EXPECT_EQ(r.position(), 8u);
    EXPECT_EQ(r.u8(), 9);
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.bytes(1).has_value());
    EXPECT_TRUE(r.bytes(0).has_value());
}

TEST(ByteWriter, WritesWhatTheReaderReads) {
    ByteWriter w;
    w.u64be(0x0102030405060708ull);
    w.u64le(0x0102030405060708ull);
    w.u32be(0xA1B2C3D4u);
    EXPECT_EQ(hex(w.data()), "01020304050607080807060504030201a1b2c3d4");
    ByteReader r(w.data());
    EXPECT_EQ(r.u64be(), 0x0102030405060708ull);
    EXPECT_EQ(r.u64le(), 0x0102030405060708ull);
    EXPECT_EQ(r.u32be(), 0xA1B2C3D4u);
}

TEST(Hex, ParsesEitherCaseAndRefusesOddOrBadText) {
    EXPECT_EQ(parseHex("00ffA0"), (Bytes{0x00, 0xff, 0xa0}));
    EXPECT_EQ(parseHex(""), Bytes{});
    for (const char* bad : {"0", "abc", "0g", "g0", " 00", "0x00"}) {
        EXPECT_EQ(parseHex(bad), std::nullopt) << bad;
    }
    // All 256 byte values make the round trip in both letter cases.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
    EXPECT_EQ(parseHex(hexUpper(all)), all);
    EXPECT_EQ(parseHex(hex(all)), all);
}

}  // namespace
}  // namespace vx
