/*
 * Builds the panel's widget and two callbacks that hold it through a QPointer, so once the widget
 * is deleted `sync` does nothing and `asking` answers false instead of touching freed memory.
 */
#include "apps/vx-host-menu/PanelContent.h"

#include <QPointer>

#include "apps/vx-host-menu/MenuContent.h"

namespace vx {

PanelContent makePanelContent(const std::shared_ptr<HostMenuModel>& model,
                              std::function<void(const std::string&)> openWindow, QWidget* parent) {
    MenuContent::Seams seams;
    seams.openWindow = std::move(openWindow);
    auto* content = new MenuContent(model, std::move(seams), parent);
    QPointer<MenuContent> shown(content);
    return {content,
            [shown] {
                if (shown) shown->sync();
            },
            [shown] { return shown && shown->asking(); }};
}

} // namespace vx
