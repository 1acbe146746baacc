// Every window of the tray app, its panel and its questions, in the states a person meets, on
// the screens people have (1280x800 and 1920x1080), with a window manager (openbox) and a tray
// (trayer) taking the top of the screen: each window's frame inside the screen's free area, each
// control wholly inside its window (nothing cut by an edge or by a scroll area's side), each
// text whole or ending in "…", each button and switch as wide as its text. A picture of every
// state is kept under screenshots/screenfit for a person to look at.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "apps/vx-host-menu/BrandGlyph.h"
#include "apps/vx-host-menu/FittedLabel.h"
#include "apps/vx-host-menu/HostMenuApp.h"
#include "apps/vx-host-menu/MenuContent.h"
#include "apps/vx-host-menu/MenuPanel.h"
#include "apps/vx-host-menu/MenuWindows.h"
#include "apps/vx-host-menu/PanelContent.h"
#include "apps/vx-host-menu/RowDisclosureLabel.h"
#include "apps/vx-host-menu/WrappingCheckBox.h"
#include "menu/MenuTestSupport.h"
#include "menuapp/QtTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

/// The screen, its window manager and its tray. Qt keeps its display until the process ends, so
/// one process has one desktop.
struct Desktop {
    int width;
    int height;
    test::XvfbServer xvfb;
    /// Where Qt keeps what its dialogs remember (the folder chooser's history, as wide as the
    /// longest folder it lists): this run's own, not the user's.
    test::TempDir config;
    std::unique_ptr<test::ChildProcess> wm;
    std::unique_ptr<test::ChildProcess> tray;
    std::string problem;

    Desktop(int w, int h) : width(w), height(h), xvfb(w, h) {
        if (!xvfb.ok()) {
            problem = "Xvfb did not start";
            return;
        }
        wm = std::make_unique<test::ChildProcess>("exec env " + xvfb.env() +
                                                  "openbox --sm-disable 2>/dev/null");
        if (!test::waitUntil(
                [&] {
                    return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                           std::string::npos;
                },
                20s)) {
            problem = "openbox did not come up";
            return;
        }
        // A tray along the top that keeps windows off its strip, as a desktop's panel does. On
        // a busy machine, about one start in ten maps its panel while openbox, though it already
        // names itself, does not yet manage new windows: the panel then stays unmanaged and
        // takes no room for good. A tray started again is managed.
        for (int attempt = 0; attempt < 4; ++attempt) {
            tray.reset(); // the tray's selection is free before the next one asks for it
            tray = std::make_unique<test::ChildProcess>(
                "exec env " + xvfb.env() +
                "trayer --edge top --align right --widthtype request --height 24 "
                "--SetDockType true --SetPartialStrut true --transparent false 2>/dev/null");
            if (test::waitUntil(
                    [&] {
                        return x("xprop -root _NET_WORKAREA").find("= 0, 24,") !=
                               std::string::npos;
                    },
                    5s))
                return;
        }
        problem = "the tray took no room: " + x("xprop -root _NET_WORKAREA");
    }
    std::string x(const std::string& command) const {
        return test::run(xvfb.env() + command + " 2>/dev/null").out;
    }
    std::string size() const { return fmt::format("{}x{}", width, height); }
};

Desktop* theDesktop = nullptr;

bool haveTools(std::string& missing) {
    for (const char* tool : {"openbox", "trayer", "import", "xprop"})
        if (!test::haveProgram(tool)) {
            missing = tool;
            return false;
        }
    return true;
}

std::string describe(QWidget* w) {
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) text = c->currentText();
    return fmt::format("{} \"{}\"", w->metaObject()->className(), text.left(60).toStdString());
}

std::string str(const QRect& r) {
    return fmt::format("{}x{}+{}+{}", r.width(), r.height(), r.x(), r.y());
}

/// The scroll area whose scrolled content holds `w`, if any.
QScrollArea* scrolledBy(QWidget* w, QWidget* window) {
    for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p);
            area && area->widget() && area->widget()->isAncestorOf(w))
            return area;
    return nullptr;
}

/// Whether `w`'s text shows whole at its size.
std::optional<std::string> cutText(QWidget* w) {
    if (auto* f = qobject_cast<FittedLabel*>(w)) {
        if (f->height() < f->heightForWidth(f->width())) return "fewer lines than it draws";
        return std::nullopt;
    }
    if (auto* l = qobject_cast<QLabel*>(w)) {
        if (l->text().isEmpty() || l->textFormat() == Qt::RichText) return std::nullopt;
        if (l->wordWrap()) {
            if (l->height() < l->heightForWidth(l->width()))
                return fmt::format("{} high, needs {}", l->height(), l->heightForWidth(l->width()));
            return std::nullopt;
        }
        const QFontMetrics fm = l->fontMetrics();
        const QStringList lines = l->text().split(QLatin1Char('\n'));
        for (const QString& line : lines)
            if (fm.horizontalAdvance(line) > l->contentsRect().width())
                return fmt::format("{} wide, needs {}", l->contentsRect().width(),
                                   fm.horizontalAdvance(line));
        if (l->contentsRect().height() < int(lines.size()) * fm.height()) return "lines cut off";
        return std::nullopt;
    }
    if (auto* c = qobject_cast<WrappingCheckBox*>(w)) {
        if (c->height() < c->heightForWidth(c->width())) return "fewer lines than its text";
        if (c->width() < c->minimumSizeHint().width()) return "narrower than a word";
        return std::nullopt;
    }
    if (qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w) ||
        qobject_cast<QToolButton*>(w) || qobject_cast<RowDisclosureLabel*>(w)) {
        auto* b = static_cast<QAbstractButton*>(w);
        if (b->text().isEmpty()) return std::nullopt;
        if (b->width() < b->sizeHint().width())
            return fmt::format("{} wide, needs {}", b->width(), b->sizeHint().width());
        // A push button's text keeps clear of its border, as a person reads it.
        if (qobject_cast<QPushButton*>(w)) {
            const int text = b->fontMetrics().horizontalAdvance(QString(b->text()).remove('&'));
            if (b->width() - text < 16)
                return fmt::format("text {} in a button {} wide", text, b->width());
        }
        return std::nullopt;
    }
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        if (c->width() < c->minimumSizeHint().width())
            return fmt::format("{} wide, needs {}", c->width(), c->minimumSizeHint().width());
    }
    return std::nullopt;
}

fs::path shotFile(const std::string& name) {
    const fs::path dir = fs::path(VX_BINARY_DIR) / "screenshots" / "screenfit";
    fs::create_directories(dir);
    return dir / (theDesktop->size() + "-" + name + ".png");
}

/// The window fits the screen and shows every one of its controls whole; a picture is kept.
void expectFits(QWidget* window, const std::string& state) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(window);
    const QRect area = window->screen()->availableGeometry();
    // Groups just opened and texts just changed have their layout still to come.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    // The frame as the window system last told it; the widget's own copy can lag behind.
    const auto frame = [window] {
        QWindow* handle = window->windowHandle();
        return handle ? handle->frameGeometry() : window->frameGeometry();
    };
    // The window manager frames a new window and the window settles where it keeps itself.
    const bool framed = test::spinUntil(
        [&] {
            QWindow* handle = window->windowHandle();
            if (!handle || !handle->isExposed()) return false;
            const bool decorated = !(window->windowFlags() & Qt::FramelessWindowHint) &&
                                   !(window->windowFlags() & Qt::X11BypassWindowManagerHint);
            if (decorated && handle->frameMargins().isNull()) return false;
            // A window of fixed size has taken it.
            if (window->minimumSize() == window->maximumSize() &&
                window->size() != window->minimumSize())
                return false;
            return area.contains(frame());
        },
        10s);
    EXPECT_TRUE(framed) << "frame " << str(frame()) << " in the free area " << str(area);
    EXPECT_TRUE(area.contains(frame()))
        << "frame " << str(frame()) << " in the free area " << str(area);

    auto all = window->findChildren<QWidget*>();
    for (QWidget* c : all) {
        if (!c->isVisibleTo(window) || c->isWindow() || c->width() <= 0 || c->height() <= 0)
            continue;
        const QRect whole(c->mapTo(window, QPoint(0, 0)), c->size());
        QScrollArea* scroller = scrolledBy(c, window);
        QRect seen = whole;
        for (QWidget* p = c->parentWidget(); p && p != window; p = p->parentWidget()) {
            QRect clip(p->mapTo(window, QPoint(0, 0)), p->size());
            // Scrolled content is cut above and below by design, never at the sides; the
            // scroll area itself is checked inside its window as a control of its own.
            if (scroller) {
                clip.setTop(whole.top());
                clip.setBottom(whole.bottom());
            }
            seen &= clip;
        }
        QRect inWindow = window->rect();
        if (scroller) {
            inWindow.setTop(whole.top());
            inWindow.setBottom(whole.bottom());
        }
        seen &= inWindow;
        EXPECT_EQ(str(seen), str(whole)) << describe(c) << " is cut";
        if (const auto cut = cutText(c)) ADD_FAILURE() << describe(c) << ": " << *cut;
    }
    window->repaint();
    QCoreApplication::processEvents();
    const auto file = shotFile(state);
    const auto r = test::run(theDesktop->xvfb.env() + "import -window root " +
                             test::shellQuote(file.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
}

/// One device as the daemon lists it.
json device(int n, const std::string& profile, const std::string& status) {
    json d = {{"id", fmt::format("dev{:04}aaaa", n)},
              {"short_id", fmt::format("D{:03}-7F3A", n)},
              {"name", n % 2 ? fmt::format("iPhone de Ana Beatriz {}", n)
                             : fmt::format("iPad Pro da família {}", n)},
              {"capabilities",
               {"view_screen", "control_input", "clipboard", "file_transfer", "agents_read",
                "agents_prompt", "agents_approve"}},
              {"profile", profile},
              {"status", status},
              {"sessions_used", 1}};
    if (profile == "guest") {
        d["expires_at"] = "2026-03-02T14:05:00Z";
        d["session_limit"] = 1;
    }
    return d;
}

json devices(int count) {
    json list = json::array();
    const char* profiles[] = {"full", "view_only", "guest"};
    const char* statuses[] = {"active", "active", "expired", "used"};
    for (int i = 0; i < count; ++i)
        list.push_back(device(i + 1, profiles[i % 3], statuses[i % 4]));
    return list;
}

/// Keeps the pop-up panel up while the test looks at it: the window manager may hand the focus
/// elsewhere (to a window the test opened), which would take a real panel down.
class KeepUp final : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override {
        return event->type() == QEvent::WindowDeactivate;
    }
};

/// The app's model over a scripted daemon, its windows and its panel by the tray icon.
struct App {
    test::MenuLab lab;
    json status = {{"ok", true}};
    json deviceList = json::array();
    /// The connected device, as the daemon describes it.
    std::optional<std::string> client;
    std::string qr = "vxpair1:" + test::repeat("AbCdEfGhIj", 40);
    std::shared_ptr<HostMenuModel> model;
    std::unique_ptr<MenuWindows> windows;
    std::unique_ptr<MenuPanel> panel;
    QSystemTrayIcon tray;
    KeepUp keepUp;

    App() {
        lab.daemon.script([this](const json& r) -> json {
            const std::string cmd = r.value("cmd", "");
            if (cmd == "status") return status;
            if (cmd == "devices") return {{"ok", true}, {"devices", deviceList}};
            if (cmd == "pair.qr" || cmd == "invite.qr") return {{"ok", true}, {"qr", qr}};
            return {{"ok", true}};
        });
        EXPECT_TRUE(lab.daemon.start());
        model = test::startedModel(lab, lab.environment());
        windows = std::make_unique<MenuWindows>(model);
        panel = std::make_unique<MenuPanel>([this](QWidget* parent) {
            return makePanelContent(
                model, [this](const std::string& id) { windows->open(id); }, parent);
        });
        model->setOnChange([this] {
            windows->sync();
            panel->sync();
        });
        tray.setIcon(BrandGlyph::icon(model->menuIcon()));
        tray.show();
    }
    ~App() {
        model->setOnChange(nullptr);
        panel.reset();
        windows.reset();
    }

    /// The daemon answers so; applied with the device list.
    void daemon(json reply, json list = json::array()) {
        status = std::move(reply);
        deviceList = std::move(list);
        ASSERT_TRUE(test::command(lab, *model, [&] { model->control({{"cmd", "pair.status"}}); }));
        model->clearError();
    }
    void pairing(json p, json list = json::array()) {
        json reply = {{"ok", true},
                      {"host", "estúdio-da-casa"},
                      {"fingerprint", "3F9A-77C2-01BD-E4A0"},
                      {"routes",
                       {{"lan", {"192.168.1.20"}},
                        {"tailnet", {"100.101.102.103"}},
                        {"magic_dns", "estudio-da-casa.tail1234.ts.net"}}},
                      {"pairing", std::move(p)}};
        if (client) reply["client"] = *client;
        daemon(std::move(reply), std::move(list));
    }

    /// A fresh panel by the icon, with its groups as asked.
    QWidget* openPanel(bool advanced, bool experimental) {
        QRect icon = tray.geometry();
        if (!icon.isValid()) {
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            icon = QRect(screen.right() - 24, 0, 24, 24);
        }
        if (panel->window()) panel->window()->close();
        panel->toggleAt(icon);
        QWidget* w = panel->window();
        if (!w) return nullptr;
        // Seen before the panel's own filter, which was installed first.
        w->installEventFilter(&keepUp);
        for (auto* label : w->findChildren<RowDisclosureLabel*>()) {
            const bool open = label->text() == QStringLiteral("Avançado") ? advanced : experimental;
            if (label->isExpanded() != open) label->click();
        }
        return w;
    }
    MenuContent* content() const {
        return panel->window() ? panel->window()->findChild<MenuContent*>() : nullptr;
    }
    QWidget* open(const std::string& identifier) {
        EXPECT_TRUE(windows->open(identifier));
        return windows->window(identifier);
    }
};

QAbstractButton* buttonIn(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QAbstractButton*>())
        if (b->text() == text && b->isVisibleTo(window)) return b;
    return nullptr;
}

void everyWindowFits(int width, int height) {
    std::string missing;
    if (!haveTools(missing)) GTEST_SKIP() << missing << " is not installed";
    const bool here = !QCoreApplication::instance() ||
                      (theDesktop && theDesktop->width == width && theDesktop->height == height &&
                       QGuiApplication::platformName() == QStringLiteral("xcb"));
    if (!here) {
        // This process already shows another screen: the test runs alone in a new one.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        const auto r =
            test::run("/proc/self/exe --gtest_filter=" + test::shellQuote(name) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        return;
    }
    if (!theDesktop) {
        theDesktop = new Desktop(width, height);
        if (!theDesktop->problem.empty()) GTEST_SKIP() << theDesktop->problem;
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DISPLAY", theDesktop->xvfb.display().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", theDesktop->config.path().c_str(), 1);
    }
    test::application();
    ASSERT_TRUE(HostMenuApp::speakPortuguese()) << "qt6-translations-l10n is not installed";
    ASSERT_TRUE(test::spinUntil([] {
        QScreen* s = QGuiApplication::primaryScreen();
        return s && s->availableGeometry().top() == 24;
    })) << "Qt does not see the tray's strip";

    App app;
    const json closed = {{"open", false}};
    const std::string longLine =
        "2026-03-02 14:05:07.123 ⚠️ vx-host-proto: porta UDP 47000 ocupada por outro processo; "
        "tentando de novo em 16 s (endereço 0.0.0.0:47000, errno 98 Address already in use)";

    // The panel: stopped after a kill, the daemon's lines under "Abrir log", a long folder name.
    app.daemon({{"ok", false}});
    app.model->setFilesFolder("/home/ana/Documentos/Compartilhada com a família inteira");
    app.model->exited(HostExit{9, true});
    for (int i = 0; i < 4; ++i)
        app.model->output(longLine);
    expectFits(app.openPanel(false, false), "panel-stopped");
    expectFits(app.openPanel(true, true), "panel-log-open");
    // A crash waiting for its restart.
    app.model->restartEvent(HostSupervisor::Scheduled{5, 5, 16.0, HostExit{4, false}});
    expectFits(app.openPanel(false, false), "panel-restarting");

    // Reachable, with 0, 2 and 8 devices, collapsed and expanded.
    for (int count : {0, 2, 8}) {
        app.pairing(closed, devices(count));
        expectFits(app.openPanel(false, false), fmt::format("panel-{}-devices", count));
        expectFits(app.openPanel(true, true), fmt::format("panel-{}-devices-expanded", count));
    }
    // A device connected and another asking to pair; then the questions of the panel.
    app.client = "iPhone de Ana Beatriz Figueiredo por QUIC";
    app.pairing(
        {{"open", true},
         {"pending",
          {{"name", "iPad Pro da família"}, {"device", "7F3A-9C01-22BD"}, {"code", "482 913"}}}},
        devices(2));
    expectFits(app.openPanel(false, false), "panel-request");
    {
        auto* revoke = buttonIn(app.panel->window(), QStringLiteral("Revogar"));
        ASSERT_TRUE(revoke);
        revoke->click();
        ASSERT_TRUE(app.content()->revokeConfirmation());
        expectFits(app.content()->revokeConfirmation(), "panel-revoke-question");
        app.content()->revokeConfirmation()->reject();
        ASSERT_TRUE(test::spinUntil([&] { return !app.content()->revokeConfirmation(); }));
        auto* quit = buttonIn(app.panel->window(), QStringLiteral("Sair"));
        ASSERT_TRUE(quit);
        quit->click();
        ASSERT_TRUE(app.content()->quitConfirmation());
        expectFits(app.content()->quitConfirmation(), "panel-quit-question");
        app.content()->quitConfirmation()->reject();
        ASSERT_TRUE(test::spinUntil([&] { return !app.content()->quitConfirmation(); }));
    }
    // Qt's folder chooser, in the app's language. The folder set above does not exist, so the
    // chooser opens in the working directory: one of a fixed length, not wherever the suite runs
    // (its "Look in" list is as wide as the path it shows).
    {
        const fs::path before = fs::current_path();
        fs::current_path("/tmp");
        struct Back {
            fs::path to;
            ~Back() { fs::current_path(to); }
        } back{before};
        QWidget* panelWindow = app.openPanel(true, false);
        auto* choose = buttonIn(panelWindow, QStringLiteral("Escolher…"));
        ASSERT_TRUE(choose);
        bool looked = false;
        QTimer::singleShot(0, [&] {
            QFileDialog* dialog = nullptr;
            test::spinUntil([&] {
                dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                return dialog != nullptr;
            });
            if (!dialog) return;
            expectFits(dialog, "folder-chooser");
            std::vector<std::string> english;
            for (auto* w : dialog->findChildren<QWidget*>()) {
                QString text;
                if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
                if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
                text.remove(QLatin1Char('&'));
                for (const char* word : {"Cancel", "Look in:", "File name:", "Directory:"})
                    if (text == QLatin1String(word)) english.push_back(word);
            }
            EXPECT_TRUE(english.empty()) << fmt::format("{}", fmt::join(english, ", "));
            EXPECT_TRUE(buttonIn(dialog, QStringLiteral("Cancelar")));
            looked = true;
            dialog->reject();
        });
        choose->click();
        EXPECT_TRUE(looked);
        panelWindow->close();
    }

    // The windows, each state as the daemon leads it there.
    const json ana = {{"name", "iPad Pro da família"}, {"device", "7F3A-9C01-22BD"}};
    const auto request = [&](json extra) {
        json p = ana;
        p.update(extra);
        return json{{"open", true}, {"seconds_left", 104}, {"pending", p}};
    };
    app.client.reset();
    struct Step {
        std::string name;
        std::string window;
        std::function<void()> drive;
    };
    const std::vector<Step> steps{
        {"pairing-open", "pairing",
         [&] {
             app.pairing({{"open", true}, {"seconds_left", 104}});
         }},
        {"pairing-exchanging", "pairing", [&] { app.pairing(request(json::object())); }},
        {"pairing-code", "pairing",
         [&] {
             app.pairing(request({{"code", "482 913"}}));
         }},
        {"pairing-approved", "pairing",
         [&] {
             app.pairing(request({{"code", "482 913"}, {"host_approved", true}}));
         }},
        {"pairing-closed", "pairing",
         [&] {
             app.pairing(
                 {{"open", false}, {"last", "iPad Pro da família: recusado no computador"}});
         }},
        {"qr-generating", "pairing-qr",
         [&] {
             app.pairing({{"open", true}, {"qr", true}});
         }},
        {"qr-shown", "pairing-qr",
         [&] {
             app.pairing({{"open", true}, {"qr", true}, {"seconds_left", 178}});
             ASSERT_TRUE(
                 test::command(app.lab, *app.model, [&] { app.model->openQRPairing(true); }));
         }},
        {"qr-shown-access-open", "pairing-qr",
         [&] {
             auto* disclosure =
                 buttonIn(app.windows->window("pairing-qr"), QStringLiteral("Acesso oferecido"));
             ASSERT_TRUE(disclosure);
             disclosure->click();
         }},
        {"qr-code-request", "pairing-qr",
         [&] {
             app.pairing(request({{"code", "482 913"}, {"qr", true}}));
         }},
        {"qr-closed", "pairing-qr", [&] { app.pairing(closed); }},
        {"invite-shown", "invite",
         [&] {
             app.pairing({{"open", true}, {"qr", true}, {"seconds_left", 178}});
             ASSERT_TRUE(test::command(app.lab, *app.model, [&] { app.model->openInvite(true); }));
         }},
        {"qr-invite-open", "pairing-qr", [] {}},
        {"invite-guest", "invite",
         [&] {
             app.pairing(request({{"invite", true},
                                  {"qr", true},
                                  {"capabilities", {"view_screen", "control_input"}}}));
         }},
        {"invite-generating", "invite",
         [&] {
             app.pairing(request({{"code", "482 913"}}));
         }},
        {"invite-closed", "invite",
         [&] {
             app.pairing({{"open", false}, {"last", "Ana: convite usado"}});
         }},
        {"onboarding-missing", "onboarding",
         [&] {
             app.lab.screen = false;
             app.lab.access = false;
             ASSERT_TRUE(test::pollOnce(app.lab, *app.model));
         }},
        {"onboarding-all-set", "onboarding",
         [&] {
             app.lab.screen = true;
             app.lab.access = true;
             ASSERT_TRUE(test::pollOnce(app.lab, *app.model));
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // One window at a time on the pictures; the one shown stays open through its states.
        for (const char* id : {"pairing", "pairing-qr", "invite", "onboarding"})
            if (QWidget* other = app.windows->window(id); other && id != step.window) other->hide();
        step.drive();
        expectFits(app.open(step.window), step.name);
    }
}

TEST(ScreenFitTest, EveryWindowAndThePanelFitA1280x800Screen) {
    everyWindowFits(1280, 800);
}

TEST(ScreenFitTest, EveryWindowAndThePanelFitA1920x1080Screen) {
    everyWindowFits(1920, 1080);
}

} // namespace
} // namespace vx
