// "Parear por QR" over a scripted daemon: the code it shows reads back as the daemon's text, each
// state's texts, the owner's choices as new "pair.qr" requests, and the redirects.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "apps/vx-host-menu/MenuWindows.h"
#include "apps/vx-host-menu/PairingQRWindow.h"
#include "menu/MenuTestSupport.h"
#include "menuapp/QtTestSupport.h"

namespace vx {
namespace {

using json = nlohmann::json;

// Visibility is taken relative to the window, so the texts can be read before it is shown. Empty
// labels are left out.
std::vector<std::string> shownTexts(QWidget* window) {
    std::vector<std::string> out;
    for (auto* l : window->findChildren<QLabel*>())
        if (l->isVisibleTo(window) && !l->text().isEmpty()) out.push_back(l->text().toStdString());
    return out;
}

// Returns the first widget of type T with exactly this text, hidden or not, and null if there is
// none.
template <typename T> T* named(QWidget* window, const char* text) {
    for (auto* b : window->findChildren<T*>())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

// Unlike the daemon and the model, the window is not ready after construction: it stays null until
// openQR() has run.
struct QRLab {
    test::MenuLab lab;
    json pairing = json::object();
    std::string qr = "vxpair1:AAAA";
    std::shared_ptr<HostMenuModel> model;
    std::unique_ptr<MenuWindows> windows;
    PairingQRWindow* window = nullptr;

    QRLab() {
        test::application();
        lab.daemon.script([this](const json& r) -> json {
            const std::string cmd = r.value("cmd", "");
            if (cmd == "status")
                return {{"ok", true},
                        {"fingerprint", "AB:CD:EF"},
                        {"routes", {{"lan", {"192.168.1.20"}}}},
                        {"pairing", pairing}};
            // Pairing and invitation get the same text back, so the reply alone cannot tell the
            // two apart.
            if (cmd == "pair.qr" || cmd == "invite.qr") return {{"ok", true}, {"qr", qr}};
            return {{"ok", true}};
        });
        EXPECT_TRUE(lab.daemon.start());
        model = test::startedModel(lab, lab.environment());
        windows = std::make_unique<MenuWindows>(model);
        model->setOnChange([this] { windows->sync(); });
    }
    // The callback captures this struct and the model is shared, so it is cleared first.
    ~QRLab() { model->setOnChange(nullptr); }
    void openQR() {
        // The status must already report an open QR pairing when the model polls. The code is then
        // requested, and the window opened last, when there is something to show.
        pairing = {{"open", true}, {"qr", true}, {"seconds_left", 90}};
        ASSERT_TRUE(test::command(lab, *model, [&] { model->openQRPairing(true); }));
        ASSERT_TRUE(windows->open("pairing-qr"));
        // The cast is unchecked and relies on "pairing-qr" naming a window of this class.
        window = static_cast<PairingQRWindow*>(windows->window("pairing-qr"));
    }
    void snapshot(json p) {
        pairing = std::move(p);
        ASSERT_TRUE(test::pollOnce(lab, *model));
    }
};

// The reader works on a file, so the pixmap is saved as a PNG first, which is lossless and keeps
// the modules' edges sharp.
std::string readQR(const QPixmap& pixmap) {
    test::TempDir dir;
    const auto file = (dir / "qr.png").string();
    EXPECT_TRUE(pixmap.save(QString::fromStdString(file)));
    return test::readQRCode(file);
}

TEST(PairingQRWindowTest, TheQRCodeReadsBackAsTheDaemonsText) {
    if (!test::haveProgram("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    // A longer text needs more modules in the same 260 by 260 square, so each one is drawn
    // smaller; this checks that they can still be read.
    const std::string longest =
        "vxpair1:" + test::repeat("Tm9tZSBkZSBhcGFyZWxobyBjb21wcmlkbyBkZW1haXMg", 24);
    for (const std::string& text : {std::string("vxpair1:eyJ2IjoxfQ"), longest}) {
        SCOPED_TRACE(text.size());
        QRLab q;
        // Set before openQR(), since this is the reply that "pair.qr" will get.
        q.qr = text;
        q.openQR();
        ASSERT_TRUE(q.window);
        const QPixmap drawn = q.window->qrPixmap();
        ASSERT_FALSE(drawn.isNull());
        // The size is compared in device-independent units, so it holds on a scaled display where
        // the pixmap has more pixels.
        EXPECT_EQ(drawn.deviceIndependentSize(), QSizeF(260, 260));
        EXPECT_EQ(readQR(drawn), text);
    }
}

TEST(PairingQRWindowTest, EachStateShowsItsTexts) {
    QRLab q;
    q.openQR();
    const auto texts = shownTexts(q.window);
    EXPECT_EQ(texts.front(), "Leia com o aparelho");
    EXPECT_NE(std::ranges::find(texts, "No app do aparelho: + › Ler QR. Vale 90 s e uma vez só."),
              texts.end());
    EXPECT_NE(std::ranges::find(texts, "ID deste computador: AB:CD:EF"), texts.end());
    // The expected line is built from the same single LAN address the script reports, so the test
    // follows the wording summary() uses.
    EXPECT_NE(std::ranges::find(texts, HostRoutes{{"192.168.1.20"}, {}, {}, {}}.summary()),
              texts.end());
    // The switches exist from the start but stay folded away until "Acesso oferecido" is clicked.
    EXPECT_FALSE(named<QCheckBox>(q.window, "Arquivos")->isVisibleTo(q.window));

    // Waiting for a new code.
    q.snapshot({{"open", true}, {"seconds_left", 80}});
    // The pairing is still open but no longer has "qr", so the code and its texts give way to this
    // single line.
    EXPECT_EQ(shownTexts(q.window), std::vector<std::string>{"Gerando o QR…"});

    // A device chose the code instead.
    q.snapshot({{"open", true},
                {"qr", true},
                {"pending", {{"name", "Ana"}, {"device", "d"}, {"code", "123456"}}}});
    EXPECT_EQ(shownTexts(q.window),
              (std::vector<std::string>{"Ana pediu pelo código",
                                        "Um aparelho preferiu o código de 6 dígitos nesta janela: "
                                        "confira o código e aprove."}));
    // Return accepts the redirect: this window closes and the 6-digit code window opens in its
    // place.
    q.window->show();
    QTest::keyClick(q.window, Qt::Key_Return);
    EXPECT_FALSE(q.window->isVisible());
    ASSERT_TRUE(q.windows->window("pairing"));
    EXPECT_TRUE(q.windows->window("pairing")->isVisible());

    // Closed, with a failed command and no result text.
    q.lab.daemon.stop();
    // With the daemon stopped the request fails and leaves an error in the model, which the window
    // must show between its title and the advice.
    ASSERT_TRUE(test::command(q.lab, *q.model, [&] { q.model->openQRPairing(false); }));
    ASSERT_TRUE(q.windows->open("pairing-qr"));
    EXPECT_EQ(shownTexts(q.window),
              (std::vector<std::string>{"Pareamento fechado", *q.model->error(),
                                        "Inicie o host primeiro."}));
    EXPECT_FALSE(named<QPushButton>(q.window, "Parear outro")->isEnabled());
    EXPECT_TRUE(named<QPushButton>(q.window, "Fechar")->isDefault());
}

TEST(PairingQRWindowTest, AnInvitationInTheQRWindowIsNotShownAsAPairingCode) {
    QRLab q;
    q.openQR();
    // This is the state a pairing QR would report too, so the window has to rely on the model
    // having opened an invitation.
    q.pairing = {{"open", true}, {"qr", true}, {"seconds_left", 50}};
    ASSERT_TRUE(test::command(q.lab, *q.model, [&] { q.model->openInvite(true); }));
    EXPECT_EQ(shownTexts(q.window),
              (std::vector<std::string>{"Há um convite aberto",
                                        "Feche o convite para mostrar o QR de pareamento."}));
    // The texts are not enough: the picture itself must be gone as well.
    EXPECT_TRUE(q.window->qrPixmap().isNull());
}

TEST(PairingQRWindowTest, EveryChoiceAsksForANewCode) {
    QRLab q;
    q.openQR();
    // Opening the window has already sent commands, so the new ones are counted from here.
    const size_t before = q.lab.daemon.commands().size();
    auto* validity = q.window->findChildren<QComboBox*>().front();
    EXPECT_EQ(validity->currentText().toStdString(), "Sem prazo");
    // The signal is emitted directly, as a person's choice would do, and does not move the box's
    // own selection. The "7 dias" checked at the end therefore has to be set by the window.
    ASSERT_TRUE(test::command(q.lab, *q.model, [&] { emit validity->activated(2); }));
    named<QToolButton>(q.window, "Acesso oferecido")->click();
    auto* files = named<QCheckBox>(q.window, "Arquivos");
    ASSERT_TRUE(files->isVisibleTo(q.window));
    EXPECT_FALSE(named<QCheckBox>(q.window, "Ver a tela")->isEnabled());
    ASSERT_TRUE(test::command(q.lab, *q.model, [&] { files->click(); }));
    // Snapshots with nothing new send nothing.
    q.snapshot(q.pairing);
    q.snapshot(q.pairing);
    auto sent = q.lab.daemon.commands();
    ASSERT_EQ(sent.size(), before + 2);
    // Seven days in seconds: 7 × 24 × 3600 = 604800.
    EXPECT_EQ(sent[before]["access_seconds"], 604800);
    // Every request is complete: the one caused by the files switch repeats the validity chosen
    // earlier.
    EXPECT_EQ(sent[before + 1]["access_seconds"], 604800);
    std::vector<std::string> caps;
    for (const auto& c : sent[before + 1]["capabilities"])
        caps.push_back(c.get<std::string>());
    // Sorted because only the set of capabilities matters here, not the order they are sent in.
    std::ranges::sort(caps);
    EXPECT_EQ(caps, (std::vector<std::string>{"control_input", "file_transfer", "view_screen"}));
    EXPECT_EQ(validity->currentText().toStdString(), "7 dias");
    EXPECT_TRUE(files->isChecked());
}

// A QR code nobody sees must not stay valid: Esc or the frame's close button ends it, as
// "Cancelar" does. A device that chose the code keeps its request when the window goes.
TEST(PairingQRWindowTest, ClosingTheWindowOverTheCodeEndsIt) {
    // Each case pairs a way of closing the window with the number of "pair.close" commands the
    // daemon must receive.
    const struct {
        const char* what;
        bool code; // a device asked for the 6-digit code instead
        std::function<void(QWidget*)> close;
        size_t closes;
    } cases[] = {
        {"Esc", false, [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, 1},
        {"the close button", false, [](QWidget* w) { w->close(); }, 1},
        {"Esc over a code request", true, [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new lab for each case keeps one case's commands out of the next one's count.
        QRLab q;
        q.openQR();
        if (c.code)
            q.snapshot({{"open", true},
                        {"qr", true},
                        {"pending", {{"name", "Ana"}, {"device", "d"}, {"code", "123456"}}}});
        q.window->show();
        // The key press or close should reach a window that is really on display, so exposure is
        // awaited first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(q.window));
        c.close(q.window);
        EXPECT_FALSE(q.window->isVisible());
        // Requests go one at a time, in order: once a later poll is answered, any close was too.
        ASSERT_TRUE(test::pollOnce(q.lab, *q.model));
        EXPECT_EQ(q.lab.daemon.count("pair.close"), c.closes);
    }
}

} // namespace
} // namespace vx
