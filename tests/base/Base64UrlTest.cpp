/*
 * Checks the unpadded, URL-safe form of base64 in both directions. Random inputs are encoded here
 * and by an external program, whose padding is removed before the comparison. Two tables of fixed
 * texts then show what the decoder accepts and what it must refuse.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/Base64Url.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

TEST(Base64Url, AgreesWithCoreutilsWithoutPadding) {
    if (!test::haveProgram("basenc")) GTEST_SKIP() << "basenc missing";
    std::mt19937 rng(11);
    std::vector<Bytes> inputs;
    std::vector<test::Command> commands;
    for (size_t length = 0; length < 80; ++length) {
        // The first 70 inputs are exactly 0 to 69 bytes long; the last ten grow by up to 1999
        // random bytes, so the index no longer tells the length and the messages print the size.
        Bytes input(length + (length >= 70 ? rng() % 2000 : 0));
        for (auto& b : input)
            b = uint8_t(rng());
        commands.push_back({"basenc --base64url -w0", std::string(textOf(input))});
        inputs.push_back(std::move(input));
    }
    auto results = test::runAll(commands);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Bytes& input = inputs[i];
        ASSERT_EQ(results[i].status, 0);
        std::string expected = results[i].out;
        // The program pads its output to a multiple of four, which the form tested here leaves
        // out.
        while (!expected.empty() && expected.back() == '=')
            expected.pop_back();
        std::string ours = base64urlEncode(input);
        ASSERT_EQ(ours, expected) << "length " << input.size();
        EXPECT_EQ(base64urlDecode(ours), input) << "length " << input.size();
    }
}

TEST(Base64Url, DecodesTheCanonicalForm) {
    struct Case {
        const char* text;
        const char* hex;
    };
    const Case cases[] = {
        {"", ""},           {"QQ", "41"},       {"QUI", "4142"},
        {"QUJD", "414243"}, {"-_-_", "fbffbf"}, {"AA", "00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64urlDecode(c.text), parseHex(c.hex)) << c.text;
}

TEST(Base64Url, RefusesEverythingButTheCanonicalForm) {
    struct Case {
        // A std::string keeps its length, so the case with a NUL in the middle reaches the decoder
        // with all four bytes.
        std::string text;
        const char* why;
    };
    // One character left over after groups of four holds six bits, too few for a byte. In "AAB"
    // the last character is 1, so its two spare bits are 01 instead of 00.
    const Case refused[] = {
        {"QQ==", "padding"},
        {"QUI=", "padding"},
        {"QQ=", "padding"},
        {"=", "padding"},
        {"Q", "length 4k + 1"},
        {"QUJDR", "length 4k + 1"},
        {"QUJDRUZHS", "length 4k + 1"},
        {"QR", "spare bits"},
        {"QUJ", "spare bits"},
        {"AB", "spare bits"},
        {"AAB", "spare bits"},
        {"QU JD", "white space"},
        {"QUJD\n", "white space"},
        {" QUJD", "white space"},
        {"QU\tJD", "white space"},
        {"QU+D", "standard alphabet"},
        {"QU/D", "standard alphabet"},
        {"QU.D", "outside the alphabet"},
        {"QU\xC3\xA9", "outside the alphabet"},
        {std::string("QU\0D", 4), "outside the alphabet"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(base64urlDecode(c.text), std::nullopt)
            << c.why << ": " << test::shellQuote(c.text);
}

} // namespace
} // namespace vx
