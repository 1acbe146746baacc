/*
 * Shortens a label's text at drawing time and leaves the stored text whole. shownLines() decides
 * the lines for a width; heightForWidth() counts them and paintEvent() draws them, so height and
 * drawing agree as long as both use the width inside the margins.
 */
#include "apps/vx-host-menu/FittedLabel.h"

#include <algorithm>

#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace vx {

// At least one line is enforced because shownLines() stops at line maxLines_ - 1, an index that
// must not be negative.
FittedLabel::FittedLabel(Lines lines, int maxLines, QWidget* parent)
    : QLabel(parent), lines_(lines), maxLines_(std::max(maxLines, 1)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored makes layouts disregard the hinted width, so long text cannot push its container
    // wider.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList FittedLabel::shownLines(int width) const {
    const QFontMetrics fm = fontMetrics();
    // Margins wider than the widget would otherwise give a negative width.
    width = std::max(width, 1);
    QStringList out;
    if (lines_ == Lines::keep) {
        const QStringList all = text().split(QLatin1Char('\n'));
        for (int i = 0; i < all.size() && i < maxLines_; ++i)
            out << fm.elidedText(all[i], Qt::ElideRight, width);
        return out;
    }
    // Both replacements swap one character for one, so positions in the layout also index this
    // string, which keeps its real hyphens.
    const QString flat = QString(text()).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // An ID or a host name reads as one word: the lines break at spaces, never at a hyphen (laid
    // out as a non-breaking one, drawn as it is written).
    QTextLayout layout(QString(flat).replace(QLatin1Char('-'), QChar(0x2011)), font());
    QTextOption option;
    // A word longer than the whole line is broken inside.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // With maxLines_ 2, the first line wraps normally and the second receives all remaining
        // text, elided only if too long.
        if (out.size() == maxLines_ - 1) {
            // The last line takes the rest of the text, shortened.
            out << fm.elidedText(flat.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        out << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (out.isEmpty()) out << QString();
    return out;
}

int FittedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const int lines = int(shownLines(width - m.left() - m.right()).size());
    return lines * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

QSize FittedLabel::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    int widest = 0;
    for (const QString& line : text().split(QLatin1Char('\n')))
        widest = std::max(widest, fm.horizontalAdvance(line));
    const QMargins m = contentsMargins();
    const int width = widest + m.left() + m.right();
    return {width, heightForWidth(width)};
}

// Two ellipses wide and one line tall, so a layout may squeeze the label far below its text.
QSize FittedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QChar(0x2026)) * 2,
            fontMetrics().lineSpacing() + contentsMargins().top() + contentsMargins().bottom()};
}

void FittedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = contentsRect();
    const QStringList shown = shownLines(r.width());
    p.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    p.setFont(font());
    // Two lines of 15 in a row 40 tall start 5 down; in a row too short for them the offset stays
    // 0, so the first line remains visible.
    const int step = fontMetrics().lineSpacing();
    // Centred in a row taller than its lines, as a label beside a button stands.
    int y = r.top() + std::max(0, (r.height() - int(shown.size()) * step) / 2);
    for (const QString& line : shown) {
        p.drawText(QRect(r.left(), y, r.width(), step), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += step;
    }
}

} // namespace vx
