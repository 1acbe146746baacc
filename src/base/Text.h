#pragma once
// Unicode text helpers. Texts are UTF-8 in std::string / std::string_view; bytes from the
// network become text through decodeLossy or decodeStrict. "Character" means a user-perceived
// character, that is an extended grapheme cluster, as opposed to a code point or a byte.
//
// Functions taking a std::string_view accept any bytes: an ill-formed sequence is read as one
// U+FFFD per maximal subpart, exactly as decodeLossy would turn it, and left in place in the
// returned views.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"

namespace vx::text {

inline constexpr char32_t replacementCharacter = U'\uFFFD';

/// One step of UTF-8 decoding: the code point and the number of bytes it took. An ill-formed
/// sequence gives U+FFFD, `valid` false and the length of its maximal subpart (at least 1).
struct Utf8Step {
    char32_t value;
    uint8_t length;
    bool valid;
};

/// Decodes the code point starting at `text[pos]`; `pos` must be inside the text.
Utf8Step decodeAt(std::string_view text, size_t pos);

/// Whether the bytes are well-formed UTF-8: no overlong form, no surrogate, nothing above
/// U+10FFFF, no truncated sequence, no stray continuation byte.
bool isValidUtf8(std::string_view bytes);
inline bool isValidUtf8(ByteSpan bytes) {
    return isValidUtf8(textOf(bytes));
}

/// The text of the bytes with every maximal subpart of an ill-formed sequence replaced by one
/// U+FFFD (the practice of the Unicode standard and of the WHATWG decoder).
std::string decodeLossy(std::string_view bytes);
inline std::string decodeLossy(ByteSpan bytes) {
    return decodeLossy(textOf(bytes));
}

/// The text of the bytes when they are well-formed UTF-8, otherwise nothing.
std::optional<std::string> decodeStrict(std::string_view bytes);
inline std::optional<std::string> decodeStrict(ByteSpan bytes) {
    return decodeStrict(textOf(bytes));
}

/// Appends the UTF-8 form of a code point; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint);

/// The code points of a text, for range-for. The iterator also tells where each one sits.
class CodePoints {
public:
    class iterator {
    public:
        using value_type = char32_t;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        iterator(std::string_view text, size_t pos) : text_(text), pos_(pos) { load(); }

        char32_t operator*() const { return step_.value; }
        iterator& operator++() {
            pos_ += step_.length;
            load();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(std::default_sentinel_t) const { return pos_ >= text_.size(); }
        bool operator==(const iterator& other) const { return pos_ == other.pos_; }

        /// Byte offset of the current code point and the length of its UTF-8 form (of its
        /// maximal subpart when it stands for an ill-formed sequence).
        size_t offset() const { return pos_; }
        size_t length() const { return step_.length; }
        bool valid() const { return step_.valid; }

    private:
        void load() {
            if (pos_ < text_.size()) step_ = decodeAt(text_, pos_);
        }

        std::string_view text_;
        size_t pos_ = 0;
        Utf8Step step_{0, 0, true};
    };

    explicit CodePoints(std::string_view text) : text_(text) {}
    iterator begin() const { return iterator(text_, 0); }
    std::default_sentinel_t end() const { return {}; }

private:
    std::string_view text_;
};

/// The characters (extended grapheme clusters) of a text, each a view into it, for range-for.
class Characters {
public:
    class iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        iterator(std::string_view text, size_t pos);

        std::string_view operator*() const { return text_.substr(pos_, end_ - pos_); }
        iterator& operator++();
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(std::default_sentinel_t) const { return pos_ >= text_.size(); }
        bool operator==(const iterator& other) const { return pos_ == other.pos_; }

        /// Byte offsets of the current character: [offset(), endOffset()).
        size_t offset() const { return pos_; }
        size_t endOffset() const { return end_; }

    private:
        std::string_view text_;
        size_t pos_ = 0;
        size_t end_ = 0;
    };

    explicit Characters(std::string_view text) : text_(text) {}
    iterator begin() const { return iterator(text_, 0); }
    std::default_sentinel_t end() const { return {}; }

private:
    std::string_view text_;
};

/// Byte offset where the character starting at `pos` ends.
size_t characterEnd(std::string_view text, size_t pos);

/// Number of characters in the text.
size_t characterCount(std::string_view text);

/// The first `maxCharacters` characters of the text (all of it when it has no more).
std::string_view prefixCharacters(std::string_view text, size_t maxCharacters);

/// The longest run of whole characters from the start whose UTF-8 form fits in `maxBytes`:
/// the text itself when it fits, otherwise characters are taken in order until the first one
/// that would overflow. Never splits a character; may be shorter than `maxBytes`.
std::string_view prefixFittingBytes(std::string_view text, size_t maxBytes);

/// The fields of a line of a tool's output: the runs between spaces and tabs, none empty.
std::vector<std::string_view> fields(std::string_view line);

/// Unicode general category Z (Zs, Zl, Zp): space, line and paragraph separators.
bool isSeparator(char32_t codePoint);
/// Unicode general category Cc: control characters.
bool isControl(char32_t codePoint);
/// Unicode general category Cf: format characters (U+200B, U+200D, U+FEFF, bidi controls, ...).
bool isFormat(char32_t codePoint);

/// Horizontal white space: category Zs and the tab.
bool isWhiteSpace(char32_t codePoint);
/// Line breaks: U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isNewline(char32_t codePoint);
/// White space or a line break: category Z, U+0009 to U+000D and U+0085.
inline bool isWhiteSpaceOrNewline(char32_t codePoint) {
    return isWhiteSpace(codePoint) || isNewline(codePoint);
}

/// The text without white space and line breaks at either end.
std::string_view trimWhiteSpaceAndNewlines(std::string_view text);
/// The text without horizontal white space (not line breaks) at either end.
std::string_view trimWhiteSpace(std::string_view text);

} // namespace vx::text
