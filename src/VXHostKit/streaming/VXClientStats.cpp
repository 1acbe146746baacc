/*
 * Filters device reports by cheap checks on the raw bytes first, then by the parsed object's kind
 * and that kind's own size limit.
 */
#include "VXHostKit/streaming/VXClientStats.h"

#include <algorithm>

namespace vx {

const std::map<std::string, size_t, std::less<>>& VXClientStats::kinds() {
    static const std::map<std::string, size_t, std::less<>> table{{"client_stats", 4096},
                                                                  {"client_frame_log", 16384}};
    return table;
}

std::optional<nlohmann::json> VXClientStats::parse(ByteSpan report) {
    size_t largest = 0;
    for (const auto& [name, limit] : kinds())
        largest = std::max(largest, limit);
    if (report.empty() || report.size() > largest || report.front() != '{') return std::nullopt;
    // With exceptions off, malformed text yields a discarded value, which fails the object test
    // below.
    nlohmann::json object = nlohmann::json::parse(report.begin(), report.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto kind = object.find("kind");
    if (kind == object.end() || !kind->is_string()) return std::nullopt;
    auto limit = kinds().find(kind->get_ref<const std::string&>());
    // The kind is known only after parsing, hence the second size test: a client_stats report of
    // 5000 bytes passes the general limit of 16384 but fails its own of 4096.
    if (limit == kinds().end() || report.size() > limit->second) return std::nullopt;
    return object;
}

} // namespace vx
