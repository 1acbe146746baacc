/*
 * Checks the one-line JSON form of a trace record: a record is written with line(), read back with
 * parse() and compared for equality. oneOfEach() supplies the samples that the round-trip, jq and
 * truncation tests share. Other tests hand parse() literal text to fix which spellings it takes,
 * which it refuses and how long a line may be. The last two cover parseTrace(), which cuts a whole
 * text into lines, keeps the records it can read and counts the pieces it rejects.
 */
#include "VXProtocol/VXTraceRecord.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace vx {
namespace {

using E = VXTraceEvent;

// An event kind gets no round-trip, jq or cut-line check until it has an entry here. Several
// numbers sit at the top of their width (65535, 4294967295, UINT64_MAX), so a reader that narrowed
// them or went through a double would fail the comparison.
std::vector<VXTraceRecord> oneOfEach() {
    return {
        {1, E::Start{1, VXTraceSide::client}},
        {1000, E::Packet{7, 0, 1180}},
        {2, E::Lost{UINT64_MAX, 65535}},
        {3, E::Queue{4294967295u}},
        {4, E::Rtt{23000}},
        {5, E::Nack{9, 3}},
        {6, E::RecoveryReq{10}},
        {7, E::RecoveryResp{10, true}},
        {8, E::Route{VXTraceRoute::lan, VXTraceRoute::awdl}},
        {9, E::Keyframe{11}},
        {10, E::Reconnect{2}},
        {11, E::Permission{VXTracePermission::screenRecording, false}},
        {UINT64_MAX, E::Gesture{VXTraceGesture::longPress}},
    };
}

TEST(VXTraceRecord, PacketLineIsTheCompactObject) {
    const VXTraceRecord r(1000, E::Packet{7, 0, 1180});
    // Pins the text byte for byte: t before e, k first inside e, no spaces. Reading it back would
    // not notice a changed order, since parse() takes keys in any order.
    EXPECT_EQ(r.line(), R"({"t":1000,"e":{"k":"packet","frame":7,"idx":0,"bytes":1180}})");
    EXPECT_EQ(VXTraceRecord::parse(r.line()), r);
}

TEST(VXTraceRecord, EveryCaseParsesBackFromItsLine) {
    for (const auto& r : oneOfEach()) {
        SCOPED_TRACE(r.line());
        EXPECT_EQ(VXTraceRecord::parse(r.line()), r);
        // A newline inside a line would make parseTrace() see two pieces, and a space would break
        // the comparison with jq's compact output.
        EXPECT_EQ(r.line().find_first_of(" \n"), std::string::npos);
    }
    // Every enumeration value survives, not only the one in the list above.
    for (auto route : allTraceRoutes) {
        // Using the same value twice runs both fields through the whole enumeration. Swapped
        // fields would go unnoticed here; the lan and awdl pair in oneOfEach() catches those.
        const VXTraceRecord r(1, E::Route{route, route});
        EXPECT_EQ(VXTraceRecord::parse(r.line()), r) << r.line();
    }
    for (auto gesture : allTraceGestures) {
        const VXTraceRecord r(1, E::Gesture{gesture});
        EXPECT_EQ(VXTraceRecord::parse(r.line()), r) << r.line();
    }
    for (auto which : allTracePermissions) {
        // Uses true because the sample in oneOfEach() has false, so both flag values make the
        // round trip.
        const VXTraceRecord r(1, E::Permission{which, true});
        EXPECT_EQ(VXTraceRecord::parse(r.line()), r) << r.line();
    }
}

TEST(VXTraceRecord, JqReadsEveryLineAndPrintsItUnchanged) {
    if (!test::haveProgram("jq")) GTEST_SKIP() << "jq is not installed";
    // The two vectors grow together, so that results[i] belongs to lines[i]. A skipped record has
    // to stay out of both.
    std::vector<test::Command> commands;
    std::vector<std::string> lines;
    for (const auto& r : oneOfEach()) {
        // jq holds numbers as doubles: only values below 2^53 come back digit for digit.
        if (r.t >= (1ULL << 53)) continue;
        // The Lost sample has the small time 2 but the frame UINT64_MAX, so the check on t alone
        // would let it through.
        if (auto* l = r.e.as<E::Lost>(); l && l->frame >= (1ULL << 53)) continue;
        lines.push_back(r.line());
        // With -c jq prints a value on one line without spaces, which makes it comparable to
        // line(). With -e a null or false result gives a nonzero status.
        commands.push_back({"jq -e -c .", lines.back() + "\n"});
    }
    auto results = test::runAll(commands);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(results[i].status, 0) << lines[i];
        EXPECT_EQ(results[i].out, lines[i] + "\n");
    }
}

TEST(VXTraceRecord, ParsesWithSpacesAndTabsBetweenTokens) {
    auto r = VXTraceRecord::parse(
        " {\t\"t\" : 5 ,\"e\":{ \"k\":\"recovery_resp\" ,\t\"frame\": 3, \"idr\" :false } }\t");
    // r is dereferenced next, so a failed parse has to end the test here.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, VXTraceRecord(5, E::RecoveryResp{3, false}));
    // Keys in another order are the same record.
    EXPECT_EQ(VXTraceRecord::parse(R"({"e":{"bytes":1,"idx":2,"k":"packet","frame":3},"t":4})"),
              VXTraceRecord(4, E::Packet{3, 2, 1}));
}

TEST(VXTraceRecord, RefusesLinesOutsideTheGrammar) {
    const std::string long25(25, 'a');
    // Where a number is out of range it is so by one: 65536 for idx, 4294967296 for us and 2^64
    // for t. A limit that is off by one therefore shows up.
    const std::string cases[] = {
        "{\"t\":1,\n\"e\":{\"k\":\"queue\",\"depth\":1}}",             // newline inside
        "{\"t\":1,\"e\":{\"k\":\"Queue\",\"depth\":1}}",               // upper case
        "{\"t\":1,\"e\":{\"k\":\"" + long25 + "\",\"depth\":1}}",      // 25 characters
        "{\"t\":07,\"e\":{\"k\":\"queue\",\"depth\":1}}",              // leading zero
        "{\"t\":-1,\"e\":{\"k\":\"queue\",\"depth\":1}}",              // negative
        "{\"t\":1.5,\"e\":{\"k\":\"queue\",\"depth\":1}}",             // fraction
        "{\"t\":1e3,\"e\":{\"k\":\"queue\",\"depth\":1}}",             // exponent
        "{\"t\":18446744073709551616,\"e\":{\"k\":\"rtt\",\"us\":1}}", // 2^64
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":1,\"x\":2}}",       // extra key
        "{\"t\":1,\"e\":{\"k\":\"queue\"}}",                           // missing field
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":1,\"depth\":2}}",   // key twice
        "{\"t\":1,\"e\":{\"k\":\"packet\",\"frame\":1,\"idx\":65536,\"bytes\":1}}",
        "{\"t\":1,\"e\":{\"k\":\"rtt\",\"us\":4294967296}}",
        "{\"t\":1,\"e\":{\"k\":\"start\",\"v\":1,\"side\":\"server\"}}",
        "{\"t\":1,\"e\":{\"k\":\"recovery_resp\",\"frame\":1,\"idr\":1}}",
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":\"1\"}}",
        "{\"t\":1,\"e\":{\"k\":\"teleport\"}}",
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":1},}",         // trailing comma
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":1}} x",        // trailing token
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":1,\"z\":{}}}", // third level
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":null}}",
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":[1]}}",
        "{\"t\":1,\"e\":{\"k\":\"qu\\u0065ue\",\"depth\":1}}", // escape
        "{\"t\":1,\"e\":{\"k\":\"\",\"depth\":1}}",            // empty identifier
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":tru}}",
        "{\"t\":1}",
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":1}",      // unclosed
        "{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":1}}\x0b", // other whitespace
        "{\"t\":1,\r\"e\":{\"k\":\"queue\",\"depth\":1}}",     // carriage return inside
        "\xEF\xBB\xBF{\"t\":1,\"e\":{\"k\":\"queue\",\"depth\":1}}", // byte-order mark
        "",
        "   ",
    };
    // The empty and the blank text are refusals for parse(), whereas parseTrace() passes over such
    // pieces without counting them.
    for (const auto& line : cases)
        EXPECT_FALSE(VXTraceRecord::parse(line)) << line;
}

TEST(VXTraceRecord, TruncatedLinesAreRefusedAtEveryLength) {
    for (const auto& r : oneOfEach()) {
        const std::string line = r.line();
        // The shortest prefix is empty and the longest lacks just the brace that closes the outer
        // object, so no prefix tried here is a whole record.
        for (size_t n = 0; n < line.size(); ++n)
            EXPECT_FALSE(VXTraceRecord::parse(line.substr(0, n))) << line.substr(0, n);
    }
}

TEST(VXTraceRecord, LineLengthLimitLeavesOutTheLineEnd) {
    // Spaces pad a valid line to an exact byte count.
    const std::string base = R"({"t":1,"e":{"k":"queue","depth":1}})";
    // base has 35 bytes, so 221 spaces bring it to 256.
    const std::string at256 = base + std::string(256 - base.size(), ' ');
    EXPECT_TRUE(VXTraceRecord::parse(at256));
    // This text has 258 bytes and still passes, because the CR and LF do not count. The space in
    // the next check does count and makes 257.
    EXPECT_TRUE(VXTraceRecord::parse(at256 + "\r\n"));
    EXPECT_FALSE(VXTraceRecord::parse(at256 + " "));
    // A huge line is refused without reading it.
    EXPECT_FALSE(VXTraceRecord::parse(std::string(1 << 20, '{')));
}

TEST(VXTraceRecord, ParseTraceCountsRejectedLines) {
    const std::string valid = VXTraceRecord(3, E::Queue{2}).line();
    // The three newlines leave four pieces: an empty one, the object without e, the valid line and
    // another empty one. Just the second adds to rejected.
    auto parsed = VXTraceRecord::parseTrace("\n{\"t\":1}\n" + valid + "\n");
    EXPECT_EQ(parsed.records, std::vector<VXTraceRecord>{VXTraceRecord(3, E::Queue{2})});
    EXPECT_EQ(parsed.rejected, 1);
}

TEST(VXTraceRecord, ParseTraceSplitsAtEveryLineBreak) {
    const std::string a = VXTraceRecord(1, E::Queue{1}).line();
    // The last three are the UTF-8 bytes of U+0085, U+2028 and U+2029, so a break can be up to
    // three bytes long.
    const std::string breaks[] = {"\n", "\r",       "\r\n",         "\v",
                                  "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    for (const auto& br : breaks) {
        // Besides the two records this leaves a piece of a space and a tab and some empty ones.
        // Blank pieces give neither a record nor a rejection.
        auto parsed = VXTraceRecord::parseTrace(a + br + a + br + " \t" + br + br);
        EXPECT_EQ(parsed.records.size(), 2u);
        EXPECT_EQ(parsed.rejected, 0);
    }
    EXPECT_EQ(VXTraceRecord::parseTrace("").records.size(), 0u);
    // A lone CR then LF pair is one break, so no empty piece is rejected; a broken UTF-8 tail
    // is one rejected line, not a crash.
    auto odd = VXTraceRecord::parseTrace(a + "\r\n" + "\xE2\x80");
    EXPECT_EQ(odd.records.size(), 1u);
    EXPECT_EQ(odd.rejected, 1);
}

} // namespace
} // namespace vx
