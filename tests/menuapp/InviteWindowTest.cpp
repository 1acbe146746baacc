// "Convidar" over a scripted daemon: the invitation code reads back as the daemon's text, each
// state's texts, the owner's choices as new "invite.qr" requests, the guest's permission, and the
// way in from the QR pairing window.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "apps/vx-host-menu/InviteWindow.h"
#include "apps/vx-host-menu/MenuWindows.h"
#include "apps/vx-host-menu/PairingQRWindow.h"
#include "menu/MenuTestSupport.h"
#include "menuapp/QtTestSupport.h"

namespace vx {
namespace {

using json = nlohmann::json;

// Texts come back in the order findChildren walks the object tree, so the lists expected below
// also depend on the order in which the window creates its labels. isVisibleTo(window) counts a
// label as shown when only the window itself is still closed, which lets most tests read the texts
// without calling show().
std::vector<std::string> shownTexts(QWidget* window) {
    std::vector<std::string> out;
    for (auto* l : window->findChildren<QLabel*>())
        if (l->isVisibleTo(window) && !l->text().isEmpty()) out.push_back(l->text().toStdString());
    return out;
}

// The first match wins, hidden buttons included, and no match gives null. Callers use the result
// at once, so a changed button text ends the test run instead of failing one check.
QPushButton* button(QWidget* window, const char* text) {
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

// The combo boxes are told apart by their accessible names; the same words on screen belong to
// separate labels, which shownTexts() lists.
QComboBox* picker(QWidget* window, const char* name) {
    for (auto* b : window->findChildren<QComboBox*>())
        if (b->accessibleName() == QString::fromUtf8(name)) return b;
    return nullptr;
}

// Starts with a space because the duration is put in front of it: "Vale 1 h" + kGuestLine.
const std::string kGuestLine = " a partir de agora, uma sessão. O aparelho da pessoa mostra este "
                               "mesmo ID enquanto espera: confira antes de permitir.";

// The daemon's script reads `pairing` and `qr` at the moment a request arrives, so a test changes
// the next answer by assigning to these fields. The script and the change hook both capture
// `this`, so a lab must stay where it was built.
struct InviteLab {
    test::MenuLab lab;
    json pairing = json::object();
    std::string qr = "vxinvite1:AAAA";
    std::shared_ptr<HostMenuModel> model;
    std::unique_ptr<MenuWindows> windows;
    // Borrowed from `windows`; null until openInvite() has run.
    InviteWindow* window = nullptr;

    InviteLab() {
        test::application();
        lab.daemon.script([this](const json& r) -> json {
            const std::string cmd = r.value("cmd", "");
            if (cmd == "status")
                return {{"ok", true}, {"fingerprint", "AB:CD:EF"}, {"pairing", pairing}};
            // Both commands hand out the same code, so the pairing and the invitation differ only
            // in what the model asked for.
            if (cmd == "pair.qr" || cmd == "invite.qr") return {{"ok", true}, {"qr", qr}};
            // Any other command, such as "pair.reject", succeeds and leaves `pairing` as it was:
            // only a test moves the daemon to another state.
            return {{"ok", true}};
        });
        EXPECT_TRUE(lab.daemon.start());
        model = test::startedModel(lab, lab.environment());
        windows = std::make_unique<MenuWindows>(model);
        // Set only once `windows` exists, because the hook dereferences it on each change of the
        // model.
        model->setOnChange([this] { windows->sync(); });
    }
    // The hook goes first: `windows` is destroyed before `model`, and a change told in between
    // would call into destroyed windows.
    ~InviteLab() { model->setOnChange(nullptr); }
    // `pairing` is set before the command so that a status read after it already shows an open QR
    // window. The assertions only leave this helper, not the test that called it, so a failure
    // here can leave `window` null.
    void openInvite() {
        pairing = {{"open", true}, {"qr", true}, {"seconds_left", 90}};
        ASSERT_TRUE(test::command(lab, *model, [&] { model->openInvite(true); }));
        ASSERT_TRUE(windows->open("invite"));
        window = static_cast<InviteWindow*>(windows->window("invite"));
    }
    // The new state replaces the old one whole: a key left out of `p`, such as "seconds_left", is
    // gone from the next status. The parameter is a copy, so passing the lab's own `pairing` back
    // is fine.
    void snapshot(json p) {
        pairing = std::move(p);
        ASSERT_TRUE(test::pollOnce(lab, *model));
    }
    // "invite" set to true is what separates this waiting guest from a device asking to pair with
    // a code.
    json guest(std::vector<std::string> capabilities) const {
        return {{"open", true},
                {"qr", true},
                {"pending",
                 {{"name", "Bia"},
                  {"device", "D1:E2"},
                  {"invite", true},
                  {"capabilities", std::move(capabilities)}}}};
    }
};

// The reader wants a file, so the pixmap goes through a PNG in a temporary folder that lasts until
// the text has been read.
std::string readQR(const QPixmap& pixmap) {
    test::TempDir dir;
    const auto file = (dir / "qr.png").string();
    EXPECT_TRUE(pixmap.save(QString::fromStdString(file)));
    return test::readQRCode(file);
}

TEST(InviteWindowTest, CapabilityNamesBecomeTheirLabels) {
    // Known names keep their order, an unknown one ("teleport") is dropped without leaving an
    // empty place between commas, and case matters: "View_Screen" matches nothing.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"view_screen", "control_input"}, "Ver a tela, Controlar mouse e teclado"},
        {{"view_screen", "teleport", "clipboard"}, "Ver a tela, Área de transferência"},
        {{"View_Screen"}, ""},
        {{}, ""},
    };
    for (const auto& [names, text] : cases)
        EXPECT_EQ(InviteWindow::labels(names).toStdString(), text);
}

TEST(InviteWindowTest, TheInvitationCodeReadsBackAsTheDaemonsText) {
    if (!test::haveProgram("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    // The 10-character prefix and 24 copies of a 44-character piece make 10 + 1056 = 1066
    // characters, a much denser code that has to be readable at the same drawn size.
    const std::string longest =
        "vxinvite1:" + test::repeat("Tm9tZSBkZSBhcGFyZWxobyBjb21wcmlkbyBkZW1haXMg", 24);
    for (const std::string& text : {std::string("vxinvite1:eyJ2IjoxfQ"), longest}) {
        SCOPED_TRACE(text.size());
        InviteLab i;
        // Must come before openInvite(), whose command is what fetches the code.
        i.qr = text;
        i.openInvite();
        ASSERT_TRUE(i.window);
        const QPixmap drawn = i.window->qrPixmap();
        ASSERT_FALSE(drawn.isNull());
        // Measured in logical pixels, so the check also holds on a screen with a scale factor,
        // where the pixmap has more real pixels.
        EXPECT_EQ(drawn.deviceIndependentSize(), QSizeF(240, 240));
        EXPECT_EQ(readQR(drawn), text);
    }
}

TEST(InviteWindowTest, EachStateShowsItsTexts) {
    InviteLab i;
    i.openInvite();
    EXPECT_EQ(i.window->width(), 360);
    // The 90 s is the "seconds_left" that openInvite() put in the status, and the computer's ID is
    // the status's fingerprint.
    EXPECT_EQ(
        shownTexts(i.window),
        (std::vector<std::string>{
            "Convite",
            "Quem for usar: no app do aparelho, + › Ler QR. Você confirma aqui quando a "
            "pessoa ler. O QR vale 90 s e uma vez só.",
            "Acesso", "Vale por",
            "Uma sessão, com 2 min para voltar se a conexão cair. Nunca dá arquivos, área de "
            "transferência, agentes nem acesso sem supervisão.",
            "ID deste computador: AB:CD:EF", "⚠ Não mostre este QR em compartilhamento de tela."}));
    EXPECT_EQ(picker(i.window, "Acesso")->currentText().toStdString(), "Só ver a tela");
    EXPECT_EQ(picker(i.window, "Vale por")->currentText().toStdString(), "1 h");

    // A guest read the code and waits; the duration is the owner's choice.
    i.snapshot(i.guest({"view_screen", "control_input", "teleport"}));
    EXPECT_EQ(shownTexts(i.window),
              (std::vector<std::string>{"Bia quer entrar", "ID do aparelho: D1:E2",
                                        "Acesso: Ver a tela, Controlar mouse e teclado",
                                        "Vale 1 h" + kGuestLine}));
    // 86,400 s is 24 × 3,600, so the text changes unit from "1 h" to "1 dia". The empty capability
    // list of the next snapshot leaves "Acesso: " with nothing after it.
    i.model->setInviteSeconds(86'400);
    i.snapshot(i.guest({}));
    EXPECT_EQ(shownTexts(i.window),
              (std::vector<std::string>{"Bia quer entrar", "ID do aparelho: D1:E2",
                                        "Acesso: ", "Vale 1 dia" + kGuestLine}));

    // A code request belongs to the approval window; here it is a window in use.
    i.snapshot({{"open", true}, {"pending", {{"name", "Ana"}, {"device", "d"}, {"code", "1"}}}});
    EXPECT_EQ(shownTexts(i.window), std::vector<std::string>{"Gerando o convite…"});
    // So is a QR pairing.
    ASSERT_TRUE(test::command(i.lab, *i.model, [&] { i.model->openQRPairing(true); }));
    // The status has the same shape as that of an open invitation. Only the model's last request,
    // openQRPairing(), tells the window that this code is not its own.
    i.snapshot({{"open", true}, {"qr", true}, {"seconds_left", 80}});
    EXPECT_EQ(shownTexts(i.window), std::vector<std::string>{"Gerando o convite…"});

    // Closed with the daemon's result; then with a failed command and no result.
    i.snapshot({{"open", false}, {"last", "Bia entrou como convidado"}});
    EXPECT_EQ(shownTexts(i.window), std::vector<std::string>{"Bia entrou como convidado"});
    EXPECT_TRUE(button(i.window, "Convidar outra pessoa")->isEnabled());
    EXPECT_TRUE(button(i.window, "Fechar")->isDefault());
    i.lab.daemon.stop();
    ASSERT_TRUE(test::command(i.lab, *i.model, [&] { i.model->openInvite(false); }));
    ASSERT_TRUE(i.model->error());
    // With no "last" result to show, the title falls back to "Convite fechado", and the command's
    // error follows it.
    EXPECT_EQ(shownTexts(i.window), (std::vector<std::string>{"Convite fechado", *i.model->error(),
                                                              "Inicie o host primeiro."}));
    EXPECT_FALSE(button(i.window, "Convidar outra pessoa")->isEnabled());
}

TEST(InviteWindowTest, EveryChoiceAsksForANewInvitation) {
    InviteLab i;
    i.openInvite();
    const size_t before = i.lab.daemon.commands().size();
    // Emitting activated() stands for the owner's pick but does not move the combo box's own
    // index. The texts read at the end therefore show that the window sets its pickers from the
    // model.
    ASSERT_TRUE(
        test::command(i.lab, *i.model, [&] { emit picker(i.window, "Acesso")->activated(1); }));
    ASSERT_TRUE(
        test::command(i.lab, *i.model, [&] { emit picker(i.window, "Vale por")->activated(2); }));
    // Snapshots with nothing new send nothing.
    i.snapshot(i.pairing);
    i.snapshot(i.pairing);
    ASSERT_TRUE(test::command(i.lab, *i.model, [&] { button(i.window, "Gerar outro")->click(); }));
    auto sent = i.lab.daemon.commands();
    // Three commands for two picks and one click. The two snapshots in between poll the daemon
    // too, so the count holds only because polls are not among commands().
    ASSERT_EQ(sent.size(), before + 3);
    // The second pick keeps the first: control stays on while index 2 asks for 8 h, sent as 480
    // minutes. "Gerar outro" repeats the same choices.
    const json expected{{"cmd", "invite.qr"}, {"minutes", 480}, {"sessions", 1}, {"control", true}};
    EXPECT_EQ(sent[before],
              (json{{"cmd", "invite.qr"}, {"minutes", 60}, {"sessions", 1}, {"control", true}}));
    EXPECT_EQ(sent[before + 1], expected);
    EXPECT_EQ(sent[before + 2], expected);
    EXPECT_EQ(picker(i.window, "Acesso")->currentText().toStdString(), "Ver e controlar");
    EXPECT_EQ(picker(i.window, "Vale por")->currentText().toStdString(), "8 h");

    // Once closed, another invitation starts from watching for an hour.
    i.snapshot({{"open", false}});
    ASSERT_TRUE(test::command(i.lab, *i.model,
                              [&] { button(i.window, "Convidar outra pessoa")->click(); }));
    EXPECT_EQ(i.lab.daemon.commands().back(),
              (json{{"cmd", "invite.qr"}, {"minutes", 60}, {"sessions", 1}, {"control", false}}));
}

// One Return never lets a guest see the screen: it refuses, and only "Permitir" lets in.
TEST(InviteWindowTest, ReturnRefusesTheGuestAndPermitirLetsIn) {
    InviteLab i;
    i.openInvite();
    i.snapshot(i.guest({"view_screen", "control_input"}));
    i.window->show();
    EXPECT_FALSE(button(i.window, "Permitir")->isDefault());
    EXPECT_TRUE(button(i.window, "Recusar")->isDefault());
    const size_t before = i.lab.daemon.commands().size();
    ASSERT_TRUE(test::command(i.lab, *i.model, [&] { QTest::keyClick(i.window, Qt::Key_Return); }));
    ASSERT_EQ(i.lab.daemon.commands().size(), before + 1);
    EXPECT_EQ(i.lab.daemon.commands().back(), (json{{"cmd", "pair.reject"}}));
    // The script still reports the guest after the refusal, so "Permitir" remains usable. The
    // approval names the device, which ties it to the guest on screen.
    ASSERT_TRUE(test::command(i.lab, *i.model, [&] { button(i.window, "Permitir")->click(); }));
    EXPECT_EQ(i.lab.daemon.commands().back(), (json{{"cmd", "pair.approve"}, {"device", "D1:E2"}}));
}

TEST(InviteWindowTest, CancelarClosesAtOnceEvenWithoutADaemon) {
    InviteLab i;
    i.openInvite();
    i.window->show();
    i.lab.daemon.stop();
    // Clicked without test::command(), so no round trip to the daemon is waited for: the window
    // has to hide within the click itself.
    button(i.window, "Cancelar")->click();
    EXPECT_FALSE(i.window->isVisible());
}

// An invitation code nobody sees must not stay valid: closing the window over it ends it. A
// guest who read it keeps waiting for the owner's answer.
TEST(InviteWindowTest, ClosingTheWindowOverTheCodeEndsIt) {
    for (const bool guest : {false, true}) {
        SCOPED_TRACE(guest ? "a guest waits" : "the code is shown");
        InviteLab i;
        i.openInvite();
        if (guest) i.snapshot(i.guest({"view_screen"}));
        i.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(i.window));
        QTest::keyClick(i.window, Qt::Key_Escape);
        EXPECT_FALSE(i.window->isVisible());
        // This poll goes to the daemon between the key and the count, so a "pair.close" sent on
        // closing has had its turn. That matters most for the guest, where the expected count is
        // zero.
        ASSERT_TRUE(test::pollOnce(i.lab, *i.model));
        EXPECT_EQ(i.lab.daemon.count("pair.close"), guest ? 0u : 1u);
    }
}

// openInvite() of the lab is not used here, since it would open the invitation window itself; the
// click has to do that.
TEST(InviteWindowTest, TheQRWindowHandsAnOpenInvitationOver) {
    InviteLab i;
    i.pairing = {{"open", true}, {"qr", true}, {"seconds_left", 50}};
    ASSERT_TRUE(test::command(i.lab, *i.model, [&] { i.model->openInvite(true); }));
    ASSERT_TRUE(i.windows->open("pairing-qr"));
    QWidget* qrWindow = i.windows->window("pairing-qr");
    button(qrWindow, "Mostrar o convite")->click();
    EXPECT_FALSE(qrWindow->isVisible());
    auto* invite = static_cast<InviteWindow*>(i.windows->window("invite"));
    ASSERT_TRUE(invite);
    EXPECT_TRUE(invite->isVisible());
    // The code is drawn already on arrival, with no further command in between.
    EXPECT_FALSE(invite->qrPixmap().isNull());
}

} // namespace
} // namespace vx
