/*
 * Converts bytes to unpadded base64url and back. Encoding takes three bytes at a time as four
 * 6-bit digits and then handles the one or two bytes left over; decoding shifts digits into an
 * accumulator and emits a byte whenever eight bits are ready. Both directions rest on one alphabet
 * string, from which the reverse table is computed at compile time.
 */
#include "base/Base64Url.h"

#include <array>

namespace vx {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Characters outside the alphabet keep -1, which the decoder treats as an error. The second loop
// stops at 64 so that the string's terminating zero gets no value.
constexpr std::array<int8_t, 256> makeValues() {
    std::array<int8_t, 256> values{};
    for (auto& v : values)
        v = -1;
    for (int i = 0; i < 64; ++i)
        values[uint8_t(alphabet[i])] = int8_t(i);
    return values;
}

constexpr std::array<int8_t, 256> values = makeValues();

} // namespace

std::string base64urlEncode(ByteSpan bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = bytes[i];
        // The byte 0x4D gives 77 >> 2 = 19 ("T") and (77 & 3) << 4 = 16 ("Q"): the low four bits
        // of the last digit are zero, as the decoder demands.
        out.push_back(alphabet[v >> 2]);
        out.push_back(alphabet[(v & 3) << 4]);
    } else if (rest == 2) {
        uint32_t v = uint32_t(bytes[i]) << 8 | bytes[i + 1];
        out.push_back(alphabet[v >> 10]);
        out.push_back(alphabet[(v >> 4) & 63]);
        out.push_back(alphabet[(v & 15) << 2]);
    }
    return out;
}

std::optional<Bytes> base64urlDecode(std::string_view text) {
    // One leftover character carries only six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = values[uint8_t(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "TQ" the accumulator is 19 * 64 + 16 = 1232 with four spare bits, and 1232 >> 4
            // gives 77 back. "TR" would make it 1233, whose spare bits are not zero.
            out.push_back(uint8_t(acc >> bits));
        }
    }
    // A final group of 2 or 3 characters leaves 4 or 2 bits that belong to no byte. Only the
    // form with those bits zero is accepted, so that each byte string has exactly one text.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace vx
