/*
 * Checks the conversion between two framings of H.264 units: Annex B, where start codes separate
 * them, and AVCC, where a big-endian length precedes each one. The first tests use short hex
 * samples to fix the edge cases. The fixture then encodes a five-frame clip with ffmpeg, and its
 * tests compare split(), fromAVCC() and toAVCC() with what ffmpeg makes of the same stream.
 * Without ffmpeg those tests are skipped.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "VXWire/media/AnnexB.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// An empty unit stays in the list as an empty string, so the comparison also checks how many units
// there are.
std::vector<std::string> hexUnits(const std::vector<ByteSpan>& units) {
    std::vector<std::string> out;
    for (ByteSpan u : units)
        out.push_back(hex(u));
    return out;
}

TEST(AnnexB, FromAVCCConvertsUntilAZeroOrCutUnit) {
    struct Case {
        const char* avcc;
        int lengthSize;
        const char* annexB;
    };
    // Bad input gives what was converted before it, not an error. With 3-byte lengths, 000002
    // takes 6588, then 000009 asks for nine bytes where one is left, and the output ends after the
    // first unit. The widths 0, 5 and -1 give nothing at all.
    for (const Case& c : {
             Case{"00000002 6588 00000000", 4, "00000001 6588"}, // stops at the zero length
             Case{"00000001 67 00000002 68aa", 4, "00000001 67 00000001 68aa"},
             Case{"0002 6588 0001 41", 2, "00000001 6588 00000001 41"},
             Case{"02 6588 01 41 00", 1, "00000001 6588 00000001 41"},
             Case{"000002 6588 000009 41", 3, "00000001 6588"}, // second unit runs past the end
             Case{"00000001 67 0000", 4, "00000001 67"},        // a cut length field
             Case{"", 4, ""},
             Case{"02 6588", 0, ""},
             Case{"00000000 02 6588", 5, ""},
             Case{"02 6588", -1, ""},
         }) {
        // Both sides go through hex(), so the spacing in the table does not matter.
        EXPECT_EQ(hex(AnnexB::fromAVCC(test::hexBytes(c.avcc), c.lengthSize)),
                  hex(test::hexBytes(c.annexB)))
            << c.avcc << " / " << c.lengthSize;
    }
}

TEST(AnnexB, SplitsAtThreeAndFourByteStartCodes) {
    struct Case {
        const char* annexB;
        std::vector<std::string> units;
    };
    // Bytes before the first start code belong to no unit. An empty unit between two start codes
    // is kept, unlike an empty tail. In 65 00 00 00 00 01 the last three zeros and the 01 form the
    // start code, which leaves 6500.
    for (const Case& c : {
             Case{"00 00 00 01 67 AA 00 00 01 68 BB", {"67aa", "68bb"}},
             Case{"00 00 01 00 00 01 41", {"", "41"}},
             Case{"67 AA BB", {}},
             Case{"00 00", {}},
             Case{"FF FF 00 00 01 65 00 00 00 00 01 41", {"6500", "41"}}, // only one zero removed
             Case{"00 00 01 65 00 00 02 00 00 01", {"65000002"}},         // empty tail is dropped
             Case{"00 00 01 41 01 00 01", {"41010001"}},
         }) {
        // split() returns views into its input, so the bytes have to stay alive until the units
        // are compared.
        Bytes input = test::hexBytes(c.annexB);
        EXPECT_EQ(hexUnits(AnnexB::split(input)), c.units) << c.annexB;
    }
}

TEST(AnnexB, ToAVCCPrefixesFourByteLengthsAndTypesReadTheLowBits) {
    Bytes a = test::hexBytes("67 AA"), b = test::hexBytes("41");
    std::vector<ByteSpan> units{a, ByteSpan{}, b};
    // The empty unit becomes a length of zero, the value at which fromAVCC() stops. A list with an
    // empty unit therefore does not survive the way back.
    EXPECT_EQ(hex(AnnexB::toAVCC(units)), "0000000267aa"
                                          "00000000"
                                          "0000000141");
    EXPECT_EQ(AnnexB::h264Type(test::hexBytes("65 88")), 5);
    EXPECT_EQ(AnnexB::h264Type(test::hexBytes("67")), 7);
    // E8 is 1110 1000 in binary: the low five bits give 8, whatever the upper three hold.
    EXPECT_EQ(AnnexB::h264Type(test::hexBytes("E8")), 8);
    EXPECT_EQ(AnnexB::h264Type({}), 0);
}

// A real encoder's stream, read by a reader nobody here wrote.
class AnnexBWithFfmpeg : public testing::Test {
protected:
    // A skip or a failed assertion in SetUp() keeps the test body from running, so the tests can
    // rely on a filled stream. Each test has its own fixture object and encodes the clip anew.
    void SetUp() override {
        if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        h264 = dir / "clip.h264";
        // With -g 3 the five frames include a second keyframe, and -bf 0 leaves out B-frames, so
        // coded order is display order.
        auto made = test::run("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=128x96:rate=10 "
                              "-frames:v 5 -c:v libx264 -g 3 -bf 0 -f h264 -y " +
                              test::shellQuote(h264.string()));
        ASSERT_EQ(made.status, 0);
        stream = test::readFile(h264);
        ASSERT_FALSE(stream.empty());
    }

    // Frame checksums of each file's decode, one line per frame.
    std::vector<std::string> decode(const std::vector<std::filesystem::path>& files) {
        std::vector<test::Command> commands;
        for (const auto& file : files)
            commands.push_back({"ffmpeg -v error -nostdin -f h264 -i " +
                                    test::shellQuote(file.string()) +
                                    " -f framemd5 - | grep -v '^#'",
                                ""});
        std::vector<std::string> out;
        for (const auto& r : test::runAll(commands)) {
            // The status is that of grep, the last command in the pipe. It is 1 when no line is
            // left, so a decode without frames fails here.
            EXPECT_EQ(r.status, 0);
            out.push_back(r.out);
        }
        return out;
    }

    test::TempDir dir;
    std::filesystem::path h264;
    Bytes stream;
};

TEST_F(AnnexBWithFfmpeg, SplitFindsTheUnitsTheTracerReports) {
    // trace_headers logs the parameter sets it took as extradata first, then each packet's units.
    auto trace =
        test::run("ffmpeg -hide_banner -nostats -nostdin -i " + test::shellQuote(h264.string()) +
                  " -c copy -bsf:v trace_headers -f null - 2>&1");
    ASSERT_EQ(trace.status, 0);
    std::vector<int> expected;
    bool inPackets = false;
    std::istringstream lines(trace.out);
    for (std::string line; std::getline(lines, line);) {
        // Stays set from the first packet on. Units logged before it are the extradata copy and
        // would be counted in addition to those in the packets.
        if (line.find("] Packet: ") != std::string::npos) inPackets = true;
        auto at = line.find("nal_unit_type");
        // The value stands after the last equals sign; stoi skips the blank in front of it.
        if (inPackets && at != std::string::npos)
            expected.push_back(std::stoi(line.substr(line.rfind('=') + 1)));
    }
    // Two parameter sets and at least one slice for each of the five frames make seven.
    ASSERT_GE(expected.size(), 7u); // SPS, PPS, SEI, IDR, slices...

    std::vector<int> found;
    for (ByteSpan unit : AnnexB::split(stream))
        found.push_back(AnnexB::h264Type(unit));
    EXPECT_EQ(found, expected);
}

TEST_F(AnnexBWithFfmpeg, FromAVCCDecodesLikeTheOriginal) {
    // ffmpeg's MP4 muxer turns the stream into length-prefixed samples; the data muxer writes
    // them out back to back.
    auto mp4 = dir / "clip.mp4", avcc = dir / "clip.avcc", back = dir / "back.h264";
    ASSERT_EQ(test::run("ffmpeg -v error -nostdin -i " + test::shellQuote(h264.string()) +
                        " -c copy -f mp4 -y " + test::shellQuote(mp4.string()) +
                        " && ffmpeg -v error -nostdin -i " + test::shellQuote(mp4.string()) +
                        " -map 0:v -c copy -f data -y " + test::shellQuote(avcc.string()))
                  .status,
              0);
    Bytes samples = test::readFile(avcc);
    ASSERT_GT(samples.size(), 4u);
    // The first four bytes are a length, so byte 4 is the header of the first unit.
    ASSERT_EQ(samples[4] & 0x1F, 7) << "the samples should start with the SPS";

    Bytes converted = AnnexB::fromAVCC(samples, 4);
    // Equal counts catch a lost unit that the decoded pictures might not show, such as a repeated
    // parameter set.
    ASSERT_EQ(AnnexB::split(converted).size(), AnnexB::split(stream).size());
    test::writeFile(back, converted);
    auto decoded = decode({h264, back});
    const std::string& original = decoded[0];
    // Five lines mean five frames. Without this check two empty decodes would count as equal.
    EXPECT_EQ(std::count(original.begin(), original.end(), '\n'), 5);
    EXPECT_EQ(decoded[1], original);

    // And the way back: our length-prefixed form is what the muxer made.
    EXPECT_EQ(AnnexB::toAVCC(AnnexB::split(converted)), samples);
}

} // namespace
} // namespace vx
