#include "VXLink/VXTokenPolicy.h"

#include <cstddef>
#include <cstdint>

namespace vx {
namespace {

// Different lengths are unequal at once; equal lengths are compared over every byte, so that
// the time taken does not tell a guesser how much of a token was right.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | uint8_t(uint8_t(a[i]) ^ uint8_t(b[i]));
    return difference == 0;
}

bool matches(const std::optional<std::string>& expected, std::string_view token) {
    return expected && !expected->empty() && sameText(*expected, token);
}

} // namespace

bool VXTokenPolicy::accepts(std::string_view token, VXPeerScope scope) const {
    if (matches(remote, token)) return true;
    return scope == VXPeerScope::local && matches(lan, token);
}

} // namespace vx
