/*
 * Checks that random draws differ from one another and cover the byte range evenly, and that the
 * constant-time comparison gives the same answer as a plain one, including for unequal lengths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/crypto/Crypto.h"

namespace vx {
namespace {

TEST(Random, DrawsAreFreshAndSpreadOverAllByteValues) {
    EXPECT_TRUE(randomBytes(0).empty());
    Bytes a = randomBytes(32);
    Bytes b = randomBytes(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_NE(randomArray<16>(), randomArray<16>());
    // 64 KiB: every byte value shows up, none far more often than the 256 expected.
    std::array<int, 256> counts{};
    for (uint8_t x : randomBytes(65536))
        ++counts[x];
    // Each count has a standard deviation of about 16, so 150 and 370 lie more than six deviations
    // from 256 and a chance failure is very unlikely.
    EXPECT_GT(*std::min_element(counts.begin(), counts.end()), 150);
    EXPECT_LT(*std::max_element(counts.begin(), counts.end()), 370);
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
    const Bytes base = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        Bytes other;
        bool equal;
    };
    const Case cases[] = {
        {base, true},
        {{9, 2, 3, 4, 5, 6, 7, 8}, false},    // first byte
        {{1, 2, 3, 4, 5, 6, 7, 9}, false},    // last byte
        {{1, 2, 3, 4, 5, 6, 7}, false},       // prefix
        {{1, 2, 3, 4, 5, 6, 7, 8, 0}, false}, // longer
        {{}, false},
    };
    // Both argument orders are tried, so a comparison that trusts the length of only one side
    // would be caught.
    for (const auto& c : cases) {
        EXPECT_EQ(constantTimeEqual(base, c.other), c.equal);
        EXPECT_EQ(constantTimeEqual(c.other, base), c.equal);
    }
    EXPECT_TRUE(constantTimeEqual({}, {}));
}

} // namespace
} // namespace vx
