#include "VXLink/VXTokenPolicy.h"

#include <cstdint>

#include "platform/crypto/ConstantTime.h"

namespace vx {
namespace {

bool matches(const std::optional<std::string>& expected, std::string_view token) {
    // Different lengths are unequal at once; equal lengths take the same time wherever they
    // differ, so that timing does not tell a guesser how much of a token was right.
    return expected && !expected->empty() &&
           constantTimeEqual(
               ByteSpan(reinterpret_cast<const uint8_t*>(expected->data()), expected->size()),
               ByteSpan(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

} // namespace

bool VXTokenPolicy::accepts(std::string_view token, VXPeerScope scope) const {
    if (matches(remote, token)) return true;
    return scope == VXPeerScope::local && matches(lan, token);
}

} // namespace vx
