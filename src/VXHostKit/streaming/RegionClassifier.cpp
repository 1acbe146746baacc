/*
 * Keeps two records per cell, a 32-bit change history and a count of unchanged frames, both
 * advanced by each mask. Kinds are not stored: they are worked out from these records on request,
 * so a changed threshold applies from the next query.
 */
#include "VXHostKit/streaming/RegionClassifier.h"

#include <algorithm>
#include <bit>

namespace vx {

std::string_view RegionClassifier::rawValue(Kind kind) {
    switch (kind) {
    case Kind::motion:
        return "motion";
    case Kind::text:
        return "text";
    case Kind::still:
        return "still";
    case Kind::idle:
        return "idle";
    }
    return "idle";
}

std::optional<RegionClassifier::Kind> RegionClassifier::kindFromRaw(std::string_view raw) {
    for (Kind k : {Kind::motion, Kind::text, Kind::still, Kind::idle})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

bool RegionClassifier::isTextApp(std::string_view windowClass) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::any_of(textApps.begin(), textApps.end(), [&](std::string_view name) {
        // The length check comes first because std::equal reads as many characters from
        // windowClass as name has.
        return name.size() == windowClass.size() &&
               std::equal(name.begin(), name.end(), windowClass.begin(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    });
}

void RegionClassifier::observe(const CellMask& mask) {
    if (mask.cols != cols_ || mask.rows != rows_ || mask.cell != cell_) {
        cols_ = mask.cols;
        rows_ = mask.rows;
        cell_ = mask.cell;
        history_.assign(size_t(cols_ * rows_), 0);
        stable_.assign(size_t(cols_ * rows_), 0);
    }
    const size_t n = std::min(history_.size(), mask.bits.size());
    for (size_t i = 0; i < n; ++i) {
        const bool changed = mask.bits[i] != 0;
        // The shift drops the oldest frame from bit 31: history 0b101 followed by a change becomes
        // 0b1011.
        history_[i] = (history_[i] << 1) | uint32_t(changed);
        stable_[i] = changed ? 0 : stable_[i] + 1;
    }
}

RegionClassifier::Kind RegionClassifier::kind(int64_t index) const {
    if (index < 0 || size_t(index) >= history_.size()) return Kind::idle;
    const uint32_t h = history_[size_t(index)];
    // Motion is tested first, so it outlasts the movement: with the defaults, 12 changes in a row
    // followed by quiet stay motion for 20 frames, turn to text on the 21st, when the oldest bit
    // falls out, and to still on the 30th.
    if (std::popcount(h) >= motionChanges) return Kind::motion;
    if (stable_[size_t(index)] >= stillFrames) return Kind::still;
    if (h != 0) return Kind::text;
    // Reached with no change on record and fewer than stillFrames quiet frames, as just after the
    // history starts over.
    return Kind::idle;
}

int64_t RegionClassifier::stableFrames(int64_t index) const {
    if (index < 0 || size_t(index) >= stable_.size()) return 0;
    return stable_[size_t(index)];
}

std::map<RegionClassifier::Kind, double> RegionClassifier::summary() const {
    std::map<Kind, double> out;
    if (history_.empty()) return out;
    // Indexed by the numeric value of Kind, so its size must match the number of kinds.
    std::array<int64_t, 4> counts{};
    for (size_t i = 0; i < history_.size(); ++i)
        ++counts[size_t(kind(int64_t(i)))];
    for (Kind k : {Kind::motion, Kind::text, Kind::still, Kind::idle})
        if (counts[size_t(k)] > 0) out[k] = double(counts[size_t(k)]) / double(history_.size());
    return out;
}

} // namespace vx
