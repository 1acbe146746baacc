/*
 * Lets the owner see a pairing request, choose what the device may do, and approve or refuse it.
 * The constructor builds three pages in one column, and sync() shows exactly one of them, chosen
 * from the model. Clicks go to the model, and what they change there appears at the next sync();
 * the window itself keeps no pairing state. The switch helpers are static and take their parent,
 * layout and model from the caller, so they also work outside this window.
 */
#include "apps/vx-host-menu/PairingApprovalWindow.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "apps/vx-host-menu/WindowStyle.h"
#include "apps/vx-host-menu/WrappingCheckBox.h"

namespace vx {

using WindowStyle::q;
using WindowStyle::setText;
using WindowStyle::Text;

namespace {

constexpr int kWidth = 420;
// 420 - 48 = 372, the width of each page and the limit for the fitted titles.
constexpr int kInner = kWidth - 48;

// The layout is always a QVBoxLayout; the constructor relies on that when it casts layout() back
// with static_cast.
QWidget* page(QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(14);
    return w;
}

} // namespace

// The order matters beyond looks: grantSwitches() makes the switches in this order and showGrant()
// matches them by index. The list is static, so the returned reference stays valid.
const std::vector<HostCapability>& PairingApprovalWindow::choices() {
    static const std::vector<HostCapability> offered{
        HostCapability::viewScreen,    HostCapability::controlInput, HostCapability::clipboard,
        HostCapability::fileTransfer,  HostCapability::agentsRead,   HostCapability::agentsPrompt,
        HostCapability::agentsApprove,
    };
    return offered;
}

std::vector<QCheckBox*> PairingApprovalWindow::grantSwitches(QWidget* parent, QLayout* layout,
                                                             HostMenuModel* model,
                                                             std::function<void()> changed) {
    std::vector<QCheckBox*> switches;
    auto* grid = qobject_cast<QGridLayout*>(layout);
    // A grid must have its columns before this call, as their number is read once here. Any other
    // layout, or a grid of one column, gets a single column.
    const int columns = grid && grid->columnCount() > 1 ? grid->columnCount() : 1;
    for (HostCapability c : choices()) {
        auto* box = new WrappingCheckBox(q(std::string(label(c))), parent);
        if (c == HostCapability::viewScreen) box->setEnabled(false);
        // Listens to clicked, not toggled: setChecked() in showGrant() does not emit clicked, so a
        // refresh never writes the grant back. The model is held as a plain pointer and must live
        // as long as the switches can be clicked.
        QObject::connect(box, &QCheckBox::clicked, parent, [model, c, changed](bool on) {
            // Starts from the model's grant at the time of the click, so one switch changes its
            // own capability and leaves the others as they are.
            HostCapabilitySet grant = model->grant();
            if (on)
                grant.insert(c);
            else
                grant.erase(c);
            model->setGrant(grant);
            if (changed) changed();
        });
        if (grid) {
            const int i = int(switches.size());
            // Fills row by row: with 2 columns, index 3 goes to row 1, column 1, and the last of
            // the seven, index 6, to row 3, column 0.
            grid->addWidget(box, i / columns, i % columns);
        } else {
            layout->addWidget(box);
        }
        switches.push_back(box);
    }
    return switches;
}

void PairingApprovalWindow::showGrant(const std::vector<QCheckBox*>& switches,
                                      const HostCapabilitySet& grant) {
    // Switch i stands for choices()[i], so the vector must come from grantSwitches() unchanged; a
    // longer one would read past the choices.
    for (size_t i = 0; i < switches.size(); ++i)
        switches[i]->setChecked(grant.contains(choices()[i]));
}

QString PairingApprovalWindow::codeAccessibleName(const std::string& code) {
    QString out = QStringLiteral("Código ");
    bool first = true;
    for (char c : code) {
        // Skips everything but digits, and `first` changes only at a digit, so separators add no
        // blanks: "12-34" gives "Código 1 2 3 4". Spaced digits are read out one by one rather
        // than as a number.
        if (c < '0' || c > '9') continue;
        if (!first) out += QLatin1Char(' ');
        out += QLatin1Char(c);
        first = false;
    }
    return out;
}

PairingApprovalWindow::PairingApprovalWindow(std::shared_ptr<HostMenuModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setWindowTitle(QStringLiteral("Parear um aparelho"));
    setModal(false);
    auto* column = WindowStyle::column(this, kWidth);
    const int inner = kInner;

    // State 1: a request waits.
    requestPage_ = page(this);
    auto* r = static_cast<QVBoxLayout*>(requestPage_->layout());
    requestTitle_ = WindowStyle::label(Text::title2, {}, false, requestPage_);
    deviceLabel_ = WindowStyle::label(Text::caption, {}, true, requestPage_);
    WindowStyle::monospace(deviceLabel_);
    exchanging_ = page(requestPage_);
    exchanging_->layout()->addWidget(WindowStyle::spinner(exchanging_));
    exchanging_->layout()->addWidget(WindowStyle::label(
        Text::body, QStringLiteral("Trocando o código com o aparelho…"), false, exchanging_));
    code_ = WindowStyle::label(Text::body, {}, false, requestPage_);
    // Copies the device label's font, so it must come after monospace() has been applied to that
    // label.
    QFont big = deviceLabel_->font();
    big.setPointSize(44);
    big.setBold(true);
    code_->setFont(big);
    code_->setAlignment(Qt::AlignCenter);
    code_->setWordWrap(false);
    code_->setFixedWidth(inner);
    codeHint_ = WindowStyle::label(
        Text::subheadline,
        QStringLiteral("Aprove só se o aparelho mostrar exatamente este código."), true,
        requestPage_);
    waiting_ = WindowStyle::label(Text::body, {}, false, requestPage_);
    form_ = page(requestPage_);
    auto* f = static_cast<QVBoxLayout*>(form_->layout());
    f->addWidget(
        WindowStyle::label(Text::headline, QStringLiteral("Acesso deste aparelho"), false, form_));
    switches_ = grantSwitches(form_, f, model_.get());
    reject_ = new QPushButton(QStringLiteral("Recusar"), form_);
    approve_ = new QPushButton(QStringLiteral("Aprovar"), form_);
    auto* buttons = WindowStyle::apart(reject_, approve_);
    f->addLayout(buttons);
    // A refusal ends the pairing: the daemon keeps its window open for the next device, so
    // the window is closed once the refusal is through, and the owner sees how it ended.
    connect(reject_, &QPushButton::clicked, this, [this] {
        // The reply may come after the window or the model is gone. The callback therefore
        // captures no `this`, and the weak pointer keeps it from prolonging the model's life.
        std::weak_ptr<HostMenuModel> weak = model_;
        model_->control({{"cmd", "pair.reject"}}, [weak](const nlohmann::json&) {
            if (auto model = weak.lock()) model->control({{"cmd", "pair.close"}});
        });
    });
    connect(approve_, &QPushButton::clicked, this, [this] { model_->approve(); });
    for (QWidget* w : {static_cast<QWidget*>(requestTitle_), static_cast<QWidget*>(deviceLabel_),
                       exchanging_, static_cast<QWidget*>(code_), static_cast<QWidget*>(codeHint_),
                       static_cast<QWidget*>(waiting_), form_})
        r->addWidget(w);

    // State 2: the pairing window is open.
    openPage_ = page(this);
    openPage_->layout()->addWidget(
        WindowStyle::label(Text::title2, QStringLiteral("Pareamento aberto"), false, openPage_));
    countdown_ = WindowStyle::label(Text::body, {}, true, openPage_);
    openPage_->layout()->addWidget(countdown_);
    openPage_->layout()->addWidget(WindowStyle::spinner(openPage_));
    cancel_ = new QPushButton(QStringLiteral("Cancelar"), openPage_);
    openPage_->layout()->addWidget(cancel_);
    // Unlike a refusal, cancelling has no outcome to show, so the window hides at once without
    // waiting for a reply.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        model_->control({{"cmd", "pair.close"}});
        hide();
    });

    // State 3: closed.
    closedPage_ = page(this);
    result_ = WindowStyle::label(Text::title3, {}, false, closedPage_);
    closedPage_->layout()->addWidget(result_);
    another_ = new QPushButton(QStringLiteral("Parear outro"), closedPage_);
    close_ = new QPushButton(QStringLiteral("Fechar"), closedPage_);
    auto* row = WindowStyle::apart(another_, close_);
    static_cast<QVBoxLayout*>(closedPage_->layout())->addLayout(row);
    startFirst_ = WindowStyle::label(Text::caption, QStringLiteral("Inicie o host primeiro."), true,
                                     closedPage_);
    closedPage_->layout()->addWidget(startFirst_);
    connect(another_, &QPushButton::clicked, this, [this] { model_->openPairing(); });
    connect(close_, &QPushButton::clicked, this, [this] { hide(); });

    // One width for all three pages keeps the window equally wide as the state changes.
    for (QWidget* w : {requestPage_, openPage_, closedPage_}) {
        w->setFixedWidth(inner);
        column->addWidget(w);
    }
    // Without this, a button that gets the focus could become the default, and Return would press
    // it, approval included. sync() alone names the default.
    for (QPushButton* b : {reject_, approve_, cancel_, another_, close_})
        b->setAutoDefault(false);
    sync();
}

void PairingApprovalWindow::sync() {
    const auto& pending = model_->pending();
    const bool request = pending.has_value();
    // A waiting request wins over an open pairing window: with both in the model, only the request
    // page shows.
    const bool open = !request && model_->pairingOpen();
    requestPage_->setVisible(request);
    openPage_->setVisible(open);
    closedPage_->setVisible(!request && !open);
    // Stays false outside a request, so the refusal button loses its default when the state moves
    // on.
    bool approving = false;
    if (request) {
        setText(requestTitle_, WindowStyle::fitWords(q(HostMenuModel::shownName(pending->name)) +
                                                         QStringLiteral(" quer parear"),
                                                     requestTitle_->font(), kInner));
        setText(deviceLabel_, QStringLiteral("ID do aparelho: ") + q(pending->device));
        // A request goes through three views: without a code, the exchange spinner; with a code
        // not yet approved here, the code and the form; once approved here, the code and the
        // waiting line.
        const bool hasCode = pending->code.has_value();
        exchanging_->setVisible(!hasCode);
        code_->setVisible(hasCode);
        codeHint_->setVisible(hasCode);
        waiting_->setVisible(hasCode && pending->hostApproved);
        form_->setVisible(hasCode && !pending->hostApproved);
        approving = hasCode && !pending->hostApproved;
        // Without a code these labels keep their former text, which does no harm as they are
        // hidden above.
        if (hasCode) {
            setText(code_, q(*pending->code));
            const QString name = codeAccessibleName(*pending->code);
            if (code_->accessibleName() != name) code_->setAccessibleName(name);
            setText(waiting_, QStringLiteral("⌛ ") +
                                  (pending->deviceConfirmed
                                       ? QStringLiteral("Concluindo…")
                                       : QStringLiteral("Aprovado aqui; falta confirmar no "
                                                        "aparelho")));
        }
        const HostCapabilitySet grant = model_->grant();
        // Brings the switches back to the model's grant on every sync(), so a change made
        // elsewhere shows here too.
        showGrant(switches_, grant);
    } else if (open) {
        setText(countdown_, QStringLiteral("No aparelho, abra o app, toque neste computador "
                                           "e em Parear. Fecha sozinho em %1 s.")
                                .arg(model_->secondsLeft()));
    } else {
        const auto& result = model_->pairingResult();
        // A model with no result to report gets the neutral text.
        setText(result_, result ? WindowStyle::fitWords(q(*result), result_->font(), kInner)
                                : QStringLiteral("Pareamento fechado"));
        // The button and the hint go together: when the host cannot be reached, pairing again is
        // disabled and the hint says why.
        another_->setEnabled(model_->reachable());
        startFirst_->setVisible(!model_->reachable());
    }
    // Return answers the state's default button. For a request that is the refusal: one key
    // must never hand a device the mouse and the keyboard, as the revoke and quit questions
    // default to their safe answer too.
    reject_->setDefault(approving);
    // Set only on the closed page. While pairing is open, the code is being exchanged or the
    // device has yet to confirm, neither button is the default.
    close_->setDefault(!request && !open);
}

} // namespace vx
