/*
 * Checks that a QR symbol comes out the same as pixels and as terminal text. The module matrix is
 * the reference: an image is compared with one the tests draw themselves, and terminal output is
 * parsed back into a matrix first. Sizes, margins and inputs that must give no result are checked
 * too. When zbarimg is installed, a real decoder must also read the original text back.
 */
#include "VXHostKit/access/PairingQRImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/Text.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Matrix = QRSymbol::Matrix;

/// Modules drawn at `scale` pixels each with a quiet zone of four.
GrayImage draw(const Matrix& m, int scale) {
    // Four light modules on each side make the 8: 29 modules at scale 8 give 8 * 37 = 296 pixels.
    const int side = scale * (int(m.size()) + 8);
    GrayImage image{side, side, std::vector<uint8_t>(size_t(side) * size_t(side), 255)};
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Integer division maps a pixel to its module: at scale 8, pixel 32 gives 4 - 4 = 0,
            // the first module, and pixel 31 gives -1, which the bounds check leaves white.
            const int i = y / scale - 4;
            const int j = x / scale - 4;
            if (i >= 0 && j >= 0 && i < int(m.size()) && j < int(m.size()) &&
                m[size_t(i)][size_t(j)])
                image.pixels[size_t(y) * size_t(side) + size_t(x)] = 0;
        }
    return image;
}

std::string pairingText(size_t length) {
    // Repeatable filler follows this eight-character prefix, which counts towards `length`; a
    // `length` of eight or less returns the prefix alone.
    std::string text = "vxpair1:";
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t i = 0; text.size() < length; ++i)
        text.push_back(alphabet[(i * 7 + i / 13) % alphabet.size()]);
    return text;
}

bool haveZbar() {
    return test::haveProgram("zbarimg");
}

TEST(PairingQRImage, BitmapHasScaledModulesInsideAWhiteBorder) {
    const std::string text = pairingText(40);
    auto m = PairingQRImage::modules(text, "M");
    ASSERT_TRUE(m);
    const int n = int(m->size());
    ASSERT_EQ(n, 29) << "40 bytes at M need version 3";
    for (const auto& row : *m)
        ASSERT_EQ(int(row.size()), n);

    auto image = PairingQRImage::cgImage(text, 8, "M");
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 8 * (n + 8));
    ASSERT_EQ(image->height, image->width);
    EXPECT_EQ(*image, draw(*m, 8));
    // The finder pattern's corner sits right inside the 32-pixel border.
    EXPECT_EQ(image->at(32, 32), 0);
    EXPECT_EQ(image->at(31, 32), 255);
    EXPECT_EQ(image->at(32, 31), 255);
    // The symbol covers pixels 32 to 263 of 296, so these rows are the outer and inner edges of
    // both borders.
    for (int x = 0; x < image->width; ++x)
        for (int y : {0, 31, image->height - 32, image->height - 1})
            ASSERT_EQ(image->at(x, y), 255) << x << "," << y;
    if (haveZbar()) {
        EXPECT_EQ(test::readQRCode(*image), text);
    }
}

TEST(PairingQRImage, NoImageWithoutAScaleOrASymbol) {
    const std::string text = pairingText(40);
    EXPECT_FALSE(PairingQRImage::cgImage(text, 0, "M"));
    EXPECT_FALSE(PairingQRImage::cgImage(text, -3, "M"));
    EXPECT_FALSE(PairingQRImage::cgImage(text, 8, "X"));
    EXPECT_FALSE(PairingQRImage::cgImage(text, 8, "m"));
    // The side would be 37 million pixels, so this has to be refused rather than allocated.
    EXPECT_FALSE(PairingQRImage::cgImage(text, 1'000'000, "M"));
    EXPECT_TRUE(PairingQRImage::cgImage(text, 1, "M"));
}

TEST(PairingQRImage, TheLongestPairingTextFitsAtMButNotAtQ) {
    const std::string text = pairingText(2048);
    auto image = PairingQRImage::cgImage(text, 4, "M");
    ASSERT_TRUE(image);
    // A symbol of version v has 17 + 4v modules a side: 169 for version 38. With the border that
    // is 177 modules, or 708 pixels.
    EXPECT_EQ(image->width, 4 * (169 + 8)) << "version 38";
    EXPECT_FALSE(PairingQRImage::cgImage(text, 4, "Q"));
    EXPECT_FALSE(PairingQRImage::modules(text, "H"));
    if (!haveZbar()) GTEST_SKIP() << "zbarimg is not installed";
    EXPECT_EQ(test::readQRCode(*image), text);
}

/// The terminal drawing turned back into modules: each line's two rows.
Matrix unblock(const std::string& drawing, int& lines) {
    Matrix m;
    lines = 0;
    const std::string start = "\x1b[30;107m";
    const std::string end = "\x1b[0m\n";
    size_t at = 0;
    while (at < drawing.size()) {
        EXPECT_EQ(drawing.compare(at, start.size(), start), 0) << "line " << lines;
        at += start.size();
        size_t stop = drawing.find(end, at);
        EXPECT_NE(stop, std::string::npos);
        std::vector<bool> upper, lower;
        // A space is one byte and stands for two light modules; the block characters take three
        // bytes in UTF-8, so `at` moves by 1 or 3.
        while (at < stop) {
            if (drawing[at] == ' ') {
                upper.push_back(false);
                lower.push_back(false);
                at += 1;
                continue;
            }
            const std::string c = drawing.substr(at, 3);
            upper.push_back(c == "\u2588" || c == "\u2580");
            lower.push_back(c == "\u2588" || c == "\u2584");
            EXPECT_TRUE(c == "\u2588" || c == "\u2580" || c == "\u2584");
            at += 3;
        }
        at = stop + end.size();
        m.push_back(upper);
        m.push_back(lower);
        ++lines;
    }
    return m;
}

TEST(PairingQRImage, TerminalDrawingHasTheMarginAndDecodes) {
    const std::string text = pairingText(120);
    auto symbol = PairingQRImage::modules(text, "L");
    ASSERT_TRUE(symbol);
    const int rows = int(symbol->size());
    ASSERT_EQ(rows % 2, 1) << "every QR symbol has an odd side";

    for (int margin : {0, 2}) {
        SCOPED_TRACE(margin);
        auto drawing = PairingQRImage::terminal(text, margin);
        ASSERT_TRUE(drawing);
        int lines = 0;
        Matrix drawn = unblock(*drawing, lines);
        // With a side of 41 and a margin of 2, n is 45: 23 lines, whose 46 rows include one spare
        // that is checked to be light and then removed.
        const int n = rows + 2 * margin;
        EXPECT_EQ(lines, (n + 1) / 2);
        ASSERT_EQ(int(drawn.size()), n + 1) << "an odd side leaves the last lower row empty";
        EXPECT_TRUE(std::ranges::none_of(drawn.back(), [](bool b) { return b; }));
        drawn.pop_back();
        for (int r = 0; r < n; ++r) {
            ASSERT_EQ(int(drawn[size_t(r)].size()), n);
            for (int c = 0; c < n; ++c) {
                const int i = r - margin, j = c - margin;
                const bool expected =
                    i >= 0 && j >= 0 && i < rows && j < rows && (*symbol)[size_t(i)][size_t(j)];
                ASSERT_EQ(drawn[size_t(r)][size_t(c)], expected) << r << "," << c;
            }
        }
        if (margin == 0) {
            EXPECT_TRUE(drawn[0][0]) << "edge to edge";
        }
        if (margin == 2 && haveZbar()) {
            EXPECT_EQ(test::readQRCode(draw(drawn, 4)), text);
        }
    }
    // A margin this negative makes the side negative. The result is an empty drawing, not a
    // missing one as for the overlong text below.
    EXPECT_EQ(PairingQRImage::terminal(text, -rows), "") << "nothing left to draw";
    EXPECT_FALSE(PairingQRImage::terminal(pairingText(4000), 2)) << "too long for any symbol";
}

} // namespace
} // namespace vx
