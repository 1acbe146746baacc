#pragma once
// The menu-bar icon's pictures: the brand glyph by state (faded when stopped, with a dot when a
// device is connected) and the few symbols the model names, all drawn here in a dark ink with a
// light rim, so that they read on light and dark trays alike.

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <string>

#include "apps/vx-host-menu/model/HostMenuModel.h"

namespace vx {

namespace BrandGlyph {

/// The glyph "MenuBarIcon" for `state`, `size` pixels square; made once per state and size.
QImage image(HostMenuModel::BrandState state, int size = 22);
/// The symbol of that name ("exclamationmark.triangle", "lock.shield", "display",
/// "display.and.arrow.down"); an empty image for a name without a drawing.
QImage symbol(const std::string& name, int size = 22);
/// Draws the symbol's ink with `painter` on a `size` square.
void drawSymbol(QPainter& painter, const std::string& name, int size);
/// What the tray shows for `icon`.
QIcon icon(const HostMenuModel::MenuIcon& icon);
/// "Suvo: host parado", "Suvo: host rodando", "Suvo: aparelho conectado"; empty for symbols.
QString label(const HostMenuModel::MenuIcon& icon);

} // namespace BrandGlyph

} // namespace vx
