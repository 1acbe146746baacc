// The notifier on a private session bus with a notification server played by python3-dbusmock:
// what each notification carries, replacement by identifier, escaping for a markup server, the
// click, and silence without a server.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/vx-host-menu/DbusNotifier.h"
#include "menuapp/NotificationBus.h"
#include "menuapp/QtTestSupport.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::spinUntil;

class DbusNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::NotificationBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus_ = std::make_unique<test::NotificationBus>();
        ASSERT_FALSE(bus_->address().empty());
        address_ = bus_->address();
    }
    void startServer(const std::string& capabilities = "") { bus_->startServer(capabilities); }
    std::vector<std::string> notifies() { return bus_->notifies(); }
    void click(unsigned id) { bus_->click(id); }

    std::unique_ptr<test::NotificationBus> bus_;
    std::string address_;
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
                        "usando este computador. Para encerrar, use Desconectar no Suvo Host.\" [] "
                        "{\"suppress-sound\": True} -1");
    // A request waits for the owner: critical and resident, it never expires by itself.
    EXPECT_EQ(calls[1], "Notify \"Suvo Host\" 0 \"\" \"Ana quer parear\" \"Confira o código e "
                        "aprove no Suvo Host.\" [\"default\", \"Abrir\"] {\"resident\": True, "
                        "\"sound-name\": \"message-new-instant\", \"urgency\": 2} 0");
    EXPECT_EQ(bus_->hintType(1, "urgency"), "Byte");
    // The code replaces the request without it (the server gave it id 2).
    EXPECT_EQ(calls[2], "Notify \"Suvo Host\" 2 \"\" \"Ana quer parear\" \"Código 123456. Confira "
                        "se o aparelho mostra o mesmo e aprove no Suvo Host.\" [\"default\", "
                        "\"Abrir\"] {\"resident\": True, \"sound-name\": \"message-new-instant\", "
                        "\"urgency\": 2} 0");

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

    // The answered request's notification is taken down, once; one never posted is left alone.
    notifier.withdraw("pairing");
    notifier.withdraw("pairing");
    notifier.withdraw("other");
    ASSERT_TRUE(spinUntil([&] { return !bus_->calls("CloseNotification").empty(); }));
    notifier.connected("iPad de Bia");
    ASSERT_TRUE(spinUntil([&] { return notifies().size() == 5; }));
    EXPECT_EQ(bus_->calls("CloseNotification"), std::vector<std::string>{"CloseNotification 2"});
}

// A request can end before the server has even answered with the notification's id: the
// notification goes as soon as that id comes, and a newer request's stays.
TEST_F(DbusNotifierTest, ARequestEndedBeforeTheServersAnswerTakesItsNotificationDown) {
    startServer();
    DbusNotifier notifier(QString::fromStdString(address_));
    ASSERT_TRUE(notifier.available());
    notifier.prepare();
    notifier.pairingRequest("Ana", std::nullopt, false);
    notifier.withdraw("pairing"); // before the event loop ran: no id yet
    ASSERT_TRUE(spinUntil([&] { return notifier.idle(); }));
    ASSERT_TRUE(spinUntil([&] { return !bus_->calls("CloseNotification").empty(); }));
    EXPECT_EQ(bus_->calls("CloseNotification"), std::vector<std::string>{"CloseNotification 1"});

    notifier.pairingRequest("Bia", std::nullopt, false);
    ASSERT_TRUE(spinUntil([&] { return notifier.idle() && notifies().size() == 2; }));
    notifier.withdraw("pairing");
    ASSERT_TRUE(spinUntil([&] { return bus_->calls("CloseNotification").size() == 2; }));
    EXPECT_EQ(bus_->calls("CloseNotification").back(), "CloseNotification 2");
}

TEST_F(DbusNotifierTest, BodiesAreEscapedOnlyForAServerThatReadsMarkup) {
    for (const std::string caps : {"", "body actions"}) {
        SCOPED_TRACE(caps.empty() ? "markup" : caps);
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

// Without a server the owner still sees each notification (as the tray icon's message), and
// standard error says once why it looks so.
TEST_F(DbusNotifierTest, WithoutAServerTheFallbackShowsEachNotificationAndStderrSaysSoOnce) {
    DbusNotifier noServer(QString::fromStdString(address_));
    std::vector<HostNotification> shown;
    std::vector<HostNotification> posted;
    noServer.fallback = [&](const HostNotification& n) { shown.push_back(n); };
    noServer.onPost = [&](const HostNotification& n) { posted.push_back(n); };
    testing::internal::CaptureStderr();
    noServer.connected("Notebook da Ana por QUIC");
    noServer.pairingRequest("Ana", "123 456", false);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], HostNotifier::connectedNotification("Notebook da Ana por QUIC"));
    EXPECT_EQ(shown[1], HostNotifier::pairingNotification("Ana", "123 456", false));
    EXPECT_EQ(posted, shown);
    const std::string line = "aviso: não há servidor de notificações "
                             "(org.freedesktop.Notifications) na sessão; os avisos aparecem como "
                             "mensagem do ícone da bandeja, e um pedido abre a sua janela\n";
    EXPECT_EQ(said, line);
    // A request answered or gone takes its message down with it.
    std::vector<std::string> withdrawn;
    noServer.withdrawFallback = [&](const std::string& id) { withdrawn.push_back(id); };
    noServer.withdraw("pairing");
    EXPECT_EQ(withdrawn, std::vector<std::string>{"pairing"});

    // With a server, the server shows it and the fallback stays silent.
    startServer();
    noServer.connected("Notebook da Bia");
    ASSERT_TRUE(spinUntil([&] { return notifies().size() == 1; }));
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(posted.size(), 3u);
}

} // namespace
} // namespace vx
