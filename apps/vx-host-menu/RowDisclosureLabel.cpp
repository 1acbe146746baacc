/*
 * Draws a checkable button as an arrow and a title, using the current style and palette. The
 * checked state is the open state, so Qt's own toggling turns the arrow. Size and painting share
 * one geometry: a square as wide as the row is high, then the gap, then the text.
 */
#include "apps/vx-host-menu/RowDisclosureLabel.h"

#include <QPainter>
#include <QSizePolicy>
#include <QStyleOption>

namespace vx {

namespace {

constexpr int kGap = 4;

} // namespace

RowDisclosureLabel::RowDisclosureLabel(const QString& title, QWidget* parent)
    : QAbstractButton(parent) {
    setText(title);
    setCheckable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
}

QSize RowDisclosureLabel::sizeHint() const {
    // With a font 16 high, the row is 22: the arrow's square takes 22 and the text starts at 26.
    const int h = fontMetrics().height() + 6;
    return {h + kGap + fontMetrics().horizontalAdvance(text()), h};
}

void RowDisclosureLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int h = height();
    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.rect = QRect(0, 0, h, h).adjusted(3, 3, -3, -3);
    style()->drawPrimitive(isChecked() ? QStyle::PE_IndicatorArrowDown
                                       : QStyle::PE_IndicatorArrowRight,
                           &arrow, &p, this);
    p.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    p.drawText(QRect(h + kGap, 0, width() - h - kGap, h), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
    }
}

} // namespace vx
