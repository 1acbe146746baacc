#pragma once
// Every decoder that reads bytes from the network, a file or a socket, as a fuzz target: a
// function that must survive any input (no crash, no undefined behaviour, no leak, no hang) and
// checks what the decoder promises about what it accepts, plus small valid encodings to start
// from. The same table drives the libFuzzer programs (fuzz/, clang, -DVX_FUZZ=ON) and the seeded
// mutation test of the normal suite (tests/fuzz).

#include <span>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace vx::fuzz {

struct Target {
    std::string_view name;
    /// Feeds one input to the decoder and tells whether it accepted something; a broken promise
    /// aborts with a message.
    bool (*run)(ByteSpan input);
    /// Small valid encodings of the decoder's messages.
    std::vector<Bytes> (*seeds)();
};

std::span<const Target> targets();
/// Nothing for an unknown name.
const Target* find(std::string_view name);

} // namespace vx::fuzz
