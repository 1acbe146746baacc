/*
 * Turns bytes into hexadecimal text and back, high four bits first in both directions, so parseHex
 * undoes either letter case.
 */
#include "base/Hex.h"

namespace vx {
namespace {

std::string encode(ByteSpan bytes, const char* digits) {
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        // The byte 0xA7 picks digits 10 and 7, giving "a7" in lower case.
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hex(ByteSpan bytes) { return encode(bytes, "0123456789abcdef"); }
std::string hexUpper(ByteSpan bytes) { return encode(bytes, "0123456789ABCDEF"); }

std::optional<Bytes> parseHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]);
        int lo = nibble(text[2 * i + 1]);
        // The -1 from nibble must be caught before the shift below, which would otherwise fold it
        // into an ordinary-looking byte.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

}  // namespace vx
