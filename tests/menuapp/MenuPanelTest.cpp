// Where the panel goes and how long it stays: beside the icon inside the screen, a fresh panel
// each opening, the click on the icon as a toggle, focus loss, and an open question that keeps
// the panel up.

#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "apps/vx-host-menu/MenuPanel.h"
#include "menuapp/QtTestSupport.h"

namespace vx {
namespace {

TEST(MenuPanelTest, ThePopUpSitsAtTheIconInsideTheScreen) {
    const QRect area(0, 0, 1024, 600);
    const QSize panel(340, 400);
    struct Case {
        const char* what;
        QRect icon;
        QPoint at;
    };
    const std::vector<Case> cases{
        {"top bar, middle", QRect(500, 0, 24, 24), QPoint(341, 24)},
        {"top bar, right edge", QRect(1000, 0, 24, 24), QPoint(684, 24)},
        {"top bar, left edge", QRect(0, 0, 24, 24), QPoint(0, 24)},
        {"bottom bar", QRect(900, 576, 24, 24), QPoint(684, 176)},
        {"a pointer spot near the middle", QRect(10, 250, 1, 1), QPoint(0, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MenuPanel::placement(c.icon, panel, area), c.at);
    }
    // Taller than the screen: from its top.
    EXPECT_EQ(MenuPanel::placement(QRect(500, 0, 24, 24), QSize(340, 700), area).y(), 0);
}

struct PanelLab {
    int made = 0;
    bool asking = false;
    int syncs = 0;
    QPointer<QWidget> last;
    MenuPanel panel{[this](QWidget* parent) {
        ++made;
        auto* w = new QLabel(QStringLiteral("painel"), parent);
        w->setFixedSize(340, 200);
        last = w;
        return PanelContent{w, [this] { ++syncs; }, [this] { return asking; }};
    }};
    PanelLab() { test::application(); }
};

TEST(MenuPanelTest, EachClickOnTheIconTogglesAFreshPopUp) {
    PanelLab p;
    p.panel.toggleAt(QRect(100, 0, 24, 24));
    ASSERT_TRUE(p.panel.window());
    QWidget* first = p.panel.window();
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(p.panel.isPopUp());
    EXPECT_TRUE(first->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(first->size(), QSize(340, 200));
    const QPointer<QWidget> firstContent = p.last;
    p.panel.sync();
    EXPECT_EQ(p.syncs, 2); // once on opening

    p.panel.toggleAt(QRect(100, 0, 24, 24));
    EXPECT_TRUE(test::spinUntil([&] { return !p.panel.window() && !firstContent; }));
    p.panel.toggleAt(QRect(100, 0, 24, 24));
    ASSERT_TRUE(p.panel.window());
    EXPECT_EQ(p.made, 2);
    EXPECT_NE(p.last, firstContent);
    p.panel.sync();
    EXPECT_EQ(p.syncs, 4);
}

TEST(MenuPanelTest, FocusLossTakesThePopUpDownUnlessItAsks) {
    PanelLab p;
    p.panel.toggleAt(QRect(100, 0, 24, 24));
    QWidget* top = p.panel.window();
    p.asking = true;
    QEvent lost(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(top, &lost);
    EXPECT_TRUE(top->isVisible());
    p.panel.toggleAt(QRect(100, 0, 24, 24)); // the icon does not take it down either
    EXPECT_TRUE(top->isVisible());
    EXPECT_FALSE(top->close());

    p.asking = false;
    QCoreApplication::sendEvent(top, &lost);
    EXPECT_FALSE(top->isVisible());
    // The click on the icon whose press took the focus does not bring it back.
    p.panel.toggleAt(QRect(100, 0, 24, 24));
    EXPECT_TRUE(test::spinUntil([&] { return !p.panel.window(); }));
    EXPECT_EQ(p.made, 1);
}

TEST(MenuPanelTest, WithoutATrayThePanelIsAWindowThatStaysWhenItLosesFocus) {
    PanelLab p;
    p.panel.showAsWindow();
    QWidget* top = p.panel.window();
    ASSERT_TRUE(top);
    EXPECT_FALSE(p.panel.isPopUp());
    EXPECT_EQ(top->windowTitle().toStdString(), "Suvo Host");
    EXPECT_FALSE(top->windowFlags().testFlag(Qt::FramelessWindowHint));
    QEvent lost(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(top, &lost);
    EXPECT_TRUE(top->isVisible());
    p.asking = true;
    EXPECT_FALSE(top->close());
    p.asking = false;
    EXPECT_TRUE(top->close());
    EXPECT_TRUE(test::spinUntil([&] { return !p.panel.window(); }));
}

TEST(MenuPanelTest, EscClosesThePanelUnlessItAsks) {
    for (bool popUp : {true, false}) {
        SCOPED_TRACE(popUp ? "pop-up" : "window");
        PanelLab p;
        const auto open = [&] {
            if (popUp)
                p.panel.toggleAt(QRect(100, 0, 24, 24));
            else
                p.panel.showAsWindow();
            return p.panel.window();
        };
        QWidget* top = open();
        ASSERT_TRUE(top);
        // Esc reaches the panel through whichever control has the focus.
        auto* button = new QPushButton(QStringLiteral("Iniciar o host"), p.last);
        p.asking = true;
        QTest::keyClick(button, Qt::Key_Escape);
        EXPECT_TRUE(top->isVisible());
        p.asking = false;
        QTest::keyClick(button, Qt::Key_Escape);
        EXPECT_TRUE(test::spinUntil([&] { return !p.panel.window(); }));
    }
}

// Without a tray the panel is a window the owner points into: what arrives later (the device
// list, an opened group) adds below, and the controls above stay under the pointer.
TEST(MenuPanelTest, APanelWindowGrowsDownward) {
    PanelLab p;
    p.panel.showAsWindow();
    QWidget* top = p.panel.window();
    ASSERT_TRUE(top);
    ASSERT_TRUE(test::spinUntil([&] { return top->isVisible(); }));
    QCoreApplication::processEvents();
    const QPoint before = top->pos();
    p.last->setFixedSize(340, 328);
    ASSERT_TRUE(test::spinUntil([&] { return top->height() == 328; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(top->pos(), before);
}

} // namespace
} // namespace vx
