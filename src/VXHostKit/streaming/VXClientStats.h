#pragma once
// The gatekeeper for the device's JSON reports: size, shape and kind are checked before anything
// else reads them.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Bytes.h"

namespace vx {

struct VXClientStats {
    /// The report kinds the device may send, with the largest accepted report in bytes (the
    /// metrics log accepts the same).
    static const std::map<std::string, size_t, std::less<>>& kinds();

    /// The report as a JSON object: one object of a known "kind" within that kind's size,
    /// starting with "{"; absent otherwise.
    static std::optional<nlohmann::json> parse(ByteSpan report);
};

} // namespace vx
