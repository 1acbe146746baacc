/*
 * Runs the command-line compressor as a separate process and compares it with the library. Valid
 * streams must pass between tool and library in both directions, alone and through a shell pipe.
 * Bad data and bad arguments must end with status 1 and nothing on standard output.
 */
#include <gtest/gtest.h>

#include <string>

#include "compression/ScreenContent.h"
#include "platform/compression/Lz4.h"
#include "platform/compression/Lzfse.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// Error messages are discarded, so the tests see only standard output and the status. The path is
// quoted because the result goes through a shell.
std::string tool(const std::string& args) {
    return test::shellQuote(VX_COMPRESS_TOOL) + " " + args + " 2>/dev/null";
}

// Building from the iterators keeps zero bytes, which compressed data may contain.
std::string textOf(ByteSpan b) {
    return std::string(b.begin(), b.end());
}
Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(CompressTool, PipesRoundTripAndAgreeWithTheLibrary) {
    Bytes region = test::screenRegion(test::Screen::text, 320, 96, 2);
    std::string size = std::to_string(region.size());
    for (std::string codec : {"lz4", "lzfse"}) {
        SCOPED_TRACE(codec);
        auto packed = test::run(tool("encode " + codec), textOf(region));
        ASSERT_EQ(packed.status, 0);
        EXPECT_LT(packed.out.size(), region.size() / 2);
        auto unpacked = test::run(tool("decode " + codec + " " + size), packed.out);
        EXPECT_EQ(unpacked.status, 0);
        EXPECT_EQ(unpacked.out, textOf(region));
        // A shell pipeline normally reports only its last command's status, so the output is what
        // proves both halves worked.
        auto piped = test::run(
            tool("encode " + codec) + " | " + tool("decode " + codec + " " + size), textOf(region));
        EXPECT_EQ(piped.out, textOf(region));

        // What the tool writes, the library reads, and the other way round.
        Bytes mine = codec == "lz4" ? *lz4Compress(region) : *lzfseCompress(region);
        EXPECT_EQ(test::run(tool("decode " + codec + " " + size), textOf(mine)).out,
                  textOf(region));
        auto library = codec == "lz4" ? lz4Decompress(bytesOf(packed.out), region.size())
                                      : lzfseDecompress(bytesOf(packed.out), region.size());
        EXPECT_EQ(library, region);
    }
    // Empty input is valid: it must encode to something that decodes with a declared size of 0.
    auto empty = test::run(tool("encode lzfse") + " | " + tool("decode lzfse 0"));
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
}

TEST(CompressTool, InvalidInputOrArgumentsExitWithStatusOne) {
    Bytes region = test::screenRegion(test::Screen::flat, 64, 32, 2);
    std::string lzfse = textOf(*lzfseCompress(region));
    std::string lz4 = textOf(*lz4Compress(region));
    std::string size = std::to_string(region.size());
    // The first five cases pair a decoder with data that does not fit: foreign bytes, a size one
    // too large, a missing last byte, a size one too small, no input. The rest are argument
    // errors: a missing, malformed, negative or excessive size, an unknown codec or verb, a
    // missing codec, an extra argument.
    struct Case {
        std::string args;
        std::string input;
    } cases[] = {
        {"decode lzfse " + size, "not a stream"},
        {"decode lzfse " + std::to_string(region.size() + 1), lzfse},
        {"decode lzfse " + size, lzfse.substr(0, lzfse.size() - 1)},
        {"decode lz4 " + std::to_string(region.size() - 1), lz4},
        {"decode lz4 " + size, ""},
        {"decode lzfse", lzfse},
        {"decode lzfse 12x", lzfse},
        {"decode lzfse -5", lzfse},
        {"decode lzfse 99999999999", lzfse},
        {"encode zip", "abc"},
        {"encode", "abc"},
        {"compress lz4", "abc"},
        {"encode lz4 7", "abc"},
    };
    for (const Case& c : cases) {
        auto r = test::run(tool(c.args), c.input);
        EXPECT_EQ(r.status, 1) << c.args;
        // Empty output matters as much as the status: a stream that fails at its last byte must
        // not leave a partial result behind.
        EXPECT_EQ(r.out, "") << c.args;
    }
}

} // namespace
} // namespace vx
