#pragma once
// The text form of a session identity that every QUIC flow presents to tie itself to one
// session: 16 lower-case hexadecimal digits of the session identifier, a dot, the epoch in
// decimal ("00000000000000ff.3").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct VXSessionToken {
    struct Parts {
        uint64_t sessionID = 0;
        uint32_t epoch = 0;
        bool operator==(const Parts&) const = default;
    };

    static std::string make(uint64_t sessionID, uint32_t epoch);
    /// Exactly 16 hexadecimal digits (either case), a dot, 1 to 10 decimal digits within 32
    /// bits; nothing for any other text.
    static std::optional<Parts> parse(std::string_view text);
};

} // namespace vx
