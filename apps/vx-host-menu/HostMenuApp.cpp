#include "apps/vx-host-menu/HostMenuApp.h"

#include <linux/close_range.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCursor>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>

#include "VXHostKit/services/HomeDirectory.h"
#include "VXHostKit/services/HostPermissions.h"
#include "VXHostKit/services/HostSupervisor.h"
#include "apps/vx-host-menu/BrandGlyph.h"
#include "apps/vx-host-menu/DbusNotifier.h"
#include "apps/vx-host-menu/MenuPanel.h"
#include "apps/vx-host-menu/MenuWindows.h"
#include "apps/vx-host-menu/QtExecutor.h"
#include "apps/vx-host-menu/WindowStyle.h"
#include "apps/vx-host-menu/model/HostMenuModel.h"
#include "base/PrivateFiles.h"
#include "platform/process/ProgramFile.h"

namespace vx::HostMenuApp {

namespace {

/// The write end of the pipe on which a signal asking the app to end reaches its event loop.
int signalWriteEnd = -1;

void askedToEnd(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalWriteEnd, &byte, 1);
    errno = saved;
}

/// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, a terminal closed) end the app as its "Sair"
/// does: the host it runs is stopped first, not left serving the screen with nobody to watch it.
void endOnSignals(const std::function<void()>& quit) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
    signalWriteEnd = ends[0];
    auto* notifier = new QSocketNotifier(ends[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [fd = ends[1], quit] {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        quit();
    });
    struct sigaction action {};
    action.sa_handler = askedToEnd;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

/// Qt aborts when it cannot reach its display; the owner gets a sentence instead.
bool displayReachable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return true;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = c && !xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    return ok;
}

std::string smokeLine() {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    return std::string("vx-host-menu ok: host junto=") +
           flag(HostSupervisor::bundledHost().has_value()) +
           ", Gravação de Tela=" + flag(HostPermissions::screenRecording()) +
           ", Acessibilidade=" + flag(HostPermissions::accessibility()) + "\n";
}

/// Where a second launch finds the first: ~/.vextor/menu.sock.
QString instancePath() {
    return QString::fromStdString((homeDirectory() / ".vextor" / "menu.sock").string());
}

/// Asks an app that already runs to show its onboarding window; whether one answered.
bool handedToRunningApp(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000)) return false;
    socket.write("onboarding\n");
    const bool sent = socket.waitForBytesWritten(1000);
    // The first app hangs up once it has shown its windows: a launch that ends has been heard.
    if (sent) socket.waitForDisconnected(2000);
    socket.disconnectFromServer();
    return sent;
}

/// The longest request a second launch sends, with room to spare.
constexpr qint64 kMaxRequest = 64;

} // namespace

bool speakPortuguese() {
    const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
    QLocale::setDefault(brazil);
    static QTranslator* qtTexts = nullptr;
    if (qtTexts) return true;
    auto* texts = new QTranslator(QCoreApplication::instance());
    if (!texts->load(brazil, QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete texts;
        return false;
    }
    QCoreApplication::installTranslator(texts);
    qtTexts = texts;
    return true;
}

// Set by an app that gave way to its upgraded program while it ran the host.
constexpr const char* kResumeHost = "VX_HOST_MENU_RESUME_HOST";

int run(int argc, char** argv) {
    // As started: QApplication takes its own options out of argv.
    const std::vector<std::string> arguments(argv, argv + argc);
    const char* resume = std::getenv(kResumeHost);
    const bool resumeHost = resume && std::string_view(resume) == "1";
    ::unsetenv(kResumeHost);
    if (!displayReachable()) {
        const char* display = std::getenv("DISPLAY");
        std::cerr << "vx-host-menu: não consegui abrir a tela X (DISPLAY="
                  << (display ? display : "") << ")" << std::endl;
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("vx-host-menu"));
    QApplication::setApplicationDisplayName(QStringLiteral("Suvo Host"));
    WindowStyle::styleApplication();
    if (!speakPortuguese())
        std::cerr << "aviso: as traduções do Qt não estão instaladas (qt6-translations-l10n); "
                     "os diálogos do Qt ficam em inglês"
                  << std::endl;

    const bool smoke = std::getenv("VX_MENU_SMOKE") != nullptr;
    // One app per user: two would supervise two daemons on one socket.
    const QString path = instancePath();
    if (!smoke && handedToRunningApp(path)) return 0;

    auto executor = std::make_shared<QtExecutor>(&app);
    auto notifier = std::make_shared<DbusNotifier>();
    auto environment = HostMenuModel::Environment::standard(executor);
    environment.notifier = notifier;
    // exit, not quit: Qt 6's quit asks each window to close first and gives up when one
    // refuses, as the set-up window does (it only hides), so the app would stay.
    environment.terminate = [] { QCoreApplication::exit(0); };
    environment.resumeHost = resumeHost;
    environment.relaunch = [arguments](bool resumeHost) -> std::optional<std::string> {
        // The upgraded program in this one's place, in the same process: nothing of the old
        // one stays open in it (the one-app socket, the X connection, the tray icon's).
        const ProgramFile program = ProgramFile::self();
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (resumeHost) ::setenv(kResumeHost, "1", 1);
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        ::execv(program.path().c_str(), argv.data());
        const int error = errno;
        const std::string why = program.path().string() + ": " + std::strerror(error);
        ::unsetenv(kResumeHost);
        std::cerr << "aviso: não consegui abrir a versão nova do vx-host-menu (" << why << ")"
                  << std::endl;
        return why;
    };
    environment.showAbout = [](const std::string& version, const std::string& credits,
                               const std::optional<std::string>& commit) {
        // The version first, as an About panel shows it; the revision small, for a bug report.
        QString text = QStringLiteral("<p><b>Suvo Host</b><br>%1</p><p>%2</p>")
                           .arg(QString::fromStdString(version).toHtmlEscaped(),
                                QString::fromStdString(credits).toHtmlEscaped());
        if (commit)
            text += QStringLiteral("<p><small>Commit %1</small></p>")
                        .arg(QString::fromStdString(commit->substr(0, 12)).toHtmlEscaped());
        QMessageBox::about(nullptr, QStringLiteral("Sobre o Suvo Host"), text);
    };
    auto model = HostMenuModel::create(std::move(environment));
    endOnSignals([weak = std::weak_ptr<HostMenuModel>(model)] {
        if (auto m = weak.lock()) m->quit();
    });

    QSystemTrayIcon tray;
    auto shown = std::make_shared<std::optional<HostMenuModel::MenuIcon>>();
    const auto follow = [&tray, shown, raw = model.get()] {
        const auto icon = raw->menuIcon();
        if (*shown == icon) return;
        *shown = icon;
        tray.setIcon(BrandGlyph::icon(icon));
        tray.setToolTip(BrandGlyph::label(icon));
    };
    follow();
    MenuWindows windows(model);
    MenuPanel panel([model, &windows](QWidget* parent) {
        return makePanelContent(
            model, [&windows](const std::string& id) { windows.open(id); }, parent);
    });
    model->setOnChange([&windows, &panel, follow] {
        follow();
        windows.sync();
        panel.sync();
    });
    // A click on an approval notification opens its window.
    notifier->openPairing = [&windows](bool invite) {
        windows.open(invite ? "invite" : "pairing");
    };
    // Without a notification server the tray icon says it; a click on an approval message opens
    // its window as the notification's would.
    auto lastKind = std::make_shared<std::optional<std::string>>();
    auto balloon = std::make_shared<bool>(false);
    auto shownIdentifier = std::make_shared<std::string>();
    notifier->fallback = [&tray, &panel, &windows, lastKind, balloon,
                          shownIdentifier](const HostNotification& n) {
        // The open panel already shows the device and the request; a message over it would hide
        // the very buttons ("Desconectar", "Revogar") it points to.
        if (panel.isPopUp() && panel.window() && panel.window()->isVisible()) return;
        // Someone waits for the owner, and a message of the icon is gone in 10 s: the window
        // where the answer is given opens instead, and stays.
        if (n.kind) {
            windows.open(*n.kind == "invite" ? "invite" : "pairing");
            return;
        }
        *lastKind = n.kind;
        *balloon = true;
        *shownIdentifier = n.identifier;
        tray.showMessage(QString::fromStdString(n.title), QString::fromStdString(n.body),
                         QSystemTrayIcon::Information, 10000);
    };
    // A request answered or gone: its code must not stay on the screen.
    notifier->withdrawFallback = [&tray, balloon, shownIdentifier](const std::string& id) {
        if (*balloon && *shownIdentifier == id) {
            *balloon = false;
            tray.showMessage({}, {});
        }
    };
    QObject::connect(&tray, &QSystemTrayIcon::messageClicked, &tray,
                     [notifier, lastKind] { notifier->clicked(*lastKind); });
    // A request that comes while another window has the focus: the approval window (or, without
    // a tray, the panel's window) asks for the owner's eye.
    notifier->onPost = [&windows, &panel](const HostNotification& n) {
        if (!n.kind) return;
        if (windows.alert(*n.kind == "invite" ? "invite" : "pairing")) return;
        if (QWidget* w = panel.window(); w && !panel.isPopUp() && !w->isActiveWindow())
            QApplication::alert(w);
    };
    QObject::connect(&tray, &QSystemTrayIcon::activated, &panel,
                     [&tray, &panel, balloon](QSystemTrayIcon::ActivationReason reason) {
                         // A second click soon after the first comes as a double click.
                         if (reason != QSystemTrayIcon::Trigger &&
                             reason != QSystemTrayIcon::DoubleClick &&
                             reason != QSystemTrayIcon::Context)
                             return;
                         // The panel opens where the icon's message stands: the message goes
                         // (an empty one takes the shown one down).
                         if (std::exchange(*balloon, false)) tray.showMessage({}, {});
                         // The tray may have moved the icon since Qt last looked; the pointer
                         // is on it.
                         QRect icon = tray.geometry();
                         const QPoint pointer = QCursor::pos();
                         if (!icon.isValid() || !icon.contains(pointer))
                             icon = QRect(pointer, QSize(1, 1));
                         panel.toggleAt(icon);
                     });
    // Without a tray the panel is a window, so that nothing is out of reach; Qt embeds the icon
    // once a tray comes.
    const bool noTray = !QSystemTrayIcon::isSystemTrayAvailable();
    if (noTray)
        std::cerr << "aviso: não há bandeja do sistema; o painel abre numa janela e o ícone "
                     "aparece quando houver uma"
                  << std::endl;
    tray.show();
    const auto showPanelWindow = [&panel] {
        if (panel.window() && !panel.isPopUp())
            WindowStyle::present(panel.window());
        else
            panel.showAsWindow();
    };

    QLocalServer instance;
    if (!smoke) {
        (void)makePrivateFolders(homeDirectory() / ".vextor");
        QLocalServer::removeServer(path); // a stale one; a live one answered above
        instance.setSocketOptions(QLocalServer::UserAccessOption);
        if (!instance.listen(path))
            std::cerr << "aviso: " << instance.errorString().toStdString() << std::endl;
        QObject::connect(&instance, &QLocalServer::newConnection, &instance, [&] {
            while (QLocalSocket* c = instance.nextPendingConnection()) {
                QObject::connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
                QObject::connect(c, &QLocalSocket::readyRead, c, [c, &windows, showPanelWindow] {
                    if (!c->canReadLine()) {
                        if (c->bytesAvailable() > kMaxRequest) c->abort();
                        return;
                    }
                    const QByteArray line = c->readLine(kMaxRequest).trimmed();
                    if (line == "onboarding") {
                        windows.showOnboarding();
                        // Still no tray: the panel window may have been closed.
                        if (!QSystemTrayIcon::isSystemTrayAvailable()) showPanelWindow();
                    }
                    c->disconnectFromServer();
                });
            }
        });
        // At launch, the onboarding window when something is missing, and on the first start
        // of all: nothing else tells a new owner where the app is and how to start the host.
        QTimer::singleShot(0, &app, [&] {
            if (noTray) showPanelWindow();
            const bool first = model->noteOnboardingShown();
            if (first || !model->missingPermissions().empty()) windows.showOnboarding();
        });
    }
    if (smoke) {
        QTimer::singleShot(2000, &app, [] {
            std::cerr << smokeLine() << std::flush;
            QCoreApplication::quit();
        });
    }
    const int status = QApplication::exec();
    model->setOnChange(nullptr);
    notifier->openPairing = nullptr;
    notifier->onPost = nullptr;
    notifier->fallback = nullptr;
    notifier->withdrawFallback = nullptr;
    return status;
}

} // namespace vx::HostMenuApp
