/*
 * A dialog that stacks four pages in one column and shows exactly one of them, chosen from the
 * model's state. The constructor builds every page once and wires the buttons to model calls;
 * sync() then picks the page and refreshes its texts. The handlers do not switch pages themselves:
 * what they cause shows when sync() next runs, and apart from the call that ends the constructor
 * that has to come from outside. Widgets are kept and updated in place, so sync() can run as often
 * as the countdown needs.
 */
#include "apps/vx-host-menu/InviteWindow.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "VXHostKit/access/HostCapability.h"
#include "VXHostKit/services/AccessDuration.h"
#include "apps/vx-host-menu/WindowStyle.h"

namespace vx {

using WindowStyle::q;
using WindowStyle::setText;
using WindowStyle::Text;

namespace {

constexpr int kWidth = 360;
// 360 - 48 = 312: the width the pages are built for, and the one the guest's name is fitted to in
// sync().
constexpr int kInner = kWidth - 48;
// Used both for the label's fixed size and for drawing the code, so that the code fills its label
// without scaling.
constexpr int kQRSide = 240;

/// A label and its picker on one line.
QComboBox* picker(QVBoxLayout* layout, const QString& title, QWidget* parent) {
    auto* row = new QHBoxLayout;
    auto* label = WindowStyle::label(Text::body, title, false, parent);
    // Without wrapping the title keeps its one line, and the stretch after it pushes the box to
    // the right edge.
    label->setWordWrap(false);
    auto* box = new QComboBox(parent);
    // The visible title is a separate label that is not tied to the box, so assistive tools need
    // the name on the box itself.
    box->setAccessibleName(title);
    row->addWidget(label);
    row->addStretch();
    row->addWidget(box);
    layout->addLayout(row);
    return box;
}

} // namespace

// The order matters: sync() selects entry 0 for watching and entry 1 for controlling, and the
// picker's handler reads the choice back by its index.
const std::vector<std::pair<QString, bool>>& InviteWindow::accessChoices() {
    static const std::vector<std::pair<QString, bool>> choices{
        {QStringLiteral("Só ver a tela"), false},
        {QStringLiteral("Ver e controlar"), true},
    };
    return choices;
}

// Entries can be reordered or added freely, since sync() finds the current one by its seconds; the
// picker's handler uses the same list by index, so both stay in step.
const std::vector<std::pair<QString, int>>& InviteWindow::validities() {
    static const std::vector<std::pair<QString, int>> choices{
        {QStringLiteral("15 min"), 900},
        {QStringLiteral("1 h"), 3600},
        {QStringLiteral("8 h"), 28'800},
        {QStringLiteral("24 h"), 86'400},
    };
    return choices;
}

QString InviteWindow::labels(const std::vector<std::string>& capabilities) {
    QString out;
    for (const auto& raw : capabilities) {
        // An unknown name is skipped before the separator is added, so one at the start, middle or
        // end of the list leaves no stray comma.
        const auto c = hostCapability(raw);
        if (!c) continue;
        if (!out.isEmpty()) out += QStringLiteral(", ");
        out += q(std::string(label(*c)));
    }
    return out;
}

InviteWindow::InviteWindow(std::shared_ptr<HostMenuModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setWindowTitle(QStringLiteral("Convidar"));
    setModal(false);
    auto* column = WindowStyle::column(this, kWidth);

    // State 1: a guest read the code and waits.
    guestPage_ = PairingPages::page(this, kInner);
    // The cast is unchecked: it relies on PairingPages::page() giving the page a vertical box
    // layout.
    auto* g = static_cast<QVBoxLayout*>(guestPage_->layout());
    guestTitle_ = WindowStyle::label(Text::title2, {}, false, guestPage_);
    guestDevice_ = WindowStyle::label(Text::caption, {}, true, guestPage_);
    WindowStyle::monospace(guestDevice_);
    guestAccess_ = WindowStyle::label(Text::body, {}, false, guestPage_);
    guestValidity_ = WindowStyle::label(Text::subheadline, {}, true, guestPage_);
    for (QWidget* w : {guestTitle_, guestDevice_, guestAccess_, guestValidity_})
        g->addWidget(w);
    refuse_ = new QPushButton(QStringLiteral("Recusar"), guestPage_);
    permit_ = new QPushButton(QStringLiteral("Permitir"), guestPage_);
    auto* guestButtons = WindowStyle::apart(refuse_, permit_);
    g->addLayout(guestButtons);
    connect(refuse_, &QPushButton::clicked, this, [this] {
        model_->control({{"cmd", "pair.reject"}});
    });
    connect(permit_, &QPushButton::clicked, this, [this] { model_->approveInvite(); });

    // State 2: the invitation code.
    qrPage_ = PairingPages::page(this, kInner);
    auto* r = static_cast<QVBoxLayout*>(qrPage_->layout());
    r->addWidget(WindowStyle::label(Text::title2, QStringLiteral("Convite"), false, qrPage_));
    qr_ = new QLabel(qrPage_);
    qr_->setFixedSize(kQRSide, kQRSide);
    qr_->setAccessibleName(QStringLiteral("QR de convite deste computador"));
    r->addWidget(qr_, 0, Qt::AlignHCenter);
    countdown_ = WindowStyle::label(Text::body, {}, true, qrPage_);
    r->addWidget(countdown_);
    access_ = picker(r, QStringLiteral("Acesso"), qrPage_);
    for (const auto& [label, control] : accessChoices())
        access_->addItem(label, control);
    // activated() comes only from the user's choice, not from setCurrentIndex() in sync(); with
    // currentIndexChanged() a mere refresh would open a new invitation. The choice is stored
    // first, so that openInvite() already finds it in the model.
    connect(access_, &QComboBox::activated, this, [this](int index) {
        model_->setInviteControl(accessChoices()[size_t(index)].second);
        model_->openInvite(false);
    });
    validity_ = picker(r, QStringLiteral("Vale por"), qrPage_);
    for (const auto& [label, seconds] : validities())
        validity_->addItem(label, seconds);
    connect(validity_, &QComboBox::activated, this, [this](int index) {
        model_->setInviteSeconds(validities()[size_t(index)].second);
        model_->openInvite(false);
    });
    r->addWidget(WindowStyle::label(
        Text::caption,
        QStringLiteral("Uma sessão, com 2 min para voltar se a conexão cair. Nunca dá arquivos, "
                       "área de transferência, agentes nem acesso sem supervisão."),
        true, qrPage_));
    fingerprint_ = WindowStyle::label(Text::caption, {}, true, qrPage_);
    WindowStyle::monospace(fingerprint_);
    r->addWidget(fingerprint_);
    r->addWidget(WindowStyle::warning(
        QStringLiteral("Não mostre este QR em compartilhamento de tela."), true, qrPage_));
    auto* again = new QPushButton(QStringLiteral("Gerar outro"), qrPage_);
    auto* cancel = new QPushButton(QStringLiteral("Cancelar"), qrPage_);
    auto* qrButtons = WindowStyle::apart(again, cancel);
    r->addLayout(qrButtons);
    connect(again, &QPushButton::clicked, this, [this] { model_->openInvite(false); });
    // hide() and not reject(): over a visible code reject() would send pair.close a second time.
    connect(cancel, &QPushButton::clicked, this, [this] {
        model_->control({{"cmd", "pair.close"}});
        hide();
    });

    // State 3: the code is on its way, or the pairing window holds something else.
    generatingPage_ = PairingPages::page(this, kInner);
    generatingPage_->layout()->addWidget(WindowStyle::spinner(generatingPage_));
    generatingPage_->layout()->addWidget(WindowStyle::label(
        Text::body, QStringLiteral("Gerando o convite…"), false, generatingPage_));

    // State 4: closed.
    closed_.emplace(this, kInner, QStringLiteral("Convidar outra pessoa"));
    // Passes true, as the panel's own invite button does when it starts an invitation; the
    // controls on the code page pass false.
    connect(closed_->another(), &QPushButton::clicked, this, [this] { model_->openInvite(true); });
    connect(closed_->close(), &QPushButton::clicked, this, [this] { hide(); });

    for (QWidget* w : {guestPage_, qrPage_, generatingPage_, closed_->page()})
        column->addWidget(w);
    // In a dialog push buttons are auto-default, and Return could press whichever has the focus.
    // With that off, only the default that sync() sets answers Return.
    for (auto* b : findChildren<QPushButton*>())
        b->setAutoDefault(false);
    sync();
}

// isVisibleTo() asks whether the page would show if the window did, so the pixmap is there even
// while the window itself is hidden.
QPixmap InviteWindow::qrPixmap() const {
    return qrPage_->isVisibleTo(this) ? code_.pixmap() : QPixmap();
}

// The test has to come before QDialog::reject(), and it looks at the page's own state, not at
// whether the window is on screen.
void InviteWindow::reject() {
    // Only the code this window shows: a guest who read it waits for an answer instead.
    if (qrPage_->isVisibleTo(this)) model_->control({{"cmd", "pair.close"}});
    QDialog::reject();
}

// The states are tried in a fixed order: a waiting guest, then the code, then the spinner, then
// the closed page. Each test excludes the ones before it, so exactly one page is visible.
void InviteWindow::sync() {
    const auto& pending = model_->pending();
    const bool guest = pending && pending->invite;
    bool qr = false;
    // show() runs only when the model holds an invitation text, and its result decides: if it
    // gives false, the spinner or the closed page takes over instead of an empty code.
    if (!guest && model_->qrOpen() && model_->showingInvite() && model_->qrText()) {
        qr = code_.show(qr_, *model_->qrText(), kQRSide);
    }
    // An open pairing window without a code to show here ends up on the spinner, for instance one
    // opened for ordinary pairing, where showingInvite() is false.
    const bool generating = !guest && !qr && model_->pairingOpen();
    const bool closed = !guest && !qr && !generating;
    guestPage_->setVisible(guest);
    qrPage_->setVisible(qr);
    generatingPage_->setVisible(generating);
    closed_->page()->setVisible(closed);
    if (guest) {
        // A device's name can be of any length; the whole sentence is fitted to 312 in the title's
        // own font.
        setText(guestTitle_, WindowStyle::fitWords(q(HostMenuModel::shownName(pending->name)) +
                                                       QStringLiteral(" quer entrar"),
                                                   guestTitle_->font(), kInner));
        setText(guestDevice_, QStringLiteral("ID do aparelho: ") + q(pending->device));
        setText(guestAccess_, QStringLiteral("Acesso: ") + labels(pending->capabilities));
        // The owner's current choice, not a value the daemon sent.
        setText(guestValidity_,
                QStringLiteral("Vale ") + q(AccessDuration::describe(model_->inviteSeconds())) +
                    QStringLiteral(" a partir de agora, uma sessão. O aparelho da pessoa mostra "
                                   "este mesmo ID enquanto espera: confira antes de permitir."));
    }
    if (qr) {
        setText(countdown_, QStringLiteral("Quem for usar: no app do aparelho, + › Ler QR. Você "
                                           "confirma aqui quando a pessoa ler. O QR vale %1 s e "
                                           "uma vez só.")
                                .arg(model_->secondsLeft()));
        setText(fingerprint_, QStringLiteral("ID deste computador: ") + q(model_->fingerprint()));
        // Maps the flag to the position in accessChoices(): false is 0, true is 1.
        const int access = model_->inviteControl() ? 1 : 0;
        if (access_->currentIndex() != access) access_->setCurrentIndex(access);
        // 3600 seconds selects entry 1, "1 h". A value that is not in the list, say 1800, leaves
        // -1, and the box then shows no choice rather than a wrong one.
        int index = -1;
        for (size_t i = 0; i < validities().size(); ++i)
            if (validities()[i].second == model_->inviteSeconds()) index = int(i);
        if (validity_->currentIndex() != index) validity_->setCurrentIndex(index);
    }
    if (closed) closed_->sync(*model_, QStringLiteral("Convite fechado"));
    // Return answers the state's default button. For a guest that is the refusal: one key must
    // never let a stranger see the screen, as in the approval window.
    refuse_->setDefault(guest);
    // On the code and spinner pages both buttons lose the default, so Return presses nothing
    // there.
    closed_->close()->setDefault(closed);
}

} // namespace vx
