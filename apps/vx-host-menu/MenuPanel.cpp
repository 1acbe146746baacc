#include "apps/vx-host-menu/MenuPanel.h"

#include <algorithm>

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "apps/vx-host-menu/WindowStyle.h"

namespace vx {

namespace {

/// A press on the icon first takes the focus from the pop-up; the click that follows belongs
/// to the same gesture.
constexpr qint64 kSameGestureMs = 300;

} // namespace

MenuPanel::MenuPanel(Factory make) : make_(std::move(make)) {}

MenuPanel::~MenuPanel() {
    delete top_.data();
}

QPoint MenuPanel::placement(const QRect& icon, const QSize& size, const QRect& area) {
    int x = icon.center().x() - size.width() / 2;
    x = std::max(area.left(), std::min(x, area.right() + 1 - size.width()));
    const bool below = icon.center().y() < area.center().y();
    int y = below ? icon.bottom() + 1 : icon.top() - size.height();
    y = std::max(area.top(), std::min(y, area.bottom() + 1 - size.height()));
    return {x, y};
}

void MenuPanel::toggleAt(const QRect& icon) {
    if (isPopUp() && top_->isVisible()) {
        if (!asking()) top_->close();
        return;
    }
    if (lostFocus_.isValid() && lostFocus_.elapsed() < kSameGestureMs) return;
    open(true);
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(icon.topLeft(), QSize());
    icon_ = icon;
    top_->adjustSize();
    top_->move(placement(icon, top_->size(), area));
    top_->show();
    top_->raise();
    top_->activateWindow();
}

void MenuPanel::showAsWindow() {
    open(false);
    // The device list and the groups appear below what the owner may be pointing at.
    WindowStyle::growDown(top_.data());
    WindowStyle::present(top_.data());
}

void MenuPanel::open(bool popUp) {
    if (top_) {
        top_->removeEventFilter(this);
        delete top_.data();
    }
    content_ = {};
    popUp_ = popUp;
    lostFocus_.invalidate();
    auto* top =
        new QWidget(nullptr, popUp ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                   : Qt::Window);
    top->setAttribute(Qt::WA_DeleteOnClose);
    top->setWindowTitle(QStringLiteral("Suvo Host"));
    auto* layout = new QVBoxLayout(top);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    content_ = make_(top);
    layout->addWidget(content_.widget);
    top->installEventFilter(this);
    top_ = top;
    sync();
}

void MenuPanel::sync() {
    if (top_ && content_.sync) content_.sync();
}

bool MenuPanel::asking() const {
    return top_ && content_.asking && content_.asking();
}

bool MenuPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != top_.data()) return false;
    switch (event->type()) {
    case QEvent::Close:
        // The owner's answer would be lost with the panel.
        if (asking()) {
            event->ignore();
            return true;
        }
        content_ = {};
        return false;
    case QEvent::Resize:
        // An opened group or a longer list: still by the icon, still on the screen.
        if (popUp_ && top_->isVisible()) {
            QScreen* screen = QGuiApplication::screenAt(icon_.center());
            if (!screen) screen = QGuiApplication::primaryScreen();
            if (screen) top_->move(placement(icon_, top_->size(), screen->availableGeometry()));
        }
        return false;
    case QEvent::KeyPress:
        // Esc leaves the panel as it leaves every dialog (no control of the panel takes it).
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
            static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
            if (!asking()) top_->close();
            return true;
        }
        return false;
    case QEvent::WindowDeactivate:
        if (popUp_ && !asking() && top_->isVisible()) {
            lostFocus_.start();
            top_->close();
        }
        return false;
    default:
        return false;
    }
}

} // namespace vx
