// When the menu model notifies, and what the notifications say: a connection only after the
// daemon was first reached and while the owner wants it, a pairing request when it is new or
// gains its code, and a click that opens the matching window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu/MenuTestSupport.h"

namespace vx {
namespace {

using json = nlohmann::json;

// Pins the exact texts, kinds and escaping that the notifier's static functions give, then runs a
// menu model against a scripted daemon to see when it posts them. The model tests keep one JSON
// status that the daemon's script captures by reference: a test replaces it, polls once, and reads
// what the recording notifier collected. Those tests build their expected values with the same
// static functions, so the wording itself is checked only in the first test.
TEST(HostNotifierTest, NotificationsSayWhatHappened) {
    EXPECT_EQ(HostNotifier::connectedNotification("iPad de Ana"),
              (HostNotification{"connected", "Aparelho conectado",
                                "iPad de Ana está usando este computador. Para encerrar, use "
                                "Desconectar no Suvo Host.",
                                false, std::nullopt}));
    EXPECT_EQ(HostNotifier::pairingNotification("Ana", "123456", false),
              (HostNotification{"pairing", "Ana quer parear",
                                "Código 123456. Confira se o aparelho mostra o mesmo e aprove no "
                                "Suvo Host.",
                                true, "pairing", true}));
    // Without a code the text can't quote one, so it only asks the owner to check it.
    EXPECT_EQ(HostNotifier::pairingNotification("Ana", std::nullopt, false),
              (HostNotification{"pairing", "Ana quer parear",
                                "Confira o código e aprove no Suvo Host.", true, "pairing", true}));
    // An invitation leaves the code out even when one is passed, as "123456" is here, and carries
    // "invite" in place of "pairing" as the kind a click hands back.
    EXPECT_EQ(
        HostNotifier::pairingNotification("Bia", "123456", true),
        (HostNotification{"pairing", "Bia leu o convite",
                          "Confira o aparelho e permita no Suvo Host.", true, "invite", true}));
}

TEST(HostNotifierTest, TheDeviceTextLosesOnlyATransportAtItsEnd) {
    // The suffix counts only with its leading space and as the very end of the text: "QUICK" and
    // "porQUIC" stay whole, as does a transport in the middle. A text that is nothing but the
    // suffix becomes empty.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"iPad de Ana por QUIC", "iPad de Ana"},
        {"iPad por TCP", "iPad"},
        {"iPad", "iPad"},
        {"iPad por QUIC de Ana", "iPad por QUIC de Ana"},
        {"iPad por QUICK", "iPad por QUICK"},
        {"iPad porQUIC", "iPad porQUIC"},
        {" por TCP", ""},
    };
    for (const auto& [client, text] : cases)
        EXPECT_EQ(HostNotifier::deviceText(client), text) << client;
}

TEST(HostNotifierTest, MarkupIsEscapedForServersThatReadIt) {
    // The "&" that escaping itself adds must not be escaped again, or "<" would end up as
    // "&amp;lt;". Quotes pass through unchanged, as the next check shows.
    EXPECT_EQ(HostNotifier::escapeMarkup("<b>a</b> & b"), "&lt;b&gt;a&lt;/b&gt; &amp; b");
    EXPECT_EQ(HostNotifier::escapeMarkup("iPad \"1\""), "iPad \"1\"");
}

TEST(HostNotifierTest, AClickOpensTheWindowOfItsKind) {
    test::RecordingNotifier notifier;
    // This click is dropped, not kept for later: replaying it once a handler is set would put an
    // extra false at the front of `opened`.
    notifier.clicked("pairing"); // nothing installed yet
    std::vector<bool> opened;
    notifier.openPairing = [&](bool invite) { opened.push_back(invite); };
    // Five clicks leave two entries: "pairing" gives false and "invite" gives true. A missing
    // kind, "connected" and "Invite" open nothing, so the match is case-sensitive.
    for (const std::optional<std::string>& kind : std::vector<std::optional<std::string>>{
             "pairing", "invite", std::nullopt, "connected", "Invite"})
        notifier.clicked(kind);
    EXPECT_EQ(opened, (std::vector<bool>{false, true}));
}

// The steps run in order on one model, and what a step expects depends on the status the step
// before it left behind. Reordering or removing one changes what counts as new for the next.
TEST(HostNotifierTest, TheModelNotifiesNewConnectionsAndNewOrCompletedRequestsUntilAnswered) {
    struct Step {
        std::string what;
        json status;
        bool notifyOnConnect;
        std::vector<HostNotification> posted;
        /// The request's notification is taken down.
        bool withdrawn = false;
    };
    // With no code the "code" key is left out entirely, not set to null.
    const auto pending = [](const char* device, std::optional<const char*> code,
                            bool invite = false) {
        json p = {{"name", "Ana"}, {"device", device}, {"invite", invite}};
        if (code) p["code"] = *code;
        return json{{"open", true}, {"pending", p}};
    };
    // A missing "client" key stands for nobody being connected.
    const auto status = [](std::optional<const char*> client, json pairing) {
        json s = {{"ok", true}, {"pairing", std::move(pairing)}};
        if (client) s["client"] = *client;
        return s;
    };
    const json closed = {{"open", false}};
    // "connected" posts only because "gone" cleared the client just before; moving from iPad to
    // iPhone directly posts nothing. For d1 the first reply is silent, and the request posts once
    // its code appears.
    const std::vector<Step> steps{
        {"first reply: already connected and waiting",
         status("iPad por QUIC", pending("d1", std::nullopt)),
         true,
         {}},
        {"unchanged", status("iPad por QUIC", pending("d1", std::nullopt)), true, {}},
        {"another device without passing through none",
         status("iPhone por TCP", pending("d1", std::nullopt)),
         true,
         {}},
        {"the code arrives",
         status("iPhone por TCP", pending("d1", "123456")),
         true,
         {HostNotifier::pairingNotification("Ana", "123456", false)}},
        {"the same again", status("iPhone por TCP", pending("d1", "123456")), true, {}},
        {"gone", status(std::nullopt, closed), true, {}, true},
        {"connected",
         status("iPad por QUIC", closed),
         true,
         {HostNotifier::connectedNotification("iPad")}},
        {"an invitation",
         status("iPad por QUIC", pending("d2", std::nullopt, true)),
         true,
         {HostNotifier::pairingNotification("Ana", std::nullopt, true)}},
        {"gone again", status(std::nullopt, closed), false, {}, true},
        {"connected while the owner does not want to know",
         status("iPad por QUIC", closed),
         false,
         {}},
        {"a request still notifies",
         status("iPad por QUIC", pending("d3", "654321")),
         false,
         {HostNotifier::pairingNotification("Ana", "654321", false)}},
    };
    test::MenuLab lab;
    json current;
    // The script reads `current` at each request, so assigning a new status is enough to change
    // the next reply.
    lab.daemon.script([&](const json&) { return current; });
    // Set before the model starts, because its first poll must already find the client and the
    // pending request of step 0.
    current = steps.front().status;
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE(s.what);
        // startedModel has already applied step 0, so it is checked without another poll and its
        // notifyOnConnect value goes unused.
        if (i > 0) {
            m->setNotifyOnConnect(s.notifyOnConnect);
            current = s.status;
            // Emptied before the poll, so each step is compared with its own notifications and not
            // with those of earlier steps.
            lab.notifier->posted.clear();
            lab.notifier->withdrawn.clear();
            ASSERT_TRUE(test::pollOnce(lab, *m));
        }
        EXPECT_EQ(lab.notifier->posted, s.posted);
        // Requests and invitations share the identifier "pairing", so either one is taken down
        // under that name.
        EXPECT_EQ(lab.notifier->withdrawn,
                  s.withdrawn ? std::vector<std::string>{"pairing"} : std::vector<std::string>{});
    }
}

TEST(HostNotifierTest, AnUnreachableDaemonLetsTheNextConnectionNotifyAgain) {
    test::MenuLab lab;
    // The first reply names no client; had it done so, that connection would have counted as
    // already there and posted nothing.
    json current = {{"ok", true}};
    lab.daemon.script([&](const json&) { return current; });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    current = {{"ok", true}, {"client", "iPad por QUIC"}};
    ASSERT_TRUE(test::pollOnce(lab, *m));
    // The daemon still answers here, but with "ok" false and no client, which makes the same iPad
    // count as new in the next reply.
    current = {{"ok", false}};
    ASSERT_TRUE(test::pollOnce(lab, *m));
    current = {{"ok", true}, {"client", "iPad por QUIC"}};
    ASSERT_TRUE(test::pollOnce(lab, *m));
    // Nothing is cleared between the polls, so the list holds both connections.
    EXPECT_EQ(lab.notifier->posted,
              (std::vector<HostNotification>{HostNotifier::connectedNotification("iPad"),
                                             HostNotifier::connectedNotification("iPad")}));
}

} // namespace
} // namespace vx
