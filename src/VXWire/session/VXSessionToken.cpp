/*
 * Writes a session identifier and its epoch as text and reads that text back, checking the lengths
 * before any digit is converted.
 */
#include "VXWire/session/VXSessionToken.h"

#include <fmt/format.h>

#include "base/Hex.h"

namespace vx {

std::string VXSessionToken::make(uint64_t sessionID, uint32_t epoch) {
    return fmt::format("{:016x}.{}", sessionID, epoch);
}

std::optional<VXSessionToken::Parts> VXSessionToken::parse(std::string_view text) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view idText = text.substr(0, dot);
    std::string_view epochText = text.substr(dot + 1);
    if (idText.size() != 16 || epochText.empty() || epochText.size() > 10) return std::nullopt;

    auto id = parseHex(idText);
    if (!id) return std::nullopt;
    uint64_t epoch = 0; // ten digits fit comfortably in 64 bits
    // A second dot fails here as a non-digit, but leading zeros pass: "007" gives 7, so different
    // texts can yield equal parts.
    for (char c : epochText) {
        if (c < '0' || c > '9') return std::nullopt;
        epoch = epoch * 10 + uint64_t(c - '0');
    }
    // Ten digits reach 9999999999, beyond the 32-bit limit of 4294967295, so the length check
    // alone is not enough.
    if (epoch > UINT32_MAX) return std::nullopt;
    return Parts{loadBE64(id->data()), static_cast<uint32_t>(epoch)};
}

} // namespace vx
