/*
 * Checks both directions of the conversion between float samples and 16-bit PCM, at the edges of
 * the range as well as inside it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/audio/PcmConvert.h"

namespace vx {
namespace {

TEST(PcmConvert, FloatTo16BitRoundsToNearestAndSaturates) {
    // One 16-bit unit: 0.6 of it rounds to 1, 0.4 to 0.
    constexpr float step = 1.0f / 32767;
    const struct {
        float in;
        int16_t out;
    } cases[] = {
        {0.0f, 0},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.6f * step, 1},
        {0.4f * step, 0},
        {-0.6f * step, -1},
        {100.4f * step, 100},
        {1.5f, 32767},
        {-1.5f, -32768},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pcm16FromFloat(c.in), c.out) << c.in;
}

TEST(PcmConvert, SixteenBitToFloatDividesBy32768) {
    // Exact comparison works because dividing by a power of two loses nothing here.
    EXPECT_EQ(floatFromPcm16(0), 0.0f);
    EXPECT_EQ(floatFromPcm16(-32768), -1.0f);
    EXPECT_EQ(floatFromPcm16(16384), 0.5f);
    EXPECT_EQ(floatFromPcm16(32767), 32767.0f / 32768);
}

} // namespace
} // namespace vx
