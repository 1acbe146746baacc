// The notifier on a private session bus with a notification server played by python3-dbusmock:
// what each notification carries, replacement by identifier, escaping for a markup server, the
// click, and silence without a server.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apps/vx-host-menu/DbusNotifier.h"
#include "menuapp/QtTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::shellQuote;

using test::spinUntil;

class DbusNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"dbus-daemon", "dbus-send"})
            if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        const std::string addressFile = (dir_ / "address").string();
        bus_ = std::make_unique<test::ChildProcess>(
            "exec dbus-daemon --session --nofork --nopidfile --print-address=3 3>" +
            shellQuote(addressFile) + " 2>/dev/null");
        ASSERT_TRUE(test::waitUntil([&] {
            std::ifstream in(addressFile);
            return bool(std::getline(in, address_)) && !in.eof();
        }));
    }
    void startServer(const std::string& capabilities = "") {
        std::string params;
        if (!capabilities.empty())
            params = " -p " + shellQuote("{\"capabilities\": \"" + capabilities + "\"}");
        server_ = std::make_unique<test::ChildProcess>(
            "DBUS_SESSION_BUS_ADDRESS=" + shellQuote(address_) +
            " exec /usr/bin/python3 -m dbusmock --session --template notification_daemon -l " +
            shellQuote(log_.string()) + params + " 2>/dev/null");
        ASSERT_TRUE(test::waitUntil(
            [&] {
                return test::run("DBUS_SESSION_BUS_ADDRESS=" + shellQuote(address_) +
                                 " dbus-send --session --print-reply "
                                 "--dest=org.freedesktop.Notifications "
                                 "/org/freedesktop/Notifications "
                                 "org.freedesktop.Notifications.GetServerInformation 2>/dev/null")
                           .out.find("mock-notify") != std::string::npos;
            },
            10s));
    }
    /// The server's Notify calls, without their time stamps.
    std::vector<std::string> notifies() {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (auto at = line.find(" Notify "); at != std::string::npos)
                out.push_back(line.substr(at + 1));
        return out;
    }
    /// The server says the owner clicked notification `id`.
    void click(unsigned id) {
        const std::string script =
            "import dbus, sys\n"
            "bus = dbus.bus.BusConnection(sys.argv[1])\n"
            "server = bus.get_object('org.freedesktop.Notifications', "
            "'/org/freedesktop/Notifications')\n"
            "server.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us', "
            "[dbus.UInt32(int(sys.argv[2])), 'default'], "
            "dbus_interface='org.freedesktop.DBus.Mock')\n";
        const auto r = test::run(
            "/usr/bin/python3 - " + shellQuote(address_) + " " + std::to_string(id), script);
        ASSERT_EQ(r.status, 0);
    }

    test::TempDir dir_;
    std::filesystem::path log_ = dir_ / "notify.log";
    std::string address_;
    std::unique_ptr<test::ChildProcess> bus_;
    std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(DbusNotifierTest, NotificationsReplaceTheirPredecessorAndAClickOpensTheirWindow) {
    startServer();
    DbusNotifier notifier(QString::fromStdString(address_));
    ASSERT_TRUE(notifier.available());
    std::vector<bool> opened;
    notifier.openPairing = [&](bool invite) { opened.push_back(invite); };

    notifier.connected("iPad de Ana");
    ASSERT_TRUE(spinUntil([&] { return notifies().size() == 1; }));
    notifier.pairingRequest("Ana", std::nullopt, false);
    ASSERT_TRUE(spinUntil([&] { return notifies().size() == 2; }));
    ASSERT_TRUE(spinUntil([&] { return notifier.idle(); })); // the server's id
    notifier.pairingRequest("Ana", "123456", false);
    ASSERT_TRUE(spinUntil([&] { return notifies().size() == 3; }));
    const auto calls = notifies();
    EXPECT_EQ(calls[0], "Notify \"Suvo Host\" 0 \"\" \"Aparelho conectado\" \"iPad de Ana está "
                        "usando este Mac. Para encerrar, use Desconectar no Suvo Host.\" [] "
                        "{\"suppress-sound\": True} -1");
    EXPECT_EQ(calls[1], "Notify \"Suvo Host\" 0 \"\" \"Ana quer parear\" \"Confira o código e "
                        "aprove no Suvo Host.\" [\"default\", \"Abrir\"] {\"sound-name\": "
                        "\"message-new-instant\"} -1");
    // The code replaces the request without it (the server gave it id 2).
    EXPECT_EQ(calls[2], "Notify \"Suvo Host\" 2 \"\" \"Ana quer parear\" \"Código 123456. Confira "
                        "se o aparelho mostra o mesmo e aprove no Suvo Host.\" [\"default\", "
                        "\"Abrir\"] {\"sound-name\": \"message-new-instant\"} -1");

    click(1); // the connected notification opens nothing
    click(2);
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened, std::vector<bool>{false});

    notifier.pairingRequest("Bia", std::nullopt, true);
    ASSERT_TRUE(spinUntil([&] { return notifies().size() == 4; }));
    ASSERT_TRUE(spinUntil([&] { return notifier.idle(); }));
    click(2);
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened, (std::vector<bool>{false, true}));
}

TEST_F(DbusNotifierTest, BodiesAreEscapedOnlyForAServerThatReadsMarkup) {
    for (const std::string caps : {"", "body actions"}) {
        SCOPED_TRACE(caps.empty() ? "markup" : caps);
        server_.reset();
        std::filesystem::remove(log_);
        startServer(caps);
        DbusNotifier notifier(QString::fromStdString(address_));
        notifier.connected("<b>a</b> & b");
        ASSERT_TRUE(spinUntil([&] { return notifies().size() == 1; }));
        const std::string body = caps.empty() ? "&lt;b&gt;a&lt;/b&gt; &amp; b" : "<b>a</b> & b";
        EXPECT_NE(notifies()[0].find("\"" + body + " está usando"), std::string::npos)
            << notifies()[0];
    }
}

TEST_F(DbusNotifierTest, WithoutAServerOrABusNothingIsPosted) {
    DbusNotifier noServer(QString::fromStdString(address_));
    EXPECT_FALSE(noServer.available());
    noServer.prepare();
    noServer.connected("iPad");
    DbusNotifier noBus(QStringLiteral("unix:path=/nonexistent/bus"));
    EXPECT_FALSE(noBus.available());
    noBus.pairingRequest("Ana", "1", false);
    // A server that comes later gets only what is posted after it came.
    startServer();
    noServer.connected("iPhone");
    ASSERT_TRUE(spinUntil([&] { return notifies().size() == 1; }));
    EXPECT_NE(notifies()[0].find("iPhone está usando"), std::string::npos);
}

} // namespace
} // namespace vx
