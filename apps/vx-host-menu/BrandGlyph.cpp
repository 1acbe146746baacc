/*
 * Paints the pictures of the tray icon in code and packs them into a QIcon. Ink goes onto a
 * transparent square first, and rimmed() then puts a white outline behind it; icon() repeats this
 * for each size it offers, taking a symbol or the brand glyph by the icon's kind. Finished brand
 * glyphs stay in a cache shared by later calls, while symbols are drawn anew each time.
 */
#include "apps/vx-host-menu/BrandGlyph.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

namespace vx {

namespace {

// Dark ink with a light rim: the ink reads on light trays, the rim on dark ones. A mid grey
// read on neither once faded.
const QColor kInk(0x1d, 0x20, 0x26);
const QColor kRim(0xff, 0xff, 0xff);
/// How strongly a stopped host's glyph shows: faded, yet at least 3:1 against a light or a dark
/// tray.
constexpr qreal kStoppedOpacity = 0.55;

QImage blank(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the square must be cleared before anything is
    // blended onto it.
    img.fill(Qt::transparent);
    return img;
}

/// `ink` over a one-pixel rim of its own shape.
QImage rimmed(const QImage& ink) {
    QImage rim = ink;
    {
        // The scope ends this painter before the image is read below.
        QPainter p(&rim);
        // SourceIn keeps the alpha already in the image and replaces the colour, so the fill turns
        // the ink into a white silhouette with the same soft edges.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(rim.rect(), kRim);
    }
    QImage out = blank(ink.width());
    QPainter p(&out);
    // Eight silhouettes, each shifted by one pixel, make the outline. Ink touching the image's
    // edge loses its rim there, because the output is no larger than the input.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (dx || dy) p.drawImage(dx, dy, rim);
    p.drawImage(0, 0, ink);
    return out;
}

/// A screen with a stand: the brand's "MenuBarIcon".
void drawScreen(QPainter& p, qreal s) {
    QPen pen(kInk, s * 0.09);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(s * 0.1, s * 0.14, s * 0.8, s * 0.54), s * 0.06, s * 0.06);
    p.setBrush(kInk);
    p.setPen(Qt::NoPen);
    // The neck starts at 0.68, the middle of the frame's lower stroke (0.14 + 0.54), and ends at
    // 0.8 where the foot begins, so no gap shows.
    p.drawRect(QRectF(s * 0.44, s * 0.68, s * 0.12, s * 0.12));
    p.drawRoundedRect(QRectF(s * 0.28, s * 0.8, s * 0.44, s * 0.08), s * 0.03, s * 0.03);
}

} // namespace

QImage BrandGlyph::image(HostMenuModel::BrandState state, int size) {
    static QHash<int, QImage> cache; // main thread only
    // Four keys per size: size 22 owns 88 to 91 and size 23 starts at 92. Keys stay distinct only
    // while a state's value is between 0 and 3.
    const int key = size * 4 + int(state);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    QImage glyph = blank(size);
    {
        QPainter p(&glyph);
        p.setRenderHint(QPainter::Antialiasing);
        drawScreen(p, size);
    }
    if (state == HostMenuModel::BrandState::connected) {
        // A dot in the lower right corner, 0.3 of the width across.
        QPainter p(&glyph);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal d = 0.3 * size;
        p.setPen(Qt::NoPen);
        p.setBrush(kInk);
        // At size 22 the dot is 6.6 across and spans 14.4 to 21, which leaves the last pixel for
        // its rim.
        p.drawEllipse(QRectF(size - d - 1, size - d - 1, d, d));
    }
    QImage out = blank(size);
    {
        QPainter p(&out);
        // The fade applies to the finished picture. Fading the ink before rimming would let the
        // overlapping silhouettes build up and show through it.
        p.setOpacity(state == HostMenuModel::BrandState::stopped ? kStoppedOpacity : 1.0);
        p.drawImage(0, 0, rimmed(glyph));
    }
    cache.insert(key, out);
    return out;
}

QImage BrandGlyph::symbol(const std::string& name, int size) {
    QImage img = blank(size);
    {
        QPainter p(&img);
        drawSymbol(p, name, size);
    }
    // With an unknown name the result is fully transparent but still size pixels square, not a
    // null QImage.
    return rimmed(img);
}

// Coordinates are fractions of the size. The painter must arrive without a brush, since the
// triangle and the shield are outlined with whatever brush it has; its pen, brush and antialiasing
// hint are not restored.
void BrandGlyph::drawSymbol(QPainter& p, const std::string& name, int size) {
    const qreal s = size;
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(kInk, s * 0.09);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    if (name == "exclamationmark.triangle") {
        p.setPen(pen);
        QPainterPath tri;
        tri.moveTo(s * 0.5, s * 0.1);
        tri.lineTo(s * 0.92, s * 0.86);
        tri.lineTo(s * 0.08, s * 0.86);
        tri.closeSubpath();
        p.drawPath(tri);
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
        // A point drawn with a round cap becomes a disc as wide as the pen.
        p.drawPoint(QPointF(s * 0.5, s * 0.74));
    } else if (name == "lock.shield") {
        p.setPen(pen);
        QPainterPath shield;
        shield.moveTo(s * 0.5, s * 0.06);
        shield.lineTo(s * 0.86, s * 0.2);
        shield.cubicTo(s * 0.86, s * 0.6, s * 0.7, s * 0.82, s * 0.5, s * 0.94);
        shield.cubicTo(s * 0.3, s * 0.82, s * 0.14, s * 0.6, s * 0.14, s * 0.2);
        shield.closeSubpath();
        p.drawPath(shield);
        p.setPen(Qt::NoPen);
        p.setBrush(kInk);
        p.drawRect(QRectF(s * 0.36, s * 0.46, s * 0.28, s * 0.22));
        p.setPen(QPen(kInk, s * 0.06));
        p.setBrush(Qt::NoBrush);
        // Angles count sixteenths of a degree from three o'clock, counter-clockwise, so 180 * 16
        // is the upper half. Its ends at 0.44 reach the lock's body at 0.46 through the pen's
        // square caps.
        p.drawArc(QRectF(s * 0.4, s * 0.32, s * 0.2, s * 0.24), 0, 180 * 16);
    } else if (name == "display" || name == "display.and.arrow.down") {
        drawScreen(p, s);
        if (name == "display.and.arrow.down") {
            p.setPen(QPen(kInk, s * 0.07, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(s * 0.5, s * 0.24), QPointF(s * 0.5, s * 0.54));
            p.drawLine(QPointF(s * 0.38, s * 0.44), QPointF(s * 0.5, s * 0.56));
            p.drawLine(QPointF(s * 0.62, s * 0.44), QPointF(s * 0.5, s * 0.56));
        }
    }
}

QIcon BrandGlyph::icon(const HostMenuModel::MenuIcon& icon) {
    QIcon out;
    // Each size is drawn separately, so the rim is one pixel wide in every pixmap instead of being
    // scaled.
    for (int size : {16, 22, 24, 32, 48}) {
        const QImage img = icon.kind == HostMenuModel::MenuIcon::Kind::symbol
                               ? symbol(icon.symbol, size)
                               : image(icon.brand, size);
        out.addPixmap(QPixmap::fromImage(img));
    }
    return out;
}

QString BrandGlyph::label(const HostMenuModel::MenuIcon& icon) {
    if (icon.kind == HostMenuModel::MenuIcon::Kind::symbol) return {};
    switch (icon.brand) {
    case HostMenuModel::BrandState::stopped:
        return QStringLiteral("Suvo: host parado");
    case HostMenuModel::BrandState::running:
        return QStringLiteral("Suvo: host rodando");
    case HostMenuModel::BrandState::connected:
        return QStringLiteral("Suvo: aparelho conectado");
    }
    return {};
}

} // namespace vx
