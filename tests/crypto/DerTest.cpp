/*
 * Pins the exact bytes that the DER helpers produce, mostly by comparing their hex form with
 * literals. The cases sit on both sides of the points where an encoding changes shape, such as 127
 * and 128 for lengths or the last second of 2049 for times. The tests share no state, so they can
 * run in any order.
 */
#include "platform/crypto/Der.h"

#include <gtest/gtest.h>

#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::hexBytes;

// From 128 up, the first byte is 0x80 plus the number of length bytes that follow, so 256 becomes
// 82 01 00.
TEST(DER, LengthUsesTheShortFormBelow128AndMinimalLongFormsAbove) {
    struct Case {
        size_t n;
        const char* hex;
    } cases[] = {
        {0, "00"},       {127, "7f"},       {128, "8180"},       {255, "81ff"},
        {256, "820100"}, {65535, "82ffff"}, {65536, "83010000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(DER::length(c.n)), c.hex) << c.n;
}

// The input is an unsigned big-endian number. Leading zeros go, but one zero byte returns when the
// top bit is set, or 80 would read as negative.
TEST(DER, IntegerIsMinimalAndPositive) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "020100"},
        {"0000", "020100"},
        {"007f", "02017f"},
        {"80", "02020080"},
        {"00000080 01", "0203008001"},
        {"7fffffffffffffff", "02087fffffffffffffff"},
        {"0000001234", "02021234"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(DER::integer(hexBytes(c.in))), c.out) << c.in;
}

TEST(DER, UtcTimeIsTwoDigitYearInUtc) {
    EXPECT_EQ(hex(DER::utcTime(0)), "170d" + hex(bytesOf("700101000000Z")));
    // Skips the tag and length bytes, leaving the 13 characters of the time.
    EXPECT_EQ(textOf(DER::utcTime(1'700'000'000)).substr(2), "231114221320Z");
    EXPECT_EQ(textOf(DER::utcTime(2'082'758'399)).substr(2), "351231235959Z");
}

// Two year digits stop naming the right century in 2050; certificate times switch to
// GeneralizedTime there, as X.509 readers expect.
TEST(DER, ValidityTimeTakesFourYearDigitsFrom2050) {
    EXPECT_EQ(DER::validityTime(1'700'000'000), DER::utcTime(1'700'000'000));
    EXPECT_EQ(hex(DER::validityTime(2'524'607'999)), "170d" + hex(bytesOf("491231235959Z")));
    EXPECT_EQ(hex(DER::validityTime(2'524'608'000)), "180f" + hex(bytesOf("20500101000000Z")));
    EXPECT_EQ(hex(DER::validityTime(2'839'845'600)), "180f" + hex(bytesOf("20591228140000Z")));
}

TEST(DER, ConstructedElementsCarryTheLengthOfTheirParts) {
    Bytes a = hexBytes("0500");
    Bytes b = hexBytes("020101");
    EXPECT_EQ(hex(DER::seq({a, b})), "30050500020101");
    EXPECT_EQ(hex(DER::set({a})), "31020500");
    EXPECT_EQ(hex(DER::explicitTag(0, b)), "a003020101");
    // The 00 after the length counts unused bits and is itself part of the length, 3.
    EXPECT_EQ(hex(DER::bitString(hexBytes("04ab"))), "03030004ab");
    EXPECT_EQ(hex(DER::utf8String("Mac")), "0c034d6163");
    // 300 is 0x012c, which takes two length bytes, so the header has four bytes and the whole
    // element 304.
    Bytes big(300, 0x41);
    Bytes wrapped = DER::seq({big});
    EXPECT_EQ(hex(ByteSpan(wrapped).first(4)), "3082012c");
    EXPECT_EQ(wrapped.size(), 304u);
}

} // namespace
} // namespace vx
