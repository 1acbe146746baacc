/*
 * Checks the UTF-8 text helpers from the bottom up: decoding and encoding of code points, grouping
 * into the characters a reader sees, cutting to a number of characters or bytes, and classifying,
 * trimming and splitting. Ill-formed input runs through many of the cases, because the helpers
 * must give a defined result for it instead of failing. Most tests are tables whose rows are
 * checked in a loop; one compares the decoder with Python's on random input.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/Text.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

// Builds strings from hex so that ill-formed sequences can be written plainly. The iterators carry
// the length, so zero bytes would survive.
std::string raw(std::string_view hexText) {
    Bytes b = test::hexBytes(hexText);
    return std::string(b.begin(), b.end());
}

// A replacement stands for the longest run of bytes that could still begin a well-formed sequence.
// In E1 80 C2 62, E1 80 is such a run and gives one, C2 gives another, and 62 is kept as "b".
TEST(Text, LossyDecodingReplacesEachMaximalSubpartOnce) {
    struct Case {
        const char* input;
        std::string expected;
    };
    // The second byte decides many of these rows. F4 may only be followed by 80 to 8F, so in F4 90
    // 80 80 the lead stands alone and each later byte is stray: four replacements. ED likewise
    // takes only 80 to 9F, which shuts out the surrogates.
    const Case cases[] = {
        {"", ""},
        {"41 C3A9 E282AC F09F9880", "A\u00E9\u20AC\U0001F600"},
        // Edges of the well-formed ranges decode as themselves.
        {"C280 DFBF E0A080 ED9FBF EE8080 EFBFBF F0908080 F48FBFBF",
         "\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF"},
        // Truncated sequences: one replacement for what was there, the next byte is kept.
        {"C3", R},
        {"E282", R},
        {"F09F98", R},
        {"F09F98 41", R + "A"},
        {"E282 E282AC", R + "\u20AC"},
        // Overlong forms: the lead cannot start them, so every byte is its own subpart.
        {"C0AF", R + R},
        {"C1BF", R + R},
        {"E080AF", R + R + R},
        {"F08080AF", R + R + R + R},
        // Surrogates and values above U+10FFFF.
        {"EDA080", R + R + R},
        {"EDBFBF", R + R + R},
        {"F4908080", R + R + R + R},
        {"F5808080", R + R + R + R},
        {"FE FF", R + R},
        // Stray continuation bytes.
        {"80", R},
        {"41 80BF 42", "A" + R + R + "B"},
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"61 F18080 E180 C2 62 80 63 80BF 64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        std::string in = raw(c.input);
        EXPECT_EQ(text::decodeLossy(in), c.expected) << c.input;
        // Text is well formed exactly when lossy decoding leaves it unchanged, so one table serves
        // all three functions.
        EXPECT_EQ(text::isValidUtf8(in), in == c.expected) << c.input;
        EXPECT_EQ(text::decodeStrict(in).has_value(), in == c.expected) << c.input;
    }
}

// Python's decoder follows the same substitution practice: on random mixtures of well-formed,
// truncated and broken sequences, both must give the same text, replacement for replacement.
TEST(Text, LossyDecodingAgreesWithPython) {
    if (!test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
    std::mt19937 rng(7);
    // Besides whole and truncated characters, the list has leads with restricted second bytes and
    // the bytes at those limits: E0 A0 can begin a character and E0 9F cannot; for ED it is the
    // other way round.
    const std::vector<std::string> pieces = {"a",
                                             " ",
                                             "\n",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xEF\xBF\xBD",
                                             "\xC3",
                                             "\xE2\x82",
                                             "\xF0\x9F\x98",
                                             "\x80",
                                             "\xBF",
                                             "\xC0",
                                             "\xC1",
                                             "\xE0",
                                             "\xED",
                                             "\xF0",
                                             "\xF4",
                                             "\xF5",
                                             "\xFF",
                                             "\xA0",
                                             "\x9F",
                                             "\x8F",
                                             "\x90"};
    std::string input;
    for (int i = 0; i < 20000; ++i) {
        // About a quarter of the turns add an arbitrary byte. Pieces are joined without
        // separators, so neighbours can complete or break each other's sequences.
        if (rng() % 4 == 0)
            input.push_back(char(rng() & 0xFF));
        else
            input += pieces[rng() % pieces.size()];
    }
    // The buffer objects pass raw bytes; Python's text streams would decode the input themselves
    // and could alter newlines.
    auto result = test::run("/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write("
                            "sys.stdin.buffer.read().decode(\"utf-8\", \"replace\")"
                            ".encode(\"utf-8\"))'",
                            input);
    ASSERT_EQ(result.status, 0);
    std::string ours = text::decodeLossy(input);
    EXPECT_EQ(ours, result.out);
    EXPECT_TRUE(text::isValidUtf8(ours));
}

TEST(Text, CodePointsTellValueOffsetAndLength) {
    std::string s = "a\u00E9\U0001F600" + raw("FF E282") + "z";
    std::vector<char32_t> values;
    std::vector<size_t> offsets;
    // The loop is written out because the offset belongs to the iterator, which a range-based for
    // would hide.
    for (auto it = text::CodePoints(s).begin(); it != std::default_sentinel; ++it) {
        values.push_back(*it);
        offsets.push_back(it.offset());
    }
    EXPECT_EQ(values,
              (std::vector<char32_t>{U'a', U'\u00E9', U'\U0001F600', text::replacementCharacter,
                                     text::replacementCharacter, U'z'}));
    // The widths are 1, 2, 4, 1, 2 and 1 bytes. E2 82 is one truncated sequence, so it advances by
    // two bytes for a single replacement, and "z" sits at 8 + 2 = 10.
    EXPECT_EQ(offsets, (std::vector<size_t>{0, 1, 3, 7, 8, 10}));
}

TEST(Text, AppendUtf8WritesWhatTheDecoderReads) {
    // These are the first and last code points of each encoded length, from one to four bytes.
    for (char32_t cp :
         {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string s;
        text::appendUtf8(s, cp);
        auto step = text::decodeAt(s, 0);
        EXPECT_TRUE(step.valid);
        EXPECT_EQ(step.value, cp);
        EXPECT_EQ(step.length, s.size());
    }
    // Surrogates and values above U+10FFFF have no UTF-8 form, so the replacement character is
    // written in their place.
    for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
        std::string s;
        text::appendUtf8(s, bad);
        EXPECT_EQ(s, R);
    }
}

TEST(Text, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        size_t count;
    };
    // Regional indicators pair up from the left: four make two flags, three make a flag and a
    // single. CR LF is one character, but LF CR is two. The jamo row holds a syllable of three
    // parts and one of two.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1}, // family, ZWJ
        {"\U0001F3F3\uFE0F\u200D\U0001F308", 1},                           // rainbow flag
        {"\U0001F44D\U0001F3FD", 1},                                       // skin tone modifier
        {"\U0001F44D\u200D", 1},                                           // trailing ZWJ
        {"\U0001F1E7\U0001F1F7\U0001F1F5\U0001F1F9", 2},                   // two flags
        {"\U0001F1E7\U0001F1F7\U0001F1F5", 2},                             // odd indicator
        {"e\u0301", 1},                                                    // combining acute
        {"a\u0300\u0316x", 2},                                             // two marks, then x
        {"\u0301a", 2},                                                    // mark with no base
        {"\uD55C\uAD6D\uC5B4", 3},                                         // precomposed Hangul
        {"\u1112\u1161\u11AB\u1100\u1161", 2},                             // conjoining jamo
        {"\r\n", 1},
        {"\n\r", 2},
        {"a\r\nb", 3},
        {"a" + raw("C080") + "b", 4},      // each replaced byte is a character
        {"a" + raw("E282") + "\u0301", 2}, // a mark extends the replacement
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::characterCount(c.text), c.count) << test::shellQuote(c.text);
        // Walking the characters must agree with the count, and the pieces joined must equal the
        // input byte for byte. Ill-formed bytes are therefore handed out as they are, not as
        // replacements.
        size_t n = 0;
        std::string joined;
        for (std::string_view ch : text::Characters(c.text)) {
            joined += ch;
            ++n;
        }
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(joined, c.text);
    }
}

// The limit counts characters, whatever their size: the family alone takes 18 bytes and each flag
// 8. A limit beyond the end returns the whole text.
TEST(Text, PrefixOfCharactersNeverSplitsOne) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flags = "\U0001F1E7\U0001F1F7\U0001F1F5\U0001F1F9";
    EXPECT_EQ(text::prefixCharacters(family + "ab", 1), family);
    EXPECT_EQ(text::prefixCharacters(family + "ab", 2), family + "a");
    EXPECT_EQ(text::prefixCharacters(flags, 1), "\U0001F1E7\U0001F1F7");
    EXPECT_EQ(text::prefixCharacters("e\u0301e\u0301e", 2), "e\u0301e\u0301");
    EXPECT_EQ(text::prefixCharacters("x\r\ny", 2), "x\r\n");
    EXPECT_EQ(text::prefixCharacters("ab", 5), "ab");
    EXPECT_EQ(text::prefixCharacters("ab", 0), "");
}

TEST(Text, PrefixFittingBytesTakesWholeCharactersUntilTheFirstThatOverflows) {
    const std::string thumb = "\U0001F44D\U0001F3FD"; // 8 bytes, one character
    const std::string a62(62, 'a');
    struct Case {
        std::string text;
        size_t expectedBytes;
    };
    // The limit is 64 bytes throughout. In the third row the emoji would bring 62 bytes to 70, so
    // the cut stays at 62; skipping it to take "b" would no longer give a prefix of the text.
    const Case cases[] = {
        {std::string(64, 'x'), 64},            // fits: unchanged
        {std::string(63, 'x') + "\u00E9", 63}, // 65 bytes: the 2-byte letter goes
        {a62 + thumb + "b", 62},               // stops at the emoji, even though "b" would fit
        {a62 + "\u00E9", 64},                  // exactly 64
        {[] {
             std::string s;
             // 22 characters make 66 bytes; the last one crosses the limit and goes whole, leaving
             // 21 × 3 = 63.
             for (int i = 0; i < 22; ++i)
                 s += "e\u0301"; // 3 bytes per character
             return s;
         }(),
         63},
        {thumb + std::string(60, 'y'), 64},
    };
    for (const auto& c : cases) {
        std::string_view cut = text::prefixFittingBytes(c.text, 64);
        EXPECT_EQ(cut.size(), c.expectedBytes);
        EXPECT_EQ(cut, std::string_view(c.text).substr(0, c.expectedBytes));
    }
    // A single character larger than the limit leaves nothing.
    EXPECT_EQ(text::prefixFittingBytes(thumb, 7), "");
}

TEST(Text, CategoriesOfCodePoints) {
    struct Case {
        char32_t cp;
        // White space here means horizontal space: a tab counts although it is a control
        // character, while line breaks count only as newlines. U+2028 and U+2029 are separators
        // and newlines at once, and the zero-width U+200B is a format character, not white space.
        bool separator, control, format, whiteSpace, newline;
    };
    const Case cases[] = {
        {U' ', true, false, false, true, false},
        {U'\t', false, true, false, true, false},
        {U'\n', false, true, false, false, true},
        {U'\v', false, true, false, false, true},
        {U'\f', false, true, false, false, true},
        {U'\r', false, true, false, false, true},
        {U'\x7F', false, true, false, false, false},
        {U'\u0085', false, true, false, false, true},
        {U'\u009F', false, true, false, false, false},
        {U'\u00A0', true, false, false, true, false},
        {U'\u3000', true, false, false, true, false},
        {U'\u2028', true, false, false, false, true},
        {U'\u2029', true, false, false, false, true},
        {U'\u200B', false, false, true, false, false},
        {U'\u200D', false, false, true, false, false},
        {U'\uFEFF', false, false, true, false, false},
        {U'\u00AD', false, false, true, false, false},
        {U'\u202E', false, false, true, false, false},
        {U'A', false, false, false, false, false},
        {U':', false, false, false, false, false},
        {U'\u00E9', false, false, false, false, false},
        {U'\U0001F600', false, false, false, false, false},
        {char32_t(0x110000), false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Adds the code point to the message of whichever check below fails.
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << uint32_t(c.cp));
        EXPECT_EQ(text::isSeparator(c.cp), c.separator);
        EXPECT_EQ(text::isControl(c.cp), c.control);
        EXPECT_EQ(text::isFormat(c.cp), c.format);
        EXPECT_EQ(text::isWhiteSpace(c.cp), c.whiteSpace);
        EXPECT_EQ(text::isNewline(c.cp), c.newline);
        EXPECT_EQ(text::isWhiteSpaceOrNewline(c.cp), c.whiteSpace || c.newline);
    }
}

TEST(Text, TrimsWhiteSpaceAndNewlinesAtBothEndsOnly) {
    struct Case {
        // The horizontal trim stops at the first newline from either end. In the third row it
        // removes the leading space and tab but keeps "\r\n", and it removes nothing at the end,
        // because U+2028 is a newline and shields the U+3000 before it.
        std::string text, both, horizontal;
    };
    const Case cases[] = {
        {"", "", ""},
        {"abc", "abc", "abc"},
        {" \t\r\n a b \u3000\u2028", "a b", "\r\n a b \u3000\u2028"},
        {"\u0085x\u00A0", "x", "\u0085x"},
        {" \n\u2029\t ", "", "\n\u2029"},
        {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"}, // format characters stay
        {" vxpair1:abc\n", "vxpair1:abc", "vxpair1:abc\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimWhiteSpaceAndNewlines(c.text), c.both) << test::shellQuote(c.text);
        EXPECT_EQ(text::trimWhiteSpace(c.text), c.horizontal) << test::shellQuote(c.text);
    }
}

// A run of separators counts as one, and runs at the ends yield no empty fields, so a blank line
// has no fields at all.
TEST(Text, FieldsOfAToolLineSplitAtRunsOfSpacesAndTabs) {
    struct Case {
        std::string line;
        std::vector<std::string_view> fields;
    };
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"\tWake-on: g", {"Wake-on:", "g"}},
        {"  tap  0.5 \t0.25  ", {"tap", "0.5", "0.25"}},
        {"a\nb c", {"a\nb", "c"}}, // only spaces and tabs separate
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::fields(c.line), c.fields) << test::shellQuote(c.line);
}

} // namespace
} // namespace vx
