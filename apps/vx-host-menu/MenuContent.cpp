/*
 * A panel of fixed width that mirrors a HostMenuModel. The constructor builds the widgets once, a
 * top part that stays put and a rest that scrolls; sync() then copies the model's state into them
 * and updateHeights() sizes both parts for the screen. Controls write to the model, and the option
 * switches call sync() at once to show what it accepted. Only the device rows are rebuilt, when
 * the list differs. Other windows, links and the folder chooser go through seams_, and
 * beginAsking() and endAsking() bracket each question so that askingChanged tells when one is
 * open.
 */
#include "apps/vx-host-menu/MenuContent.h"

#include <algorithm>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "apps/vx-host-menu/BrandGlyph.h"
#include "apps/vx-host-menu/FittedLabel.h"
#include "apps/vx-host-menu/RowDisclosureLabel.h"
#include "apps/vx-host-menu/WindowStyle.h"
#include "apps/vx-host-menu/WrappingCheckBox.h"
#include "apps/vx-host-menu/model/HostNotifier.h"

namespace vx {

using WindowStyle::q;
using WindowStyle::setText;
using WindowStyle::Text;
using Feature = HostLaunchConfig::Feature;
using Delta = HostLaunchConfig::Delta;

namespace {

// Green, yellow and grey are the header dot's states; orange marks missing permissions and devices
// whose access is not active; red is the error line.
const QColor kGreen(0x28, 0xa7, 0x45);
const QColor kYellow(0xf2, 0xc1, 0x00);
const QColor kGrey(0x8e, 0x8e, 0x93);
const QColor kOrange(0xe6, 0x7e, 0x00);
const QColor kRed(0xd7, 0x26, 0x1e);

// Side of both the drawn pixmap and the label that holds it, so a symbol is neither cut nor
// padded.
constexpr int kSymbol = 14;

// Changes one role in a copy of the widget's palette, the one a label draws its text with; the
// other colours stay as they were.
void setColour(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    w->setPalette(p);
}

void scaleFont(QWidget* w, qreal factor, bool monospace = false) {
    QFont f = w->font();
    f.setPointSizeF(f.pointSizeF() * factor);
    if (monospace) {
        f.setFamily(QStringLiteral("monospace"));
        // The hint lets Qt choose another fixed-width font when no family of that name is
        // installed.
        f.setStyleHint(QFont::Monospace);
    }
    w->setFont(f);
}

/// A note under a setting: the caption, greyed. The panel keeps to two sizes, the body for what
/// one reads and sets and the caption for notes, so that rows of one group look alike.
QLabel* caption2(const QString& text, QWidget* parent, bool secondary = true) {
    return WindowStyle::label(Text::caption, text, secondary, parent);
}

/// Text of `style` that never takes more than `lines` lines nor more than its width.
FittedLabel* fitted(Text style, FittedLabel::Lines mode, int lines, QWidget* parent,
                    bool secondary = false) {
    auto* l = new FittedLabel(mode, lines, parent);
    // A throwaway label, made only to copy the style's font and palette onto the fitted one. It
    // has no parent that would free it, hence the delete below.
    QLabel* styled = WindowStyle::label(style, {}, secondary, nullptr);
    l->setFont(styled->font());
    l->setPalette(styled->palette());
    delete styled;
    return l;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QWidget* stack(QWidget* parent, bool vertical, int spacing, QMargins margins = {}) {
    auto* w = new QWidget(parent);
    // Both branches are cast because the conditional needs one common type. The layout belongs to
    // `w`, and its default margins are replaced so that nested stacks do not add up indents.
    QBoxLayout* l = vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(w))
                             : static_cast<QBoxLayout*>(new QHBoxLayout(w));
    l->setContentsMargins(margins);
    l->setSpacing(spacing);
    return w;
}

QBoxLayout* box(QWidget* w) {
    // Only for widgets made by stack(): the cast is unchecked, and another kind of layout would be
    // misread.
    return static_cast<QBoxLayout*>(w->layout());
}

/// The panel's few symbols, drawn in one colour.
QPixmap symbol(const std::string& name, const QColor& colour) {
    // This one comes ready drawn, so `colour` has no effect on it.
    if (name == "lock.shield") return QPixmap::fromImage(BrandGlyph::symbol(name, kSymbol));
    // A name that matches no branch below gives a fully transparent pixmap, not an error.
    QPixmap pixmap(kSymbol, kSymbol);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // One pixel is left free on each side: in the 14 pixel square the shape runs from 1 to 13, so
    // half of a 1.5 wide stroke still fits inside the edge.
    const QRectF r(1, 1, kSymbol - 2, kSymbol - 2);
    QPen pen(colour, 1.5);
    pen.setCapStyle(Qt::RoundCap);
    if (name == "exclamationmark.triangle.fill") {
        QPainterPath tri;
        tri.moveTo(r.center().x(), r.top());
        tri.lineTo(r.right(), r.bottom());
        tri.lineTo(r.left(), r.bottom());
        tri.closeSubpath();
        p.fillPath(tri, colour);
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        // With the top at 1 and the bottom at 13, the bar of the exclamation mark runs from 5 to 9
        // and its dot sits at 11.5.
        p.drawLine(QPointF(r.center().x(), r.top() + 4), QPointF(r.center().x(), r.bottom() - 4));
        p.drawPoint(QPointF(r.center().x(), r.bottom() - 1.5));
    } else if (name == "qrcode") {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        // The square is split into 7 modules of about 1.7 pixels. Corner squares of 3 modules
        // leave one module free between them (3 + 1 + 3), and a smaller square of 2 fills the
        // fourth corner.
        const qreal m = r.width() / 7;
        for (QPointF corner : {r.topLeft(), QPointF(r.right() - 3 * m, r.top()),
                               QPointF(r.left(), r.bottom() - 3 * m)})
            p.drawRect(QRectF(corner, QSizeF(3 * m, 3 * m)));
        p.drawRect(QRectF(r.right() - 2 * m, r.bottom() - 2 * m, 2 * m, 2 * m));
    } else if (name == "power.circle" || name == "power.circle.fill") {
        // The filled form paints the disc in `colour` and the sign on it in white; drawn in
        // `colour` too, the sign would vanish.
        const bool fill = name == "power.circle.fill";
        p.setPen(pen);
        if (fill) p.setBrush(colour);
        p.drawEllipse(r);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(fill ? QColor(Qt::white) : colour, 1.4, Qt::SolidLine, Qt::RoundCap));
        const QRectF inner = r.adjusted(3.5, 3.5, -3.5, -3.5);
        p.drawArc(inner, 120 * 16, -240 * 16);
        p.drawLine(QPointF(r.center().x(), inner.top() - 0.5),
                   QPointF(r.center().x(), r.center().y()));
    } else if (name == "arrow.down.circle") {
        p.setPen(pen);
        p.drawEllipse(r);
        // The centre is at 7, 7: the shaft runs from 4 down to 10, and the two strokes of the head
        // start 3 to each side at height 8 and meet at its tip.
        const QPointF c = r.center();
        p.drawLine(QPointF(c.x(), r.top() + 3), QPointF(c.x(), r.bottom() - 3));
        p.drawLine(QPointF(c.x() - 3, c.y() + 1), QPointF(c.x(), r.bottom() - 3));
        p.drawLine(QPointF(c.x() + 3, c.y() + 1), QPointF(c.x(), r.bottom() - 3));
    }
    return pixmap;
}

QLabel* symbolLabel(QWidget* parent) {
    auto* l = new QLabel(parent);
    // The size is set before any pixmap is, so the text beside it does not move when the symbol
    // arrives or changes.
    l->setFixedSize(kSymbol, kSymbol);
    return l;
}

QPixmap dot(const QColor& colour) {
    // The same 9 by 9 as the fixed size of the label that shows it.
    QPixmap pixmap(9, 9);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(0, 0, 9, 9));
    return pixmap;
}

/// The name a path ends in, as the owner knows the folder.
QString lastComponent(const std::string& path) {
    // filename() is empty for a path that ends in a slash, so these go first: "/home/ana/Suvo/"
    // gives "Suvo". The root keeps its one slash, has no filename either, and is shown as "/".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto name = std::filesystem::path(p).filename().string();
    return q(name.empty() ? p : name);
}

/// What `w` needs at `width`, wrapped labels included.
int heightAt(QWidget* w, int width) {
    // Texts and visibility may just have changed; activating the layout makes it take them in
    // before it is asked for a height.
    if (QLayout* l = w->layout()) l->activate();
    return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
}

/// The window manager cuts a title longer than its window: a question is at least as wide as its
/// title and the frame's buttons, as far as the screen allows.
void roomForTitle(QMessageBox* box) {
    QFont bold = box->font();
    // Measured in bold, so that a frame which draws its titles bold still has room.
    bold.setBold(true);
    // The window system adds the app's name after the title.
    const QString shown =
        box->windowTitle() + QStringLiteral(" — ") + QGuiApplication::applicationDisplayName();
    // The 120 is for the frame's buttons. On a screen 1024 wide the result is capped at 944, and a
    // longer title is cut after all.
    int width = QFontMetrics(bold).horizontalAdvance(shown) + 120;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width() - 80);
    // A message box works out its size from its own grid, so the width is forced from inside it:
    // an empty item as wide as needed, in a new last row across all columns. If the layout were no
    // grid, the box would just keep its usual width.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    WindowStyle::keepOnScreen(box);
}

/// Qt's own folder chooser, so that the confirming button and the message show as written.
std::optional<QString> runFolderDialog(QWidget* over, const QString& start) {
    QFileDialog dialog(over, QStringLiteral("Pasta dos arquivos"), start);
    // Needed for the lines below as well: the message is put into the layout of Qt's own dialog,
    // which a native chooser would not show.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Usar esta pasta"));
    // The message goes into a new row under everything else. Without a grid the chooser still
    // works, only without the message.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        auto* message = new QLabel(
            QStringLiteral("Os aparelhos com a permissão Arquivos só veem esta pasta."), &dialog);
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    WindowStyle::keepOnScreen(&dialog);
    WindowStyle::centre(&dialog);
    dialog.raise();
    dialog.activateWindow();
    // exec() runs its own event loop, so timers and model updates go on while the chooser is open;
    // chooseFilesFolder() guards against what may happen meanwhile.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // An accepted dialog without a usable path counts as cancelled, so the caller does not get an
    // empty folder.
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return chosen.front();
}

} // namespace

// There is no default case, so the compiler can warn when a feature is added without a text; the
// empty string at the end only serves values outside the enumeration. Inside this class the name
// hides vx::label(), which has to be written in full.
QString MenuContent::label(Feature feature) {
    switch (feature) {
    case Feature::tileCache:
        return QStringLiteral("Cache de tiles (experimental)");
    case Feature::cursorOverlay:
        return QStringLiteral("Cursor fora do vídeo (experimental)");
    case Feature::focus:
        return QStringLiteral("Foco nítido com zoom (experimental)");
    case Feature::refine:
        return QStringLiteral("Refinar a tela parada sem perda (experimental)");
    case Feature::copyRect:
        return QStringLiteral("Rolagem como cópia (experimental)");
    case Feature::progressive:
        return QStringLiteral("Tela progressiva ao conectar (experimental)");
    case Feature::audio:
        return QStringLiteral("Som do computador no aparelho");
    }
    return {};
}

// Both arguments are moved from, so the body uses model_ and seams_. All widgets must exist before
// the sync() at the end, which touches nearly every one.
MenuContent::MenuContent(std::shared_ptr<HostMenuModel> model, Seams seams, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), seams_(std::move(seams)) {
    setWindowTitle(QStringLiteral("Suvo Host"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(12);
    // The window follows its layout's size hint, so setting new heights in updateHeights() is
    // enough to resize the panel.
    column->setSizeConstraint(QLayout::SetFixedSize);
    setFixedWidth(width);

    top_ = buildTop();
    column->addWidget(top_);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content takes the viewport's width, which shrinks when the scroll bar appears;
    // updateHeights() measures for that case.
    scroll_->setWidgetResizable(true);
    // With the two margins this adds up to `width` again, so the layout's hint and the fixed width
    // agree.
    scroll_->setFixedWidth(width - 2 * inset);
    rest_ = buildRest();
    scroll_->setWidget(rest_);
    column->addWidget(scroll_);

    // Only reaches the buttons built so far. Device rows come later, and syncDevices() does the
    // same for theirs.
    for (auto* b : findChildren<QPushButton*>())
        b->setAutoDefault(false);
    sync();
}

MenuContent::~MenuContent() = default;

// Builds the part that stays visible while the rest scrolls. Labels created empty get their text
// from syncHeader() and syncHostControls(), which also decide what is shown.
QWidget* MenuContent::buildTop() {
    auto* top = stack(this, true, 12);

    // Header.
    auto* header = stack(top, true, 4);
    auto* titleRow = stack(header, false, 6);
    dot_ = new QLabel(titleRow);
    dot_->setObjectName(QStringLiteral("dot"));
    dot_->setFixedSize(9, 9);
    title_ = WindowStyle::label(Text::headline, {}, false, titleRow);
    box(titleRow)->addWidget(dot_, 0, Qt::AlignVCenter);
    box(titleRow)->addWidget(title_, 1, Qt::AlignVCenter);
    status_ = WindowStyle::label(Text::caption, {}, true, header);
    routes_ = WindowStyle::label(Text::caption, {}, true, header);
    routes_->setToolTip(QStringLiteral(
        "Na tailnet, conecte pelo nome ou pelo IP 100.x; a rede local vale só em casa."));
    connectedRow_ = stack(header, false, 6);
    connected_ = fitted(Text::subheadline, FittedLabel::Lines::wrap, 2, connectedRow_);
    auto* disconnect = new QPushButton(QStringLiteral("Desconectar"), connectedRow_);
    disconnect->setToolTip(QStringLiteral(
        "Encerra a sessão agora. O aparelho continua pareado e pode conectar de novo."));
    connect(disconnect, &QPushButton::clicked, this, [this] {
        model_->control({{"cmd", "session.disconnect"}});
    });
    box(connectedRow_)->addWidget(connected_, 1);
    box(connectedRow_)->addWidget(disconnect, 0, Qt::AlignVCenter);
    noDevice_ = WindowStyle::label(Text::subheadline, QStringLiteral("Nenhum aparelho conectado"),
                                   false, header);
    // The casts give the list one element type; with labels and plain widgets mixed, the loop
    // would not compile.
    for (QWidget* w :
         {static_cast<QWidget*>(titleRow), static_cast<QWidget*>(status_),
          static_cast<QWidget*>(routes_), connectedRow_, static_cast<QWidget*>(noDevice_)})
        box(header)->addWidget(w);
    box(top)->addWidget(header);

    // Missing permissions.
    auto* missingRow = stack(top, false, 4);
    auto* warning = symbolLabel(missingRow);
    warning->setPixmap(symbol("exclamationmark.triangle.fill", kOrange));
    // Must stay a direct child of this row: syncHeader() hides the row, symbol included, through
    // the label's parent.
    missing_ = WindowStyle::label(Text::body, {}, false, missingRow);
    setColour(missing_, kOrange);
    box(missingRow)->addWidget(warning, 0, Qt::AlignVCenter);
    box(missingRow)->addWidget(missing_, 1);
    // Nothing on X11 grants these: the panel says what the X server lacks and what that costs,
    // and offers no button that could change nothing.
    missingWhy_ = WindowStyle::label(Text::caption, {}, true, top);
    box(top)->addWidget(missingRow);
    box(top)->addWidget(missingWhy_);
    box(top)->addWidget(divider(top));

    // Host controls.
    auto* controls = stack(top, true, 6);
    stop_ = new QPushButton(QStringLiteral("Parar o host"), controls);
    // The supervisor is looked up at the click and may be absent, in which case the click does
    // nothing.
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (const auto& supervisor = model_->supervisor()) supervisor->stop();
    });
    terminalHost_ = WindowStyle::label(
        Text::caption,
        QStringLiteral(
            "Outro host, aberto pelo Terminal, está atendendo. O Suvo Host só acompanha."),
        true, controls);
    start_ = new QPushButton(QStringLiteral("Iniciar o host"), controls);
    connect(start_, &QPushButton::clicked, this, [this] { model_->startHost(); });
    grantFirst_ = WindowStyle::label(
        Text::caption, QStringLiteral("Antes, o host precisa de um display X que ele consiga ler."),
        true, controls);
    noHost_ = WindowStyle::label(Text::caption, {}, true, controls);
    lastExit_ = WindowStyle::label(Text::caption, {}, true, controls);
    // Every control is laid out here, but syncHostControls() shows only those that fit the host's
    // state; hidden ones take no room.
    box(controls)->addWidget(stop_, 0, Qt::AlignLeft);
    box(controls)->addWidget(terminalHost_);
    box(controls)->addWidget(start_, 0, Qt::AlignLeft);
    box(controls)->addWidget(noHost_);
    box(controls)->addWidget(grantFirst_);
    box(controls)->addWidget(lastExit_);
    box(top)->addWidget(controls);
    return top;
}

QWidget* MenuContent::buildRest() {
    // Made without a parent because the scroll area takes ownership in setWidget(). The right
    // margin keeps the content off the scroll bar.
    auto* rest = stack(nullptr, true, 12, QMargins(0, 0, 6, 0));

    // Pairing and devices share one block, so that sync() can hide them together, divider
    // included, while no host is reachable.
    reachableBlock_ = stack(rest, true, 12);
    box(reachableBlock_)->addWidget(divider(reachableBlock_));
    box(reachableBlock_)->addWidget(buildPairingRow(reachableBlock_));
    devicesBox_ = stack(reachableBlock_, true, 6);
    auto* heading =
        WindowStyle::label(Text::caption, QStringLiteral("Aparelhos pareados"), true, devicesBox_);
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    box(devicesBox_)->addWidget(heading);
    // The rows have a layout of their own, so syncDevices() can empty it without touching the
    // heading above.
    deviceRows_ = new QVBoxLayout;
    deviceRows_->setSpacing(6);
    box(devicesBox_)->addLayout(deviceRows_);
    box(reachableBlock_)->addWidget(devicesBox_);
    box(rest)->addWidget(reachableBlock_);

    box(rest)->addWidget(divider(rest));
    box(rest)->addWidget(buildOptions(rest));

    error_ = WindowStyle::label(Text::caption, {}, false, rest);
    error_->setObjectName(QStringLiteral("error"));
    setColour(error_, kRed);
    error_->setCursor(Qt::PointingHandCursor);
    // A label has no click signal, so eventFilter() watches this one and clears the error when it
    // is clicked.
    error_->installEventFilter(this);
    box(rest)->addWidget(error_);

    updateRow_ = stack(rest, false, 4);
    auto* arrow = symbolLabel(updateRow_);
    arrow->setPixmap(symbol("arrow.down.circle", palette().color(QPalette::WindowText)));
    updateText_ = WindowStyle::label(Text::caption, {}, false, updateRow_);
    auto* download = new QPushButton(QStringLiteral("Baixar"), updateRow_);
    download->setFlat(true);
    scaleFont(download, 0.82);
    // The update is read at the click, not when the button is built, so the link belongs to the
    // version on show and a vanished update opens nothing.
    connect(download, &QPushButton::clicked, this, [this] {
        if (const auto& update = model_->update()) openUrl(QUrl(q(update->url)));
    });
    box(updateRow_)->addWidget(arrow, 0, Qt::AlignVCenter);
    box(updateRow_)->addWidget(updateText_);
    box(updateRow_)->addStretch();
    box(updateRow_)->addWidget(download);
    box(rest)->addWidget(updateRow_);

    auto* bottom = stack(rest, false, 6);
    auto* about = new QPushButton(QStringLiteral("Sobre o Suvo Host"), bottom);
    connect(about, &QPushButton::clicked, this, [this] { model_->showAbout(); });
    auto* quit = new QPushButton(QStringLiteral("Sair"), bottom);
    // Quitting is confirmed only when it matters: with the host running, or with a device
    // connected even though the host is not this app's. Otherwise the app quits at once.
    connect(quit, &QPushButton::clicked, this, [this] {
        if (model_->running() || model_->client())
            askToQuit();
        else
            model_->quit();
    });
    box(bottom)->addWidget(about);
    box(bottom)->addStretch();
    box(bottom)->addWidget(quit);
    box(rest)->addWidget(bottom);
    return rest;
}

QWidget* MenuContent::buildPairingRow(QWidget* parent) {
    // Four alternatives stacked without spacing; syncPairingRow() shows exactly one of them at a
    // time.
    auto* row = stack(parent, true, 0);

    // An invitation read by a device.
    inviteRequest_ = stack(row, true, 4);
    inviteTitle_ = WindowStyle::label(Text::subheadline, {}, false, inviteRequest_);
    QFont semibold = inviteTitle_->font();
    semibold.setWeight(QFont::DemiBold);
    inviteTitle_->setFont(semibold);
    auto* permit = new QPushButton(QStringLiteral("Conferir e permitir…"), inviteRequest_);
    // This only opens the window. The permission itself is given there, next to the guest's ID and
    // what the guest asks for.
    connect(permit, &QPushButton::clicked, this, [this] { open("invite"); });
    box(inviteRequest_)->addWidget(inviteTitle_);
    box(inviteRequest_)->addWidget(permit, 0, Qt::AlignLeft);

    // A device asking to pair.
    pairRequest_ = stack(row, true, 4);
    pairTitle_ = WindowStyle::label(Text::subheadline, {}, false, pairRequest_);
    pairTitle_->setFont(semibold);
    pairCode_ = WindowStyle::label(Text::title3, {}, false, pairRequest_);
    WindowStyle::monospace(pairCode_);
    exchanging_ = WindowStyle::label(Text::caption, QStringLiteral("Trocando o código…"), false,
                                     pairRequest_);
    auto* review = new QPushButton(QStringLiteral("Conferir e aprovar…"), pairRequest_);
    connect(review, &QPushButton::clicked, this, [this] { open("pairing"); });
    box(pairRequest_)->addWidget(pairTitle_);
    box(pairRequest_)->addWidget(pairCode_);
    box(pairRequest_)->addWidget(exchanging_);
    box(pairRequest_)->addWidget(review, 0, Qt::AlignLeft);

    // A pairing window open, with its countdown.
    windowOpen_ = stack(row, false, 4);
    windowSymbol_ = symbolLabel(windowOpen_);
    windowText_ = WindowStyle::label(Text::body, {}, false, windowOpen_);
    windowText_->setWordWrap(false);
    show_ = new QPushButton(QStringLiteral("Mostrar"), windowOpen_);
    // The target is chosen at the click, since the same row stands for an invitation's code as
    // well as for a pairing code.
    connect(show_, &QPushButton::clicked, this,
            [this] { open(model_->showingInvite() ? "invite" : "pairing-qr"); });
    auto* close = new QPushButton(QStringLiteral("Fechar"), windowOpen_);
    connect(close, &QPushButton::clicked, this, [this] {
        model_->control({{"cmd", "pair.close"}});
    });
    box(windowOpen_)->addWidget(windowSymbol_, 0, Qt::AlignVCenter);
    box(windowOpen_)->addWidget(windowText_, 0, Qt::AlignVCenter);
    box(windowOpen_)->addStretch();
    box(windowOpen_)->addWidget(show_);
    box(windowOpen_)->addWidget(close);

    // Nothing open.
    pairButtons_ = stack(row, true, 6);
    auto* byQR = new QPushButton(QStringLiteral("Parear por QR…"), pairButtons_);
    // The model is asked first, so that the window finds the pairing already requested when it
    // opens; the two buttons below keep the same order.
    connect(byQR, &QPushButton::clicked, this, [this] {
        model_->openQRPairing(true);
        open("pairing-qr");
    });
    auto* byCode = new QPushButton(QStringLiteral("Com código…"), pairButtons_);
    connect(byCode, &QPushButton::clicked, this, [this] {
        model_->openPairing();
        open("pairing");
    });
    auto* invite = new QPushButton(QStringLiteral("Convidar…"), pairButtons_);
    invite->setToolTip(QStringLiteral(
        "Acesso limitado para outra pessoa: prazo curto, uma sessão, você confirma a entrada."));
    connect(invite, &QPushButton::clicked, this, [this] {
        model_->openInvite(true);
        open("invite");
    });
    // Pairing on one line, the guest's invitation on the next: three buttons with room around
    // their texts are wider than the panel.
    auto* pairLine = new QHBoxLayout;
    pairLine->setSpacing(6);
    pairLine->addWidget(byQR);
    pairLine->addWidget(byCode);
    pairLine->addStretch();
    auto* inviteLine = new QHBoxLayout;
    inviteLine->addWidget(invite);
    inviteLine->addStretch();
    box(pairButtons_)->addLayout(pairLine);
    box(pairButtons_)->addLayout(inviteLine);

    for (QWidget* w : {inviteRequest_, pairRequest_, windowOpen_, pairButtons_})
        box(row)->addWidget(w);
    return row;
}

QWidget* MenuContent::buildOptions(QWidget* parent) {
    auto* options = stack(parent, true, 6);
    // `set` is a small function that writes one option into the model. It is copied into the
    // connection, because it has to outlive this method.
    const auto addSwitch = [this](QWidget* into, const QString& text, auto set) {
        // The labels are long for the panel's width: they wrap rather than widen it.
        auto* s = new WrappingCheckBox(text, into);
        // clicked() comes from the user only. setChecked() in syncOptions() emits toggled(), which
        // would write the model's own value back into it.
        connect(s, &QCheckBox::clicked, this, [this, set](bool on) {
            set(*model_, on);
            // Reads the model back at once: a change it did not take puts the box back, and
            // switches that depend on this one are enabled or greyed.
            sync();
        });
        box(into)->addWidget(s);
        return s;
    };

    openAtLogin_ = addSwitch(options, QStringLiteral("Abrir ao iniciar sessão"),
                             [](HostMenuModel& m, bool on) { m.setOpenAtLogin(on); });
    startOnLaunch_ = addSwitch(options, QStringLiteral("Iniciar o host ao abrir"),
                               [](HostMenuModel& m, bool on) { m.setStartHostOnLaunch(on); });
    notifyOnConnect_ = addSwitch(options, QStringLiteral("Avisar quando um aparelho conectar"),
                                 [](HostMenuModel& m, bool on) { m.setNotifyOnConnect(on); });

    // Whether the computer wakes for network access. There is no settings pane to open here, so
    // the block only tells.
    auto* wake = stack(options, true, 2);
    auto* wakeRow = stack(wake, false, 4);
    wakeSymbol_ = symbolLabel(wakeRow);
    wakeLabel_ = WindowStyle::label(Text::body, {}, false, wakeRow);
    box(wakeRow)->addWidget(wakeSymbol_, 0, Qt::AlignVCenter);
    box(wakeRow)->addWidget(wakeLabel_, 1);
    wakeCaption_ = caption2({}, wake);
    box(wake)->addWidget(wakeRow);
    box(wake)->addWidget(wakeCaption_);
    box(options)->addWidget(wake);

    // "Avançado".
    advancedLabel_ = new RowDisclosureLabel(QStringLiteral("Avançado"), options);
    box(options)->addWidget(advancedLabel_);
    advanced_ = stack(options, true, 6, QMargins(0, 4, 0, 0));
    requirePairing_ = addSwitch(advanced_, QStringLiteral("Só aparelhos pareados (sem token)"),
                                [](HostMenuModel& m, bool on) { m.setRequirePairing(on); });
    acceptRemoteToken_ = addSwitch(advanced_, QStringLiteral("Aceitar o token remoto (tailnet)"),
                                   [](HostMenuModel& m, bool on) { m.setAcceptRemoteToken(on); });
    acceptRemoteToken_->setToolTip(QStringLiteral(
        "Aparelho pareado entra de fora de casa sem token. Desligue depois de parear."));
    peerToPeer_ =
        addSwitch(advanced_, QStringLiteral("Sem Wi\u2011Fi: aceitar pelo AWDL (experimental)"),
                  [](HostMenuModel& m, bool on) { m.setPeerToPeer(on); });
    // There is no such link on Linux: the switch stays, greyed, with the reason beside it.
    const QString noAWDL = QStringLiteral(
        "Não há AWDL no Linux: o aparelho chega a este computador pela rede local ou pela "
        "tailnet.");
    // syncOptions() still ticks this box to match the model but does not enable it again, and a
    // disabled box sends no clicks.
    peerToPeer_->setEnabled(false);
    peerToPeer_->setToolTip(noAWDL);
    box(advanced_)->addWidget(caption2(noAWDL, advanced_));

    auto* deltaRow = stack(advanced_, false, 6);
    auto* deltaLabel =
        WindowStyle::label(Text::body, QStringLiteral("Delta por regiões"), false, deltaRow);
    deltaLabel->setWordWrap(false);
    delta_ = new QComboBox(deltaRow);
    delta_->setAccessibleName(QStringLiteral("Delta por regiões"));
    // Each entry carries its enum value as data. The handler and syncOptions() go by that, so the
    // order of the entries is free.
    delta_->addItem(QStringLiteral("Desligado"), int(Delta::off));
    delta_->addItem(QStringLiteral("Sombra (só medir)"), int(Delta::shadow));
    delta_->addItem(QStringLiteral("Ligado"), int(Delta::on));
    connect(delta_, &QComboBox::activated, this, [this](int index) {
        model_->setDelta(Delta(delta_->itemData(index).toInt()));
        sync();
    });
    box(deltaRow)->addWidget(deltaLabel);
    box(deltaRow)->addStretch();
    box(deltaRow)->addWidget(delta_);
    box(advanced_)->addWidget(deltaRow);

    // The folder's name has the whole width (the whole path in its tooltip); its buttons stand
    // under it, so that a long name is not squeezed to a few letters beside them.
    folder_ = fitted(Text::body, FittedLabel::Lines::wrap, 2, advanced_);
    box(advanced_)->addWidget(folder_);
    auto* folderRow = stack(advanced_, false, 6);
    auto* choose = new QPushButton(QStringLiteral("Escolher…"), folderRow);
    connect(choose, &QPushButton::clicked, this, [this] { chooseFilesFolder(); });
    defaultFolder_ = new QPushButton(QStringLiteral("Padrão"), folderRow);
    // No folder means the default one; syncOptions() then hides this button, as there is nothing
    // left to reset.
    connect(defaultFolder_, &QPushButton::clicked, this, [this] {
        model_->setFilesFolder(std::nullopt);
        sync();
    });
    box(folderRow)->addWidget(choose);
    box(folderRow)->addWidget(defaultFolder_);
    box(folderRow)->addStretch();
    box(advanced_)->addWidget(folderRow);
    box(advanced_)->addWidget(
        caption2(QStringLiteral("Valem no próximo início do host."), advanced_));

    openLog_ = new QPushButton(QStringLiteral("Abrir log"), advanced_);
    // The file is looked for again at the click, because it may have gone since the last sync. The
    // overload with an error code reports failure as false and does not throw.
    connect(openLog_, &QPushButton::clicked, this, [this] {
        const auto log = model_->logURL();
        std::error_code ec;
        if (log && std::filesystem::is_regular_file(*log, ec))
            openUrl(QUrl::fromLocalFile(q(log->string())));
    });
    box(advanced_)->addWidget(openLog_, 0, Qt::AlignLeft);
    // The daemon's lines are as long as it likes: each ends in "…" at the panel's edge.
    tail_ = fitted(Text::caption, FittedLabel::Lines::keep, 3, advanced_, true);
    // A factor of 1 keeps the caption's size and only switches to the fixed-width family.
    scaleFont(tail_, 1, true);
    box(advanced_)->addWidget(tail_);
    // Starts folded. syncOptions() keeps the hidden controls current all the same, so unfolding
    // needs no sync.
    advanced_->setVisible(false);
    box(options)->addWidget(advanced_);
    // Folding changes how tall the content is, so the heights must be worked out again; otherwise
    // the new rows would be squeezed into the old height.
    connect(advancedLabel_, &RowDisclosureLabel::toggled, this, [this](bool open) {
        advanced_->setVisible(open);
        updateHeights();
    });

    // "Recursos experimentais".
    experimentalLabel_ = new RowDisclosureLabel(QStringLiteral("Recursos experimentais"), options);
    box(options)->addWidget(experimentalLabel_);
    experimental_ = stack(options, true, 6, QMargins(0, 4, 0, 0));
    // A greyed switch says why without a pointer over it.
    needsDelta_ = caption2(
        QStringLiteral("Os recursos em cinza precisam do delta por regiões ligado (em Avançado)."),
        experimental_);
    box(experimental_)->addWidget(needsDelta_);
    // features_ gets one switch per entry in this order, and syncOptions() pairs the two lists by
    // index. Skipping an entry here would shift every switch after it.
    for (Feature f : HostLaunchConfig::allFeatures) {
        // `f` is captured by value, so each switch keeps the feature of its own pass.
        auto* s = addSwitch(experimental_, label(f),
                            [f](HostMenuModel& m, bool on) { m.setFeature(f, on); });
        if (HostLaunchConfig::needsDelta(f))
            s->setToolTip(QStringLiteral("Precisa do delta por regiões ligado."));
        features_.push_back(s);
    }
    box(experimental_)
        ->addWidget(caption2(QStringLiteral("Valem no próximo início do host."), experimental_));
    experimental_->setVisible(false);
    box(options)->addWidget(experimental_);
    connect(experimentalLabel_, &RowDisclosureLabel::toggled, this, [this](bool open) {
        experimental_->setVisible(open);
        updateHeights();
    });
    return options;
}

// The heights come last because every step before may change texts or hide rows.
void MenuContent::sync() {
    syncHeader();
    syncHostControls();
    reachableBlock_->setVisible(model_->reachable());
    // While no host is reachable the block is hidden and its rows are left as they are; the first
    // sync after it returns brings them up to date.
    if (model_->reachable()) {
        syncPairingRow();
        syncDevices();
    }
    syncOptions();
    syncBottom();
    updateHeights();
}

void MenuContent::syncHeader() {
    const bool reachable = model_->reachable();
    const bool running = model_->running();
    const QColor colour = reachable ? kGreen : running ? kYellow : kGrey;
    // The dot's property remembers the colour last drawn, so a sync that changes nothing does not
    // paint it again.
    if (dot_->property("colour").value<QColor>() != colour || dot_->pixmap().isNull()) {
        dot_->setPixmap(dot(colour));
        dot_->setProperty("colour", colour);
    }
    setText(title_, QStringLiteral("Suvo · ") + q(model_->hostName()));
    // Being reachable wins over running. A host that runs but cannot be reached yet is starting;
    // one that is reachable without running here was started elsewhere and still counts as up.
    setText(status_, reachable ? QStringLiteral("Host rodando · chave ") + q(model_->fingerprint())
                     : running ? QStringLiteral("Iniciando…")
                               : QStringLiteral("Host parado"));
    routes_->setVisible(reachable);
    if (reachable) setText(routes_, q(model_->routes().summary()));
    const auto& client = model_->client();
    connectedRow_->setVisible(client.has_value());
    noDevice_->setVisible(!client);
    if (client)
        setText(connected_, QStringLiteral("Conectado: ") + q(HostNotifier::deviceText(*client)));

    const auto missing = model_->missingPermissions();
    // Hides the whole row, so the warning symbol goes with the text.
    missing_->parentWidget()->setVisible(!missing.empty());
    missingWhy_->setVisible(!missing.empty());
    if (!missing.empty()) {
        QString lacks;
        QString why;
        for (const auto& p : missing) {
            // Any kind other than accessibility is described as reading the display, so a further
            // kind would need its own texts here.
            const bool input = p.kind == HostPermission::Kind::accessibility;
            // Joins the parts with " e ", so with both missing the line reads "Falta: leitura do
            // display X e XTEST para mouse e teclado", in the model's order.
            lacks += (lacks.isEmpty() ? QString() : QStringLiteral(" e ")) +
                     (input ? QStringLiteral("XTEST para mouse e teclado")
                            : QStringLiteral("leitura do display X"));
            why += (why.isEmpty() ? QString() : QStringLiteral(" ")) +
                   (input ? QStringLiteral("Sem XTEST o aparelho vê a tela mas não controla: use "
                                           "um servidor X com a extensão XTEST.")
                          : QStringLiteral("Sem ler o display o host não transmite nada: rode-o "
                                           "numa sessão X11 que aceite este usuário."));
        }
        setText(missing_, QStringLiteral("Falta: ") + lacks);
        setText(missingWhy_, why);
    }
}

// Three cases: a host this app runs can be stopped; one that is reachable but not run here is only
// mentioned; with neither, the start button shows.
void MenuContent::syncHostControls() {
    const bool running = model_->running();
    const bool terminal = !running && model_->reachable();
    stop_->setVisible(running);
    terminalHost_->setVisible(terminal);
    start_->setVisible(!running && !terminal);
    // Starting takes both a daemon to run and a display it can read. For each of the two that is
    // missing, a note below can say why the button is grey.
    start_->setEnabled(model_->hostBinary().has_value() && model_->screenRecording());
    grantFirst_->setVisible(!running && !terminal && !model_->screenRecording());
    // Why the start is off when no daemon is beside the app: the set-up window says the same.
    const auto noHost = model_->hostMissing();
    noHost_->setVisible(!running && !terminal && noHost.has_value());
    if (noHost) setText(noHost_, q(*noHost));
    const auto& exit = model_->lastExit();
    // Shown in every state, even while a host runs, for as long as the model holds a last exit.
    lastExit_->setVisible(exit.has_value());
    if (exit) setText(lastExit_, q(*exit));
}

void MenuContent::syncPairingRow() {
    // A device that is waiting comes before an open pairing window: with both, only the request is
    // shown. The four flags exclude each other, and the buttons are what remains.
    const auto& pending = model_->pending();
    const bool invite = pending && pending->invite;
    const bool request = pending && !pending->invite;
    const bool open = !pending && model_->pairingOpen();
    inviteRequest_->setVisible(invite);
    pairRequest_->setVisible(request);
    windowOpen_->setVisible(open);
    pairButtons_->setVisible(!pending && !open);
    if (invite)
        setText(inviteTitle_,
                q(HostMenuModel::shownName(pending->name)) + QStringLiteral(" leu o convite"));
    if (request) {
        setText(pairTitle_,
                q(HostMenuModel::shownName(pending->name)) + QStringLiteral(" quer parear"));
        // The request can arrive before its code. Until then the line about exchanging stands in
        // the code's place.
        pairCode_->setVisible(pending->code.has_value());
        exchanging_->setVisible(!pending->code);
        if (pending->code) setText(pairCode_, QStringLiteral("Código ") + q(*pending->code));
    }
    if (open) {
        const bool qr = model_->qrOpen();
        const char* name = qr ? "qrcode" : "lock.shield";
        // sync() runs for every countdown step, so the symbol is drawn again only when its name
        // changes, as remembered in the property.
        if (windowSymbol_->property("symbol").toString() != QLatin1String(name)) {
            windowSymbol_->setPixmap(symbol(name, palette().color(QPalette::WindowText)));
            windowSymbol_->setProperty("symbol", QLatin1String(name));
        }
        // With 45 seconds left this reads "QR na tela (45 s)" or "Pareamento aberto (45 s)".
        setText(windowText_,
                (qr ? QStringLiteral("QR na tela (") : QStringLiteral("Pareamento aberto (")) +
                    QString::number(model_->secondsLeft()) + QStringLiteral(" s)"));
        // Only a QR code has a window to bring back through this button; pairing by typed code
        // leaves just the close button.
        show_->setVisible(qr);
    }
}

void MenuContent::syncDevices() {
    // An unchanged list leaves the rows alone. Rebuilding them at each sync would replace a button
    // while the pointer or the focus is on it.
    if (shownDevices_ == model_->devices()) return;
    shownDevices_ = model_->devices();
    // takeAt() hands over the layout item but not its widget, so both have to be disposed of here.
    while (QLayoutItem* item = deviceRows_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden at once because the deletion waits for the event loop, and until then the old
            // row would still be seen beside the new ones. Deleting later also lets a button of
            // the row finish handling its click.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    bool any = false;
    for (const auto& device : *shownDevices_) {
        // Revoked devices stay in the list but get no row. If all are revoked, `any` stays false
        // and the heading disappears too.
        if (device.revoked) continue;
        any = true;
        // The name beside its buttons; what the device may do has the row's whole width below,
        // so that a device with every right lists them all.
        auto* row = stack(devicesBox_, true, 1);
        auto* head = stack(row, false, 6);
        auto* name = fitted(Text::body, FittedLabel::Lines::wrap, 2, head);
        name->setText(q(HostMenuModel::shownName(device.name)));
        box(head)->addWidget(name, 1);
        // Names this build does not know are left out before the comma is added, so the list has
        // no gaps.
        QString caps;
        for (const auto& raw : device.capabilities)
            if (auto c = hostCapability(raw))
                caps += (caps.isEmpty() ? QString() : QStringLiteral(", ")) +
                        q(std::string(vx::label(*c)));
        auto* second = fitted(Text::caption, FittedLabel::Lines::wrap, 4, row, true);
        second->setText(q(device.shortID) + QStringLiteral(" · ") + caps);
        // Also serves as the "secondary" flag below: active access is a grey note, anything else
        // turns orange.
        const bool active = device.status == AccessStatus::active;
        auto* access = fitted(Text::caption, FittedLabel::Lines::wrap, 2, row, active);
        access->setText(q(device.accessLine()));
        if (!active) setColour(access, kOrange);
        box(row)->addWidget(head);
        box(row)->addWidget(second);
        box(row)->addWidget(access);
        // A guest's rights are not switched here, and neither are those of a device whose access
        // is not active; both still get the revoke button.
        if (device.profile != AccessProfile::guest && active) {
            // The button names the profile it leads to, not the present one: a device that only
            // watches gets "Completo", one with any other profile gets "Só ver".
            const bool viewOnly = device.profile == AccessProfile::viewOnly;
            auto* profile = new QPushButton(
                viewOnly ? QStringLiteral("Completo") : QStringLiteral("Só ver"), head);
            profile->setToolTip(
                viewOnly ? QStringLiteral("Voltar a ver e controlar (vale na próxima conexão)")
                         : QStringLiteral("Tirar o controle (vale na próxima conexão)"));
            // The lambda keeps its own copy of the device. The loop's reference points into
            // shownDevices_, which the next rebuild replaces.
            connect(profile, &QPushButton::clicked, this, [this, device, viewOnly] {
                model_->setProfile(device,
                                   viewOnly ? AccessProfile::full : AccessProfile::viewOnly);
            });
            profile->setAutoDefault(false);
            box(head)->addWidget(profile, 0, Qt::AlignVCenter);
        }
        auto* revoke = new QPushButton(QStringLiteral("Revogar"), head);
        revoke->setAutoDefault(false);
        connect(revoke, &QPushButton::clicked, this, [this, device] { askToRevoke(device); });
        box(head)->addWidget(revoke, 0, Qt::AlignVCenter);
        deviceRows_->addWidget(row);
    }
    devicesBox_->setVisible(any);
}

void MenuContent::syncOptions() {
    // setChecked() does not emit clicked(), so bringing a box in line with the model calls no
    // setter.
    const auto check = [](QCheckBox* s, bool on) {
        if (s->isChecked() != on) s->setChecked(on);
    };
    check(openAtLogin_, model_->openAtLogin());
    check(startOnLaunch_, model_->startHostOnLaunch());
    check(notifyOnConnect_, model_->notifyOnConnect());

    // Three states: no value means the setting could not be told, otherwise it is on or off. The
    // value must be tested for presence before it is read.
    const auto& wake = model_->wakeOnNetwork();
    const QString instruction =
        QStringLiteral("Para o aparelho acordar este computador dormindo, ligue o wake-on-LAN "
                       "da placa de rede: \"Wake-on: g\" no ethtool (sudo ethtool -s "
                       "INTERFACE wol g).");
    setText(wakeLabel_, !wake   ? QStringLiteral("Acordar para acesso à rede: não sei")
                        : *wake ? QStringLiteral("Acordar para acesso à rede: ligado")
                                : QStringLiteral("Acordar para acesso à rede: desligado"));
    // Unknown is treated like off: the owner gets the instruction in both cases.
    setText(wakeCaption_, wake && *wake
                              ? QStringLiteral("O aparelho consegue acordar este computador na "
                                               "mesma rede, ou por outro computador acordado "
                                               "nela.")
                              : instruction);
    const char* wakeSymbol = wake && *wake ? "power.circle.fill" : "power.circle";
    if (wakeSymbol_->property("symbol").toString() != QLatin1String(wakeSymbol)) {
        wakeSymbol_->setPixmap(symbol(wakeSymbol, palette().color(QPalette::WindowText)));
        wakeSymbol_->setProperty("symbol", QLatin1String(wakeSymbol));
    }

    check(requirePairing_, model_->requirePairing());
    check(acceptRemoteToken_, model_->acceptRemoteToken());
    // When only paired devices are let in, the token switch is greyed but keeps its tick, so the
    // choice is still there once pairing is no longer required.
    acceptRemoteToken_->setEnabled(!model_->requirePairing());
    check(peerToPeer_, model_->peerToPeer());
    // findData() gives -1 for a value without an entry, and the box then shows no choice.
    const int deltaIndex = delta_->findData(int(model_->delta()));
    if (delta_->currentIndex() != deltaIndex) delta_->setCurrentIndex(deltaIndex);
    const auto& folder = model_->filesFolder();
    setText(folder_, QStringLiteral("Pasta dos arquivos: ") +
                         (folder ? lastComponent(*folder) : QStringLiteral("Suvo em Downloads")));
    // The label shows only the folder's last part; for the default folder an empty text removes
    // the tooltip.
    folder_->setToolTip(folder ? q(*folder) : QString());
    defaultFolder_->setVisible(folder.has_value());
    // Whatever the daemon's last run left is worth reading, after a crash as after a stop.
    std::error_code ec;
    const auto log = model_->logURL();
    // The path is tested before it is read, and the file is looked for at each sync, so the button
    // comes alive once the daemon has written a log.
    openLog_->setEnabled(log && std::filesystem::is_regular_file(*log, ec));
    const auto& lines = model_->lastLines();
    // The lines are for finding out why a host is not up, so they go away as soon as one is
    // reachable.
    const bool tail = !lines.empty() && !model_->reachable();
    tail_->setVisible(tail);
    if (tail) {
        QStringList last;
        // Starts at the third line from the end. The size is unsigned, so subtracting without the
        // test would wrap around for a short list: 10 lines show 7, 8 and 9, and 2 lines start at
        // 0.
        for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
            last << q(lines[i]);
        setText(tail_, last.join(QLatin1Char('\n')));
        // The label cuts each line at the panel's edge; the tooltip has them in full.
        tail_->setToolTip(last.join(QLatin1Char('\n')));
    }

    // Shadow mode only measures and does not count as on, so the dependent features stay grey with
    // it.
    const bool deltaOn = model_->delta() == Delta::on;
    needsDelta_->setVisible(!deltaOn);
    for (size_t i = 0; i < features_.size(); ++i) {
        const Feature f = HostLaunchConfig::allFeatures[i];
        check(features_[i], model_->feature(f));
        // Only the enabling depends on delta. The tick keeps showing the model's value, so a
        // greyed feature can still be ticked.
        features_[i]->setEnabled(deltaOn || !HostLaunchConfig::needsDelta(f));
    }
}

void MenuContent::syncBottom() {
    // Both lines of this block depend on an optional: without an error or an update they are
    // hidden and keep their old text unseen.
    const auto& error = model_->error();
    error_->setVisible(error.has_value());
    if (error) setText(error_, q(*error));
    const auto& update = model_->update();
    updateRow_->setVisible(update.has_value());
    if (update)
        setText(updateText_,
                QStringLiteral("Versão ") + q(update->version) + QStringLiteral(" disponível"));
}

void MenuContent::updateHeights() {
    // Wrapped labels need their height for the panel's width; a layout that only reads size
    // hints would squeeze them, so both parts get the height they need at that width.
    const int inner = width - 2 * inset;
    // The top is measured first, because the scrolling part gets what it leaves over.
    topHeight_ = heightAt(top_, inner);
    // Fixed heights are set only when they differ, since each change makes the layout and the
    // window work out their size again. The minimum is compared too, as it shows whether the
    // height was really fixed or just happens to match.
    if (top_->height() != topHeight_ || top_->minimumHeight() != topHeight_)
        top_->setFixedHeight(topHeight_);
    // Measured at the full inner width, as if no scroll bar were needed; that decides whether one
    // is.
    restHeight_ = heightAt(rest_, inner);
    std::optional<int> available;
    // The seam takes precedence over the real screen. With neither, the limit below falls back to
    // 760.
    if (seams_.availableHeight) {
        available = seams_.availableHeight();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        available = screen->availableGeometry().height();
    }
    const int limit = available ? *available - 40 : 760;
    // With 1080 available the limit is 1040; a top of 300 leaves 1040 - 300 - 40 = 700. A rest of
    // 900 then scrolls within 700, and one of 500 gets just its 500. With 400 available only 20
    // would be left, so the floor of 160 applies.
    scrollHeight_ = std::min(std::max(limit - topHeight_ - 40, 160), restHeight_);
    // Scrolled content is narrower by the scroll bar, and may wrap onto more lines.
    const int content =
        restHeight_ > scrollHeight_
            ? heightAt(rest_, inner - scroll_->verticalScrollBar()->sizeHint().width())
            : restHeight_;
    // setFixedHeight() sets minimum and maximum alike, so both are compared: either one being off
    // means the height is not fixed at this value yet.
    if (rest_->minimumHeight() != content || rest_->maximumHeight() != content)
        rest_->setFixedHeight(content);
    if (scroll_->height() != scrollHeight_ || scroll_->minimumHeight() != scrollHeight_)
        scroll_->setFixedHeight(scrollHeight_);
}

void MenuContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The setting belongs to the system and can change while the panel is closed, so it is asked
    // for at each opening. The heights follow, as the screen may be another one by now.
    model_->refreshWakeSetting();
    updateHeights();
}

bool MenuContent::eventFilter(QObject* watched, QEvent* event) {
    // Acts on release, as a button would. Returning true ends the event here; everything else goes
    // on to the base class.
    if (watched == error_ && event->type() == QEvent::MouseButtonRelease) {
        model_->clearError();
        sync();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void MenuContent::open(const std::string& identifier) {
    // Without the seam the request is dropped, so the buttons that open windows have an effect
    // only when the owner of the panel supplies it.
    if (seams_.openWindow) seams_.openWindow(identifier);
}

void MenuContent::openUrl(const QUrl& url) {
    // Without a seam the desktop's own handler opens the link or the log file.
    if (seams_.openUrl)
        seams_.openUrl(url);
    else
        QDesktopServices::openUrl(url);
}

void MenuContent::beginAsking() {
    // A counter, since questions can overlap: with the quit and revoke boxes both open it is 2,
    // and listeners still hear true once, at the first, and false once, when the last one closes.
    if (asking_++ == 0) emit askingChanged(true);
}

void MenuContent::endAsking() {
    // The first test keeps a surplus call from pushing the counter below zero, which would swallow
    // the next question's signal.
    if (asking_ > 0 && --asking_ == 0) emit askingChanged(false);
}

void MenuContent::askToQuit() {
    // A second request brings the open question forward instead of stacking another. The box
    // deletes itself on closing, so this pointer has to become null with it.
    if (confirmQuit_) {
        confirmQuit_->raise();
        return;
    }
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Sair do Suvo Host?"));
    box->setText(QStringLiteral("Sair do Suvo Host?"));
    box->setInformativeText(QStringLiteral("O host para, e este computador fica inacessível pelos "
                                           "aparelhos até você abrir o Suvo Host de novo."));
    box->setTextFormat(Qt::PlainText);
    QPushButton* quit = box->addButton(QStringLiteral("Sair"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    // Return and Esc both mean cancel, so no single stray key stops the host.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    confirmQuit_ = box;
    beginAsking();
    connect(box, &QMessageBox::finished, this, [this, box, quit] {
        // The clicked button is compared because custom buttons have no standard result code.
        // Closing by Esc or the frame gives another button or none, and both count as no.
        const bool chosen = box->clickedButton() == quit;
        // The question is reported as over before quit(), so the count is settled whatever
        // quitting sets off.
        endAsking();
        if (chosen) model_->quit();
    });
    box->setWindowModality(Qt::WindowModal);
    // Comes after the title is set, because that is what it measures.
    roomForTitle(box);
    // show() returns at once, so the answer arrives in the handler above and the panel keeps
    // syncing meanwhile.
    box->show();
}

void MenuContent::askToRevoke(const HostMenuModel::Device& device) {
    // Order matters: reject() emits finished() right away, and the old question's handler empties
    // revoking_. Done after the assignment below, it would throw away the new device.
    if (confirmRevoke_) confirmRevoke_->reject();
    // A copy, so the question stays about this device even if the list is rebuilt while it is
    // open.
    revoking_ = device;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    const QString title =
        QStringLiteral("Revogar ") + q(HostMenuModel::shownName(device.name)) + QStringLiteral("?");
    box->setWindowTitle(title);
    box->setText(title);
    // Two devices may share a name: the ID the device row shows tells them apart.
    box->setInformativeText(QStringLiteral("ID do aparelho: ") + q(device.shortID) +
                            QStringLiteral(". Se estiver conectado, cai na hora. Para voltar, "
                                           "precisa parear de novo."));
    QPushButton* revoke = box->addButton(QStringLiteral("Revogar"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    // As when quitting, the harmless answer is the default; revoking takes a deliberate click.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    confirmRevoke_ = box;
    beginAsking();
    connect(box, &QMessageBox::finished, this, [this, box, revoke] {
        const bool chosen = box->clickedButton() == revoke;
        // The device is taken out and the member cleared whatever the answer, so a cancelled
        // question leaves nothing behind for the next one.
        std::optional<HostMenuModel::Device> device = std::move(revoking_);
        revoking_.reset();
        endAsking();
        // The full ID goes to the daemon; the short one is only for reading.
        if (chosen && device) model_->control({{"cmd", "revoke"}, {"id", device->id}});
    });
    box->setWindowModality(Qt::WindowModal);
    roomForTitle(box);
    box->show();
}

void MenuContent::chooseFilesFolder() {
    // The chooser runs an event loop in which the panel may be destroyed. This pointer turns null
    // then, and the check after it must come before any member is touched.
    QPointer<MenuContent> self(this);
    beginAsking();
    // The seam replaces the dialog when given. Otherwise the chooser starts in the present folder,
    // or in the home folder while the default is in use.
    const std::optional<QString> chosen =
        seams_.chooseFolder
            ? seams_.chooseFolder()
            : runFolderDialog(window(),
                              model_->filesFolder() ? q(*model_->filesFolder()) : QDir::homePath());
    if (!self) return;
    endAsking();
    // A cancelled chooser leaves the folder as it was; going back to the default is the other
    // button's job.
    if (chosen && !chosen->isEmpty()) model_->setFilesFolder(chosen->toStdString());
    sync();
}

} // namespace vx
