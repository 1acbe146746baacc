#pragma once
// What the menu panel shows: made fresh each time the panel opens, updated in place while shown.

#include <functional>
#include <memory>
#include <string>

#include "apps/vx-host-menu/model/HostMenuModel.h"

class QWidget;

namespace vx {

struct PanelContent {
    QWidget* widget = nullptr;
    /// Shows the model as it is now.
    std::function<void()> sync;
    /// A question or a chooser of the panel's own is open: the panel must stay.
    std::function<bool()> asking;
};

/// The panel's content under `parent`; `openWindow` opens one of the app's windows by identifier.
PanelContent makePanelContent(const std::shared_ptr<HostMenuModel>& model,
                              std::function<void(const std::string&)> openWindow, QWidget* parent);

} // namespace vx
