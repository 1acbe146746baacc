/*
 * Gives the windows their common look and keeps them sized and placed. Small builders make labels,
 * columns and rows; fitWrapped then measures wrapped text and pushes the new heights through the
 * layouts. Presenting a window installs one event filter on it, centres it if hidden and shows it;
 * from then on the filter answers resizes, moves and shows by bringing the frame back inside the
 * screen.
 */
#include "apps/vx-host-menu/WindowStyle.h"

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QScreen>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QWindow>

#include "VXHostKit/access/PairingQRImage.h"
#include "apps/vx-host-menu/WrappingCheckBox.h"

namespace vx::WindowStyle {

namespace {

/// The platform's style keeps a button's text a few pixels from its border; this one gives it
/// room to breathe.
class PaddedButtons final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_PushButton) s.rwidth() += 2 * kButtonPadding;
        return s;
    }
};

} // namespace

void styleApplication() {
    if (dynamic_cast<PaddedButtons*>(QApplication::style())) return;
    QApplication::setStyle(new PaddedButtons);
}

QLabel* label(Text style, const QString& text, bool secondary, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    // Plain, so that a device's name with tags in it shows as typed.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    // A font sized in pixels reports -1 points; 10 then stands in, so title2 becomes 16.
    const qreal base = f.pointSizeF() > 0 ? f.pointSizeF() : 10;
    switch (style) {
    case Text::title2:
        f.setPointSizeF(base * 1.6);
        f.setBold(true);
        break;
    case Text::title3:
        f.setPointSizeF(base * 1.35);
        f.setWeight(QFont::DemiBold);
        break;
    case Text::headline:
        f.setWeight(QFont::DemiBold);
        break;
    case Text::body:
        break;
    case Text::subheadline:
        f.setPointSizeF(base * 0.92);
        break;
    case Text::caption:
        f.setPointSizeF(base * 0.82);
        break;
    }
    l->setFont(f);
    if (secondary) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
        l->setPalette(p);
    }
    return l;
}

QVBoxLayout* column(QWidget* window, int width) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The window follows its layout's size hint, so showing or hiding a page resizes it and the
    // user cannot.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    window->setFixedWidth(width);
    return layout;
}

QPixmap qrCode(const std::string& text, int side) {
    const auto gray = PairingQRImage::cgImage(text, 8, "M");
    if (!gray) return {};
    QImage img(gray->pixels.data(), gray->width, gray->height, gray->width,
               QImage::Format_Grayscale8);
    // The image only borrows the pixels in `gray`, which go away on return; the copy owns its own.
    QPixmap pixmap = QPixmap::fromImage(img.copy());
    // The ratio maps the picture's real pixels onto `side` points without resampling it here: 520
    // pixels for a side of 260 give 2.
    pixmap.setDevicePixelRatio(qreal(gray->width) / side);
    return pixmap;
}

QLabel* warning(const QString& text, bool wrap, QWidget* parent) {
    auto* l = label(Text::caption, QStringLiteral("⚠ ") + text, false, parent);
    l->setWordWrap(wrap);
    QPalette orange = l->palette();
    orange.setColor(QPalette::WindowText, QColor(0xe6, 0x7e, 0x00));
    l->setPalette(orange);
    return l;
}

// Gives visible wrapped labels and switches the height their text needs at their actual width, so
// that no line is cut. Call it after changing visibility or text, since hidden widgets are
// skipped.
void fitWrapped(QWidget* window) {
    // Widths as the layout gives them now, a group just opened included.
    if (QLayout* layout = window->layout()) layout->activate();
    bool changed = false;
    for (QLabel* l : window->findChildren<QLabel*>()) {
        if (!l->wordWrap() || !l->isVisibleTo(window)) continue;
        // The width it gets: its own or its page's when fixed, else what the layout gave it.
        int width = 0;
        // Equal limits mean a fixed width, which holds even before the layout has placed the
        // label.
        if (l->minimumWidth() == l->maximumWidth()) {
            width = l->maximumWidth();
        } else if (QWidget* page = l->parentWidget();
                   page && page != window && page->minimumWidth() == page->maximumWidth() &&
                   page->layout()) {
            const QMargins m = page->layout()->contentsMargins();
            width = page->maximumWidth() - m.left() - m.right();
        } else {
            width = l->width();
        }
        if (width <= 0) continue;
        const int height = l->heightForWidth(width);
        if (height > 0 && l->minimumHeight() != height) {
            l->setMinimumHeight(height);
            changed = true;
        }
    }
    // Switches whose text wraps, as laid out: a column of a grid is narrower than their text.
    for (WrappingCheckBox* c : window->findChildren<WrappingCheckBox*>()) {
        if (!c->isVisibleTo(window) || c->width() <= 0) continue;
        const int height = c->heightForWidth(c->width());
        if (c->minimumHeight() != height) {
            c->setMinimumHeight(height);
            changed = true;
        }
    }
    // The label's page, then the window, lay out again now, before anything is drawn at the
    // old height.
    if (changed)
        for (int depth = 0; depth < 4; ++depth)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

namespace {

const char* const kGrowsDown = "vx.growsDown";

/// Moves its window back inside the screen after each change of size, once the window system
/// has given the new size a frame.
class OnScreen final : public QObject {
public:
    explicit OnScreen(QWidget* window) : QObject(window), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) return false;
        if (event->type() == QEvent::Resize && window_->isVisible()) {
            const auto* resize = static_cast<QResizeEvent*>(event);
            if (resize->oldSize().isValid()) {
                // Growth shared above and below, as a centred window grows; or all of it below,
                // for a window whose controls must stay under the pointer.
                const QSize grown = resize->size() - resize->oldSize();
                const bool down = window_->property(kGrowsDown).toBool();
                // Growing 40 higher moves the window up 20, or 0 when it grows down; shrinking
                // gives negative numbers and moves it the other way.
                window_->move(window_->pos() -
                              QPoint(grown.width() / 2, down ? 0 : grown.height() / 2));
            }
            schedule();
        } else if (event->type() == QEvent::Show) {
            waits_ = 0;
            schedule();
        } else if (event->type() == QEvent::Move) {
            schedule();
        }
        return false;
    }

private:
    void schedule(int delayMs = 0) {
        // One timer at a time: a burst of events ends in one fit, and events during the wait for a
        // frame add none.
        if (pending_) return;
        pending_ = true;
        QTimer::singleShot(delayMs, this, [this] {
            pending_ = false;
            fit();
        });
    }
    void fit() {
        if (!window_ || !window_->isVisible()) return;
        QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        // Until the window manager has framed a window shown again, X reports it at the
        // parent's corner; moving it then would pin it there. Without a window manager the
        // frame never comes, so the wait is bounded.
        const Qt::WindowFlags flags = window_->windowFlags();
        const bool decorated =
            !(flags & Qt::FramelessWindowHint) && !(flags & Qt::X11BypassWindowManagerHint);
        QWindow* handle = window_->windowHandle();
        // At most 100 waits of 50 ms, about 5 s, then it goes on with the frame it has.
        if (decorated && handle && handle->frameMargins().isNull() && waits_ < kFrameWaits) {
            ++waits_;
            schedule(kFrameWaitMs);
            return;
        }
        const QRect frame = handle ? handle->frameGeometry() : window_->frameGeometry();
        const QPoint to = insideArea(frame, screen->availableGeometry());
        // Moves by the difference, since pos() and this corner need not agree. The move raises
        // another fit, and the cycle ends once the corner is right.
        if (to != frame.topLeft()) window_->move(window_->pos() + (to - frame.topLeft()));
    }

    static constexpr int kFrameWaitMs = 50;
    static constexpr int kFrameWaits = 100;
    QPointer<QWidget> window_;
    bool pending_ = false;
    int waits_ = 0;
};

} // namespace

// QRect's right() is left + width - 1, hence the + 1. With an area from 0 to 1919, a frame 400
// wide at 1700 moves to 1520. The outer max wins for a frame larger than the area, so its top left
// corner stays in view.
QPoint insideArea(const QRect& frame, const QRect& area) {
    const int x = std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width()));
    const int y = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
    return {x, y};
}

void growDown(QWidget* window) {
    window->setProperty(kGrowsDown, true);
}

void keepOnScreen(QWidget* window) {
    // The property marks the window, so presenting it many times installs one filter. The filter
    // is the window's child and is deleted with it.
    if (window->property("vx.onScreen").toBool()) return;
    window->setProperty("vx.onScreen", true);
    window->installEventFilter(new OnScreen(window));
}

void centre(QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    window->adjustSize();
    const QRect area = screen->availableGeometry();
    window->move(area.x() + (area.width() - window->width()) / 2,
                 area.y() + (area.height() - window->height()) / 2);
}

void present(QWidget* window) {
    // The filter goes in before show() so that it sees the Show event. A visible window is not
    // centred again and stays where the user put it.
    keepOnScreen(window);
    if (!window->isVisible()) centre(window);
    window->show();
    window->raise();
    window->activateWindow();
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

void setText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// Cuts single words wider than `width`, since a label wraps between words and would overflow on a
// longer one. Closing punctuation is kept after the ellipsis: an overlong `Abcdefgh,` can become
// `Abc…,`.
QString fitWords(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    const QChar ellipsis(0x2026);
    QStringList words = text.split(QLatin1Char(' '));
    for (QString& word : words) {
        if (metrics.horizontalAdvance(word) <= width) continue;
        qsizetype end = word.size();
        // The ellipsis counts as punctuation too; it is excluded here so that it stays in the
        // core, where it is dropped before a new one is added.
        while (end > 0 && word[end - 1].isPunct() && word[end - 1] != ellipsis)
            --end;
        const QString tail = ellipsis + word.mid(end);
        QString core = word.left(end);
        if (core.endsWith(ellipsis)) core.chop(1); // a name cut before: one "…" only
        // The tail's width is set aside first; if that leaves no room, the core shrinks to nothing
        // and the tail stands alone.
        const int room = width - metrics.horizontalAdvance(tail);
        // Steps back by whole graphemes, so an accent or a joined emoji is not split.
        QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, core);
        characters.toEnd();
        qsizetype keep = core.size();
        while (keep > 0 && metrics.horizontalAdvance(core.left(keep)) > room)
            keep = characters.toPreviousBoundary();
        word = core.left(std::max<qsizetype>(keep, 0)) + tail;
    }
    return words.join(QLatin1Char(' '));
}

void monospace(QWidget* widget) {
    QFont mono = widget->font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    widget->setFont(mono);
}

QProgressBar* spinner(QWidget* parent) {
    auto* p = new QProgressBar(parent);
    p->setRange(0, 0); // busy, no value
    p->setTextVisible(false);
    p->setMaximumHeight(8);
    return p;
}

// The row has no parent until the caller adds it to a layout; the stretch pushes the two widgets
// to opposite ends.
QHBoxLayout* apart(QWidget* leading, QWidget* trailing) {
    auto* row = new QHBoxLayout;
    row->addWidget(leading);
    row->addStretch();
    row->addWidget(trailing);
    return row;
}

} // namespace vx::WindowStyle
