/*
 * Builds pieces the pairing windows reuse. A window creates pages of one width, fills their
 * columns, and passes each new model state to sync, which updates the existing widgets instead of
 * rebuilding them. The code drawer keeps its last text and picture, so repeated syncs with an
 * unchanged text cost no drawing.
 */
#include "apps/vx-host-menu/PairingPages.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "apps/vx-host-menu/WindowStyle.h"

namespace vx::PairingPages {

using WindowStyle::Text;

QWidget* page(QWidget* window, int width) {
    auto* w = new QWidget(window);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(14);
    w->setFixedWidth(width);
    return w;
}

bool Code::show(QLabel* label, const std::string& text, int side) {
    if (text_ != text) {
        // A failed drawing is remembered too: the null picture stays, and show answers false,
        // until another text arrives. A change of `side` alone redraws nothing.
        text_ = text;
        pixmap_ = WindowStyle::qrCode(text_, side);
        label->setPixmap(pixmap_);
    }
    return !pixmap_.isNull();
}

Closed::Closed(QWidget* window, int width, const QString& anotherText)
    : page_(PairingPages::page(window, width)), width_(width) {
    auto* l = static_cast<QVBoxLayout*>(page_->layout());
    result_ = WindowStyle::label(Text::title3, {}, false, page_);
    error_ = WindowStyle::label(Text::caption, {}, true, page_);
    l->addWidget(result_);
    l->addWidget(error_);
    another_ = new QPushButton(anotherText, page_);
    close_ = new QPushButton(QStringLiteral("Fechar"), page_);
    l->addLayout(WindowStyle::apart(another_, close_));
    startFirst_ =
        WindowStyle::label(Text::caption, QStringLiteral("Inicie o host primeiro."), true, page_);
    l->addWidget(startFirst_);
}

void Closed::sync(const HostMenuModel& model, const QString& closedText) {
    const auto& result = model.pairingResult();
    WindowStyle::setText(
        result_, result ? WindowStyle::fitWords(WindowStyle::q(*result), result_->font(), width_)
                        : closedText);
    // A result hides the error; without one, the error stands under `closedText`.
    const bool showError = model.error() && !result;
    error_->setVisible(showError);
    if (showError) WindowStyle::setText(error_, WindowStyle::q(*model.error()));
    another_->setEnabled(model.reachable());
    startFirst_->setVisible(!model.reachable());
}

} // namespace vx::PairingPages
