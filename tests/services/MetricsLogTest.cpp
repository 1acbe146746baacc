// The metrics file as outside tools read it: every line checked by jq, records dropped or kept,
// device reports, and the files a log start makes and prunes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VXHostKit/services/MetricsLog.h"
#include "services/ServicesTestSupport.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::repeat;
using test::shellQuote;

// Writes records through a MetricsLog in a temporary folder, flushes it and reads the file back,
// both parsed line by line and as raw text to compare with jq's output. The fixture gives each
// test a log and folder of its own. Tests of file naming, pruning and folder creation make their
// logs themselves, because what happens in MetricsLog::create is the thing they check. Reading
// before a flush could miss records, so it comes first in each test that looks at contents.
std::string text(const fs::path& path) {
    Bytes b = test::readFile(path);
    return std::string(b.begin(), b.end());
}

// One record a line. json::parse throws on a line that is not whole JSON, which fails the test, so
// a broken line is never passed over.
std::vector<json> records(const fs::path& path) {
    std::vector<json> out;
    std::istringstream in(text(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(json::parse(line));
    return out;
}

/// Whether `text` has the shape of `pattern`, where '#' is any digit and other characters stand
/// for themselves.
bool shaped(std::string_view text, std::string_view pattern) {
    // Equal lengths also keep pattern[i] below within bounds.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool ok =
            pattern[i] == '#' ? text[i] >= '0' && text[i] <= '9' : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

// Takes a string so that cases can hold arbitrary bytes, including ones that are not UTF-8. The
// span only borrows them for the call.
bool report(MetricsLog& log, const std::string& bytes) {
    return log.clientReport(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

class MetricsLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = MetricsLog::create(dir_.path());
        ASSERT_TRUE(made) << made.error().description();
        log_ = std::move(*made);
    }
    /// The records written so far.
    std::vector<json> written() {
        // Without the flush the result would depend on when the log gets its lines to the file.
        log_->flush();
        return records(log_->url());
    }

    // Declared before log_, so the log is destroyed while its folder still exists.
    test::TempDir dir_;
    std::unique_ptr<MetricsLog> log_;
};

TEST_F(MetricsLogTest, LinesAreSortedCompactJsonWithKindAndMillisecondTime) {
    // Quotes, a slash, a character outside ASCII, nesting and mixed number types are the places
    // where two JSON writers are likely to differ. The keys are given out of order to show the
    // sorting.
    log_->write("event", {{"event", "connected"},
                          {"peer", "a/b \"c\" ✅"},
                          {"zeta", 1},
                          {"alpha", {{"n", -3}, {"list", {1.5, 2.0, true, nullptr}}}}});
    // 2^40 does not fit in 32 bits and must stay a whole number.
    log_->write("config", {{"fps", 60}, {"scale", 0.5}, {"big", uint64_t(1) << 40}});
    // Each stage has five figures in the order n, p50, p95, p99, max. The extra fields also carry
    // a window_s, which has to give way to the 5.0 passed as the window's length.
    log_->hostWindow({{"encode", {3, 200, 300, 300, 310}}, {"send_bytes", {1, 9, 9, 9, 9}}}, 5.0,
                     {{"frames_total", 300}, {"window_s", "replaced"}});
    log_->flush();

    const fs::path file = log_->url();
    EXPECT_EQ(file.parent_path(), dir_.path());
    EXPECT_TRUE(shaped(file.filename().string(), "########-######.jsonl")) << file;
    // Readable and writable by the owner alone.
    EXPECT_EQ(test::run("stat -c %a " + shellQuote(file.string())).out, "600\n");
    // jq's own compact, sorted form of each line is the line itself.
    const std::string lines = text(file);
    // A comparison of the whole text, so one stray space, unsorted key or differently written
    // number fails it.
    EXPECT_EQ(test::run("jq -c -S . " + shellQuote(file.string())).out, lines);

    auto all = records(file);
    ASSERT_EQ(all.size(), 3u);
    for (const auto& r : all)
        EXPECT_TRUE(shaped(r["t"].get<std::string>(), "####-##-##T##:##:##.###Z")) << r["t"];
    EXPECT_EQ(all[0]["kind"], "event");
    EXPECT_EQ(all[0]["peer"], "a/b \"c\" ✅");
    EXPECT_EQ(all[1]["kind"], "config");
    EXPECT_EQ(all[2]["kind"], "host_window");
    // The comparison is by value, so it holds for 5 and 5.0 alike.
    EXPECT_EQ(all[2]["window_s"], 5);
    EXPECT_EQ(all[2]["frames_total"], 300);
    EXPECT_EQ(all[2]["stages"], json::parse(R"({"encode":{"n":3,"p50":200,"p95":300,"p99":300,
        "max":310},"send_bytes":{"n":1,"p50":9,"p95":9,"p99":9,"max":9}})"));
}

TEST_F(MetricsLogTest, TheLogSetsKindAndTime) {
    // The caller's own kind and t must not win over the log's.
    log_->write("event", {{"event", "x"}, {"kind", "mine"}, {"t", "yesterday"}});
    auto all = written();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["kind"], "event");
    EXPECT_NE(all[0]["t"], "yesterday");
}

TEST_F(MetricsLogTest, ARecordJsonCannotHoldIsDroppedAndTheNextIsWritten) {
    // JSON has no NaN or infinity, and nlohmann would write them as null, so they have to be found
    // before writing, at any depth. Text and keys that are not UTF-8 cannot be written either, and
    // a record must be an object, which the array is not.
    const std::vector<json> bad = {
        {{"value", std::nan("")}}, {{"value", INFINITY}}, {{"nested", {{"deep", {-INFINITY}}}}},
        {{"value", "\xff\xfe"}},   {{"\xc3", 1}},         json::array({1, 2}),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        log_->write("bad", bad[i]);
        // A good record after each bad one shows that the refusal leaves the log usable and no
        // partial line behind.
        log_->write("good", {{"i", i}});
    }
    auto all = written();
    ASSERT_EQ(all.size(), bad.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i]["kind"], "good");
        EXPECT_EQ(all[i]["i"], i);
    }
}

TEST_F(MetricsLogTest, DeviceReportsAreCheckedBeforeTheyAreWritten) {
    // Builds a report of exactly size bytes; the 2 is the closing quote and brace. For
    // client_stats the head is 30 bytes, so a size of 4096 takes 4064 x's.
    const auto padded = [](const std::string& kind, size_t size) {
        std::string head = R"({"kind":")" + kind + R"(","pad":")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    // The outer object is one level, so a depth of 64 is the object and 63 arrays.
    const auto nested = [](int depth) {
        return "{\"kind\":\"client_stats\",\"a\":" + repeat("[", size_t(depth - 1)) +
               repeat("]", size_t(depth - 1)) + "}";
    };
    struct Case {
        std::string what;
        std::string bytes;
        bool accepted;
    };
    // Limits are tested on both sides: 4096 and 16384 bytes pass, one more does not. The blank
    // before the object is valid JSON but refused all the same, since a report must begin with its
    // brace.
    const Case cases[] = {
        {"empty", "", false},
        {"over the largest limit", padded("client_frame_log", 16385), false},
        {"a blank before the object", R"( {"kind":"client_stats"})", false},
        {"an array", R"([{"kind":"client_stats"}])", false},
        {"an empty object", "{}", false},
        {"a number as kind", R"({"kind":1})", false},
        {"an unknown kind", R"({"kind":"client_other"})", false},
        {"no kind", R"({"x":1})", false},
        {"not JSON", R"({"kind":"client_stats")", false},
        {"text that is not UTF-8", "{\"kind\":\"client_stats\",\"x\":\"\xff\"}", false},
        {"a number too large for a double", R"({"kind":"client_stats","x":1e400})", false},
        {"client_stats over its limit", padded("client_stats", 4097), false},
        {"client_stats at its limit", padded("client_stats", 4096), true},
        {"client_frame_log at its limit", padded("client_frame_log", 16384), true},
        {"nested 64 deep", nested(64), true},
        {"nested 65 deep", nested(65), false},
    };
    int accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(report(*log_, c.bytes), c.accepted);
        accepted += c.accepted;
    }
    auto all = written();
    // Refused reports leave no line, so the file holds just the three accepted ones.
    EXPECT_EQ(int(all.size()), accepted);
    EXPECT_EQ(test::run("jq -c -S . " + shellQuote(log_->url().string())).out, text(log_->url()));
}

TEST_F(MetricsLogTest, AnAcceptedReportGetsTheHostsTimeAndKeepsItsKind) {
    // The device's clock is not used: its t is valid, yet it is replaced by the host's.
    ASSERT_TRUE(
        report(*log_, R"({"t":"2001-01-01T00:00:00.000Z","kind":"client_stats","fps":59})"));
    auto all = written();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["kind"], "client_stats");
    EXPECT_EQ(all[0]["fps"], 59);
    EXPECT_NE(all[0]["t"], "2001-01-01T00:00:00.000Z");
    // The largest size of a report in bytes, by kind. A kind that is not in the map is refused.
    EXPECT_EQ(MetricsLog::clientKinds().at("client_stats"), 4096u);
    EXPECT_EQ(MetricsLog::clientKinds().at("client_frame_log"), 16384u);
    EXPECT_EQ(MetricsLog::clientKinds().size(), 2u);
}

TEST_F(MetricsLogTest, WritersOnManyThreadsNeverInterleave) {
    constexpr int kThreads = 4, kEach = 250;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([this, t] {
            // The padding makes each line over 200 bytes, so that mixed writes would show as lines
            // that do not parse.
            for (int i = 0; i < kEach; ++i)
                log_->write("event", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'p')}});
        });
    for (auto& w : writers)
        w.join();
    auto all = written();
    ASSERT_EQ(all.size(), size_t(kThreads * kEach));
    // Each thread's records keep their order.
    std::vector<int> next(kThreads, 0);
    // next holds the i expected from each thread. As each must start at 0 and go up by one, a
    // lost, repeated or reordered record fails here.
    for (const auto& r : all) {
        const int t = r["thread"];
        EXPECT_EQ(r["i"], next[size_t(t)]++);
    }
}

TEST(MetricsLogFilesTest, TwoLogsStartedInOneSecondKeepBoth) {
    // The clock may pass a second between the two; try until both fall in one, each time in a
    // folder of its own (the names an attempt left would number the next one's further).
    for (int attempt = 0; attempt < 5; ++attempt) {
        test::TempDir dir;
        auto first = MetricsLog::create(dir.path());
        auto second = MetricsLog::create(dir.path());
        ASSERT_TRUE(first && second);
        // Within one second both would get the same name, so the second log's gets "-2" before the
        // extension.
        const std::string a = (*first)->url().stem().string(), b = (*second)->url().stem().string();
        if (b != a + "-2") continue;
        (*first)->write("event", {{"run", 1}});
        (*second)->write("event", {{"run", 2}});
        (*first)->flush();
        (*second)->flush();
        // Each file holds its own run's record alone, so the second log neither emptied nor shared
        // the first one's file.
        auto one = records((*first)->url()), two = records((*second)->url());
        ASSERT_EQ(one.size(), 1u);
        ASSERT_EQ(two.size(), 1u);
        EXPECT_EQ(one[0]["run"], 1);
        EXPECT_EQ(two[0]["run"], 2);
        return;
    }
    FAIL() << "never two logs in one second";
}

TEST(MetricsLogFilesTest, AStartPrunesOnlyLogFiles) {
    test::TempDir dir, elsewhere;
    std::string script;
    // Six pairs that differ only in extension. Twenty days is beyond the standard fourteen, so age
    // alone would condemn them all; the extension is added after the quoted path and joins it in
    // one shell word.
    for (int i = 0; i < 6; ++i)
        script += "touch -d '20 days ago' " +
                  shellQuote((dir / ("old" + std::to_string(i))).string()) + ".jsonl " +
                  shellQuote((dir / ("old" + std::to_string(i))).string()) + ".txt; ";
    ASSERT_EQ(test::run(script).status, 0);
    auto log = MetricsLog::create(dir.path(), LogRetention::standard());
    ASSERT_TRUE(log);
    size_t jsonl = 0, txt = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        // Adds 1 for a match and 0 otherwise.
        jsonl += e.path().extension() == ".jsonl";
        txt += e.path().extension() == ".txt";
    }
    // Five old logs are the newest kept; with this run's file there are six.
    EXPECT_EQ(jsonl, 6u);
    // The .txt files are as old as the logs but do not have the suffix.
    EXPECT_EQ(txt, 6u);
}

TEST(MetricsLogFilesTest, TheDefaultFolderIsUnderAPrivateVextor) {
    test::TempDir home;
    // The default folder is found through HOME, so the replacement has to be in force before
    // create and keeps the test out of the real home.
    test::ScopedEnv env("HOME", home.path().string());
    auto log = MetricsLog::create();
    ASSERT_TRUE(log) << log.error().description();
    EXPECT_EQ((*log)->url().parent_path(), home / ".vextor" / "metrics");
    // Only the owner may enter, which also closes off the metrics folder inside.
    EXPECT_EQ(test::run("stat -c %a " + shellQuote((home / ".vextor").string())).out, "700\n");
}

TEST(MetricsLogFilesTest, AFolderThatCannotBeMadeIsTheError) {
    test::TempDir dir;
    // A regular file where a parent folder is needed makes creation fail for every user, root
    // included, which missing permissions would not.
    test::writeFile(dir / "file", bytesOf("x"));
    auto log = MetricsLog::create(dir / "file" / "metrics");
    ASSERT_FALSE(log);
    // The error names the folder asked for, not the file that stood in the way.
    EXPECT_EQ(log.error().path, dir / "file" / "metrics");
    EXPECT_NE(log.error().description().find((dir / "file" / "metrics").string()),
              std::string::npos);
}

} // namespace
} // namespace vx
