#include "base/Base64.h"

#include <array>

namespace vx {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

std::string base64Encode(ByteSpan bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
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
        out.push_back(alphabet[v >> 2]);
        out.push_back(alphabet[(v & 3) << 4]);
        out.append("==");
    } else if (rest == 2) {
        uint32_t v = uint32_t(bytes[i]) << 8 | bytes[i + 1];
        out.push_back(alphabet[v >> 10]);
        out.push_back(alphabet[(v >> 4) & 63]);
        out.push_back(alphabet[(v & 15) << 2]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string_view digits = text.substr(0, text.size() - padding);
    Bytes out;
    out.reserve(digits.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : digits) {
        int v = values[uint8_t(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    // Only the form with the spare bits zero is accepted, so each byte string has one text.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace vx
