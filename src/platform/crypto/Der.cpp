/*
 * Builds DER elements as byte strings, from the inside out. Each helper shapes its content bytes
 * and passes them to tlv, which, like seq and set, ends in concatenated, where tag, length and
 * parts are joined. A nested structure is made by passing finished elements as parts of the next
 * one.
 */
#include "platform/crypto/Der.h"

#include <ctime>

namespace vx::DER {

namespace {

Bytes concatenated(uint8_t tag, std::initializer_list<ByteSpan> parts) {
    size_t total = 0;
    for (ByteSpan p : parts)
        total += p.size();
    Bytes len = length(total);
    Bytes out;
    out.reserve(1 + len.size() + total);
    out.push_back(tag);
    out.insert(out.end(), len.begin(), len.end());
    for (ByteSpan p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void twoDigits(Bytes& out, int v) {
    out.push_back(uint8_t('0' + (v / 10) % 10));
    out.push_back(uint8_t('0' + v % 10));
}

std::tm utcFields(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// UTCTime (0x17) "YYMMDDHHMMSSZ", or GeneralizedTime (0x18) "YYYYMMDDHHMMSSZ".
Bytes timeText(int64_t unixSeconds, bool generalized) {
    std::tm tm = utcFields(unixSeconds);
    const int year = tm.tm_year + 1900;
    Bytes text;
    text.reserve(15);
    if (generalized) twoDigits(text, year / 100);
    twoDigits(text, year % 100);
    twoDigits(text, tm.tm_mon + 1);
    twoDigits(text, tm.tm_mday);
    twoDigits(text, tm.tm_hour);
    twoDigits(text, tm.tm_min);
    twoDigits(text, tm.tm_sec);
    text.push_back('Z');
    return tlv(generalized ? 0x18 : 0x17, text);
}

} // namespace

Bytes length(size_t n) {
    if (n < 0x80) return {uint8_t(n)};
    Bytes digits;
    for (size_t v = n; v != 0; v >>= 8)
        digits.insert(digits.begin(), uint8_t(v));
    // The size is taken before the insert, so it counts the digits alone: 300 gives 82 01 2C.
    digits.insert(digits.begin(), uint8_t(0x80 | digits.size()));
    return digits;
}

Bytes tlv(uint8_t tag, ByteSpan content) {
    return concatenated(tag, {content});
}

Bytes seq(std::initializer_list<ByteSpan> parts) {
    return concatenated(0x30, parts);
}

// Parts are written in the order given, so any sorting DER asks of a SET is up to the caller.
Bytes set(std::initializer_list<ByteSpan> parts) {
    return concatenated(0x31, parts);
}

// Takes an unsigned big-endian number; empty or all-zero input becomes 02 01 00.
Bytes integer(ByteSpan value) {
    size_t first = 0;
    while (first < value.size() && value[first] == 0)
        ++first;
    Bytes content;
    if (first == value.size()) {
        content.push_back(0x00);
    } else {
        // INTEGER is signed, so a set top bit needs a zero byte before it: 80 becomes 00 80.
        if (value[first] & 0x80) content.push_back(0x00);
        content.insert(content.end(), value.begin() + ptrdiff_t(first), value.end());
    }
    return tlv(0x02, content);
}

Bytes utcTime(int64_t unixSeconds) {
    return timeText(unixSeconds, false);
}

Bytes validityTime(int64_t unixSeconds) {
    std::tm tm = utcFields(unixSeconds);
    const int year = tm.tm_year + 1900;
    // Two year digits stand for 1950 to 2049; 2050 would read back as 1950.
    return timeText(unixSeconds, year < 1950 || year > 2049);
}

Bytes utf8String(std::string_view text) {
    return tlv(0x0C, bytesOf(text));
}

Bytes oid(ByteSpan encodedArcs) {
    return tlv(0x06, encodedArcs);
}

Bytes bitString(ByteSpan bytes) {
    Bytes content;
    content.reserve(1 + bytes.size());
    // Count of unused bits in the last byte, zero for whole bytes.
    content.push_back(0x00);
    content.insert(content.end(), bytes.begin(), bytes.end());
    return tlv(0x03, content);
}

// Context-specific, constructed tag: n = 3 gives A3. n must stay below 31, which marks a longer
// tag form.
Bytes explicitTag(uint8_t n, ByteSpan content) {
    return tlv(uint8_t(0xA0 + n), content);
}

} // namespace vx::DER
