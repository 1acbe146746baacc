/*
 * Makes the app's windows on demand, keeps them by identifier and refreshes them from the shared
 * model. Opening looks the identifier up, makes the window if none is alive, syncs it and then
 * presents it. The windows are held in QPointers, so one deleted elsewhere reads as null and is
 * made anew at the next opening.
 */
#include "apps/vx-host-menu/MenuWindows.h"

#include <QApplication>

#include "apps/vx-host-menu/InviteWindow.h"
#include "apps/vx-host-menu/OnboardingWindow.h"
#include "apps/vx-host-menu/PairingApprovalWindow.h"
#include "apps/vx-host-menu/PairingQRWindow.h"
#include "apps/vx-host-menu/WindowStyle.h"

namespace vx {

// None of these windows is given a parent, so they are deleted here; a cleared QPointer yields
// null, which delete accepts.
MenuWindows::~MenuWindows() {
    for (auto& [id, w] : windows_)
        delete w.data();
    delete onboarding_.data();
}

bool MenuWindows::open(const std::string& identifier) {
    QWidget* w = window(identifier);
    if (!w) {
        if (identifier == "pairing")
            w = new PairingApprovalWindow(model_);
        else if (identifier == "pairing-qr")
            w = new PairingQRWindow(model_, [this](const std::string& id) { open(id); });
        else if (identifier == "invite")
            w = new InviteWindow(model_);
        else if (identifier == "onboarding")
            w = new OnboardingWindow(model_);
        else
            return false;
        // This also replaces an entry whose window is gone.
        windows_[identifier] = w;
    }
    // Synced before it is presented, so it appears with current content.
    syncOne(w);
    WindowStyle::present(w);
    return true;
}

QWidget* MenuWindows::window(const std::string& identifier) const {
    const auto it = windows_.find(identifier);
    return it == windows_.end() ? nullptr : it->second.data();
}

bool MenuWindows::alert(const std::string& identifier) const {
    QWidget* w = window(identifier);
    if (!w || !w->isVisible() || w->isActiveWindow()) return false;
    QApplication::alert(w);
    return true;
}

void MenuWindows::sync() {
    for (auto& [id, w] : windows_)
        syncOne(w.data());
    if (onboarding_) syncOne(onboarding_.data());
}

// The casts pick the type's own sync(); a null window fails them all and is skipped.
void MenuWindows::syncOne(QWidget* w) {
    if (auto* p = dynamic_cast<PairingApprovalWindow*>(w)) p->sync();
    if (auto* o = dynamic_cast<OnboardingWindow*>(w)) o->sync();
    if (auto* r = dynamic_cast<PairingQRWindow*>(w)) r->sync();
    if (auto* i = dynamic_cast<InviteWindow*>(w)) i->sync();
    if (w) WindowStyle::fitWrapped(w);
}

void MenuWindows::showOnboarding() {
    if (!onboarding_) onboarding_ = new OnboardingWindow(model_);
    syncOne(onboarding_.data());
    WindowStyle::present(onboarding_.data());
}

} // namespace vx
