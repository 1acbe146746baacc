#pragma once
// The app's windows by identifier: each is made on first opening, and opening it again brings
// the same window forward. All of them follow the model.

#include <map>
#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

#include "apps/vx-host-menu/model/HostMenuModel.h"

namespace vx {

class MenuWindows {
public:
    explicit MenuWindows(std::shared_ptr<HostMenuModel> model) : model_(std::move(model)) {}
    ~MenuWindows();
    MenuWindows(const MenuWindows&) = delete;
    MenuWindows& operator=(const MenuWindows&) = delete;

    /// "pairing", "pairing-qr", "invite" or "onboarding"; false for any other identifier.
    bool open(const std::string& identifier);
    /// The window of `identifier` once made.
    QWidget* window(const std::string& identifier) const;
    /// Draws the owner's eye to the window of `identifier` (the window system's urgency hint)
    /// when it is shown behind another; whether it did.
    bool alert(const std::string& identifier) const;
    /// Every made window shows the model as it is now.
    void sync();
    /// The app's own onboarding window, apart from the one opened by identifier: made once,
    /// shown again after a close.
    void showOnboarding();
    QWidget* ownOnboarding() const { return onboarding_.data(); }

private:
    static void syncOne(QWidget* w);

    std::shared_ptr<HostMenuModel> model_;
    std::map<std::string, QPointer<QWidget>> windows_;
    QPointer<QWidget> onboarding_;
};

} // namespace vx
