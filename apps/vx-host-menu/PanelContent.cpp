#include "apps/vx-host-menu/PanelContent.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "apps/vx-host-menu/WindowStyle.h"

namespace vx {

PanelContent makePanelContent(const std::shared_ptr<HostMenuModel>& model,
                              std::function<void(const std::string&)> openWindow, QWidget* parent) {
    (void)model;
    (void)openWindow;
    // Until the host controls arrive, the panel only names the app.
    auto* w = new QWidget(parent);
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(14, 14, 14, 14);
    column->addWidget(
        WindowStyle::label(WindowStyle::Text::headline, QStringLiteral("Suvo Host"), false, w));
    w->setFixedWidth(340);
    return {w, [] {}, [] { return false; }};
}

} // namespace vx
