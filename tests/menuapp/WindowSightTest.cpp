// The pairing, invitation and onboarding windows as a person sees them: each opened by its
// identifier on a private X screen, driven through its states by the scripted daemon, grabbed
// from the X server (the pictures are kept), read back by tesseract (each state's title, the
// big code's digits) and by zbarimg (the QR codes, the longest one the daemon can make too).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <QWindow>

#include "VXLink/VXPairingQR.h"
#include "apps/vx-host-menu/MenuWindows.h"
#include "menu/MenuTestSupport.h"
#include "menuapp/QtTestSupport.h"
#include "support/ImageMagick.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

/// The X screen of this test process. Qt keeps its connection until the process ends, so the
/// server stays too (it ends with the process).
test::XvfbServer& screen() {
    static auto* xvfb = new test::XvfbServer(1024, 768);
    return *xvfb;
}

bool tools(std::string& missing) {
    for (const char* tool : {"import", "tesseract", "zbarimg", "convert"})
        if (!test::haveProgram(tool)) {
            missing = tool;
            return false;
        }
    return true;
}

/// Letters and digits only, lower case, accents dropped: what OCR and the text have in common.
std::string plain(const std::string& text) {
    const QString decomposed =
        QString::fromStdString(text).normalized(QString::NormalizationForm_D).toLower();
    std::string out;
    for (QChar c : decomposed)
        if (c.unicode() < 0x80 && c.isLetterOrNumber()) out += char(c.unicode());
    return out;
}

struct Sight {
    test::MenuLab lab;
    json pairing = json::object();
    std::string qr = "vxpair1:AAAA";
    std::shared_ptr<HostMenuModel> model;
    std::unique_ptr<MenuWindows> windows;

    Sight() {
        lab.daemon.script([this](const json& r) -> json {
            const std::string cmd = r.value("cmd", "");
            if (cmd == "status")
                return {{"ok", true},
                        {"fingerprint", "AB:CD:EF:01"},
                        {"routes", {{"lan", {"192.168.1.20"}}}},
                        {"pairing", pairing}};
            if (cmd == "pair.qr" || cmd == "invite.qr") return {{"ok", true}, {"qr", qr}};
            return {{"ok", true}};
        });
        EXPECT_TRUE(lab.daemon.start());
        model = test::startedModel(lab, lab.environment());
        windows = std::make_unique<MenuWindows>(model);
        model->setOnChange([this] { windows->sync(); });
    }
    ~Sight() { model->setOnChange(nullptr); }
    void snapshot(json p) {
        pairing = std::move(p);
        ASSERT_TRUE(test::pollOnce(lab, *model));
    }
    template <typename F> void command(F&& f) { ASSERT_TRUE(test::command(lab, *model, f)); }

    /// The window of `identifier`, shown, as the X server has it now; kept as `name`.
    fs::path look(const std::string& identifier, const std::string& name) {
        EXPECT_TRUE(windows->open(identifier));
        QWidget* w = windows->window(identifier);
        EXPECT_TRUE(
            test::spinUntil([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
        w->repaint();
        QCoreApplication::processEvents();
        // No wrapped text is cut off, nor squeezed by its page or the window.
        auto all = w->findChildren<QWidget*>();
        all.push_back(w);
        for (QWidget* c : all)
            if (c->isVisibleTo(w) && c->hasHeightForWidth()) {
                auto* l = qobject_cast<QLabel*>(c);
                EXPECT_GE(c->height(), c->heightForWidth(c->width()))
                    << (l ? l->text().toStdString() : c->metaObject()->className());
            }
        const fs::path dir = fs::path(VX_BINARY_DIR) / "screenshots" / "menuapp";
        fs::create_directories(dir);
        const fs::path file = dir / ("window-" + name + ".png");
        const auto r = test::run(screen().env() + "import -window " + std::to_string(w->winId()) +
                                 " " + test::shellQuote(file.string()) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return file;
    }
};

/// What tesseract reads in the picture as grabbed and enlarged twice: each size reads some lines
/// the other misreads ("QR" as "OR"). One thread: under load its default threads crawl.
std::string ocr(const fs::path& picture) {
    const fs::path big = picture.parent_path() / (picture.stem().string() + "-x2.png");
    test::run(test::imageMagick() + " " + test::shellQuote(picture.string()) + " -scale 200% " +
              test::shellQuote(big.string()));
    std::string out;
    for (const auto& file : {picture, big})
        out += test::run("OMP_THREAD_LIMIT=1 tesseract " + test::shellQuote(file.string()) +
                         " stdout -l por 2>/dev/null")
                   .out;
    fs::remove(big);
    return out;
}

std::string qrIn(const fs::path& picture) {
    return test::readQRCode(picture);
}

class WindowSightTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        if (!tools(missing)) GTEST_SKIP() << missing << " is not installed";
        if (!screen().ok()) GTEST_SKIP() << "Xvfb did not start";
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DISPLAY", screen().display().c_str(), 1);
        test::application();
    }
};

TEST_F(WindowSightTest, EveryStateReadsAsItsTitle) {
    Sight s;
    struct Step {
        const char* name;
        const char* window;
        std::function<void()> drive;
        std::string title;
    };
    const json code{{"name", "Ana"}, {"device", "d1"}, {"code", "123 456"}};
    const std::vector<Step> steps{
        {"pairing-exchanging", "pairing",
         [&] {
             s.snapshot({{"open", true}, {"pending", {{"name", "Ana"}, {"device", "d1"}}}});
         },
         "Ana quer parear"},
        {"pairing-code", "pairing",
         [&] {
             s.snapshot({{"open", true}, {"pending", code}});
         },
         "Ana quer parear"},
        {"pairing-open", "pairing",
         [&] {
             s.snapshot({{"open", true}, {"seconds_left", 42}});
         },
         "Pareamento aberto"},
        {"pairing-closed", "pairing",
         [&] {
             s.snapshot({{"open", false}});
         },
         "Pareamento fechado"},
        {"qr-code-request", "pairing-qr",
         [&] {
             s.snapshot({{"open", true}, {"qr", true}, {"pending", code}});
         },
         "Ana pediu pelo código"},
        {"qr-generating", "pairing-qr",
         [&] {
             s.snapshot({{"open", true}, {"qr", true}});
         },
         "Gerando o QR"},
        {"qr-shown", "pairing-qr", [&] { s.command([&] { s.model->openQRPairing(true); }); },
         "Leia com o aparelho"},
        {"qr-invite-open", "pairing-qr", [&] { s.command([&] { s.model->openInvite(true); }); },
         "Há um convite aberto"},
        {"invite-shown", "invite", [] {}, "Convite"},
        {"invite-guest", "invite",
         [&] {
             s.snapshot({{"open", true},
                         {"qr", true},
                         {"pending",
                          {{"name", "Bia"},
                           {"device", "d2"},
                           {"invite", true},
                           {"capabilities", {"view_screen"}}}}});
         },
         "Bia quer entrar"},
        {"invite-generating", "invite",
         [&] {
             s.snapshot({{"open", true}, {"pending", code}});
         },
         "Gerando o convite"},
        {"invite-closed", "invite",
         [&] {
             s.snapshot({{"open", false}});
         },
         "Convite fechado"},
        {"onboarding", "onboarding", [] {}, "Configure o Suvo Host"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.drive();
        const auto picture = s.look(step.window, step.name);
        const std::string read = ocr(picture);
        EXPECT_NE(plain(read).find(plain(step.title)), std::string::npos) << read;
        if (std::string(step.name) == "pairing-code") {
            EXPECT_NE(plain(read).find("123456"), std::string::npos) << read;
        }
    }
}

/// The longest pairing text the daemon makes: a 128-byte name, five long routes (its service
/// name among them), the seven capabilities the windows offer, a signature of the largest size.
std::string longestQR(bool invite) {
    const std::string name = test::repeat("Estúdio de gravação ", 7).substr(0, 127) + "X";
    std::vector<std::string> routes{"bonjour:" + name, "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
                                    "2001:0db8:85a3:0000:0000:8a2e:0370:7335",
                                    test::repeat("estudio-de-gravacao-", 10) + ".tail1234.ts.net",
                                    "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240"};
    VXPairingQRBody body(Bytes(65, 0x04), name, routes, 47000, Bytes(16, 0x5A),
                         {"view_screen", "control_input", "clipboard", "file_transfer",
                          "agents_read", "agents_prompt", "agents_approve"},
                         4'000'000'000ULL, invite, invite ? 86'400 : 0, invite ? 1 : 0);
    auto text = VXPairingQR::make(body, [](ByteSpan) { return std::optional(Bytes(72, 0x30)); });
    EXPECT_TRUE(text);
    return text.value_or("");
}

TEST_F(WindowSightTest, TheQRCodesOnTheScreenReadBackExactly) {
    for (const bool invite : {false, true}) {
        for (const std::string& text : {std::string(invite ? "vxinvite1:eyJ2IjoxfQ"
                                                           : "vxpair1:eyJ2"
                                                             "IjoxfQ"),
                                        longestQR(invite)}) {
            SCOPED_TRACE(text.size());
            Sight s;
            s.qr = text;
            s.pairing = {{"open", true}, {"qr", true}, {"seconds_left", 90}};
            if (invite)
                s.command([&] { s.model->openInvite(true); });
            else
                s.command([&] { s.model->openQRPairing(true); });
            const auto picture = s.look(invite ? "invite" : "pairing-qr",
                                        std::string(invite ? "invite" : "qr") +
                                            (text.size() > 100 ? "-longest" : "-short"));
            EXPECT_EQ(qrIn(picture), text);
        }
    }
}

} // namespace
} // namespace vx
