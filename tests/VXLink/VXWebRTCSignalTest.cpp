/*
 * Checks the JSON form of the signalling messages offer, answer, candidate and bye in both
 * directions. Writing gives one exact text per signal, or an empty string when a field is not
 * UTF-8, and parsing gives the signal back or nullopt. The last tests cover the size limit, deep
 * nesting, and agreement with other JSON readers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXLink/VXWebRTCSignal.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using S = VXWebRTCSignal;

TEST(VXWebRTCSignal, WritesCompactSortedJsonWithEscapedSlashes) {
    struct Case {
        S signal;
        std::string json;
    };
    // Keys come out in alphabetical order whatever the signal, so sdp precedes type and candidate
    // precedes index and mid. Negative indexes and empty candidate texts are legal values.
    const std::vector<Case> cases{
        {S::offer("v=0"), R"({"sdp":"v=0","type":"offer"})"},
        {S::answer("a/b"), R"({"sdp":"a\/b","type":"answer"})"},
        {S::candidate("0", 3, "candidate:1 1 udp 2 192.0.2.1 9 typ host"),
         R"({"candidate":"candidate:1 1 udp 2 192.0.2.1 9 typ host","index":3,"mid":"0","type":"candidate"})"},
        {S::candidate("audio", -1, ""),
         R"({"candidate":"","index":-1,"mid":"audio","type":"candidate"})"},
        {S::bye(), R"({"type":"bye"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.signal.json(), c.json);
        // The same text must also parse back to an equal signal, so writer and parser cannot drift
        // apart.
        EXPECT_EQ(S::parse(c.json), c.signal) << c.json;
    }
}

TEST(VXWebRTCSignal, TextThatIsNotUtf8WritesNothing) {
    // The byte ff cannot occur in UTF-8, and c3 opens a two-byte sequence that is cut short here.
    EXPECT_EQ(S::offer("v=0\xff").json(), "");
    EXPECT_EQ(S::candidate("\xc3", 0, "c").json(), "");
}

TEST(VXWebRTCSignal, ParsesOnlyWellFormedSignals) {
    struct Case {
        std::string text;
        std::optional<S> expected;
    };
    // Keys a signal does not use are ignored, even with a wrong type: bye passes with a numeric
    // sdp. Fields it does use must be present and of the right type. The index must be a whole
    // number that fits 64 signed bits: 9223372036854775808 is one past the largest.
    const std::vector<Case> cases{
        {R"({"type":"offer","sdp":"x"})", S::offer("x")},
        {R"({"sdp":"x","type":"answer","extra":[1,2]})", S::answer("x")},
        {R"({"type":"bye","sdp":5,"more":{"a":null}})", S::bye()},
        {R"({"type":"candidate","mid":"m","index":7,"candidate":"c"})", S::candidate("m", 7, "c")},
        {R"({"type":"candidate","mid":"m","index":"7","candidate":"c"})", std::nullopt},
        {R"({"type":"candidate","mid":"m","index":1.5,"candidate":"c"})", std::nullopt},
        {R"({"type":"candidate","mid":"m","index":9223372036854775808,"candidate":"c"})",
         std::nullopt},
        {R"({"type":"candidate","mid":"m","candidate":"c"})", std::nullopt},
        {R"({"type":"candidate","mid":1,"index":1,"candidate":"c"})", std::nullopt},
        {R"({"type":"offer"})", std::nullopt},
        {R"({"type":"offer","sdp":null})", std::nullopt},
        {R"({"type":"hello"})", std::nullopt},
        {R"({"type":1})", std::nullopt},
        {R"({"sdp":"x"})", std::nullopt},
        {R"(["type","bye"])", std::nullopt},
        {R"("bye")", std::nullopt},
        {R"({"type":"bye")", std::nullopt},
        {"{\"type\":\"offer\",\"sdp\":\"\xff\"}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S::parse(c.text), c.expected) << c.text;
}

TEST(VXWebRTCSignal, AcceptsUpToSixtyFourKibibytes) {
    const std::string prefix = R"({"type":"offer","sdp":")";
    const std::string suffix = R"("})";
    // The prefix takes 23 bytes and the suffix 2, so maxBytes minus 25 letters fill the text
    // exactly to the limit.
    const std::string sdp(S::maxBytes - prefix.size() - suffix.size(), 'a');
    const std::string exact = prefix + sdp + suffix;
    ASSERT_EQ(exact.size(), S::maxBytes);
    EXPECT_EQ(S::parse(exact), S::offer(sdp));
    // A trailing space is harmless in JSON, so size alone can be the cause of this refusal.
    EXPECT_EQ(S::parse(exact + " "), std::nullopt);

    // Deep nesting within the limit is refused without exhausting the stack.
    const std::string deep = std::string(S::maxBytes / 2, '[') + std::string(S::maxBytes / 2, ']');
    EXPECT_EQ(S::parse(deep), std::nullopt);
}

// Outside readers agree with the text: jq and python's json read the same signal, and what they
// write back is our text once "\/" reads "/".
TEST(VXWebRTCSignal, OutsideReadersReadTheSameSignal) {
    if (!test::haveProgram("jq") || !test::haveProgram("/usr/bin/python3")) {
        GTEST_SKIP() << "jq or python3 missing";
    }
    // Mixes line breaks, quotes, a backslash, a slash and multi-byte characters, which are the
    // places where escaping could differ between readers.
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=café/中文 ✓\r\na=x:\"q\"\\\r\n";
    const std::string json = S::offer(sdp).json();
    std::string unescaped;
    for (size_t i = 0; i < json.size(); ++i) {
        // Skips just the backslash; the slash itself is copied on the next turn.
        if (json.compare(i, 2, "\\/") == 0) continue;
        unescaped += json[i];
    }
    // The first command rewrites the whole object compactly and ends it with a newline. The other
    // two print the bare sdp without one, so their output is compared byte for byte.
    const auto results = test::runAll({
        {"jq -c .", json},
        {"jq -j .sdp", json},
        {"/usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); "
         "sys.stdout.buffer.write(d[\"sdp\"].encode()); assert d[\"type\"]==\"offer\"'",
         json},
    });
    ASSERT_EQ(results[0].status, 0);
    EXPECT_EQ(results[0].out, unescaped + "\n");
    EXPECT_EQ(results[1].out, sdp);
    ASSERT_EQ(results[2].status, 0);
    EXPECT_EQ(results[2].out, sdp);
}

} // namespace
} // namespace vx
