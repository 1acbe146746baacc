/*
 * Reads two measures of load from kernel text files. The thermal state is the maximum over zones,
 * and within a zone the maximum over the trip points its temperature has reached; whatever cannot
 * be read there adds nothing. Page-ins are stricter: a bad figure makes the total unavailable, and
 * pageinsSinceLast turns successive totals into differences, using a baseline that its caller
 * keeps.
 */
#include "platform/process/HostPressure.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

namespace vx {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs file, without its line end; nothing when unreadable.
std::optional<std::string> firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // number() accepts no trailing characters, so a leftover blank would make a good figure
    // unreadable.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

template <typename T> std::optional<T> number(std::string_view text) {
    T n{};
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be the number: "45000x", an empty text or a value too large for T gives
    // nothing.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

// In thousandths of a degree Celsius, the unit of the zone files.
constexpr int64_t absoluteZeroMilliC = -273150;

int tripLevel(std::string_view type) {
    if (type == "critical" || type == "hot") return 3;
    if (type == "passive") return 2;
    if (type == "active") return 1;
    return 0;
}

// Example: at 85000, a passive trip at 80000 is reached and a critical one at 100000 is not, so
// the level is 2.
int zoneLevel(const fs::path& zone) {
    auto tempText = firstLine(zone / "temp");
    if (!tempText) return 0;
    auto temp = number<int64_t>(*tempText);
    if (!temp) return 0;
    int level = 0;
    std::error_code ec;
    for (fs::directory_iterator it(zone, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view prefix = "trip_point_";
        constexpr std::string_view suffix = "_type";
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        // Pairs the two files of one trip: "trip_point_0_type" gives the stem "trip_point_0" and
        // so "trip_point_0_temp".
        const std::string stem = name.substr(0, name.size() - suffix.size());
        auto type = firstLine(zone / name);
        auto tripText = firstLine(zone / (stem + "_temp"));
        if (!type || !tripText) continue;
        auto trip = number<int64_t>(*tripText);
        // The kernel shows a trip it cannot use as a temperature below absolute zero; such a
        // trip is "reached" by any reading and must not count.
        if (!trip || *trip < absoluteZeroMilliC || *temp < *trip) continue;
        level = std::max(level, tripLevel(*type));
    }
    return level;
}

} // namespace

int readThermalState(const fs::path& root) {
    int level = 0;
    std::error_code ec;
    // The error_code forms report a missing or unreadable root through `ec` instead of throwing;
    // the loop then ends with the level reached so far.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("thermal_zone")) continue;
        level = std::max(level, zoneLevel(it->path()));
    }
    return level;
}

std::optional<uint64_t> readPageins(const fs::path& vmstat) {
    std::ifstream in(vmstat);
    if (!in) return std::nullopt;
    std::optional<uint64_t> majorFaults, swapIns;
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string_view key(line.data(), space);
        // Points at the total this line belongs to, or null for the many other counters in the
        // file.
        std::optional<uint64_t>* slot = key == "pgmajfault" ? &majorFaults
                                        : key == "pswpin"   ? &swapIns
                                                            : nullptr;
        if (slot) {
            *slot = number<uint64_t>(std::string_view(line).substr(space + 1));
            if (!*slot) return std::nullopt;
        }
    }
    // A kernel built without swap has no pswpin line: it swapped nothing in.
    if (!majorFaults) return std::nullopt;
    if (!swapIns) swapIns = 0;
    // Checked by subtraction, as the sum itself would wrap around before it could be compared.
    if (*majorFaults > std::numeric_limits<uint64_t>::max() - *swapIns) return std::nullopt;
    return *majorFaults + *swapIns;
}

int64_t pageinsSinceLast(std::optional<uint64_t> total, uint64_t& last) {
    if (!total) return -1;
    int64_t since = 0;
    // With `last` at 1000, a total of 1250 gives 250. A total of 200 gives 0 and becomes the new
    // baseline, so 260 next time gives 60.
    if (last != 0 && *total >= last)
        since = static_cast<int64_t>(
            std::min<uint64_t>(*total - last, std::numeric_limits<int64_t>::max()));
    last = *total;
    return since;
}

} // namespace vx
