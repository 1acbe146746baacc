// "Parear um aparelho" over a scripted daemon: each state's texts, enabled switches and
// accessible names, the owner's actions as the daemon receives them, and device names shown as
// the plain text they are.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "apps/vx-host-menu/MenuWindows.h"
#include "apps/vx-host-menu/PairingApprovalWindow.h"
#include "menu/MenuTestSupport.h"
#include "menuapp/QtTestSupport.h"

namespace vx {
namespace {

using json = nlohmann::json;

/// What a person sees of the window: its visible labels' texts, in order.
std::vector<std::string> shownTexts(QWidget* window) {
    std::vector<std::string> out;
    for (auto* l : window->findChildren<QLabel*>())
        if (l->isVisibleTo(window) && !l->text().isEmpty()) out.push_back(l->text().toStdString());
    return out;
}

// Finds a push button by its exact text, hidden ones included, so a match says nothing about
// visibility; pair it with shown() for that. Gives null when no button has the text.
QPushButton* button(QWidget* window, const char* text) {
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

// Works as button() does, for the access switches.
QCheckBox* toggle(QWidget* window, const char* text) {
    for (auto* b : window->findChildren<QCheckBox*>())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

// A missing widget counts as not shown, so a lookup that found nothing can be passed straight in.
// isVisibleTo() asks whether the widget would appear if the window did, which lets tests check
// states before calling show().
bool shown(QWidget* window, QWidget* w) {
    return w && w->isVisibleTo(window);
}

// Joins a scripted daemon, the model that polls it and the pairing window the model feeds. Members
// are destroyed in reverse order, so the windows go before this struct's hold on the model, and
// that before the lab.
struct WindowLab {
    test::MenuLab lab;
    // The "pairing" part of each status reply. The script reads it afresh for every request, so
    // changing it changes what the next poll brings.
    json pairing = json::object();
    // When false, status is answered with "ok": false and no pairing at all, while the other
    // commands still succeed.
    bool answers = true;
    std::shared_ptr<HostMenuModel> model;
    std::unique_ptr<MenuWindows> windows;
    QWidget* window = nullptr;

    WindowLab() {
        // Qt needs its application object before any widget is built, so this comes ahead of
        // MenuWindows.
        test::application();
        lab.daemon.script([this](const json& r) -> json {
            if (r.value("cmd", "") == "status")
                return answers ? json{{"ok", true}, {"pairing", pairing}} : json{{"ok", false}};
            return {{"ok", true}};
        });
        EXPECT_TRUE(lab.daemon.start());
        model = test::startedModel(lab, lab.environment());
        windows = std::make_unique<MenuWindows>(model);
        // This callback carries model changes to the windows, and it captures this struct.
        model->setOnChange([this] { windows->sync(); });
        EXPECT_TRUE(windows->open("pairing"));
        window = windows->window("pairing");
    }
    // The model is shared, so the callback is cleared here before the struct it points into goes
    // away.
    ~WindowLab() { model->setOnChange(nullptr); }
    /// The daemon's next snapshot, applied.
    void snapshot(json p) {
        // Set before the poll, because the reply is built from this field.
        pairing = std::move(p);
        // A failed ASSERT returns from snapshot() only; the calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(test::pollOnce(lab, *model));
    }
};

TEST(PairingApprovalWindowTest, EachStateShowsItsTexts) {
    struct Case {
        std::string what;
        json pairing;
        bool reachable;
        std::vector<std::string> texts;
    };
    const json ana = {{"name", "Ana"}, {"device", "d1"}};
    // Builds an open pairing with a request from Ana, adding the extra keys to a copy of the base.
    // For example, with({{"code", "123 456"}}) gives a pending request holding name, device and
    // code, and leaves the base as it was for the next case.
    const auto with = [&](json extra) {
        json p = ana;
        p.update(extra);
        return json{{"open", true}, {"seconds_left", 50}, {"pending", p}};
    };
    const std::vector<Case> cases{
        {"exchanging",
         with(json::object()),
         true,
         {"Ana quer parear", "ID do aparelho: d1", "Trocando o código com o aparelho…"}},
        {"code",
         with({{"code", "123 456"}}),
         true,
         {"Ana quer parear", "ID do aparelho: d1", "123 456",
          "Aprove só se o aparelho mostrar exatamente este código.", "Acesso deste aparelho"}},
        {"approved here",
         with({{"code", "123 456"}, {"host_approved", true}}),
         true,
         {"Ana quer parear", "ID do aparelho: d1", "123 456",
          "Aprove só se o aparelho mostrar exatamente este código.",
          "⌛ Aprovado aqui; falta confirmar no aparelho"}},
        {"finishing",
         with({{"code", "123 456"}, {"host_approved", true}, {"device_confirmed", true}}),
         true,
         {"Ana quer parear", "ID do aparelho: d1", "123 456",
          "Aprove só se o aparelho mostrar exatamente este código.", "⌛ Concluindo…"}},
        {"open",
         {{"open", true}, {"seconds_left", 42}},
         true,
         {"Pareamento aberto",
          "No aparelho, abra o app, toque neste computador e em Parear. Fecha sozinho em 42 s."}},
        {"closed without a result", {{"open", false}}, true, {"Pareamento fechado"}},
        {"closed with a result",
         {{"open", false}, {"last", "pareado: iPad de Ana"}},
         true,
         {"pareado: iPad de Ana"}},
        {"daemon gone",
         {{"open", false}},
         false,
         {"pareado: iPad de Ana", "Inicie o host primeiro."}},
    };
    // One window goes through all the cases in turn, so their order matters. The last case shows
    // "pareado: iPad de Ana" although its failed status reply carries no pairing: that text
    // remains from the case before it.
    WindowLab w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        w.answers = c.reachable;
        w.snapshot(c.pairing);
        EXPECT_EQ(shownTexts(w.window), c.texts);
        // Approving and refusing are offered only while a code awaits the owner's answer. Before
        // the code arrives and after the approval here, both buttons must be hidden.
        const bool form = c.what == "code";
        EXPECT_EQ(shown(w.window, button(w.window, "Aprovar")), form);
        EXPECT_EQ(shown(w.window, button(w.window, "Recusar")), form);
        EXPECT_EQ(shown(w.window, button(w.window, "Cancelar")), c.what == "open");
        const bool closed = c.what.starts_with("closed") || c.what == "daemon gone";
        EXPECT_EQ(shown(w.window, button(w.window, "Fechar")), closed);
        if (closed) {
            // Starting another pairing needs the daemon, so the button stays in place but is
            // disabled when the status fails. "Fechar" works either way and is the default.
            EXPECT_EQ(button(w.window, "Parear outro")->isEnabled(), c.reachable);
            EXPECT_TRUE(button(w.window, "Fechar")->isDefault());
        }
        if (form) {
            // The safe choice is the default: one Return never grants control.
            EXPECT_TRUE(button(w.window, "Recusar")->isDefault());
            EXPECT_FALSE(button(w.window, "Aprovar")->isDefault());
            // The label is found by the text it displays, then checked for what a screen reader is
            // given: the digits spaced apart, so that they are not read as one number.
            QLabel* code = nullptr;
            for (auto* l : w.window->findChildren<QLabel*>())
                if (l->text() == "123 456") code = l;
            ASSERT_TRUE(code);
            EXPECT_EQ(code->accessibleName().toStdString(), "Código 1 2 3 4 5 6");
            EXPECT_EQ(code->font().pointSize(), 44);
        }
    }
}

TEST(PairingApprovalWindowTest, TheCodeIsReadOutDigitByDigit) {
    // Everything but digits is dropped and each digit is preceded by one space: "12a3" gives
    // "Código 1 2 3". With no digits the prefix remains, its trailing space included.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"123456", "Código 1 2 3 4 5 6"},
        {"123 456", "Código 1 2 3 4 5 6"},
        {"12a3", "Código 1 2 3"},
        {"abc", "Código "},
        {"", "Código "},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(PairingApprovalWindow::codeAccessibleName(code).toStdString(), name) << code;
}

TEST(PairingApprovalWindowTest, TheSwitchesChooseTheGrantAndReturnRefuses) {
    WindowLab w;
    w.snapshot(
        {{"open", true}, {"pending", {{"name", "Ana"}, {"device", "d1"}, {"code", "123456"}}}});
    const std::vector<std::string> labels{
        "Ver a tela",  "Controlar mouse e teclado",  "Área de transferência",    "Arquivos",
        "Ver agentes", "Mandar prompts aos agentes", "Aprovar ações dos agentes"};
    // The whole list is compared, so this fixes the switches' order as well as their texts, and an
    // extra switch would fail it too.
    std::vector<std::string> seen;
    for (auto* b : w.window->findChildren<QCheckBox*>())
        seen.push_back(b->text().toStdString());
    EXPECT_EQ(seen, labels);
    // Viewing the screen is part of every grant made here: its switch is on and cannot be turned
    // off.
    QCheckBox* view = toggle(w.window, "Ver a tela");
    EXPECT_TRUE(view->isChecked());
    EXPECT_FALSE(view->isEnabled());
    EXPECT_TRUE(toggle(w.window, "Controlar mouse e teclado")->isChecked());
    EXPECT_FALSE(toggle(w.window, "Arquivos")->isChecked());

    w.window->show();
    // From the default of viewing and control, the first click adds files and the second takes
    // control away, leaving viewing and files.
    toggle(w.window, "Arquivos")->click();
    toggle(w.window, "Controlar mouse e teclado")->click();
    EXPECT_EQ(w.model->grant(),
              (HostCapabilitySet{HostCapability::viewScreen, HostCapability::fileTransfer}));
    // Snapshots with nothing new send nothing and keep the choice.
    w.snapshot(w.pairing);
    w.snapshot(w.pairing);
    // The status polls made so far are not in this list; it would hold only commands such as
    // approvals and refusals.
    EXPECT_TRUE(w.lab.daemon.commands().empty());
    EXPECT_TRUE(toggle(w.window, "Arquivos")->isChecked());

    // One Return never hands a device the mouse and the keyboard: it refuses.
    EXPECT_FALSE(button(w.window, "Aprovar")->isDefault());
    // The key is sent to the window itself, not to a button, so the answer comes from the window's
    // default choice.
    ASSERT_TRUE(test::command(w.lab, *w.model, [&] { QTest::keyClick(w.window, Qt::Key_Return); }));
    ASSERT_FALSE(w.lab.daemon.commands().empty());
    // Only the first command is compared, since a refusal can be followed by another command.
    EXPECT_EQ(w.lab.daemon.commands().front(), (json{{"cmd", "pair.reject"}}));

    // The first lab's request has been refused and its grant changed, so approving is tried in a
    // fresh one that starts from the default grant. Adding files to viewing and control gives the
    // three capabilities expected below.
    WindowLab approving;
    approving.snapshot(w.pairing);
    approving.window->show();
    toggle(approving.window, "Arquivos")->click();
    ASSERT_TRUE(test::command(approving.lab, *approving.model,
                              [&] { button(approving.window, "Aprovar")->click(); }));
    // The whole list is compared: one click sends one approval, with the code it applies to and
    // the full set of capabilities, not just the one changed.
    EXPECT_EQ(
        approving.lab.daemon.commands(),
        (std::vector<json>{{{"cmd", "pair.approve"},
                            {"code", "123456"},
                            {"capabilities", {"view_screen", "control_input", "file_transfer"}}}}));
}

TEST(PairingApprovalWindowTest, RefusingEndsThePairingAndShowsHowItEnded) {
    WindowLab w;
    // The daemon drops a refused request but keeps its window open for the next device.
    w.lab.daemon.script([&w](const json& r) -> json {
        const std::string cmd = r.value("cmd", "");
        if (cmd == "pair.reject")
            w.pairing = {
                {"open", true}, {"seconds_left", 103}, {"last", "Ana: recusado no computador"}};
        // Only "open" changes, so the "last" text written by the refusal survives the closing and
        // is there for the window to show.
        if (cmd == "pair.close") w.pairing["open"] = false;
        if (cmd == "status") return {{"ok", true}, {"pairing", w.pairing}};
        return {{"ok", true}, {"pairing", w.pairing}};
    });
    w.snapshot({{"open", true},
                {"seconds_left", 104},
                {"pending", {{"name", "Ana"}, {"device", "d1"}, {"code", "123 456"}}}});
    w.window->show();
    button(w.window, "Recusar")->click();
    // One click leads to two commands, a refusal and then a close, so the test waits for both
    // before it polls.
    ASSERT_TRUE(w.lab.executor->runUntil([&] { return w.lab.daemon.commands().size() == 2; }));
    // This poll brings the closed pairing with its result. Without it the window could still be
    // showing an earlier state.
    ASSERT_TRUE(test::pollOnce(w.lab, *w.model));
    EXPECT_EQ(w.lab.daemon.commands(),
              (std::vector<json>{{{"cmd", "pair.reject"}}, {{"cmd", "pair.close"}}}));
    EXPECT_EQ(shownTexts(w.window), std::vector<std::string>{"Ana: recusado no computador"});
    EXPECT_TRUE(shown(w.window, button(w.window, "Parear outro")));
    // Refusing closes the pairing but not the window, which stays up so that the owner can read
    // the result.
    EXPECT_TRUE(w.window->isVisible());
}

TEST(PairingApprovalWindowTest, CancelClosesAtOnceEvenWithoutADaemon) {
    WindowLab w;
    w.snapshot({{"open", true}, {"seconds_left", 30}});
    w.window->show();
    // Stopped only after the snapshot, so the window still shows an open pairing with "Cancelar"
    // while the command it sends is bound to fail.
    w.lab.daemon.stop();
    ASSERT_TRUE(test::command(w.lab, *w.model, [&] { button(w.window, "Cancelar")->click(); }));
    EXPECT_FALSE(w.window->isVisible());
    // The failure is kept in the model as an error; it does not hold the window open.
    EXPECT_TRUE(w.model->error());
    // Opening again brings back the same window.
    EXPECT_TRUE(w.windows->open("pairing"));
    // The same pointer means that closing only hid the window, so the fixture's stored pointer
    // remains usable.
    EXPECT_EQ(w.windows->window("pairing"), w.window);
    EXPECT_TRUE(w.window->isVisible());
}

TEST(PairingApprovalWindowTest, ADeviceNameIsShownAsTheTextItIs) {
    WindowLab w;
    w.snapshot({{"open", true}, {"pending", {{"name", "<b>x</b>"}, {"device", "<i>d</i>"}}}});
    // Hidden labels are checked too, as they may show a name in another state. A QLabel left at
    // its default format guesses from the text and would render these tags as markup.
    for (auto* l : w.window->findChildren<QLabel*>())
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
    EXPECT_EQ(shownTexts(w.window)[0], "<b>x</b> quer parear");
    EXPECT_EQ(shownTexts(w.window)[1], "ID do aparelho: <i>d</i>");
}

TEST(PairingApprovalWindowTest, AnotherPairingStartsAfreshFromTheClosedState) {
    WindowLab w;
    // A grant smaller than the default is set first; otherwise the final check would pass even if
    // nothing were reset.
    w.model->setGrant({HostCapability::viewScreen});
    w.snapshot({{"open", false}, {"last", "recusado"}});
    ASSERT_TRUE(test::command(w.lab, *w.model, [&] { button(w.window, "Parear outro")->click(); }));
    EXPECT_EQ(w.lab.daemon.commands(), (std::vector<json>{{{"cmd", "pair.open"}}}));
    EXPECT_EQ(w.model->grant(), HostCapabilities::approvalDefault);
}

// A label wraps only between words: a device name with no break in it, cut by the daemon at 64
// characters, would run past the window's edge and take its "…", the colon and " quer parear"
// with it. The name is shortened to the window's width instead, and the line keeps its shape.
TEST(PairingApprovalWindowTest, ALongNameWithoutBreaksKeepsTheLinesShape) {
    const std::string name = "TabletDaSalaDeReunioesDoTerceiroAndarDoPredioAdministrativoDaEmp";
    ASSERT_EQ(name.size(), 64u);
    WindowLab w;
    // Label widths are measured below, so the window is shown first to have its layout applied.
    w.window->show();
    // Lines may break at spaces, so each word is measured alone in the label's font. The title is
    // checked as three words: the shortened name with its "…", "quer" and "parear".
    const auto fits = [&](QLabel* label) {
        const QFontMetrics metrics(label->font());
        for (const QString& word : label->text().split(QLatin1Char(' ')))
            if (metrics.horizontalAdvance(word) > label->width()) return false;
        return true;
    };
    // Looks for the start of the name only, because its end is what gets cut; the prefix is short
    // enough to survive.
    const auto labelStarting = [&](const std::string& start) -> QLabel* {
        for (auto* l : w.window->findChildren<QLabel*>())
            if (l->isVisibleTo(w.window) && l->text().toStdString().starts_with(start)) return l;
        return nullptr;
    };
    w.snapshot({{"open", true}, {"pending", {{"name", name}, {"device", "d"}, {"code", "1"}}}});
    QLabel* title = labelStarting("TabletDaSala");
    ASSERT_TRUE(title);
    // The "…" shows that the name was cut, and the words after it show that the cut fell inside
    // the name and not at the end of the line.
    EXPECT_TRUE(title->text().endsWith(QStringLiteral("… quer parear")))
        << title->text().toStdString();
    EXPECT_TRUE(fits(title)) << title->text().toStdString();

    // Here the name comes inside the daemon's own result text, so the part before the colon must
    // be shortened and the reason after it kept whole.
    w.snapshot({{"open", false}, {"last", name + ": o código não bateu no aparelho"}});
    QLabel* result = labelStarting("TabletDaSala");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->text().endsWith(QStringLiteral("…: o código não bateu no aparelho")))
        << result->text().toStdString();
    EXPECT_TRUE(fits(result)) << result->text().toStdString();
}

} // namespace
} // namespace vx
