#pragma once
#include <cstdint>
#include <string>

namespace vx {

/// A set-up failure of a streaming stage: a text domain ("vx.capture", "vx.encode"), an integer
/// code and a description for the operator.
struct DomainError {
    std::string domain;
    int64_t code = 0;
    std::string description;

    friend bool operator==(const DomainError&, const DomainError&) = default;
};

} // namespace vx
