/*
 * Checks the base64 encoder against an external program and pins down which texts the decoder
 * refuses. The first test encodes random bytes on both sides, compares the texts and decodes its
 * own result again; the second works from fixed texts.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/Base64.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

TEST(Base64, AgreesWithCoreutils) {
    if (!test::haveProgram("base64")) GTEST_SKIP() << "base64 missing";
    // The fixed seed makes a failure repeat with the same bytes.
    std::mt19937 rng(7);
    std::vector<Bytes> inputs;
    std::vector<test::Command> commands;
    // Lengths 0 to 23 meet each remainder modulo 3, so outputs with no, one and two padding
    // characters all occur.
    for (size_t length = 0; length < 24; ++length) {
        Bytes input(length);
        for (auto& b : input)
            b = uint8_t(rng());
        commands.push_back({"base64 -w0", std::string(textOf(input))});
        inputs.push_back(std::move(input));
    }
    auto results = test::runAll(commands);
    for (size_t length = 0; length < inputs.size(); ++length) {
        const Bytes& input = inputs[length];
        ASSERT_EQ(results[length].status, 0);
        std::string ours = base64Encode(input);
        ASSERT_EQ(ours, results[length].out) << "length " << length;
        EXPECT_EQ(base64Decode(ours), input) << "length " << length;
    }
}

TEST(Base64, RefusesEverythingButThePaddedCanonicalForm) {
    struct Case {
        std::string text;
        const char* why;
    };
    // Q is 16 and R is 17: "QQ==" leaves four spare zero bits after 0x41, while "QR==" leaves
    // 0001.
    const Case refused[] = {
        {"QQ", "padding missing"},
        {"QUI", "padding missing"},
        {"QQ=", "length not a multiple of 4"},
        {"QR==", "spare bits"},
        {"QUJ=", "spare bits"},
        {"====", "padding only"},
        {"Q===", "three padding characters"},
        {"QQ==QUJD", "padding inside"},
        {"QU=D", "padding inside"},
        {"QUJD\n", "line break"},
        {" QUJD", "white space"},
        {"-_-_", "URL-safe alphabet"},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(base64Decode(c.text)) << c.text << ": " << c.why;
    EXPECT_EQ(base64Decode(""), Bytes{});
    EXPECT_EQ(base64Decode("+/+/"), parseHex("fbffbf"));
}

} // namespace
} // namespace vx
