// The tray icon's pictures read on light and dark trays alike: some part of every picture stands
// at least 3:1 (the contrast asked of graphics) against either, the stopped glyph included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <QColor>
#include <QImage>

#include "apps/vx-host-menu/BrandGlyph.h"
#include "menuapp/QtTestSupport.h"

namespace vx {
namespace {

// Measures how well a tray picture stands out by blending each pixel over a tray colour and
// keeping the highest contrast ratio found. Luminance feeds the ratio, the ratio feeds the scan
// over the picture, and both tests compare the scan's result: one against a fixed minimum, the
// other between two glyphs.
double luminance(QColor c) {
    const auto channel = [](double v) {
        v /= 255.0;
        // Turns the gamma-encoded sRGB value into linear light, with a straight line near black
        // and a power curve above it.
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white gives 1 and black 0.
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    // The order of the two colours doesn't matter. Adding 0.05 avoids dividing by zero for black;
    // white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// The strongest contrast of the picture laid on `tray`.
double strongest(const QImage& picture, QColor tray) {
    const QImage img = picture.convertToFormat(QImage::Format_ARGB32);
    // 1 is the lowest ratio there is, so an empty or fully transparent picture stays at 1 and
    // fails the 3.0 check.
    double best = 1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = QColor::fromRgba(img.pixel(x, y));
            const double a = c.alphaF();
            // Half-transparent black on a 0xf2 tray gives 242 * 0.5 = 121 in each channel; a
            // transparent pixel gives the tray itself.
            const QColor over(int(std::lround(c.red() * a + tray.red() * (1 - a))),
                              int(std::lround(c.green() * a + tray.green() * (1 - a))),
                              int(std::lround(c.blue() * a + tray.blue() * (1 - a))));
            best = std::max(best, contrast(over, tray));
        }
    return best;
}

TEST(BrandGlyphTest, EveryPictureReadsOnLightAndDarkTrays) {
    test::application();
    using Brand = HostMenuModel::BrandState;
    struct Picture {
        std::string name;
        QImage image;
    };
    std::vector<Picture> pictures;
    // Three sizes of six pictures make 18 images, each tried on four trays.
    for (int size : {16, 22, 32}) {
        pictures.push_back({"stopped", BrandGlyph::image(Brand::stopped, size)});
        pictures.push_back({"running", BrandGlyph::image(Brand::running, size)});
        pictures.push_back({"connected", BrandGlyph::image(Brand::connected, size)});
        for (const char* s : {"exclamationmark.triangle", "lock.shield", "display"})
            pictures.push_back({s, BrandGlyph::symbol(s, size)});
    }
    for (const QColor tray : {QColor(0xf2, 0xf2, 0xf2), QColor(0xd6, 0xd6, 0xd6),
                              QColor(0x3c, 0x3c, 0x3c), QColor(0x1e, 0x1e, 0x1e)})
        for (const auto& p : pictures)
            EXPECT_GE(strongest(p.image, tray), 3.0)
                << p.name << " " << p.image.width() << " on " << tray.name().toStdString();
}

TEST(BrandGlyphTest, TheStoppedGlyphIsFainterThanTheRunningOne) {
    test::application();
    using Brand = HostMenuModel::BrandState;
    // The margin is a factor: if the stopped glyph reaches 3, the running one must exceed 4.5 on
    // the same tray.
    for (const QColor tray : {QColor(0xf2, 0xf2, 0xf2), QColor(0x1e, 0x1e, 0x1e)})
        EXPECT_LT(strongest(BrandGlyph::image(Brand::stopped), tray) * 1.5,
                  strongest(BrandGlyph::image(Brand::running), tray))
            << tray.name().toStdString();
}

} // namespace
} // namespace vx
