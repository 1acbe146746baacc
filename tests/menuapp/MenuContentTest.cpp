// The tray panel over a scripted daemon: the header and host controls in each daemon state, the
// permission warning, the pairing row and the windows it opens, the device list and its revoke
// confirmation, the options and what they store, the error and update lines, quitting, and the
// height of the scrolled part.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include "apps/vx-host-menu/FittedLabel.h"
#include "apps/vx-host-menu/MenuContent.h"
#include "apps/vx-host-menu/RowDisclosureLabel.h"
#include "menu/MenuTestSupport.h"
#include "menuapp/QtTestSupport.h"
#include "support/ChildProcess.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Feature = HostLaunchConfig::Feature;

// The tests mostly read a panel that was never put on screen, so visibility is asked relative to
// `root`: a label in a collapsed group or a hidden row is left out, while a closed panel is no
// obstacle.
std::vector<std::string> shownTexts(QWidget* root) {
    std::vector<std::string> out;
    for (auto* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty()) out.push_back(l->text().toStdString());
    return out;
}

// Compares whole label texts, not parts: "AB:CD" is not found in "Host rodando · chave AB:CD". A
// check that something is absent therefore rules out only that exact text.
bool shows(QWidget* root, const std::string& text) {
    const auto texts = shownTexts(root);
    return std::ranges::find(texts, text) != texts.end();
}

// Unlike shows(), this also finds hidden labels. It gives the first match or null, so a caller
// that dereferences it relies on the text being there.
QLabel* labelOf(QWidget* root, const std::string& text) {
    for (auto* l : root->findChildren<QLabel*>())
        if (l->text().toStdString() == text) return l;
    return nullptr;
}

/// The shown button (or switch) with this text; null when none is shown.
template <typename T = QPushButton> T* shownButton(QWidget* root, const char* text) {
    for (auto* b : root->findChildren<T*>())
        if (b->text() == QString::fromUtf8(text) && b->isVisibleTo(root)) return b;
    return nullptr;
}

// Read from the palette rather than from drawn pixels, so neither the font nor the smoothing of
// the text affects the comparison.
QColor textColour(QWidget* w) {
    return w->palette().color(QPalette::WindowText);
}

// A panel over a real model whose daemon is a script. The script and the seams read the fields
// below when they are called, so a test steers the next answer, folder choice or screen height by
// assigning to them, and reads what the panel opened from `opened` and `urls`.
struct PanelLab {
    test::MenuLab lab;
    json status = {{"ok", true}, {"fingerprint", "AB:CD"}};
    json devices = json::array();
    std::shared_ptr<HostMenuModel> model;
    std::unique_ptr<MenuContent> panel;
    std::vector<std::string> opened;
    std::vector<QUrl> urls;
    // Answers of the folder dialog, one per call: an empty entry is a cancelled dialog, a string
    // is the chosen folder. An exhausted queue also counts as cancelled.
    std::deque<std::optional<QString>> folders;
    // Empty stands for a screen whose height is not known.
    std::optional<int> screenHeight = 900;
    /// The primary screen's own height instead of `screenHeight`.
    bool realScreen = false;

    // `adjust` edits the environment before the model is built from it, the place for things the
    // model takes at the start, such as the daemon's binary or the update link.
    explicit PanelLab(const std::function<void(HostMenuModel::Environment&)>& adjust = nullptr) {
        test::application();
        lab.daemon.script([this](const json& r) -> json {
            const std::string cmd = r.value("cmd", "");
            if (cmd == "status") return status;
            if (cmd == "devices") return {{"ok", true}, {"devices", devices}};
            return {{"ok", true}};
        });
        EXPECT_TRUE(lab.daemon.start());
        auto e = lab.environment();
        if (adjust) adjust(e);
        model = test::startedModel(lab, std::move(e));
        makePanel();
    }
    // `panel` is destroyed before `model`, so the hook is removed first; otherwise a late change
    // would sync a panel that is gone.
    ~PanelLab() { model->setOnChange(nullptr); }

    // Builds a new panel over the same model, which is how the tests see what survives a reopened
    // panel: the model's settings do, the expanded groups do not.
    void makePanel() {
        MenuContent::Seams seams;
        seams.openWindow = [this](const std::string& id) { opened.push_back(id); };
        seams.openUrl = [this](const QUrl& url) { urls.push_back(url); };
        seams.chooseFolder = [this]() -> std::optional<QString> {
            if (folders.empty()) return std::nullopt;
            // The string, not the optional, is copied: g++ 14 at -O3 takes the copy of an empty
            // optional<QString> for a read of a string never made (-Wmaybe-uninitialized).
            const bool chosen = folders.front().has_value();
            const QString folder = chosen ? *folders.front() : QString();
            folders.pop_front();
            if (!chosen) return std::nullopt;
            return folder;
        };
        // With `realScreen` the seam stays unset and the panel has to find the height itself. The
        // choice is made here, so changing `realScreen` later needs another makePanel(), whereas a
        // new `screenHeight` only needs a sync.
        if (!realScreen) seams.availableHeight = [this] { return screenHeight; };
        // The hook calls through `panel`, which is still null on the first build and is being
        // replaced on later ones, so no change may be reported until the new panel is in place.
        model->setOnChange(nullptr);
        panel = std::make_unique<MenuContent>(model, seams);
        model->setOnChange([this] { panel->sync(); });
    }
    /// The daemon answers with `s` from the next poll on (devices included).
    void poll(json s) {
        // `s` is a copy, so poll(p.status) is a plain way to poll again after changing `devices`.
        status = std::move(s);
        // Several rounds, so that the panel has the device list as well as the status before a
        // test looks at it, without counting on one poll to fetch both.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(test::pollOnce(lab, *model));
    }
    template <typename F> void command(F&& f) { ASSERT_TRUE(test::command(lab, *model, f)); }
    QWidget* w() { return panel.get(); }
    // Samples one pixel near the corner but inside the drawn circle, enough to tell the state's
    // colour without comparing whole images.
    QColor dot() {
        return panel->findChild<QLabel*>(QStringLiteral("dot"))
            ->pixmap()
            .toImage()
            .pixelColor(4, 4);
    }
};

/// An environment whose daemon is a script that waits for SIGTERM.
struct ScriptFolder {
    // Declared before `daemon`, whose initializer writes into it. The tests in turn declare the
    // ScriptFolder before the PanelLab, so the script's folder is removed only after the lab that
    // may be running it.
    test::TempDir dir;
    fs::path daemon = test::scriptDaemon(dir.path(), test::idleDaemon);
};

TEST(MenuContentTest, HeaderAndHostControlsFollowTheDaemonsState) {
    // Two independent facts make the four states: whether the app started a daemon itself, and
    // whether the scripted socket answers. The socket belongs to the lab, not to the child
    // process, so the two can be set apart at will.
    struct Case {
        const char* what;
        // The app's own child process is alive.
        bool running;
        // The status request is answered with "ok": true.
        bool reachable;
        QColor dot;
        std::string status;
        std::vector<const char*> buttons;
        std::vector<const char*> absent;
        bool terminalNotice;
    };
    // An answering daemon gets the green dot and its key whoever started it, so the last two cases
    // look alike there. They differ in the buttons: the app can stop only its own child, and
    // offers no start while another host is serving.
    const std::vector<Case> cases{
        {"stopped",
         false,
         false,
         QColor(0x8e, 0x8e, 0x93),
         "Host parado",
         {"Iniciar o host"},
         {"Parar o host"},
         false},
        {"starting",
         true,
         false,
         QColor(0xf2, 0xc1, 0x00),
         "Iniciando…",
         {"Parar o host"},
         {"Iniciar o host"},
         false},
        {"running",
         true,
         true,
         QColor(0x28, 0xa7, 0x45),
         "Host rodando · chave AB:CD",
         {"Parar o host"},
         {"Iniciar o host"},
         false},
        {"from the Terminal",
         false,
         true,
         QColor(0x28, 0xa7, 0x45),
         "Host rodando · chave AB:CD",
         {},
         {"Iniciar o host", "Parar o host"},
         true},
    };
    const std::string notice =
        "Outro host, aberto pelo Terminal, está atendendo. O Suvo Host só acompanha.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptFolder folder;
        PanelLab p([&](HostMenuModel::Environment& e) {
            if (c.running) e.hostBinary = folder.daemon;
        });
        if (c.running) {
            p.model->startHost();
            // The state is read only after the script has printed its line, so the child is known
            // to be up and not merely launched.
            ASSERT_TRUE(test::waitForLine(p.lab, *p.model, "pronto"));
        }
        // An answer of "ok": false is what the tests use for a daemon that cannot be reached.
        p.poll(c.reachable ? json{{"ok", true}, {"fingerprint", "AB:CD"}} : json{{"ok", false}});
        EXPECT_EQ(p.dot(), c.dot);
        EXPECT_TRUE(shows(p.w(), c.status)) << c.status;
        EXPECT_TRUE(shows(p.w(), "Suvo · estúdio"));
        for (const char* b : c.buttons)
            EXPECT_TRUE(shownButton(p.w(), b)) << b;
        for (const char* b : c.absent)
            EXPECT_FALSE(shownButton(p.w(), b)) << b;
        // Comparing the two booleans checks both directions: the notice is there for the
        // Terminal's host and absent in the other three cases.
        EXPECT_EQ(shows(p.w(), notice), c.terminalNotice);
        // The routes line and the pairing row only while the daemon answers.
        EXPECT_EQ(shows(p.w(), "fora da tailnet"), c.reachable);
        EXPECT_EQ(shownButton(p.w(), "Parear por QR…") != nullptr, c.reachable);
        EXPECT_TRUE(shows(p.w(), "Nenhum aparelho conectado"));
        // The child is stopped and its exit awaited before the lab and the script's folder go
        // away.
        if (c.running) {
            p.model->supervisor()->stop();
            ASSERT_TRUE(p.lab.executor->runUntil([&] { return !p.model->running(); }));
        }
    }
}

TEST(MenuContentTest, StopAndStartGoThroughTheSupervisorAndTheExitIsTold) {
    ScriptFolder folder;
    PanelLab p([&](HostMenuModel::Environment& e) { e.hostBinary = folder.daemon; });
    // Without this the lab's default status would answer "ok" and the panel would take it for a
    // host from the Terminal, which has neither a start nor a stop button.
    p.poll({{"ok", false}});
    auto* start = shownButton(p.w(), "Iniciar o host");
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->isEnabled());
    start->click();
    ASSERT_TRUE(test::waitForLine(p.lab, *p.model, "pronto"));
    // Buttons are looked up again after each change of state instead of reusing `start`, since a
    // sync decides anew which of them are shown.
    ASSERT_TRUE(shownButton(p.w(), "Parar o host"));
    shownButton(p.w(), "Parar o host")->click();
    // The exit arrives through the executor, then the model's hook syncs the panel, so the text
    // can only be waited for, not read right after the click.
    ASSERT_TRUE(p.lab.executor->runUntil([&] { return shows(p.w(), "O host parou."); }));
    EXPECT_TRUE(shownButton(p.w(), "Iniciar o host"));
    EXPECT_TRUE(shows(p.w(), "Host parado"));
}

// Nothing on X11 grants a permission: the panel names what the X server lacks and what that
// costs, and offers no button that could change nothing.
TEST(MenuContentTest, MissingPermissionsAndTheDaemonBesideTheAppGateTheStart) {
    const std::string screenWhy = "Sem ler o display o host não transmite nada: rode-o numa "
                                  "sessão X11 que aceite este usuário.";
    const std::string inputWhy = "Sem XTEST o aparelho vê a tela mas não controla: use um "
                                 "servidor X com a extensão XTEST.";
    struct Case {
        bool screen;
        bool access;
        bool withDaemon;
        std::string missing; // empty: no warning
        std::string why;
        bool startEnabled;
    };
    // The start needs a readable display and a daemon binary. Missing XTEST only warns: in the
    // second case the button stays enabled, because the device could still watch. With both
    // missing, the names are joined by "e" and the reasons by a space.
    const std::vector<Case> cases{
        {false, false, true, "Falta: leitura do display X e XTEST para mouse e teclado",
         screenWhy + " " + inputWhy, false},
        {true, false, true, "Falta: XTEST para mouse e teclado", inputWhy, true},
        {false, true, true, "Falta: leitura do display X", screenWhy, false},
        {true, true, true, "", "", true},
        {true, true, false, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing + (c.withDaemon ? "" : " no daemon"));
        ScriptFolder folder;
        PanelLab p([&](HostMenuModel::Environment& e) {
            if (c.withDaemon) e.hostBinary = folder.daemon;
        });
        // Changed after the model was built, so the poll below has to pick up the new permission
        // answers.
        p.lab.screen = c.screen;
        p.lab.access = c.access;
        p.poll({{"ok", false}});
        EXPECT_FALSE(shownButton(p.w(), "Configurar permissões…"));
        // No warning at all is expected here, so the texts are searched by prefix; looking for one
        // exact sentence would miss a different "Falta: " line.
        if (c.missing.empty()) {
            for (const auto& t : shownTexts(p.w()))
                EXPECT_FALSE(t.starts_with("Falta: ")) << t;
            EXPECT_FALSE(shows(p.w(), inputWhy));
        } else {
            EXPECT_TRUE(shows(p.w(), c.missing));
            EXPECT_TRUE(shows(p.w(), c.why));
        }
        EXPECT_EQ(shownButton(p.w(), "Iniciar o host")->isEnabled(), c.startEnabled);
        EXPECT_EQ(shows(p.w(), "Antes, o host precisa de um display X que ele consiga ler."),
                  !c.screen);
        // The disabled start says why when the daemon is missing, as the set-up window does.
        ASSERT_EQ(p.model->hostMissing().has_value(), !c.withDaemon);
        // Compared with the model's own sentence, so the test fixes that the reason is shown and
        // not how it is worded.
        if (!c.withDaemon) {
            EXPECT_TRUE(shows(p.w(), *p.model->hostMissing()));
        }
    }
}

TEST(MenuContentTest, TheConnectedDeviceLosesOnlyItsTransportEnding) {
    // Only a final " por QUIC" or " por TCP" with a name before it is cut. "iPad por QUIC via
    // túnel" has it in the middle and stays whole, and "por TCP" alone stays because cutting it
    // would leave no name.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"iPhone de Ana por QUIC", "Conectado: iPhone de Ana"},
        {"iPad por TCP", "Conectado: iPad"},
        {"iPad por QUIC via túnel", "Conectado: iPad por QUIC via túnel"},
        {"por TCP", "Conectado: por TCP"},
    };
    // One panel goes through all the clients, so each line must also replace the one before it.
    PanelLab p;
    for (const auto& [client, line] : cases) {
        SCOPED_TRACE(client);
        p.poll({{"ok", true}, {"fingerprint", "AB:CD"}, {"client", client}});
        EXPECT_TRUE(shows(p.w(), line));
        EXPECT_FALSE(shows(p.w(), "Nenhum aparelho conectado"));
    }
    auto* disconnect = shownButton(p.w(), "Desconectar");
    ASSERT_TRUE(disconnect);
    p.command([&] { disconnect->click(); });
    EXPECT_EQ(p.lab.daemon.commands().back(), json({{"cmd", "session.disconnect"}}));
}

TEST(MenuContentTest, ThePairingRowShowsTheRequestOrTheOpenWindowAndOpensItsWindow) {
    PanelLab p;
    const json base = {{"ok", true}, {"fingerprint", "AB:CD"}};
    // Adds the pairing part to a copy of the answering status, leaving `base` clean for the next
    // state.
    const auto with = [&](json pairing) {
        json s = base;
        s["pairing"] = std::move(pairing);
        return s;
    };

    // An invitation read by a device, even with a code.
    p.poll(with(
        {{"open", true},
         {"qr", true},
         {"pending", {{"name", "Bia"}, {"device", "d1"}, {"code", "123 456"}, {"invite", true}}}}));
    // The "invite" flag outweighs the code: the row speaks of the invitation and hides the number
    // although the request carries one.
    EXPECT_TRUE(shows(p.w(), "Bia leu o convite"));
    EXPECT_FALSE(shows(p.w(), "Código 123 456"));
    shownButton(p.w(), "Conferir e permitir…")->click();

    // A pairing request before and after its code.
    p.poll(with({{"open", true}, {"pending", {{"name", "Ana"}, {"device", "d2"}}}}));
    EXPECT_TRUE(shows(p.w(), "Ana quer parear"));
    EXPECT_TRUE(shows(p.w(), "Trocando o código…"));
    p.poll(with(
        {{"open", true}, {"pending", {{"name", "Ana"}, {"device", "d2"}, {"code", "123 456"}}}}));
    EXPECT_TRUE(shows(p.w(), "Código 123 456"));
    EXPECT_FALSE(shows(p.w(), "Trocando o código…"));
    shownButton(p.w(), "Conferir e aprovar…")->click();

    // The QR window open: "Mostrar" opens the QR, or the invitation while it occupies the window.
    p.poll(with({{"open", true}, {"qr", true}, {"seconds_left", 90}}));
    EXPECT_TRUE(shows(p.w(), "QR na tela (90 s)"));
    shownButton(p.w(), "Mostrar")->click();
    // The daemon's status stays the same as for the QR pairing above. What changes is the model's
    // own record of having asked for an invitation, and with it the window that "Mostrar" opens.
    p.command([&] { p.model->openInvite(true); });
    ASSERT_TRUE(p.model->showingInvite());
    shownButton(p.w(), "Mostrar")->click();

    // The code window open: no "Mostrar"; "Fechar" closes it.
    p.poll(with({{"open", true}, {"seconds_left", 42}}));
    // Without "qr" in the status the open window is one for a typed code, so there is no picture
    // to show again.
    EXPECT_TRUE(shows(p.w(), "Pareamento aberto (42 s)"));
    EXPECT_FALSE(shownButton(p.w(), "Mostrar"));
    p.command([&] { shownButton(p.w(), "Fechar")->click(); });
    EXPECT_EQ(p.lab.daemon.commands().back(), json({{"cmd", "pair.close"}}));

    // The four clicks in order: "Conferir e permitir…", "Conferir e aprovar…", "Mostrar" over a QR
    // pairing, "Mostrar" over an invitation. "Fechar" opened nothing.
    EXPECT_EQ(p.opened, (std::vector<std::string>{"invite", "pairing", "pairing-qr", "invite"}));

    // Nothing open: the three ways to start, each asking the daemon before its window opens.
    p.poll(with({{"open", false}}));
    // Emptied so that opened.back() below can only come from one of the three start buttons.
    p.opened.clear();
    const std::vector<std::tuple<const char*, std::string, std::string>> starts{
        {"Parear por QR…", "pair.qr", "pairing-qr"},
        {"Com código…", "pair.open", "pairing"},
        {"Convidar…", "invite.qr", "invite"},
    };
    for (const auto& [button, cmd, window] : starts) {
        SCOPED_TRACE(button);
        auto* b = shownButton(p.w(), button);
        ASSERT_TRUE(b);
        // command() lets the daemon's answer come back before returning; a window opened only on
        // that answer is therefore already recorded on the next lines.
        p.command([&] { b->click(); });
        EXPECT_EQ(p.lab.daemon.commands().back()["cmd"], cmd);
        EXPECT_EQ(p.opened.back(), window);
    }
    EXPECT_FALSE(shownButton(p.w(), "Convidar…")->toolTip().isEmpty());
}

TEST(MenuContentTest, TheDeviceListShowsTheActiveDevicesAndRevokesOnlyOnConfirming) {
    PanelLab p;
    // A revoked device alone counts as no device: the heading disappears too, not just the row.
    p.devices =
        json::array({{{"id", "gone"}, {"short_id", "AAAA"}, {"name", "Velho"}, {"revoked", true}}});
    p.poll(p.status);
    EXPECT_FALSE(shows(p.w(), "Aparelhos pareados"));
    EXPECT_FALSE(shownButton(p.w(), "Revogar"));

    // Four devices, of which three are shown: the revoked one is left out, while the expired one
    // stays in the list and can still be revoked.
    p.devices = json::array({
        {{"id", "gone"}, {"short_id", "AAAA"}, {"name", "Velho"}, {"revoked", true}},
        {{"id", "full"},
         {"short_id", "F1F1"},
         {"name", "<b>Ana</b>"},
         {"capabilities", {"view_screen", "telepathy", "file_transfer"}},
         {"profile", "full"},
         {"status", "active"}},
        {{"id", "guest"},
         {"short_id", "G2G2"},
         {"name", "Convidada"},
         {"capabilities", {"view_screen"}},
         {"profile", "guest"},
         {"status", "active"}},
        {{"id", "old"},
         {"short_id", "E3E3"},
         {"name", "Vencido"},
         {"capabilities", {"view_screen"}},
         {"profile", "view_only"},
         {"status", "expired"}},
    });
    p.poll(p.status);
    EXPECT_TRUE(shows(p.w(), "Aparelhos pareados"));
    EXPECT_FALSE(shows(p.w(), "Velho"));
    EXPECT_TRUE(shows(p.w(), "<b>Ana</b>"));
    // The name is chosen by the device, so it must be shown as plain text: with rich text
    // "<b>Ana</b>" would turn bold and lose its tags.
    EXPECT_EQ(labelOf(p.w(), "<b>Ana</b>")->textFormat(), Qt::PlainText);
    // A capability the host does not know is left out; the others keep their order.
    EXPECT_TRUE(shows(p.w(), "F1F1 · Ver a tela, Arquivos"));
    // Only the full active device offers a profile change.
    std::vector<std::string> profiles;
    // Gathers the buttons of all rows, so the single "Só ver" also proves that neither the guest
    // nor the expired device offers a change in either direction.
    for (auto* b : p.w()->findChildren<QPushButton*>())
        if (b->isVisibleTo(p.w()) && (b->text() == "Só ver" || b->text() == "Completo"))
            profiles.push_back(b->text().toStdString());
    EXPECT_EQ(profiles, std::vector<std::string>{"Só ver"});
    // Adds one for each shown button, a bool counting as 0 or 1.
    int revokes = 0;
    for (auto* b : p.w()->findChildren<QPushButton*>())
        revokes += b->isVisibleTo(p.w()) && b->text() == "Revogar";
    EXPECT_EQ(revokes, 3);
    // Access lines: secondary while active, orange once expired.
    HostMenuModel::Device expired = HostMenuModel::Device::fromJSON(p.devices[3]);
    // The expected lines are built from the same JSON by the model's own code, so this test checks
    // only their colours. The indexes follow the array above: 3 is the expired device, 2 the
    // guest.
    HostMenuModel::Device guest = HostMenuModel::Device::fromJSON(p.devices[2]);
    EXPECT_EQ(textColour(labelOf(p.w(), expired.accessLine())), QColor(0xe6, 0x7e, 0x00));
    EXPECT_NE(textColour(labelOf(p.w(), guest.accessLine())), QColor(0xe6, 0x7e, 0x00));

    p.command([&] { shownButton(p.w(), "Só ver")->click(); });
    EXPECT_EQ(p.lab.daemon.commands().back(),
              json({{"cmd", "device.profile"}, {"id", "full"}, {"profile", "view_only"}}));

    // Revoking asks first; cancelling sends nothing.
    const auto revokeButtonOf = [&](const char* name) -> QPushButton* {
        QLabel* l = labelOf(p.w(), name);
        QWidget* row = l->parentWidget()->parentWidget();
        for (auto* b : row->findChildren<QPushButton*>())
            if (b->text() == "Revogar") return b;
        return nullptr;
    };
    // Taken before the question opens, so that neither asking nor cancelling can slip a command
    // past the comparison.
    const size_t before = p.lab.daemon.commands().size();
    revokeButtonOf("Convidada")->click();
    QMessageBox* ask = p.panel->revokeConfirmation();
    ASSERT_TRUE(ask);
    EXPECT_TRUE(p.panel->asking());
    EXPECT_EQ(ask->text().toStdString(), "Revogar Convidada?");
    // The ID of the device's row: two devices may share a name.
    EXPECT_EQ(ask->informativeText().toStdString(),
              "ID do aparelho: G2G2. Se estiver conectado, cai na hora. Para voltar, precisa "
              "parear de novo.");
    // The button that Escape stands for, so this covers dismissing the question by key as well as
    // by click.
    ask->escapeButton()->click();
    // The box goes away through the event loop and not within the click, hence the wait before
    // asking() is checked.
    ASSERT_TRUE(test::spinUntil([&] { return !p.panel->revokeConfirmation(); }));
    EXPECT_FALSE(p.panel->asking());
    // Polls first, giving a wrongly sent command the chance to show up in the count.
    p.poll(p.status);
    EXPECT_EQ(p.lab.daemon.commands().size(), before);

    revokeButtonOf("Convidada")->click();
    ask = p.panel->revokeConfirmation();
    ASSERT_TRUE(ask);
    QAbstractButton* confirm = nullptr;
    for (auto* b : ask->buttons())
        if (b->text() == "Revogar") confirm = b;
    // The command carries the full "id", here "guest"; the short ID of the question is only for
    // the owner to read.
    p.command([&] { confirm->click(); });
    EXPECT_EQ(p.lab.daemon.commands().back(), json({{"cmd", "revoke"}, {"id", "guest"}}));
    EXPECT_FALSE(p.panel->asking());
}

// A device with every right lists them all, under its name and its buttons, and its ID reads as
// one word (never "D001-" on one line and "7F3A" on the next).
TEST(MenuContentTest, ADeviceWithEveryRightShowsThemAllAndItsIDWhole) {
    PanelLab p;
    p.devices = {{{"id", "d1"},
                  {"short_id", "D001-7F3A"},
                  {"name", "iPhone de Ana Beatriz Figueiredo"},
                  {"capabilities",
                   {"view_screen", "control_input", "clipboard", "file_transfer", "agents_read",
                    "agents_prompt", "agents_approve"}},
                  {"profile", "full"},
                  {"status", "active"}}};
    p.poll(p.status);
    // The panel has to be on screen for its layout to give the label a real width; the wrapped
    // lines and the height are measured from that.
    p.panel->show();
    ASSERT_TRUE(test::spinUntil([&] { return p.panel->isVisible(); }));
    // Runs the layout work still queued after the panel became visible, before any width or height
    // is read.
    QCoreApplication::processEvents();
    const QString line = QStringLiteral(
        "D001-7F3A · Ver a tela, Controlar mouse e teclado, Área de transferência, Arquivos, Ver "
        "agentes, Mandar prompts aos agentes, Aprovar ações dos agentes");
    FittedLabel* rights = nullptr;
    // text() gives the full sentence however it is wrapped, so it serves to find the label;
    // shownLines() then tells what the reader sees.
    for (auto* l : p.w()->findChildren<FittedLabel*>())
        if (l->text() == line) rights = l;
    ASSERT_TRUE(rights);
    const QStringList shown = rights->shownLines(rights->contentsRect().width());
    // Joining the wrapped lines with spaces has to give back the whole sentence, so a right cut
    // off at the end or replaced by an ellipsis would fail.
    EXPECT_EQ(shown.join(QLatin1Char(' ')).toStdString(), line.toStdString());
    EXPECT_TRUE(shown.front().startsWith(QStringLiteral("D001-7F3A ·")))
        << shown.front().toStdString();
    EXPECT_GE(rights->height(), rights->heightForWidth(rights->width()));
    // A hyphenated name wraps at a space, whatever the width.
    FittedLabel id(FittedLabel::Lines::wrap, 3);
    id.setText(QStringLiteral("ID 3F9A-77C2-01BD-E4A0"));
    // Wide enough for the ID and one space but not for "ID " and the ID together. The only fitting
    // break is after "ID"; a break at a hyphen would put part of the number on the first line.
    const int narrow = id.fontMetrics().horizontalAdvance(QStringLiteral("3F9A-77C2-01BD-E4A0 "));
    EXPECT_EQ(id.shownLines(narrow), (QStringList{"ID", "3F9A-77C2-01BD-E4A0"}));
}

// Under "Avançado" what one sets reads in the body's size and every note in the caption's (no
// third size for a button or a line), and each row starts at the group's left edge.
TEST(MenuContentTest, TheAdvancedGroupKeepsToTwoTextSizesAndOneLeftEdge) {
    PanelLab p;
    p.poll(p.status);
    // Opens only the group under test; its rows count as hidden while it is collapsed.
    for (auto* g : p.w()->findChildren<RowDisclosureLabel*>())
        if (g->text() == QStringLiteral("Avançado")) g->click();
    p.panel->show();
    ASSERT_TRUE(test::spinUntil([&] { return p.panel->isVisible(); }));
    QCoreApplication::processEvents();
    auto* first = shownButton<QCheckBox>(p.w(), "Só aparelhos pareados (sem token)");
    ASSERT_TRUE(first);
    // The group's container is reached through a checkbox known to sit directly in it.
    QWidget* group = first->parentWidget();
    // A set of the exact sizes in use: body and caption make two, and a control left at some third
    // size adds an entry.
    std::set<qreal> sizes;
    for (auto* w : group->findChildren<QWidget*>())
        if (w->isVisibleTo(group) && (qobject_cast<QLabel*>(w) || qobject_cast<QComboBox*>(w) ||
                                      qobject_cast<QAbstractButton*>(w)))
            sizes.insert(w->font().pointSizeF());
    EXPECT_EQ(sizes.size(), 2u);
    for (int i = 0; i < group->layout()->count(); ++i) {
        QWidget* row = group->layout()->itemAt(i)->widget();
        // A layout item that is a spacer or a nested layout has no widget, so it is skipped along
        // with the hidden rows.
        if (row && row->isVisibleTo(group)) {
            EXPECT_EQ(row->x(), 0) << row->metaObject()->className();
        }
    }
}

TEST(MenuContentTest, SwitchesFollowTheDeltaAndThePairingRequirementAndKeepTheirValues) {
    PanelLab p;
    // Set on the model before the panel is rebuilt, so the new switches have to take their first
    // values from it.
    p.model->setFeature(Feature::tileCache, true);
    p.model->setFeature(Feature::audio, true);
    p.model->setAcceptRemoteToken(true);
    p.model->setRequirePairing(false);
    p.makePanel();
    // Lookup by position: the first disclosure label is the advanced group, the second the
    // experimental one. Another group placed before them would shift these indexes, here and in
    // the other tests.
    auto* advanced = p.w()->findChildren<RowDisclosureLabel*>()[0];
    auto* experimental = p.w()->findChildren<RowDisclosureLabel*>()[1];
    EXPECT_FALSE(shownButton<QCheckBox>(p.w(), "Cache de tiles (experimental)"));
    experimental->click();
    advanced->click();

    // Finds only shown boxes, so it returns null for the switches of a collapsed group.
    const auto box = [&](const char* text) { return shownButton<QCheckBox>(p.w(), text); };
    // While the delta is not on, the features that need it are greyed with a tooltip giving the
    // reason; the others are usable and have no tooltip.
    for (Feature f : HostLaunchConfig::allFeatures) {
        auto* s = box(MenuContent::label(f).toUtf8().constData());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->isEnabled(), !HostLaunchConfig::needsDelta(f)) << s->text().toStdString();
        EXPECT_EQ(s->toolTip().isEmpty(), !HostLaunchConfig::needsDelta(f));
    }
    // The tile cache keeps its tick, so a switch greyed for want of the delta still shows the
    // stored choice.
    EXPECT_TRUE(box("Cache de tiles (experimental)")->isChecked());
    EXPECT_TRUE(box("Som do computador no aparelho")->isChecked());

    auto* delta = p.w()->findChild<QComboBox*>();
    ASSERT_TRUE(delta);
    // "Sombra" only measures, so the features that build on the delta stay greyed; "Ligado" frees
    // them. The signal is emitted with the entry's index, as when a person picks it.
    for (const char* shadow : {"Sombra (só medir)", "Ligado"}) {
        emit delta->activated(delta->findText(QString::fromUtf8(shadow)));
        EXPECT_EQ(box("Cache de tiles (experimental)")->isEnabled(),
                  std::string(shadow) == "Ligado");
    }
    EXPECT_EQ(p.model->delta(), HostLaunchConfig::Delta::on);
    box("Rolagem como cópia (experimental)")->click();
    EXPECT_TRUE(p.model->feature(Feature::copyRect));

    auto* remote = box("Aceitar o token remoto (tailnet)");
    EXPECT_TRUE(remote->isEnabled());
    // Requiring pairing makes the remote token meaningless, so its switch is greyed. Its tick
    // stays, and the old choice is back when the requirement is lifted.
    box("Só aparelhos pareados (sem token)")->click();
    EXPECT_TRUE(p.model->requirePairing());
    EXPECT_FALSE(remote->isEnabled());
    EXPECT_TRUE(remote->isChecked());
    auto* awdl = box("Sem Wi\u2011Fi: aceitar pelo AWDL (experimental)");
    ASSERT_TRUE(awdl);
    EXPECT_FALSE(awdl->isEnabled());
    EXPECT_TRUE(awdl->toolTip().startsWith(QStringLiteral("Não há AWDL no Linux")));

    // The settings reach the stored keys at once.
    EXPECT_EQ(p.lab.defaults->boolean("requirePairing"), true);
    EXPECT_EQ(p.lab.defaults->text("delta"), "on");

    // A fresh panel starts with both groups collapsed.
    p.makePanel();
    EXPECT_FALSE(shownButton<QCheckBox>(p.w(), "Só aparelhos pareados (sem token)"));
    EXPECT_FALSE(shownButton<QCheckBox>(p.w(), "Som do computador no aparelho"));
}

TEST(MenuContentTest, TheSharedFolderIsChosenAndSetBackToTheDefault) {
    PanelLab p;
    p.w()->findChildren<RowDisclosureLabel*>()[0]->click();
    EXPECT_TRUE(shows(p.w(), "Pasta dos arquivos: Suvo em Downloads"));
    EXPECT_FALSE(shownButton(p.w(), "Padrão"));
    // The first click meets the cancelled answer and must leave the default alone; the second gets
    // the folder.
    p.folders = {std::nullopt, QStringLiteral("/srv/casa/Compartilhada/")};
    shownButton(p.w(), "Escolher…")->click(); // cancelled
    EXPECT_FALSE(p.model->filesFolder());
    shownButton(p.w(), "Escolher…")->click();
    EXPECT_EQ(p.model->filesFolder(), "/srv/casa/Compartilhada/");
    // The model keeps the path as chosen, final slash included, while the label takes the last
    // named part: "Compartilhada" and not the empty text after the slash.
    EXPECT_TRUE(shows(p.w(), "Pasta dos arquivos: Compartilhada"));
    shownButton(p.w(), "Padrão")->click();
    // Back to no value at all rather than a stored copy of the default path, which is also why
    // "Padrão" disappears.
    EXPECT_FALSE(p.model->filesFolder());
    EXPECT_TRUE(shows(p.w(), "Pasta dos arquivos: Suvo em Downloads"));
    EXPECT_FALSE(shownButton(p.w(), "Padrão"));
}

TEST(MenuContentTest, TheLogOpensOnlyForTheAppsOwnDaemonAndTheTailOnlyWhileUnreachable) {
    ScriptFolder folder;
    const fs::path pidFile = folder.dir / "pid";
    // The script writes its process ID for the kill below and sets its SIGTERM trap before
    // printing "pronto". Once that line has been seen, both the file and the clean exit can be
    // relied on.
    const std::string body = "echo $$ > " + test::shellQuote(pidFile.string()) +
                             "\ntrap 'exit 0' TERM\necho um\necho dois\necho tres\necho pronto\n"
                             "while :; do sleep 0.05; done\n";
    // Replaces the idle script that ScriptFolder wrote, under the same path that `folder.daemon`
    // holds.
    test::scriptDaemon(folder.dir.path(), body);
    PanelLab p([&](HostMenuModel::Environment& e) { e.hostBinary = folder.daemon; });
    p.w()->findChildren<RowDisclosureLabel*>()[0]->click();
    // A daemon from the Terminal answers: nothing of ours to open.
    p.poll(p.status);
    EXPECT_FALSE(shownButton(p.w(), "Abrir log")->isEnabled());

    p.model->startHost();
    ASSERT_TRUE(test::waitForLine(p.lab, *p.model, "pronto"));
    p.poll(p.status);
    auto* log = shownButton(p.w(), "Abrir log");
    ASSERT_TRUE(log->isEnabled());
    // The script prints four lines and the tail keeps the last three, so "um" is missing from the
    // expected text. While the daemon answers, even those three are hidden.
    EXPECT_FALSE(shows(p.w(), "dois\ntres\npronto"));
    log->click();
    ASSERT_EQ(p.urls.size(), 1u);
    EXPECT_EQ(p.urls[0], QUrl::fromLocalFile(QString::fromStdString(p.model->logURL()->string())));

    // The child is still running; the tail appears because the socket stopped answering, the case
    // in which its last words help.
    p.poll({{"ok", false}});
    EXPECT_TRUE(shows(p.w(), "dois\ntres\npronto"));
    p.model->supervisor()->stop();
    ASSERT_TRUE(p.lab.executor->runUntil([&] { return !p.model->running(); }));
    // A normal stop leaves its log as worth reading as a crash does.
    log = shownButton(p.w(), "Abrir log");
    ASSERT_TRUE(log->isEnabled());
    log->click();
    ASSERT_EQ(p.urls.size(), 2u);

    // Killed: the text sends the owner to the log, and the log opens.
    p.model->startHost();
    ASSERT_TRUE(test::waitForLine(p.lab, *p.model, "pronto"));
    const Bytes pid = test::readFile(pidFile);
    // SIGKILL cannot be trapped, so the script's clean exit is bypassed and the supervisor sees a
    // death by signal 9, the number told in the panel.
    ASSERT_EQ(::kill(std::atoi(std::string(pid.begin(), pid.end()).c_str()), SIGKILL), 0);
    ASSERT_TRUE(p.lab.executor->runUntil([&] { return !p.model->running(); }));
    p.poll({{"ok", false}});
    EXPECT_TRUE(shows(p.w(), "O host saiu com sinal 9. Veja o log."));
    // The same check as after the normal stop, now for a killed daemon: the text points to the
    // log, so the button next to it must work.
    log = shownButton(p.w(), "Abrir log");
    ASSERT_TRUE(log->isEnabled());
    log->click();
    ASSERT_EQ(p.urls.size(), 3u);
    EXPECT_EQ(p.urls[2], QUrl::fromLocalFile(QString::fromStdString(p.model->logURL()->string())));
}

// Every text of the panel, its tooltips included, speaks of this computer and its devices; the
// one option that cannot exist here is greyed with the reason beside it.
TEST(MenuContentTest, ThePanelNamesNoOtherSystem) {
    // With wake-on-LAN reported off, the panel also shows its longer instruction, which brings
    // that text under the search.
    PanelLab p([](HostMenuModel::Environment& e) { e.wakeOnNetwork = [] { return false; }; });
    // The device and the client are both called "Notebook", so a forbidden word can only come from
    // the panel's own texts and not from the test's data.
    p.devices = {{{"id", "d1"},
                  {"short_id", "1A2B"},
                  {"name", "Notebook"},
                  {"capabilities", {"view_screen"}}}};
    p.poll({{"ok", true}, {"fingerprint", "AB:CD"}, {"client", "Notebook por QUIC"}});
    for (auto* group : p.w()->findChildren<RowDisclosureLabel*>())
        group->click();
    p.panel->show();
    // The wake state is looked up in the background; settling waits for that work and draining
    // delivers its result, so the final texts are the ones collected.
    p.lab.executor->settleBackground();
    p.lab.executor->drain();
    // Three passes, because labels, buttons and tooltips hold their texts in different places;
    // tooltips are taken from all kinds of widget.
    std::vector<std::string> texts;
    for (auto* l : p.w()->findChildren<QLabel*>())
        if (l->isVisibleTo(p.w())) texts.push_back(l->text().toStdString());
    for (auto* b : p.w()->findChildren<QAbstractButton*>())
        if (b->isVisibleTo(p.w())) texts.push_back(b->text().toStdString());
    for (auto* w : p.w()->findChildren<QWidget*>())
        if (w->isVisibleTo(p.w())) texts.push_back(w->toolTip().toStdString());
    // "Mac" is searched with the character after it, a space, full stop or comma, so that a longer
    // word beginning with the same letters does not match.
    for (const auto& t : texts)
        for (const char* word :
             {"Mac ", "Mac.", "Mac,", "macOS", "iPhone", "iPad", "Ajustes do Sistema", "Bateria"})
            EXPECT_EQ(t.find(word), std::string::npos) << t;
    auto* awdl = shownButton<QCheckBox>(p.w(), "Sem Wi\u2011Fi: aceitar pelo AWDL (experimental)");
    ASSERT_TRUE(awdl);
    EXPECT_FALSE(awdl->isEnabled());
    EXPECT_TRUE(shows(p.w(), "Não há AWDL no Linux: o aparelho chega a este computador pela rede "
                             "local ou pela tailnet."));
    // Greyed experimental switches say why without a pointer over them.
    const std::string why =
        "Os recursos em cinza precisam do delta por regiões ligado (em Avançado).";
    EXPECT_TRUE(shows(p.w(), why));
    // Turning the delta on makes the explanation pointless, and it leaves at once through the
    // model's hook, without a poll.
    p.model->setDelta(HostLaunchConfig::Delta::on);
    EXPECT_FALSE(shows(p.w(), why));
}

TEST(MenuContentTest, TheWakeBlockTellsWhatIsKnown) {
    // Used for both "off" and "unknown": when the state cannot be read, the owner gets the same
    // steps as when it is off.
    const std::string instruction =
        "Para o aparelho acordar este computador dormindo, ligue o wake-on-LAN da placa de rede: "
        "\"Wake-on: g\" no ethtool (sudo ethtool -s INTERFACE wol g).";
    struct Case {
        // Empty when the state of the network card could not be found out.
        std::optional<bool> wake;
        std::string label;
        std::string caption;
    };
    const std::vector<Case> cases{
        {true, "Acordar para acesso à rede: ligado",
         "O aparelho consegue acordar este computador na mesma rede, ou por outro computador "
         "acordado nela."},
        {false, "Acordar para acesso à rede: desligado", instruction},
        {std::nullopt, "Acordar para acesso à rede: não sei", instruction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PanelLab p(
            [&](HostMenuModel::Environment& e) { e.wakeOnNetwork = [w = c.wake] { return w; }; });
        p.panel->show();
        // The answer comes from background work, so it is finished and then delivered before the
        // labels are read.
        p.lab.executor->settleBackground();
        p.lab.executor->drain();
        EXPECT_TRUE(shows(p.w(), c.label));
        EXPECT_TRUE(shows(p.w(), c.caption));
        EXPECT_FALSE(shownButton(p.w(), "Ajustes…"));
    }
}

TEST(MenuContentTest, TheErrorLineShowsRedAndAClickClearsIt) {
    PanelLab p;
    // Takes the place of the lab's script after the model has started: only "pair.open" is
    // refused, and the daemon's own error text has to reach the panel unchanged.
    p.lab.daemon.script([](const json& r) -> json {
        if (r.value("cmd", "") == "pair.open")
            return {{"ok", false}, {"error", "comando desconhecido"}};
        return {{"ok", true}};
    });
    p.command([&] { shownButton(p.w(), "Com código…")->click(); });
    auto* error = p.w()->findChild<QLabel*>(QStringLiteral("error"));
    ASSERT_TRUE(error->isVisibleTo(p.w()));
    EXPECT_EQ(error->text().toStdString(), "comando desconhecido");
    EXPECT_EQ(textColour(error), QColor(0xd7, 0x26, 0x1e));
    p.panel->show();
    // The click lands on the label itself, which has no button; it clears the model's error, and
    // the hidden line follows from that.
    QTest::mouseClick(error, Qt::LeftButton);
    EXPECT_FALSE(p.model->error());
    EXPECT_FALSE(error->isVisibleTo(p.w()));
}

TEST(MenuContentTest, TheUpdateLineOffersTheDownloadAndAboutShowsTheCredits) {
    // Declared before the panel because the environment's showAbout holds a reference to it.
    std::vector<std::string> credits;
    PanelLab p([&](HostMenuModel::Environment& e) {
        e.latestVersionLink = "https://example.invalid/latest.json";
        e.appVersion = "1.0";
        // Answers in place of the network, with a version above the running 1.0, so the update
        // line has something to offer.
        e.fetchUpdate = [](const std::string&) {
            return std::optional(HostUpdateInfo{"1.2", "https://example.invalid/suvo-1.2"});
        };
        e.showAbout = [&](const std::string& version, const std::string& c,
                          const std::optional<std::string>&) {
            credits.push_back(version);
            credits.push_back(c);
        };
    });
    // The update check runs in the background after the start; its result reaches the panel only
    // once it is finished and delivered.
    p.lab.executor->settleBackground();
    p.lab.executor->drain();
    EXPECT_TRUE(shows(p.w(), "Versão 1.2 disponível"));
    shownButton(p.w(), "Baixar")->click();
    EXPECT_EQ(p.urls, std::vector<QUrl>{QUrl("https://example.invalid/suvo-1.2")});
    shownButton(p.w(), "Sobre o Suvo Host")->click();
    // The version arrives with its word in front, "Versão 1.0", ready to be shown, followed by the
    // credits text.
    EXPECT_EQ(credits, (std::vector<std::string>{
                           "Versão 1.0", "Controle este computador pelo celular e pelo tablet."}));
}

TEST(MenuContentTest, QuittingAsksOnlyWhileADaemonRunsOrADeviceIsConnected) {
    {
        PanelLab p;
        // No child process and no connected device: nothing would be interrupted, so quitting goes
        // ahead without a question.
        p.poll({{"ok", false}});
        shownButton(p.w(), "Sair")->click();
        EXPECT_FALSE(p.panel->quitConfirmation());
        // Quitting is carried out after a short delay on the lab's own clock, so time is moved
        // forward before the count is read.
        p.lab.executor->advance(std::chrono::milliseconds(500));
        EXPECT_EQ(p.lab.terminated, 1);
    }
    {
        PanelLab p;
        // The app has no daemon of its own here; the connected client alone is reason enough to
        // ask.
        p.poll({{"ok", true}, {"client", "iPhone por QUIC"}});
        shownButton(p.w(), "Sair")->click();
        QMessageBox* ask = p.panel->quitConfirmation();
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->text().toStdString(), "Sair do Suvo Host?");
        EXPECT_EQ(ask->informativeText().toStdString(),
                  "O host para, e este computador fica inacessível pelos aparelhos até você abrir "
                  "o Suvo Host de novo.");
        EXPECT_TRUE(p.panel->asking());
        ask->escapeButton()->click();
        ASSERT_TRUE(test::spinUntil([&] { return !p.panel->quitConfirmation(); }));
        // Twice the time that was enough to quit above, so a quit merely postponed by the
        // cancelled question would show up.
        p.lab.executor->advance(std::chrono::seconds(1));
        EXPECT_EQ(p.lab.terminated, 0);

        shownButton(p.w(), "Sair")->click();
        ask = p.panel->quitConfirmation();
        for (auto* b : ask->buttons())
            if (b->text() == "Sair") b->click();
        p.lab.executor->advance(std::chrono::milliseconds(500));
        EXPECT_EQ(p.lab.terminated, 1);
        EXPECT_FALSE(p.panel->asking());
    }
}

/// What the scroll area should be for the top block and content the panel measured.
int expectedScroll(const MenuContent& panel, std::optional<int> available) {
    // Takes 40 px off the screen, or uses 760 when its height is unknown. The top block and
    // another 40 come off next; the result is raised to at least 160 and then cut to the content's
    // height. With 600 px and a top block of 200: 560 - 200 - 40 = 320, or less if the content is
    // shorter.
    const int limit = available ? *available - 40 : 760;
    return std::min(std::max(limit - panel.topHeight() - 40, 160), panel.restHeight());
}

TEST(MenuContentTest, TheScrolledPartIsAsTallAsItsContentWithinWhatTheScreenLeaves) {
    for (std::optional<int> screen :
         {std::optional<int>(600), std::optional<int>(), std::optional<int>(300)}) {
        SCOPED_TRACE(screen.value_or(-1));
        PanelLab p;
        // Set after the panel was built; the poll on the next line makes it measure again.
        p.screenHeight = screen;
        p.poll(p.status);
        // Collapsed: short content keeps its own height.
        EXPECT_EQ(p.panel->scrollHeight(), expectedScroll(*p.panel, screen));
        // With the 760 limit the collapsed content fits, so the area ends where the content does
        // and leaves no empty space below it.
        if (!screen) {
            EXPECT_EQ(p.panel->scrollHeight(), p.panel->restHeight());
        }
        for (auto* g : p.w()->findChildren<RowDisclosureLabel*>())
            g->click();
        EXPECT_EQ(p.panel->scrollHeight(), expectedScroll(*p.panel, screen));
        EXPECT_GE(p.panel->scrollHeight(), std::min(160, p.panel->restHeight()));
        // 300 - 40 - 40 leaves 220 less the top block, which falls under the floor. The area stays
        // at 160 and the longer content scrolls inside it.
        if (screen == 300) {
            EXPECT_EQ(p.panel->scrollHeight(), 160);
            EXPECT_LT(p.panel->scrollHeight(), p.panel->restHeight());
        }
        // scrollHeight() is the panel's own figure, so the height of the real widget is compared
        // with it as well.
        EXPECT_EQ(p.w()->findChild<QScrollArea*>()->height(), p.panel->scrollHeight());
    }
}

// On a real 1024x600 X screen, with nothing standing in for it: run in a child of this test
// binary on its own Xvfb.
TEST(MenuContentTest, OnA1024x600ScreenTheScrollAreaLeavesRoomBelowTheTop) {
    // The variable marks the child run. The parent run skips this block, starts an X server and
    // launches the same test again with the variable set; the child does the measuring and returns
    // before it could start another.
    if (std::getenv("VX_PANEL_ON_XVFB")) {
        test::application();
        auto* screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(screen);
        // Confirms that nothing reserves part of the screen, since the figure expected below
        // counts on the full 600 px.
        ASSERT_EQ(screen->availableGeometry().height(), 600);
        PanelLab p;
        p.realScreen = true;
        p.makePanel();
        p.panel->findChildren<RowDisclosureLabel*>()[0]->click();
        p.panel->findChildren<RowDisclosureLabel*>()[1]->click();
        p.panel->show();
        ASSERT_TRUE(test::spinUntil([&] { return p.panel->isVisible(); }));
        // The formula of expectedScroll() written out for this screen: 600 - 40 - 40 leaves 520
        // less the top block.
        const int want =
            std::min(std::max(600 - 40 - p.panel->topHeight() - 40, 160), p.panel->restHeight());
        EXPECT_EQ(p.panel->scrollHeight(), want);
        // Makes sure the content is taller than the area; if all of it fitted, the screen's limit
        // would not have been tested.
        EXPECT_LT(want, p.panel->restHeight());
        EXPECT_EQ(p.panel->findChild<QScrollArea*>()->height(), want);
        return;
    }
    test::XvfbServer xvfb(1024, 600);
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
    // /proc/<pid>/exe leads to this very test binary, and the number is needed because "self"
    // would mean the process that opens the path. The filter uses the running test's own name, so
    // renaming the test does not break the call.
    const auto r =
        test::run("env -u DBUS_SESSION_BUS_ADDRESS VX_PANEL_ON_XVFB=1 "
                  "QT_QPA_PLATFORM=xcb " +
                  xvfb.env() + "/proc/" + std::to_string(::getpid()) +
                  "/exe --gtest_filter=MenuContentTest." +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    // A skipped test also exits with 0, so the summary has to say that one test really passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

} // namespace
} // namespace vx
