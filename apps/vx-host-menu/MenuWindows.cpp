#include "apps/vx-host-menu/MenuWindows.h"

#include "apps/vx-host-menu/PairingApprovalWindow.h"
#include "apps/vx-host-menu/WindowStyle.h"

namespace vx {

MenuWindows::~MenuWindows() {
    for (auto& [id, w] : windows_)
        delete w.data();
}

bool MenuWindows::open(const std::string& identifier) {
    QWidget* w = window(identifier);
    if (!w) {
        if (identifier == "pairing")
            w = new PairingApprovalWindow(model_);
        else
            return false;
        windows_[identifier] = w;
    }
    if (auto* p = dynamic_cast<PairingApprovalWindow*>(w)) p->sync();
    WindowStyle::present(w);
    return true;
}

QWidget* MenuWindows::window(const std::string& identifier) const {
    const auto it = windows_.find(identifier);
    return it == windows_.end() ? nullptr : it->second.data();
}

void MenuWindows::sync() {
    for (auto& [id, w] : windows_)
        if (auto* p = dynamic_cast<PairingApprovalWindow*>(w.data())) p->sync();
}

} // namespace vx
