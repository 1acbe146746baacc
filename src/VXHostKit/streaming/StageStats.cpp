/*
 * Gathers raw samples by stage name and turns them into percentiles when drained. Both record and
 * drain take the lock, but drain only swaps the table out under it and sorts afterwards, so
 * recording threads don't wait for the sorting. Samples pile up in memory until the next drain.
 */
#include "VXHostKit/streaming/StageStats.h"

#include <algorithm>

#include <fmt/format.h>

namespace vx {

std::optional<StageSummary> StageSummary::of(std::vector<uint64_t> samples) {
    if (samples.empty()) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    auto at = [&](double p) {
        // Truncates to a rank without interpolating: for 3 samples p50 takes index 1 and p95 index
        // 2 (2.85 cut). The min below keeps the index inside the list.
        size_t index = size_t(double(n) * p);
        return samples[std::min(n - 1, index)];
    };
    return StageSummary{int64_t(n), at(0.5), at(0.95), at(0.99), samples.back()};
}

nlohmann::json StageSummary::json() const {
    return {{"n", n}, {"p50", p50}, {"p95", p95}, {"p99", p99}, {"max", max}};
}

std::string StageSummary::unit(const std::string& stage) {
    if (stage.ends_with("_bytes")) return "B";
    if (stage.ends_with("_permille")) return "‰";
    if (stage == "dirty_rects" || stage == "dirty_regions") return "";
    return "µs";
}

void StageStats::record(std::string_view stage, uint64_t value) {
    std::lock_guard lock(lock_);
    // The table's transparent comparison finds a string_view directly, so a string is built only
    // for a stage's first sample.
    auto it = samples_.find(stage);
    if (it == samples_.end())
        it = samples_.emplace(std::string(stage), std::vector<uint64_t>{}).first;
    it->second.push_back(value);
}

std::map<std::string, StageSummary> StageStats::drain() {
    decltype(samples_) taken;
    {
        std::lock_guard lock(lock_);
        taken.swap(samples_);
    }
    std::map<std::string, StageSummary> out;
    for (auto& [stage, values] : taken) {
        if (auto summary = StageSummary::of(std::move(values))) out.emplace(stage, *summary);
    }
    return out;
}

std::string StageStats::format(const std::map<std::string, StageSummary>& summaries) {
    std::string text;
    for (const auto& [stage, s] : summaries) {
        const std::string u = StageSummary::unit(stage);
        if (!text.empty()) text += '\n';
        text += fmt::format("{}: n={} p50={}{} p95={}{} p99={}{}", stage, s.n, s.p50, u, s.p95, u,
                            s.p99, u);
    }
    return text;
}

} // namespace vx
