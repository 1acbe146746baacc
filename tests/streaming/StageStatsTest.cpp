/*
 * Checks how samples are condensed into a count, three percentiles and a maximum, and how the
 * result is printed. The first tests hand sample lists straight to the summary. The later ones go
 * through a table, where recording adds samples under a stage name and draining hands out the
 * summaries and leaves the table empty. The last test records and drains from different threads at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VXHostKit/streaming/StageStats.h"

namespace vx {
namespace {

// With n samples sorted, a percentile sits at n * p / 100 rounded down. For three samples p50 is
// index 1 (200) and p95 is index 2 (300); for two, p50 is the larger one, not a mean.
TEST(StageSummary, PercentilesPickTheSampleAtTheTruncatedIndex) {
    struct Case {
        std::vector<uint64_t> samples;
        StageSummary want;
    };
    const Case cases[] = {
        {{42}, {1, 42, 42, 42, 42}},
        {{20, 10}, {2, 20, 20, 20, 20}},
        {{300, 100, 200}, {3, 200, 300, 300, 300}},
        // Ten samples: p50 is the sixth smallest, p95 and p99 the largest.
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {10, 6, 10, 10, 10}},
        // A hundred samples 1..100: index 50 -> 51, index 95 -> 96, index 99 -> 100.
        {[] {
             std::vector<uint64_t> v;
             // Descending input shows that the summary does its own sorting.
             for (uint64_t i = 100; i >= 1; --i)
                 v.push_back(i);
             return v;
         }(),
         {100, 51, 96, 100, 100}},
    };
    for (const auto& c : cases) {
        auto s = StageSummary::of(c.samples);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, c.want) << "n=" << c.samples.size();
    }
    EXPECT_FALSE(StageSummary::of({}).has_value());
}

TEST(StageSummary, JsonHasExactlyTheFiveKeys) {
    auto j = StageSummary{3, 200, 300, 300, 301}.json();
    EXPECT_EQ(j, nlohmann::json::parse(R"({"n":3,"p50":200,"p95":300,"p99":300,"max":301})"));
}

TEST(StageStats, FormatsOneLinePerStageInNameOrderWithUnits) {
    StageStats stats;
    for (uint64_t v : {100, 200, 300})
        stats.record("encode", v);
    stats.record("frame_bytes", 1200);
    stats.record("loss_permille", 7);
    stats.record("dirty_rects", 4);
    stats.record("capture", 5);
    EXPECT_EQ(stats.drainSummary(), "capture: n=1 p50=5µs p95=5µs p99=5µs\n"
                                    "dirty_rects: n=1 p50=4 p95=4 p99=4\n"
                                    "encode: n=3 p50=200µs p95=300µs p99=300µs\n"
                                    "frame_bytes: n=1 p50=1200B p95=1200B p99=1200B\n"
                                    "loss_permille: n=1 p50=7‰ p95=7‰ p99=7‰");
    // The table was emptied by the drain.
    EXPECT_TRUE(stats.drain().empty());
    EXPECT_EQ(StageStats::format({}), "");
}

TEST(StageSummary, UnitOfStageNames) {
    // The end of the name decides between bytes and permille, so "bytes_permille" is ‰ and
    // "permille_bytes" is B. Names that match nothing count as durations in µs.
    const std::pair<const char*, const char*> cases[] = {
        {"frame_bytes", "B"},    {"loss_permille", "‰"},  {"dirty_rects", ""},
        {"dirty_regions", ""},   {"dirty_rects_x", "µs"}, {"encode", "µs"},
        {"bytes_permille", "‰"}, {"permille_bytes", "B"},
    };
    for (auto [stage, unit] : cases)
        EXPECT_EQ(StageSummary::unit(stage), unit) << stage;
}

TEST(StageStats, SamplesRecordedDuringDrainsAreCountedExactlyOnce) {
    StageStats stats;
    constexpr int kThreads = 4, kPerThread = 20000;
    std::atomic<bool> done{false};
    // A plain integer is enough: only the drainer touches it until the join, and only this thread
    // afterwards.
    int64_t drained = 0;
    std::thread drainer([&] {
        while (!done) {
            auto s = stats.drain();
            if (auto it = s.find("x"); it != s.end()) drained += it->second.n;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                stats.record("x", uint64_t(i));
        });
    for (auto& w : writers)
        w.join();
    // The writers are finished before the flag is set, so once the drainer has joined, one last
    // drain picks up whatever its loop missed.
    done = true;
    drainer.join();
    auto rest = stats.drain();
    if (auto it = rest.find("x"); it != rest.end()) drained += it->second.n;
    EXPECT_EQ(drained, int64_t(kThreads) * kPerThread);
}

} // namespace
} // namespace vx
