#include "base/Text.h"

#include <cstring>
#include <utf8proc.h>

namespace vx::text {
namespace {

inline Utf8Step decodeBytes(const uint8_t* p, size_t n) {
    uint8_t b0 = p[0];
    if (b0 < 0x80) return {b0, 1, true};
    // Well-formed sequences (Unicode Table 3-7). The second byte's range is narrowed for the
    // leads whose full range would admit overlong forms, surrogates or values above U+10FFFF,
    // so that such a sequence ends its maximal subpart right after the lead.
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {replacementCharacter, 1, false};
    }
    for (size_t i = 1; i <= need; ++i) {
        if (i >= n || p[i] < lo || p[i] > hi) return {replacementCharacter, uint8_t(i), false};
        cp = (cp << 6) | (p[i] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, uint8_t(need + 1), true};
}

// Offset of the first byte that starts an ill-formed sequence, or the size when there is none.
size_t firstInvalid(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Runs of ASCII are by far the common case: skip them eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        Utf8Step s = decodeBytes(p + i, n - i);
        if (!s.valid) return i;
        i += s.length;
    }
    return n;
}

// Grapheme cluster boundaries follow utf8proc's extended rules; its state carries what the
// regional-indicator pairing and emoji ZWJ sequences need across code points. A break always
// leaves the state as a fresh start at the next code point would, so each character can be
// measured on its own.
size_t clusterEnd(std::string_view text, size_t pos) {
    if (pos >= text.size()) return text.size();
    Utf8Step first = decodeAt(text, pos);
    utf8proc_int32_t state = 0;
    auto prev = utf8proc_int32_t(first.value);
    size_t i = pos + first.length;
    while (i < text.size()) {
        Utf8Step next = decodeAt(text, i);
        auto cp = utf8proc_int32_t(next.value);
        // A CR LF pair and plain ASCII need no table look-up.
        if (prev < 0x80 && cp < 0x80 && !(prev == '\r' && cp == '\n')) break;
        if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
        prev = cp;
        i += next.length;
    }
    return i;
}

utf8proc_category_t categoryOf(char32_t cp) {
    if (cp > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
    return utf8proc_category(utf8proc_int32_t(cp));
}

template <typename Predicate> std::string_view trim(std::string_view text, Predicate drop) {
    size_t start = text.size();
    size_t end = 0;
    for (auto it = CodePoints(text).begin(); it != std::default_sentinel; ++it) {
        if (drop(*it)) continue;
        if (start == text.size()) start = it.offset();
        end = it.offset() + it.length();
    }
    if (start >= end) return text.substr(0, 0);
    return text.substr(start, end - start);
}

} // namespace

Utf8Step decodeAt(std::string_view text, size_t pos) {
    return decodeBytes(reinterpret_cast<const uint8_t*>(text.data()) + pos, text.size() - pos);
}

bool isValidUtf8(std::string_view bytes) {
    return firstInvalid(bytes) == bytes.size();
}

std::string decodeLossy(std::string_view bytes) {
    size_t bad = firstInvalid(bytes);
    if (bad == bytes.size()) return std::string(bytes);
    std::string out;
    // Each replaced byte grows to at most three.
    out.reserve(bytes.size() + 16);
    out.append(bytes.substr(0, bad));
    size_t i = bad;
    while (i < bytes.size()) {
        Utf8Step s = decodeAt(bytes, i);
        if (s.valid)
            out.append(bytes.substr(i, s.length));
        else
            out.append("\xEF\xBF\xBD");
        i += s.length;
    }
    return out;
}

std::optional<std::string> decodeStrict(std::string_view bytes) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacementCharacter;
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

Characters::iterator::iterator(std::string_view text, size_t pos)
    : text_(text), pos_(pos), end_(clusterEnd(text, pos)) {}

Characters::iterator& Characters::iterator::operator++() {
    pos_ = end_;
    end_ = clusterEnd(text_, pos_);
    return *this;
}

size_t characterEnd(std::string_view text, size_t pos) {
    return clusterEnd(text, pos);
}

size_t characterCount(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); i = clusterEnd(text, i))
        ++count;
    return count;
}

std::string_view prefixCharacters(std::string_view text, size_t maxCharacters) {
    size_t end = 0;
    for (size_t n = 0; n < maxCharacters && end < text.size(); ++n)
        end = clusterEnd(text, end);
    return text.substr(0, end);
}

std::string_view prefixFittingBytes(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = 0;
    while (end < text.size()) {
        size_t next = clusterEnd(text, end);
        if (next > maxBytes) break;
        end = next;
    }
    return text.substr(0, end);
}

bool isSeparator(char32_t cp) {
    if (cp < 0x80) return cp == ' ';
    auto c = categoryOf(cp);
    return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool isControl(char32_t cp) {
    if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
    return categoryOf(cp) == UTF8PROC_CATEGORY_CC;
}

bool isFormat(char32_t cp) {
    if (cp < 0x80) return false;
    return categoryOf(cp) == UTF8PROC_CATEGORY_CF;
}

bool isWhiteSpace(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || cp == '\t';
    return categoryOf(cp) == UTF8PROC_CATEGORY_ZS;
}

bool isNewline(char32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::string_view trimWhiteSpaceAndNewlines(std::string_view text) {
    return trim(text, isWhiteSpaceOrNewline);
}

std::string_view trimWhiteSpace(std::string_view text) {
    return trim(text, isWhiteSpace);
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace vx::text
