/*
 * Shows one of five pages of a single dialog, chosen anew from the model at each sync. The
 * constructor builds all the pages once and ends with a first sync; later syncs update the same
 * widgets. Clicks go the other way: they ask the model for a new code, send the daemon a close
 * command or open another window, and the page changes when a later sync reads the model's new
 * state. The last drawn code stays cached across syncs, and its page's visibility decides whether
 * dismissing the dialog also closes the pairing.
 */
#include "apps/vx-host-menu/PairingQRWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QToolButton>

#include "apps/vx-host-menu/PairingApprovalWindow.h"
#include "apps/vx-host-menu/WindowStyle.h"

namespace vx {

using WindowStyle::q;
using WindowStyle::setText;
using WindowStyle::Text;

namespace {

constexpr int kWidth = 340;
// The column's margins take 24 on each side, so 340 leaves 292 for each page and for the names cut
// to fit.
constexpr int kInner = kWidth - 48;
constexpr int kQRSide = 260;

} // namespace

// The position in this list is also the row in the combo box: the constructor fills the box in
// this order, and a chosen row indexes back into it.
const std::vector<std::pair<QString, int>>& PairingQRWindow::validities() {
    static const std::vector<std::pair<QString, int>> choices{
        {QStringLiteral("Sem prazo"), 0},
        {QStringLiteral("30 dias"), 2'592'000},
        {QStringLiteral("7 dias"), 604'800},
        {QStringLiteral("1 dia"), 86'400},
    };
    return choices;
}

PairingQRWindow::PairingQRWindow(std::shared_ptr<HostMenuModel> model,
                                 std::function<void(const std::string&)> openWindow,
                                 QWidget* parent)
    : QDialog(parent), model_(std::move(model)), openWindow_(std::move(openWindow)) {
    setWindowTitle(QStringLiteral("Parear por QR"));
    setModal(false);
    auto* column = WindowStyle::column(this, kWidth);

    // State 1: a device chose the code.
    codePage_ = PairingPages::page(this, kInner);
    codeTitle_ = WindowStyle::label(Text::title3, {}, false, codePage_);
    codePage_->layout()->addWidget(codeTitle_);
    codePage_->layout()->addWidget(WindowStyle::label(
        Text::body,
        QStringLiteral("Um aparelho preferiu o código de 6 dígitos nesta janela: confira o código "
                       "e aprove."),
        true, codePage_));
    review_ = new QPushButton(QStringLiteral("Conferir e aprovar…"), codePage_);
    codePage_->layout()->addWidget(review_);
    connect(review_, &QPushButton::clicked, this, [this] {
        if (openWindow_) openWindow_("pairing");
        hide();
    });

    // State 2: an invitation occupies the QR window.
    invitePage_ = PairingPages::page(this, kInner);
    invitePage_->layout()->addWidget(WindowStyle::label(
        Text::title3, QStringLiteral("Há um convite aberto"), false, invitePage_));
    invitePage_->layout()->addWidget(WindowStyle::label(
        Text::body, QStringLiteral("Feche o convite para mostrar o QR de pareamento."), true,
        invitePage_));
    auto* showInvite = new QPushButton(QStringLiteral("Mostrar o convite"), invitePage_);
    invitePage_->layout()->addWidget(showInvite);
    connect(showInvite, &QPushButton::clicked, this, [this] {
        if (openWindow_) openWindow_("invite");
        hide();
    });

    // State 3: the QR code.
    qrPage_ = PairingPages::page(this, kInner);
    auto* q3 = static_cast<QVBoxLayout*>(qrPage_->layout());
    q3->addWidget(
        WindowStyle::label(Text::title2, QStringLiteral("Leia com o aparelho"), false, qrPage_));
    qr_ = new QLabel(qrPage_);
    qr_->setFixedSize(kQRSide, kQRSide);
    qr_->setAccessibleName(QStringLiteral("QR de pareamento deste computador"));
    q3->addWidget(qr_, 0, Qt::AlignHCenter);
    countdown_ = WindowStyle::label(Text::body, {}, true, qrPage_);
    routes_ = WindowStyle::label(Text::caption, {}, true, qrPage_);
    fingerprint_ = WindowStyle::label(Text::caption, {}, true, qrPage_);
    WindowStyle::monospace(fingerprint_);
    fingerprint_->setToolTip(QStringLiteral("O aparelho mostra o mesmo ID antes de parear."));
    for (QWidget* w : {countdown_, routes_, fingerprint_})
        q3->addWidget(w);
    auto* validityRow = new QHBoxLayout;
    auto* validityLabel =
        WindowStyle::label(Text::body, QStringLiteral("Validade do acesso"), false, qrPage_);
    validityLabel->setWordWrap(false);
    validity_ = new QComboBox(qrPage_);
    validity_->setAccessibleName(QStringLiteral("Validade do acesso"));
    for (const auto& [label, seconds] : validities())
        validity_->addItem(label, seconds);
    validityRow->addWidget(validityLabel);
    validityRow->addStretch();
    validityRow->addWidget(validity_);
    q3->addLayout(validityRow);
    // `activated` comes only from the user's choice, not from setCurrentIndex, so sync can select
    // a row without asking for another code. The validity goes to the model before the new code is
    // requested, so the request can use it.
    connect(validity_, &QComboBox::activated, this, [this](int index) {
        model_->setQrValidity(validities()[size_t(index)].second);
        model_->openQRPairing(false);
    });
    disclosure_ = new QToolButton(qrPage_);
    disclosure_->setText(QStringLiteral("Acesso oferecido"));
    disclosure_->setCheckable(true);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setAutoRaise(true);
    q3->addWidget(disclosure_);
    grantGroup_ = new QWidget(qrPage_);
    auto* g = new QVBoxLayout(grantGroup_);
    g->setContentsMargins(12, 0, 0, 0);
    g->setSpacing(4);
    // Two close columns: opened under the code, the window must still fit a laptop's screen.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    grid->addItem(new QSpacerItem(0, 0), 0, 1); // two columns
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    g->addLayout(grid);
    switches_ = PairingApprovalWindow::grantSwitches(grantGroup_, grid, model_.get(),
                                                     [this] { model_->openQRPairing(false); });
    for (QCheckBox* s : switches_) {
        // The small control size: the opened group stays within a laptop's screen.
        QFont small = s->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        s->setFont(small);
    }
    g->addWidget(WindowStyle::label(
        Text::caption, QStringLiteral("O aparelho pode tirar acesso na hora de parear, nunca pôr."),
        true, grantGroup_));
    grantGroup_->setVisible(false); // collapsed whenever the window is made
    q3->addWidget(grantGroup_);
    // The group's visibility changes before the heights are measured, because fitWrapped skips
    // hidden labels.
    connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        grantGroup_->setVisible(open);
        WindowStyle::fitWrapped(this);
    });
    q3->addWidget(WindowStyle::warning(
        QStringLiteral("Não mostre este QR em compartilhamento de tela: quem lê, pareia."), true,
        qrPage_));
    auto* again = new QPushButton(QStringLiteral("Gerar outro"), qrPage_);
    auto* cancel = new QPushButton(QStringLiteral("Cancelar"), qrPage_);
    auto* qrButtons = WindowStyle::apart(again, cancel);
    q3->addLayout(qrButtons);
    connect(again, &QPushButton::clicked, this, [this] { model_->openQRPairing(false); });
    // hide() does not pass through reject, so the close command is sent here, once.
    connect(cancel, &QPushButton::clicked, this, [this] {
        model_->control({{"cmd", "pair.close"}});
        hide();
    });

    // State 4: the code is on its way.
    generatingPage_ = PairingPages::page(this, kInner);
    generatingPage_->layout()->addWidget(WindowStyle::spinner(generatingPage_));
    generatingPage_->layout()->addWidget(
        WindowStyle::label(Text::body, QStringLiteral("Gerando o QR…"), false, generatingPage_));

    // State 5: closed.
    closed_.emplace(this, kInner, QStringLiteral("Parear outro"));
    connect(closed_->another(), &QPushButton::clicked, this,
            [this] { model_->openQRPairing(true); });
    connect(closed_->close(), &QPushButton::clicked, this, [this] { hide(); });

    for (QWidget* w : {codePage_, invitePage_, qrPage_, generatingPage_, closed_->page()})
        column->addWidget(w);
    // Buttons in a dialog are auto-default, so Enter could press one that merely has the focus or
    // comes first. This runs once all the pages have their buttons; sync then names the default
    // for the two pages that have one.
    for (auto* b : findChildren<QPushButton*>())
        b->setAutoDefault(false);
    sync();
}

// isVisibleTo ignores whether the dialog itself is on screen: it tells which page is selected, so
// a hidden window whose state is the QR still gives the picture. On other pages the cached picture
// is withheld.
QPixmap PairingQRWindow::qrPixmap() const {
    return qrPage_->isVisibleTo(this) ? code_.pixmap() : QPixmap();
}

void PairingQRWindow::reject() {
    // Only the code this window shows: not a request that waits for its answer, nor a window
    // another program opened.
    if (qrPage_->isVisibleTo(this)) model_->control({{"cmd", "pair.close"}});
    QDialog::reject();
}

// Picks the page in order of priority: a request that chose the code, an invitation, the QR,
// waiting, closed. Each flag excludes those before it, so exactly one is true. With the pairing
// open, no code request and no text yet, for example, the first three are false and the waiting
// page shows.
void PairingQRWindow::sync() {
    const auto& pending = model_->pending();
    const bool code = pending && pending->code;
    const bool invite = !code && model_->qrOpen() && model_->showingInvite();
    // `qr` stays false when there is no text or its drawing fails; the window then shows the
    // waiting page if the pairing is open, else the closed one, rather than an empty square.
    bool qr = false;
    if (!code && !invite && model_->qrOpen() && model_->qrText()) {
        qr = code_.show(qr_, *model_->qrText(), kQRSide);
    }
    const bool generating = !code && !invite && !qr && model_->pairingOpen();
    const bool closed = !code && !invite && !qr && !generating;
    codePage_->setVisible(code);
    invitePage_->setVisible(invite);
    qrPage_->setVisible(qr);
    generatingPage_->setVisible(generating);
    closed_->page()->setVisible(closed);
    if (code)
        setText(codeTitle_, WindowStyle::fitWords(q(HostMenuModel::shownName(pending->name)) +
                                                      QStringLiteral(" pediu pelo código"),
                                                  codeTitle_->font(), kInner));
    // These are refreshed only while the page is selected; the seconds count down because each
    // sync sets the text again.
    if (qr) {
        setText(countdown_,
                QStringLiteral("No app do aparelho: + › Ler QR. Vale %1 s e uma vez só.")
                    .arg(model_->secondsLeft()));
        setText(routes_, q(model_->routes().summary()));
        setText(fingerprint_, QStringLiteral("ID deste computador: ") + q(model_->fingerprint()));
        // A stored validity of 604'800 selects row 2; one that matches no choice leaves -1, which
        // clears the selection rather than showing a wrong term.
        int index = -1;
        for (size_t i = 0; i < validities().size(); ++i)
            if (validities()[i].second == model_->qrValidity()) index = int(i);
        if (validity_->currentIndex() != index) validity_->setCurrentIndex(index);
        const HostCapabilitySet grant = model_->grant();
        PairingApprovalWindow::showGrant(switches_, grant);
    }
    if (closed) closed_->sync(*model_, QStringLiteral("Pareamento fechado"));
    // Enter opens the approval on the code page and closes the window on the closed page; on the
    // other pages neither button is the default.
    review_->setDefault(code);
    closed_->close()->setDefault(closed);
}

} // namespace vx
