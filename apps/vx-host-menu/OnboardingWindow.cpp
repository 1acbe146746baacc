/*
 * Shows what the host needs of the desktop and offers to start it once nothing is missing. The
 * constructor builds every widget once and keeps each permission's kind beside its status label;
 * sync() then reads the model, redraws those marks and decides which of the bottom controls are
 * visible. The start button only calls the model, so the page changes at the next sync(). Closing
 * hides the window, which keeps the widgets for the next showing.
 */
#include "apps/vx-host-menu/OnboardingWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "apps/vx-host-menu/WindowStyle.h"

namespace vx {

using WindowStyle::q;
using WindowStyle::Text;

namespace {

// The text stays empty until sync() sets the mark. The fixed width keeps the titles of all rows
// aligned, whichever mark is shown.
QLabel* statusLabel(QWidget* parent) {
    auto* l = WindowStyle::label(Text::title2, {}, false, parent);
    l->setWordWrap(false);
    l->setFixedWidth(28);
    l->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return l;
}

/// A row: a status picture, then a title over an explanation.
QWidget* row(QWidget* parent, QLabel* status, const QString& title, const QString& why) {
    auto* w = new QWidget(parent);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    h->setAlignment(Qt::AlignTop);
    // The caller made the label under another parent; from here on it belongs to the row and is
    // shown and deleted with it.
    status->setParent(w);
    h->addWidget(status, 0, Qt::AlignTop);
    auto* v = new QVBoxLayout;
    v->setSpacing(4);
    v->addWidget(WindowStyle::label(Text::headline, title, false, w));
    v->addWidget(WindowStyle::label(Text::subheadline, why, true, w));
    // The stretch of 1 gives the texts all the width the status label leaves.
    h->addLayout(v, 1);
    return w;
}

} // namespace

OnboardingWindow::OnboardingWindow(std::shared_ptr<HostMenuModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setWindowTitle(QStringLiteral("Configurar o Suvo Host"));
    setModal(false);
    auto* column = WindowStyle::column(this, 460);
    column->setSpacing(16);
    // 460 - 48 = 412, the width `add` gives every widget, so wrapped texts break at the same edge.
    const int inner = 460 - 48;
    const auto add = [&](QWidget* w) {
        w->setFixedWidth(inner);
        column->addWidget(w);
    };
    add(WindowStyle::label(Text::title2, QStringLiteral("Configure o Suvo Host"), false, this));
    add(WindowStyle::label(Text::body,
                           QStringLiteral("O Linux não pede autorização: o host precisa de um "
                                          "display X que ele consiga ler e do XTEST para o mouse "
                                          "e o teclado. Depois, no ícone da suvo na bandeja, "
                                          "escolha Parear por QR… e leia o QR com o Suvo no "
                                          "aparelho."),
                           true, this));
    for (const HostPermission& p : HostPermission::all()) {
        QLabel* status = statusLabel(this);
        add(row(this, status, q(p.title), q(p.why)));
        // sync() finds the label through this pair, so a row left out here would never get a mark.
        rows_.push_back({p.kind, status});
    }
    // The local network asks for nothing here: no row that could never change.
    add(WindowStyle::label(Text::caption,
                           QStringLiteral("As marcas só conferem o display X (DISPLAY) e o XTEST "
                                          "do servidor; nada se concede. Numa sessão Wayland o "
                                          "host não funciona: entre numa sessão X11."),
                           true, this));
    // The link is read only while the window is built: a model without one gives a page without
    // this line, and a later sync() does not add it.
    if (const auto& link = model_->iPhoneAppLink()) {
        auto* l = WindowStyle::label(Text::body, {}, false, this);
        l->setTextFormat(Qt::RichText);
        l->setOpenExternalLinks(true);
        // Escaping keeps a quote or an ampersand in the link from breaking the href attribute.
        l->setText(QStringLiteral("<a href=\"%1\">Baixar o Suvo para o aparelho</a>")
                       .arg(q(*link).toHtmlEscaped()));
        add(l);
    }
    add(WindowStyle::label(Text::body,
                           QStringLiteral("O app fica no ícone da suvo na bandeja do sistema (sem "
                                          "bandeja, numa janela \"Suvo Host\"): é por lá que você "
                                          "inicia o host, mostra o QR para parear e revoga "
                                          "aparelhos."),
                           true, this));
    noHost_ = WindowStyle::label(Text::headline, {}, true, this);
    add(noHost_);
    allSet_ = new QWidget(this);
    auto* h = new QHBoxLayout(allSet_);
    h->setContentsMargins(0, 0, 0, 0);
    auto* ok = WindowStyle::label(Text::headline, QStringLiteral("✔ Tudo certo"), false, allSet_);
    QPalette green = ok->palette();
    green.setColor(QPalette::WindowText, QColor(0x2e, 0x9d, 0x4a));
    ok->setPalette(green);
    ok->setWordWrap(false);
    h->addWidget(ok, 0, Qt::AlignVCenter);
    h->addStretch();
    start_ = new QPushButton(QStringLiteral("Iniciar o host"), allSet_);
    // QDialog makes its push buttons auto-default, so focus alone could make one answer Return.
    // With that off, sync() decides which button is the default.
    start_->setAutoDefault(false);
    h->addWidget(start_, 0, Qt::AlignVCenter);
    connect(start_, &QPushButton::clicked, this, [this] { model_->startHost(); });
    // Once the host runs there is nothing left to do here: the page says how to leave it.
    done_ = new QPushButton(QStringLiteral("Fechar"), allSet_);
    done_->setAutoDefault(false);
    h->addWidget(done_, 0, Qt::AlignVCenter);
    connect(done_, &QPushButton::clicked, this, [this] { hide(); });
    add(allSet_);
    // Comes last because sync() uses the rows, both buttons and the labels made above.
    sync();
}

void OnboardingWindow::sync() {
    for (const Row& r : rows_) {
        // Any kind other than accessibility takes its state from screenRecording(), so a new kind
        // needs a case of its own here.
        const bool granted = r.kind == HostPermission::Kind::accessibility
                                 ? model_->accessibility()
                                 : model_->screenRecording();
        const QString mark = granted ? QStringLiteral("✔") : QStringLiteral("○");
        if (r.status->text() != mark) r.status->setText(mark);
        QPalette p = r.status->palette();
        p.setColor(QPalette::WindowText,
                   granted ? QColor(0x2e, 0x9d, 0x4a) : p.color(QPalette::PlaceholderText));
        // The colour is set on each sync(), since a row can go from missing to granted and back.
        r.status->setPalette(p);
        // Gives assistive tools a word for the state in place of a bare symbol.
        r.status->setAccessibleName(granted ? QStringLiteral("Concedida")
                                            : QStringLiteral("Falta"));
    }
    // Without the daemon nothing is right, whatever the display offers: the window says what
    // the panel says, and offers no start that would do nothing.
    const auto noHost = model_->hostMissing();
    noHost_->setVisible(noHost.has_value());
    if (noHost && noHost_->text() != q(*noHost)) noHost_->setText(q(*noHost));
    // A missing daemon counts like a missing permission: with every permission granted but
    // hostMissing() set, the closing row stays hidden and only the reason shows.
    const bool allGranted = model_->missingPermissions().empty() && !noHost;
    allSet_->setVisible(allGranted);
    // Start is offered only while the host neither runs nor answers. With everything granted,
    // running() false and reachable() true, this is false, so the close button is shown and
    // becomes the default instead.
    const bool offerStart = allGranted && !model_->running() && !model_->reachable();
    start_->setVisible(offerStart);
    start_->setDefault(offerStart);
    done_->setVisible(allGranted && !offerStart);
    done_->setDefault(allGranted && !offerStart);
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

} // namespace vx
