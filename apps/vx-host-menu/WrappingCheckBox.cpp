/*
 * Sizes and paints a check box whose text wraps to the width it is given. textRect() serves both
 * the height reported to the layout and the painting, so the text drawn fills the space that was
 * measured. The box stays beside the first line, and the text starts right of it, lowered by the
 * same margin in both places.
 */
#include "apps/vx-host-menu/WrappingCheckBox.h"

#include <algorithm>

#include <QStyleOptionButton>
#include <QStylePainter>

namespace vx {

namespace {

constexpr int kFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

} // namespace

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    // Fixed vertically: the row takes the height worked out for its width, without stretching.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingCheckBox::indicatorWidth() const {
    return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
           style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

QRect WrappingCheckBox::textRect(int width) const {
    const int left = indicatorWidth();
    const QRect bounds =
        fontMetrics().boundingRect(QRect(0, 0, std::max(width - left, 1), 100000), kFlags, text());
    // A row narrower than the indicator still leaves the text a width of 1, not a negative one.
    return {left, 0, std::max(width - left, 1), bounds.height()};
}

int WrappingCheckBox::firstLineHeight() const {
    return std::max(fontMetrics().height(), QCheckBox::sizeHint().height());
}

int WrappingCheckBox::heightForWidth(int width) const {
    // The text starts as low as a one-line switch's would.
    const int margin = (firstLineHeight() - fontMetrics().height()) / 2;
    return std::max(textRect(width).height() + margin, firstLineHeight());
}

QSize WrappingCheckBox::sizeHint() const {
    const QSize one = QCheckBox::sizeHint();
    return {one.width(), heightForWidth(one.width())};
}

QSize WrappingCheckBox::minimumSizeHint() const {
    // The longest word must fit.
    int word = 0;
    for (const QString& w : text().split(QLatin1Char(' ')))
        word = std::max(word, fontMetrics().horizontalAdvance(w));
    const int width = indicatorWidth() + word + 2;
    return {width, heightForWidth(width)};
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString shown = option.text;
    // With its text cleared, the style draws the box alone; the wrapped text follows below.
    option.text.clear();
    // The box beside the first line.
    const int lineHeight = firstLineHeight();
    option.rect = QRect(0, 0, width(), lineHeight);
    p.drawControl(QStyle::CE_CheckBox, option);
    const QRect r = textRect(width());
    const int offset = (lineHeight - fontMetrics().height()) / 2;
    style()->drawItemText(&p, r.translated(0, offset), kFlags, palette(), isEnabled(), shown,
                          foregroundRole());
}

} // namespace vx
