#pragma once
// Named samples from every stage of the capture, encode, send and input paths (latencies in µs,
// sizes in bytes, ratios in per mille, counts), summarised as percentiles when the periodic
// report drains them.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vx {

struct StageSummary {
    int64_t n = 0;
    uint64_t p50 = 0;
    uint64_t p95 = 0;
    uint64_t p99 = 0;
    uint64_t max = 0;

    /// The summary of `samples`; nothing for an empty list.
    static std::optional<StageSummary> of(std::vector<uint64_t> samples);

    /// {"n", "p50", "p95", "p99", "max"}, as the metrics log writes it per stage.
    nlohmann::json json() const;

    /// The display unit of a stage: "B" for "..._bytes", "‰" for "..._permille", nothing for the
    /// plain counts "dirty_rects" and "dirty_regions", "µs" otherwise.
    static std::string unit(const std::string& stage);

    friend bool operator==(const StageSummary&, const StageSummary&) = default;
};

/// One instance serves the whole process; every member may be called from any thread.
class StageStats {
public:
    StageStats() = default;

    /// Appends one sample to the named stage.
    void record(std::string_view stage, uint64_t value);

    /// The summaries of everything recorded since the last drain, which starts a new table.
    std::map<std::string, StageSummary> drain();

    /// One line per stage in name order, e.g. "encode: n=3 p50=200µs p95=300µs p99=300µs",
    /// joined by "\n" without a trailing one.
    static std::string format(const std::map<std::string, StageSummary>& summaries);

    std::string drainSummary() { return format(drain()); }

private:
    std::mutex lock_;
    std::map<std::string, std::vector<uint64_t>, std::less<>> samples_;
};

} // namespace vx
