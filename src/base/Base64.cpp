#include "base/Base64.h"

#include <array>

#include "base/Base64Url.h"

namespace vx {
namespace {

// The standard and the URL-safe alphabets differ only in their last two digits; everything else,
// the spare-bit rule included, is one codec.
struct Alphabet {
    std::array<char, 64> digits;
    std::array<int8_t, 256> values;
};

constexpr Alphabet makeAlphabet(const char (&digits)[65]) {
    Alphabet a{};
    for (auto& v : a.values)
        v = -1;
    for (int i = 0; i < 64; ++i) {
        a.digits[size_t(i)] = digits[i];
        a.values[uint8_t(digits[i])] = int8_t(i);
    }
    return a;
}

constexpr Alphabet standard =
    makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Alphabet urlSafe =
    makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

std::string encode(ByteSpan bytes, const Alphabet& alphabet, bool pad) {
    const auto& digit = alphabet.digits;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out.push_back(digit[v >> 18]);
        out.push_back(digit[(v >> 12) & 63]);
        out.push_back(digit[(v >> 6) & 63]);
        out.push_back(digit[v & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = bytes[i];
        out.push_back(digit[v >> 2]);
        out.push_back(digit[(v & 3) << 4]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        uint32_t v = uint32_t(bytes[i]) << 8 | bytes[i + 1];
        out.push_back(digit[v >> 10]);
        out.push_back(digit[(v >> 4) & 63]);
        out.push_back(digit[(v & 15) << 2]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Digits without padding. A final group of 2 or 3 digits leaves 4 or 2 bits that belong to no
// byte; only the form with those bits zero is accepted, so that each byte string has exactly one
// text.
std::optional<Bytes> decodeDigits(std::string_view digits, const Alphabet& alphabet) {
    Bytes out;
    out.reserve(digits.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : digits) {
        int v = alphabet.values[uint8_t(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace

std::string base64Encode(ByteSpan bytes) {
    return encode(bytes, standard, true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    return decodeDigits(text.substr(0, text.size() - padding), standard);
}

std::string base64urlEncode(ByteSpan bytes) {
    return encode(bytes, urlSafe, false);
}

std::optional<Bytes> base64urlDecode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    return decodeDigits(text, urlSafe);
}

} // namespace vx
