#pragma once
// Where the menu panel lives: a frameless pop-up beside the tray icon, or, without a tray, a
// window titled "Suvo Host". Each opening makes a fresh panel; closing it deletes it. The pop-up
// goes away when it loses the focus, except while the panel asks something of the owner in a
// dialog of its own (the dialog takes the focus, and the panel must outlive the answer).

#include <functional>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include "apps/vx-host-menu/PanelContent.h"

namespace vx {

class MenuPanel final : public QObject {
public:
    /// Makes the content under the given parent.
    using Factory = std::function<PanelContent(QWidget* parent)>;

    explicit MenuPanel(Factory make);
    ~MenuPanel() override;
    MenuPanel(const MenuPanel&) = delete;
    MenuPanel& operator=(const MenuPanel&) = delete;

    /// The owner clicked the tray icon at `icon` (global coordinates): a fresh pop-up there, or,
    /// when the pop-up is up (or the click itself just took it down), none.
    void toggleAt(const QRect& icon);
    /// A fresh panel in a window of its own, centred.
    void showAsWindow();
    /// Updates the shown panel in place.
    void sync();
    /// The panel's top-level window while one is shown.
    QWidget* window() const { return top_.data(); }
    bool isPopUp() const { return top_ && popUp_; }

    /// Where a pop-up of `size` goes for the icon at `icon`: centred under it, or over it when
    /// the icon sits in the lower half of `area`, kept inside `area`.
    static QPoint placement(const QRect& icon, const QSize& size, const QRect& area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void open(bool popUp);
    bool asking() const;

    Factory make_;
    QPointer<QWidget> top_;
    PanelContent content_;
    bool popUp_ = false;
    /// When focus loss last took the pop-up down.
    QElapsedTimer lostFocus_;
    /// The icon the pop-up stands by.
    QRect icon_;
};

} // namespace vx
