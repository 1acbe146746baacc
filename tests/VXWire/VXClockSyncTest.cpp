/*
 * Checks a clock exchange between a client and a host. The client sends a ping carrying its own
 * time c0, the host answers with a pong that echoes c0 and adds its time h, and the client takes
 * the pong in at its time c3. The pair (c0, c3) gives a round trip and a midpoint, and h minus the
 * midpoint is the offset between the clocks. Samples gather in a window of fixed size, one of them
 * is picked as the best, and its offset drives the conversions in both directions.
 */
#include <gtest/gtest.h>

#include <string>

#include "VXWire/session/VXClockSync.h"

namespace vx {
namespace {

using Sample = VXClockSync::Sample;

// Plays the host's side for one ping and gives nullopt when the host stays silent. The default
// host time explains the "h":42 in the expected pongs below.
std::optional<std::string> answer(const std::string& ping, uint64_t hostNowUs = 42) {
    auto out = VXClockSync::pong(bytesOf(ping), hostNowUs);
    if (!out) return std::nullopt;
    return std::string(textOf(*out));
}

TEST(VXClockSync, WritesCompactJSON) {
    EXPECT_EQ(textOf(VXClockSync::ping(0)), R"({"kind":"clock_ping","c0":0})");
    // The largest 64-bit value must come out digit for digit; a detour through a double would
    // round it, since a double holds whole numbers exactly only up to 2^53.
    EXPECT_EQ(textOf(VXClockSync::ping(UINT64_MAX)),
              R"({"kind":"clock_ping","c0":18446744073709551615})");
    EXPECT_EQ(answer(std::string(textOf(VXClockSync::ping(123))), 456),
              R"({"kind":"clock_pong","c0":123,"h":456})");
}

TEST(VXClockSync, AnswersOnlyPingsWithAWholeNonNegativeClock) {
    const std::string pong42 = R"({"kind":"clock_pong","c0":7,"h":42})";
    // A valid ping of exactly 256 bytes: padded with a further member.
    std::string prefix = R"({"kind":"clock_ping","c0":7,"pad":")";
    // The 2 taken off makes room for the closing quote and brace, so prefix, padding and ending
    // add up to 256. The next string takes off only 1 and so ends at 257, one byte over the limit.
    std::string longest = prefix + std::string(256 - prefix.size() - 2, 'x') + "\"}";
    ASSERT_EQ(longest.size(), 256u);
    std::string tooLong = prefix + std::string(256 - prefix.size() - 1, 'x') + "\"}";

    struct Case {
        std::string name;
        std::string ping;
        // nullopt means that no pong is produced at all, not that an error message is sent.
        std::optional<std::string> pong;
    } cases[] = {
        {"members in another order, extra ones",
         R"({"x":[1,{"y":null}],"c0":7,"kind":"clock_ping"})", pong42},
        {"white space inside", "{ \"kind\" : \"clock_ping\" ,\n\"c0\" : 7 }", pong42},
        {"largest clock", R"({"kind":"clock_ping","c0":18446744073709551615})",
         R"({"kind":"clock_pong","c0":18446744073709551615,"h":42})"},
        {"clock zero", R"({"kind":"clock_ping","c0":0})", R"({"kind":"clock_pong","c0":0,"h":42})"},
        {"minus zero is zero", R"({"kind":"clock_ping","c0":-0})",
         R"({"kind":"clock_pong","c0":0,"h":42})"},
        {"256 bytes", longest, pong42},
        {"257 bytes", tooLong, std::nullopt},
        {"clock beyond 64 bits", R"({"kind":"clock_ping","c0":18446744073709551616})",
         std::nullopt},
        {"negative clock", R"({"kind":"clock_ping","c0":-1})", std::nullopt},
        {"fractional clock", R"({"kind":"clock_ping","c0":7.5})", std::nullopt},
        {"integral value written as a fraction", R"({"kind":"clock_ping","c0":7.0})", std::nullopt},
        {"exponent", R"({"kind":"clock_ping","c0":7e0})", std::nullopt},
        {"clock as a string", R"({"kind":"clock_ping","c0":"7"})", std::nullopt},
        {"clock missing", R"({"kind":"clock_ping"})", std::nullopt},
        {"a pong is not answered", pong42, std::nullopt},
        {"kind not a string", R"({"kind":1,"c0":7})", std::nullopt},
        {"kind in another case", R"({"kind":"Clock_ping","c0":7})", std::nullopt},
        {"leading white space", R"( {"kind":"clock_ping","c0":7})", std::nullopt},
        {"trailing garbage", R"({"kind":"clock_ping","c0":7}x)", std::nullopt},
        {"cut off", R"({"kind":"clock_ping","c0":7)", std::nullopt},
        {"array", R"([{"kind":"clock_ping","c0":7}])", std::nullopt},
        {"invalid UTF-8 in a string", "{\"kind\":\"clock_ping\",\"c0\":7,\"n\":\"\xFF\"}",
         std::nullopt},
        {"empty", "", std::nullopt},
        {"deep nesting", "{\"a\":" + std::string(120, '[') + std::string(120, ']') + "}",
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer(c.ping), c.pong) << c.name;
}

TEST(VXClockSync, ReceivingAPongAddsOneSample) {
    struct Case {
        std::string name;
        std::string pong;
        // Client time at which the pong arrives. With c0 1000 and c3 1200 the round trip is 200
        // and the midpoint 1100, so a host time of 5000 gives the offset 3900. The offset is
        // signed: c0 1000, c3 1002 and h 10 give 10 - 1001 = -991.
        uint64_t c3;
        std::optional<Sample> sample;
    } cases[] = {
        {"answer one after its ping", R"({"kind":"clock_pong","c0":1000,"h":5000})", 1200,
         Sample{200, 3900}},
        {"received at the sending instant", R"({"h":5000,"kind":"clock_pong","c0":1000})", 1000,
         Sample{0, 4000}},
        {"received before it was sent", R"({"kind":"clock_pong","c0":1000,"h":5000})", 999,
         std::nullopt},
        {"host clock behind", R"({"kind":"clock_pong","c0":1000,"h":10})", 1002, Sample{2, -991}},
        {"host time missing", R"({"kind":"clock_pong","c0":1000})", 1200, std::nullopt},
        {"host time negative", R"({"kind":"clock_pong","c0":1000,"h":-5})", 1200, std::nullopt},
        {"a ping", R"({"kind":"clock_ping","c0":1000,"h":5000})", 1200, std::nullopt},
        {"not JSON", "clock_pong", 1200, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new object for each case, so that best() can only return the sample of this pong, or
        // nothing if it was refused.
        VXClockSync sync(4);
        EXPECT_EQ(sync.receive(bytesOf(c.pong), c.c3), c.sample.has_value()) << c.name;
        EXPECT_EQ(sync.best(), c.sample) << c.name;
    }
}

TEST(VXClockSync, OffsetIsTakenAtTheFlooredMidpoint) {
    constexpr uint64_t top = UINT64_MAX;
    struct Case {
        uint64_t c0, c3;
        // Equals c0 + (c3 - c0) / 2 in whole numbers: 3 and 6 give 3 + 1 = 4. Halving the
        // difference instead of the sum keeps the rows near the top of the range from overflowing.
        uint64_t midpoint;
    } cases[] = {
        {3, 5, 4},
        {3, 6, 4},
        {4, 6, 5},
        {4, 7, 5},
        {0, 1, 0},
        {7, 7, 7},
        // Where c0 + c3 would overflow.
        {top - 2, top, top - 1},
        {top - 1, top, top - 1},
        {top, top, top},
    };
    for (const auto& c : cases) {
        VXClockSync sync(1);
        // For the highest midpoints the host time itself wraps: top + 100 becomes 99. The offset
        // must still come out as 100, so the subtraction has to work modulo 2^64.
        sync.add(c.c0, c.midpoint + 100, c.c3);
        EXPECT_EQ(sync.best(), (Sample{c.c3 - c.c0, 100})) << c.c0 << " " << c.c3;
    }
}

TEST(VXClockSync, BestIsTheOldestShortestRoundTripInTheWindow) {
    VXClockSync sync(4);
    EXPECT_FALSE(sync.best());
    const uint64_t rtts[] = {900, 300, 300, 700};
    // With c0 at 0 the midpoint is rtt / 2, which the host time adds on top, so the offsets become
    // 1000, 2000, 3000 and 4000. They serve as labels that tell the two samples with round trip
    // 300 apart.
    for (size_t i = 0; i < 4; ++i)
        sync.add(0, 1000 * (i + 1) + rtts[i] / 2, rtts[i]);
    // Two samples tie at 300; the older one, labelled 2000, wins.
    EXPECT_EQ(sync.best(), (Sample{300, 2000}));
    sync.add(0, 9000, 1000); // pushes out the 900 sample
    EXPECT_EQ(sync.best(), (Sample{300, 2000}));
    sync.add(0, 9000, 1000); // pushes out the first 300 sample
    EXPECT_EQ(sync.best(), (Sample{300, 3000}));
    // Six samples were added in all, yet the window still holds four.
    EXPECT_EQ(sync.samples().size(), 4u);
}

TEST(VXClockSync, WindowKeepsTheNewestSamples) {
    // c0 and c3 are both 0, so each offset equals the host time i and shows which samples survive:
    // 3, 4 and 5, with the oldest at the front.
    VXClockSync three(3);
    for (uint64_t i = 1; i <= 5; ++i)
        three.add(0, i, 0);
    ASSERT_EQ(three.samples().size(), 3u);
    EXPECT_EQ(three.samples().front(), (Sample{0, 3}));
    EXPECT_EQ(three.samples().back(), (Sample{0, 5}));

    // A window of zero or less is accepted and stores nothing.
    for (int64_t window : {0, -1}) {
        VXClockSync none(window);
        none.add(0, 1, 0);
        EXPECT_TRUE(none.samples().empty());
        EXPECT_FALSE(none.best());
        // True says that the pong was valid, not that a sample was kept, so callers can't conclude
        // from it that best() has a value.
        EXPECT_TRUE(none.receive(bytesOf(std::string(R"({"kind":"clock_pong","c0":1,"h":1})")), 1));
        EXPECT_TRUE(none.samples().empty());
    }
}

TEST(VXClockSync, ConvertsWithTheBestOffset) {
    // Without a sample there is no offset, and both directions give nullopt rather than the time
    // unchanged.
    VXClockSync empty(2);
    EXPECT_FALSE(empty.toHost(5));
    EXPECT_FALSE(empty.toClient(5));

    VXClockSync ahead(2); // host clock 1000 ahead
    // Midpoint 150, host time 1150: offset +1000.
    ahead.add(100, 1150, 200);
    EXPECT_EQ(ahead.toHost(0), 1000u);
    EXPECT_EQ(ahead.toClient(1000), 0u);
    EXPECT_EQ(ahead.toClient(2500), 1500u);
    // 999 - 1000 would be negative, and a time before zero is refused, not wrapped.
    EXPECT_FALSE(ahead.toClient(999));
    EXPECT_FALSE(ahead.toHost(uint64_t(INT64_MAX))); // beyond signed 64 bits
    // The result, 1000 less, would fit into signed 64 bits, but the input already doesn't.
    EXPECT_FALSE(ahead.toClient(uint64_t(INT64_MAX) + 1));

    VXClockSync behind(2); // host clock 1000 behind
    // Midpoint 1150, host time 150: offset -1000.
    behind.add(1100, 150, 1200);
    EXPECT_EQ(behind.toHost(1000), 0u);
    EXPECT_FALSE(behind.toHost(999));
    EXPECT_EQ(behind.toClient(0), 1000u);
    // Adding 1000 lands exactly on the largest signed value, which is still allowed; the next line
    // starts one higher and fails.
    EXPECT_EQ(behind.toClient(uint64_t(INT64_MAX) - 1000), uint64_t(INT64_MAX));
    EXPECT_FALSE(behind.toClient(uint64_t(INT64_MAX) - 999));
}

} // namespace
} // namespace vx
