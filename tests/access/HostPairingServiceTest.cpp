// The pairing service's control commands, notices, policy and sittings. Requests reach the
// coordinator directly where no device is needed; the QR commands run against a real media
// server on loopback for its port, key and signature.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "VXLink/VXPairingQR.h"
#include "access/PairingServiceFixture.h"
#include "access/TestDevices.h"
#include "base/Hex.h"
#include "base/InternetDate.h"

namespace vx {
namespace {

using namespace test;
using C = HostCapability;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127. The text is taken by value, so the caller's string
// stays as it was.
std::string lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Each test starts with a service already made by SetUp. Tests that need other settings replace
// it, either through makeService(env) or by assigning the service member, before they start the
// media server.
class HostPairingServiceTest : public PairingServiceFixture {
protected:
    void SetUp() override { makeService(); }

    // The number stands for the device's key: the same n gives the same id again. Left to the
    // defaults, the record has the full profile and no limit on time or sessions. The pairing time
    // comes from the test's own clock, so tests can compute the expected dates exactly.
    DeviceRegistry::Device addDevice(int n, const std::string& name, HostCapabilitySet caps,
                                     AccessProfile profile = AccessProfile::full,
                                     std::optional<double> seconds = std::nullopt,
                                     std::optional<int64_t> sessions = std::nullopt) {
        return registry->add(deviceKey(n), name, caps, profile, seconds, sessions, wall());
    }
};

TEST_F(HostPairingServiceTest, IdleStatusAndRequestsLeftToTheDaemon) {
    EXPECT_EQ(jq(reply({{"cmd", "pair.status"}})),
              R"({"ok":true,"pairing":{"attempts":0,"open":false,"qr":false,"seconds_left":0}})");
    // These must come back unhandled rather than answered with an error: a missing or non-text
    // cmd, another command's name, the right name outside an object, and the right name in the
    // wrong case.
    for (const Json& request :
         {Json::object(), Json{{"cmd", "status"}}, Json{{"cmd", 5}}, Json{{"command", "devices"}},
          Json("pair.status"), Json::array({"pair.status"}), Json{{"cmd", "PAIR.STATUS"}}})
        EXPECT_FALSE(control(request)) << request.dump();
}

TEST_F(HostPairingServiceTest, QRTermsReadFromTheRequest) {
    startQuic();
    // One request and the terms its QR must carry. Zero for accessSeconds or sessions is what the
    // QR holds when no limit was given.
    struct Case {
        Json request;
        uint32_t accessSeconds;
        uint32_t sessions;
        std::vector<std::string> capabilities;
    };
    const std::vector<std::string> viewOnly{"view_screen"};
    const std::vector<std::string> viewAndControl{"view_screen", "control_input"};
    // Numbers out of range are clamped, while values of the wrong kind fall back to the default.
    // So 5,000,000,000 seconds becomes 4,294,967,295, the largest uint32_t, and -5 becomes 0, but
    // 2.5 and "60" count as not given. For invitations the default of 60 minutes gives 3600
    // seconds, 0 or -3 minutes becomes one minute, and 20000 minutes (1,200,000 seconds) is cut to
    // seven days, 604,800. Unknown capability names are dropped one by one, but a list holding a
    // non-string is ignored whole.
    const std::vector<Case> cases{
        {{{"cmd", "pair.qr"}}, 0, 0, viewAndControl},
        {{{"cmd", "pair.qr"}, {"access_seconds", -5}}, 0, 0, viewAndControl},
        {{{"cmd", "pair.qr"}, {"access_seconds", 5'000'000'000}},
         4'294'967'295u,
         0,
         viewAndControl},
        {{{"cmd", "pair.qr"}, {"access_seconds", 1e300}}, 4'294'967'295u, 0, viewAndControl},
        {{{"cmd", "pair.qr"}, {"access_seconds", 18446744073709551615u}},
         4'294'967'295u,
         0,
         viewAndControl},
        {{{"cmd", "pair.qr"}, {"access_seconds", 120.0}}, 120, 0, viewAndControl},
        {{{"cmd", "pair.qr"}, {"access_seconds", 5e2}}, 500, 0, viewAndControl},
        {{{"cmd", "pair.qr"}, {"access_seconds", 2.5}}, 0, 0, viewAndControl},
        {{{"cmd", "pair.qr"}, {"access_seconds", "60"}}, 0, 0, viewAndControl},
        {{{"cmd", "pair.qr"}, {"capabilities", {"clipboard", "unattended", "nope"}}},
         0,
         0,
         {"view_screen", "clipboard"}},
        {{{"cmd", "pair.qr"}, {"capabilities", {"clipboard", 3}}}, 0, 0, viewAndControl},
        {{{"cmd", "invite.qr"}}, 3600, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"minutes", 0}}, 60, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"minutes", -3}}, 60, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"minutes", 20000}}, 604'800, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"minutes", 1.5}}, 3600, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"minutes", "10"}}, 3600, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"sessions", 50}}, 3600, 10, viewOnly},
        {{{"cmd", "invite.qr"}, {"sessions", 0}}, 3600, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"sessions", 2.5}}, 3600, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"control", true}}, 3600, 1, viewAndControl},
        {{{"cmd", "invite.qr"}, {"control", "true"}}, 3600, 1, viewOnly},
        {{{"cmd", "invite.qr"}, {"control", 1}}, 3600, 1, viewOnly},
    };
    // The same service answers all the requests in turn, so a QR command must also work while the
    // window of the previous one is still open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        Json r = reply(c.request);
        ASSERT_EQ(r["ok"], true) << r.dump();
        // The terms are checked on the text a device would scan, read back through VXPairingQR,
        // and not on the JSON reply.
        auto read = VXPairingQR::read(r["qr"].get<std::string>(), wall(), 60);
        ASSERT_TRUE(read) << r.dump();
        const VXPairingQRBody& body = read->body;
        EXPECT_EQ(body.accessSeconds, c.accessSeconds);
        EXPECT_EQ(body.sessions, c.sessions);
        // The two commands share one body format, and this flag is what tells an invitation from a
        // pairing of one's own device.
        EXPECT_EQ(body.invite, c.request["cmd"] == "invite.qr");
        EXPECT_EQ(body.capabilities, c.capabilities);
        EXPECT_EQ(body.routes, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(body.port, *quic->boundPort());
        EXPECT_EQ(body.hostName, hostName);
        EXPECT_EQ(body.hostPublicKey, quic->publicKeyX963());
        // The QR expires with its window, 120 seconds after the request. The floor matters because
        // the clock can hold a fraction while the field holds whole seconds.
        EXPECT_EQ(body.expiresUnix, uint64_t(std::floor(wall() + 120)));
        EXPECT_EQ(jq(r, "[.routes, .fingerprint, .pairing.open, .pairing.qr]"),
                  "[[\"127.0.0.1\"],\"" + quic->fingerprintShort() + "\",true,true]");
    }
}

// In UTF-8 "é" takes two bytes, so the name is 129 bytes long. A cut after byte 128 would keep the
// first half of that letter and leave invalid text, so the whole letter has to go and 127 remain.
TEST_F(HostPairingServiceTest, AHostNameTooLongForTheQRIsCutAtAWholeCharacter) {
    auto fingerprint = QuicMediaServer::identityFingerprint(keyFile(), std::nullopt);
    // This test calls make itself to pass its own host name, so it must also hand over the test's
    // clocks. Without them the service's time would not agree with the wall() used below.
    HostPairingService::Environment env;
    env.wallClock = [this] { return wall(); };
    env.tickClock = ticks;
    service = HostPairingService::make(registry, *fingerprint, std::string(127, 'a') + "é", false,
                                       {}, env);
    // The service was replaced after SetUp, so the fixture's callbacks are put on the new one,
    // before the media server starts.
    installCallbacks();
    startQuic();
    Json r = reply({{"cmd", "pair.qr"}});
    auto read = VXPairingQR::read(r["qr"].get<std::string>(), wall(), 60);
    ASSERT_TRUE(read) << r.dump();
    EXPECT_EQ(read->body.hostName, std::string(127, 'a'));
}

TEST_F(HostPairingServiceTest, TheQROffersOnlyTheRoutesADeviceAccepts) {
    startQuic();
    std::vector<std::string> offered;
    for (int i = 1; i <= 10; ++i)
        offered.push_back("10.0.0." + std::to_string(i));
    offered.insert(offered.begin() + 1, "");
    offered.insert(offered.begin() + 2, std::string(256, 'h'));
    offered.insert(offered.begin() + 3, std::string(255, 'h'));
    // The lambda holds a reference to the local list, so the list has to outlive each request that
    // makes a QR.
    service->qrRoutes = [&] { return offered; };
    const std::vector<std::string> expected{"10.0.0.1", std::string(255, 'h'),
                                            "10.0.0.2", "10.0.0.3",
                                            "10.0.0.4", "10.0.0.5",
                                            "10.0.0.6", "10.0.0.7"};
    for (const char* cmd : {"pair.qr", "invite.qr"}) {
        Json r = reply({{"cmd", cmd}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        auto read = VXPairingQR::read(r["qr"].get<std::string>(), wall(), 60);
        ASSERT_TRUE(read) << cmd;
        EXPECT_EQ(read->body.routes, expected) << cmd;
        // The reply must name the routes really put in the QR, not the ones that were offered.
        EXPECT_EQ(r["routes"], Json(expected)) << cmd;
    }

    // Nothing a device could use is no route at all.
    service->qrRoutes = [] { return std::vector<std::string>{"", std::string(300, 'h')}; };
    EXPECT_EQ(reply({{"cmd", "pair.qr"}})["error"],
              "nenhum endereço deste computador para pôr no QR (sem rede local nem tailnet)");
}

TEST_F(HostPairingServiceTest, QRErrors) {
    // The state before any request. Comparing with it after each error proves that a QR refused
    // for want of a server or a route never opened the window.
    const Json closed = pairing();
    // Not attached to a media server.
    EXPECT_EQ(jq(reply({{"cmd", "pair.qr"}})),
              R"({"error":"o QUIC ainda não está escutando","ok":false})");
    EXPECT_EQ(pairing(), closed);

    // No route to offer.
    startQuic();
    service->qrRoutes = [] { return std::vector<std::string>{}; };
    EXPECT_EQ(reply({{"cmd", "invite.qr"}})["error"],
              "nenhum endereço deste computador para pôr no QR (sem rede local nem tailnet)");
    EXPECT_EQ(pairing(), closed);
    // A refusal found before the window opens is told to the caller alone; no notice is sent.
    EXPECT_EQ(notices.size(), 0u);

    // The media server is gone.
    quic->stop();
    quic.reset();
    EXPECT_EQ(reply({{"cmd", "pair.qr"}})["error"], "o QUIC ainda não está escutando");
    EXPECT_EQ(pairing(), closed);
}

// Signing comes after the window is opened, so its failure has to undo that. The two notices at
// the end show the order: the window is announced, then closed.
TEST_F(HostPairingServiceTest, ASigningFailureClosesTheWindowItOpened) {
    HostPairingService::Environment env;
    int signings = 0;
    // This stands in for the real signature, and returning nothing is how it reports failure. The
    // counter shows that signing is tried once and not repeated.
    env.signQR = [&](QuicMediaServer&, const VXPairingQRBody&) -> std::optional<std::string> {
        ++signings;
        return std::nullopt;
    };
    makeService(env);
    startQuic();
    EXPECT_EQ(jq(reply({{"cmd", "pair.qr"}})),
              R"({"error":"não consegui assinar o QR com a chave do computador","ok":false})");
    EXPECT_EQ(signings, 1);
    // The closing leaves its reason in "last", which is how this state differs from that of a
    // service that never opened a window.
    EXPECT_EQ(
        jq(pairing()),
        R"({"attempts":0,"last":"o pareamento foi fechado no computador","open":false,"qr":false,"seconds_left":0})");
    EXPECT_FALSE(service->policy().pairingOpen());
    EXPECT_EQ(notices.all(),
              (std::vector<std::string>{
                  "🔐 QR de pareamento na tela (120 s): no aparelho, toque em Parear e leia o QR",
                  "🔐 pareamento fechado: o pareamento foi fechado no computador"}));
}

TEST_F(HostPairingServiceTest, ACountdownIsOneNoticeAndEachChangeIsAnother) {
    startQuic();
    reply({{"cmd", "pair.open"}});
    // Three seconds bring seconds_left from 120 to 117, yet no second notice may appear: the
    // countdown alone is not a change worth telling.
    tick(3);
    EXPECT_EQ(notices.all(), (std::vector<std::string>{
                                 "🔐 pareamento aberto (120 s): no aparelho, toque em Parear"}));
    EXPECT_EQ(pairing()["seconds_left"], 117);
    reply({{"cmd", "pair.close"}});
    // The second close finds the window already closed and must add no notice, which is why four
    // are expected below for five events.
    reply({{"cmd", "pair.close"}});
    reply({{"cmd", "pair.open"}});
    // The window opened just before lasts 120 seconds and closes at exactly that point, with a
    // different reason from a close by hand.
    tick(120);
    EXPECT_EQ(
        notices.all(),
        (std::vector<std::string>{
            "🔐 pareamento aberto (120 s): no aparelho, toque em Parear",
            "🔐 pareamento fechado: o pareamento foi fechado no computador",
            "🔐 pareamento aberto (120 s): no aparelho, toque em Parear",
            "🔐 pareamento fechado: o tempo do pareamento acabou; abra de novo no computador"}));
}

TEST_F(HostPairingServiceTest, ACodeCountsByItsDigitsAlone) {
    VXDeviceKey key = VXDeviceKey::generate();
    service->openWindow();
    const std::string code = codeRequest(key, "iPhone");
    ASSERT_EQ(code.size(), 7u) << code; // "123 456"
    const std::string digits = code.substr(0, 3) + code.substr(4);
    // Changes just the first digit, 9 to 0 and any other to the next one up, so the code keeps its
    // length but is sure to differ. For example, 123456 becomes 223456.
    const std::string other =
        std::string(1, digits[0] == '9' ? '0' : char(digits[0] + 1)) + digits.substr(1);
    // An empty code is a wrong code, not a missing one. If it were treated as missing, the
    // approval would go to the request on show, as it does when the field is left out.
    for (const std::string& wrong : {other, other.substr(0, 3) + " " + other.substr(3),
                                     digits + "0", std::string(""), std::string("abc")}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(reply({{"cmd", "pair.approve"}, {"code", wrong}})["error"],
                  "o pedido mudou; confira o código de novo");
        // A wrong code leaves the request pending and not approved, so the right one can still be
        // given.
        EXPECT_EQ(pairing()["pending"]["host_approved"], false);
    }
    // Spaces, a dash and padding around the digits make no difference to the match.
    for (const std::string& right :
         {code, digits, digits.substr(0, 3) + "-" + digits.substr(3), " " + code + " "}) {
        SCOPED_TRACE(right);
        // The previous round left its request approved, so each round opens a new window and makes
        // a new request. That request has its own code, and the digits in "right" no longer apply.
        service->openWindow();
        codeRequest(key, "iPhone");
        const std::string now = *service->coordinator().snapshot(wall()).pending->code;
        std::string nowDigits;
        for (char c : now)
            if (std::isdigit(static_cast<unsigned char>(c))) nowDigits.push_back(c);
        // The same layout, with the digits of the code pending now.
        std::string asked = right;
        size_t k = 0;
        // Puts the new digits into the old layout: with "123-456" and a pending code of "908 172",
        // the text asked is "908-172". Each layout has six digits, as many as nowDigits, so k
        // stays within it.
        for (char& c : asked)
            if (std::isdigit(static_cast<unsigned char>(c))) c = nowDigits[k++];
        Json r = reply({{"cmd", "pair.approve"}, {"code", asked}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        // The host's approval alone does not finish a pairing by code. The device has not
        // confirmed yet, so the request is still pending, now marked as approved.
        EXPECT_EQ(r["pairing"]["pending"]["host_approved"], true);
    }
}

TEST_F(HostPairingServiceTest, ACodeApprovalPairsWithTheTermsGiven) {
    VXDeviceKey key = VXDeviceKey::generate();
    service->openWindow();
    const std::string code = codeRequest(key, "iPhone de Ana");
    // The device confirms first, so the host's approval is the last step missing and the pairing
    // completes within that one request. The terms in the request must therefore reach the record
    // at once.
    service->coordinator().handle(VXPairingStep::confirm(true), wall());
    Json r = reply({{"cmd", "pair.approve"},
                    {"code", code},
                    {"access_seconds", 30},
                    {"capabilities", {"clipboard", "agents_shell", "x"}}});
    // Once the device is paired the window closes by itself, and seconds_left falls to 0 although
    // no time has passed.
    EXPECT_EQ(
        jq(r),
        R"({"ok":true,"pairing":{"attempts":1,"last":"iPhone de Ana pareado","open":false,"qr":false,"seconds_left":0}})");
    ASSERT_EQ(paired.size(), 1u);
    const auto record = paired.all()[0];
    EXPECT_EQ(record.id, hex(key.fingerprint()));
    // view_screen is added though it was not asked for, clipboard is kept, and the other two names
    // are dropped without failing the approval.
    EXPECT_EQ(record.capabilities, (std::vector<C>{C::viewScreen, C::clipboard}));
    EXPECT_EQ(record.expiresAt, int64_t(std::floor(wall())) + 30);
    // The record given to the callback and the one kept in the registry must be equal.
    EXPECT_EQ(registry->device(record.id), record);
}

TEST_F(HostPairingServiceTest, WithoutACodeTheApprovalHoldsForTheRequestOnShow) {
    VXDeviceKey key = VXDeviceKey::generate();
    // Nothing pending, then a request without its code yet.
    EXPECT_EQ(reply({{"cmd", "pair.approve"}})["error"], "nenhum pedido com código para aprovar");
    service->openWindow();
    // A connected device is already a pending request, but it has no code that a person could have
    // compared, so there is nothing to approve yet.
    service->coordinator().connected(key.publicKey, "iPhone", wall());
    EXPECT_EQ(reply({{"cmd", "pair.approve"}})["error"], "nenhum pedido com código para aprovar");

    codeRequest(key, "iPhone");
    // A term of the wrong type counts as not given and does not refuse the approval.
    Json r = reply({{"cmd", "pair.approve"}, {"access_seconds", "soon"}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(jq(r, ".pairing.pending.host_approved"), "true");
}

TEST_F(HostPairingServiceTest, AnInvitationIsApprovedForItsDeviceInAnyLetterCase) {
    VXDeviceKey key = VXDeviceKey::generate();
    inviteRequest(key, "iPad", {"control_input"});
    const std::string device = pairing()["pending"]["device"];
    // An invitation's request has no code; the device's short id is what the host compares
    // instead. view_screen appears though the device asked for control_input alone.
    EXPECT_EQ(
        jq(pairing()["pending"]),
        R"({"capabilities":["view_screen","control_input"],"device":")" + device +
            R"(","device_confirmed":false,"host_approved":false,"invite":true,"name":"iPad"})");

    // Naming another device must neither approve the request nor drop it. This protects a caller
    // whose screen still shows an earlier request.
    EXPECT_EQ(jq(reply({{"cmd", "pair.approve"}, {"device", "ABCD-0000-0000"}})),
              R"({"error":"o pedido mudou; confira o aparelho de novo","ok":false})");
    EXPECT_EQ(pairing()["pending"]["device"], device);
    EXPECT_EQ(paired.size(), 0u);

    // Unlike a pairing by code, this finishes with the host's approval alone: device_confirmed was
    // still false, and the device is now paired.
    Json r = reply({{"cmd", "pair.approve"}, {"device", lower(device)}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["pairing"]["last"], "iPad entrou com o convite");
    ASSERT_EQ(paired.size(), 1u);
    const auto record = paired.all()[0];
    EXPECT_EQ(record.profile, AccessProfile::guest);
    // No capabilities named: everything the invitation offered and the device asked for.
    EXPECT_EQ(record.capabilities, (std::vector<C>{C::viewScreen, C::controlInput}));
    EXPECT_EQ(record.sessionLimit, 1);
    EXPECT_EQ(record.expiresAt, int64_t(std::floor(wall())) + 600);

    // Capabilities named are kept within what was asked for; nothing pending is not approved.
    VXDeviceKey second = VXDeviceKey::generate();
    inviteRequest(second, "iPad 2", {"control_input"});
    r = reply({{"cmd", "pair.approve"}, {"capabilities", {"view_screen"}}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(paired.all().back().capabilities, std::vector<C>{C::viewScreen});
    // The second request has been approved and is gone, so the answer is that nothing is pending,
    // not that the request changed.
    EXPECT_EQ(reply({{"cmd", "pair.approve"}, {"device", lower(device)}})["error"],
              "nenhum pedido com código para aprovar");
}

TEST_F(HostPairingServiceTest, RejectAndCloseWithNothingToActOnAnswerTheSnapshot) {
    EXPECT_EQ(jq(reply({{"cmd", "pair.reject"}})),
              R"({"ok":true,"pairing":{"attempts":0,"open":false,"qr":false,"seconds_left":0}})");
    service->openWindow();
    VXDeviceKey key = VXDeviceKey::generate();
    codeRequest(key, "iPhone");
    // Rejecting ends the window as well as the request, and the reason carries the device's name.
    EXPECT_EQ(jq(reply({{"cmd", "pair.reject"}}), ".pairing | [.open, .last, .pending]"),
              R"([false,"iPhone: recusado no computador",null])");
    // Closing a window that is already closed succeeds but must not replace the reason left by the
    // rejection.
    EXPECT_EQ(jq(reply({{"cmd", "pair.close"}}), ".pairing | [.open, .last]"),
              R"([false,"iPhone: recusado no computador"])");
}

TEST_F(HostPairingServiceTest, AWindowHeldByAConnectionClosesWhenItEnds) {
    startQuic();
    const Json held{{"while_connected", true}};
    // Sends the command as if it came from the given control connection, asking for the window to
    // be held by it when whileConnected is set.
    auto open = [&](const char* cmd, std::optional<uint64_t> connection, bool whileConnected) {
        Json request{{"cmd", cmd}};
        if (whileConnected) request.update(held);
        // An unhandled request gives no value. The null Json put in its place has no "ok", so the
        // check fails with a message instead of throwing.
        EXPECT_EQ(service->handleControl(request, connection).value_or(Json())["ok"], true) << cmd;
    };
    // What each case does to the window, and whether it must still be open afterwards. An empty
    // "last" means that no closing reason may be on show.
    struct Case {
        const char* what;
        std::function<void()> act;
        bool open;
        std::string last;
    };
    // The window closes just when the connection that ends is the one holding it and nobody has
    // opened it since. In the last two cases connection 7 did hold it, but a later opening by
    // connection 9 or by the daemon takes that hold away.
    const std::vector<Case> cases = {
        {"its connection ends",
         [&] {
             open("pair.open", 7, true);
             service->controlClosed(7);
         },
         false, "o pareamento foi fechado no computador"},
        {"the QR window's connection ends",
         [&] {
             open("pair.qr", 7, true);
             service->controlClosed(7);
         },
         false, "o pareamento foi fechado no computador"},
        {"the invitation's connection ends",
         [&] {
             open("invite.qr", 7, true);
             service->controlClosed(7);
         },
         false, "o pareamento foi fechado no computador"},
        {"another connection ends",
         [&] {
             open("pair.open", 7, true);
             service->controlClosed(8);
         },
         true, ""},
        {"the window was opened without being held",
         [&] {
             open("pair.open", 7, false);
             service->controlClosed(7);
         },
         true, ""},
        {"another client opened the window again since",
         [&] {
             open("pair.open", 7, true);
             open("pair.open", 9, false);
             service->controlClosed(7);
         },
         true, ""},
        {"the daemon opened the window again since",
         [&] {
             open("pair.open", 7, true);
             service->openWindow();
             service->controlClosed(7);
         },
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left behind, both the open window and its reason. Without
        // this, a reason from an earlier case would be read as the result of the next.
        service->coordinator().close(wall(), "");
        c.act();
        const Json p = pairing();
        EXPECT_EQ(p["open"], c.open);
        EXPECT_EQ(p.value("last", ""), c.last);
    }

    // The device that was waiting hears that the Mac closed the window.
    open("pair.open", 7, true);
    VXDeviceKey key = VXDeviceKey::generate();
    codeRequest(key, "iPhone");
    service->controlClosed(7);
    EXPECT_EQ(jq(pairing(), "[.open, .last, .pending]"),
              R"([false,"iPhone: o pareamento foi fechado no computador",null])");
}

TEST_F(HostPairingServiceTest, RoutesThatWouldMakeTheQRTooLongAreLeftOutFromTheEnd) {
    startQuic();
    std::vector<std::string> offered;
    // Eight routes of 208 characters, each of a different letter so that they can be told apart.
    // They pass both the limit of eight routes and that of 255 characters each, so the length of
    // the whole text is the one thing that can leave any out.
    for (char c = 'a'; c < 'a' + 8; ++c)
        offered.push_back(std::string(208, c));
    service->qrRoutes = [&] { return offered; };
    // Each of these routes adds about 281 characters to the text: all eight would make some
    // 2,540, seven some 2,260, six some 1,980.
    const std::vector<std::string> kept(offered.begin(), offered.begin() + 6);
    for (const char* cmd : {"pair.qr", "invite.qr"}) {
        SCOPED_TRACE(cmd);
        Json r = reply({{"cmd", cmd}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        const std::string text = r["qr"].get<std::string>();
        EXPECT_LE(text.size(), VXPairingQRBody::Limits::maxText);
        auto read = VXPairingQR::read(text, wall(), 60);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->body.routes, kept);
        // The reply has to follow the trimming too, or it would list routes that the scanned QR
        // does not hold.
        EXPECT_EQ(r["routes"], Json(kept));
    }
}

TEST_F(HostPairingServiceTest, DevicesAsObjects) {
    EXPECT_EQ(jq(reply({{"cmd", "devices"}})), R"({"devices":[],"ok":true})");
    const auto full = addDevice(1, "Mac mini", {C::controlInput});
    // One second between the two pairings gives them different dates. The expected text below
    // lists the later one first.
    tick(1);
    const auto guest = addDevice(2, "iPad", {C::controlInput}, AccessProfile::guest, 3600, 2);
    registry->noteConnected(guest.id, wall());
    const std::string pairedFull = formatInternetDate(int64_t(std::floor(wall())) - 1);
    const std::string pairedGuest = formatInternetDate(int64_t(std::floor(wall())));
    const std::string expires = formatInternetDate(int64_t(std::floor(wall())) + 3600);
    // Limits that a device does not have are left out of its object rather than written as null:
    // the Mac mini has neither expires_at nor session_limit. The guest has used one session of its
    // two, so its status is still active.
    EXPECT_EQ(
        jq(reply({{"cmd", "devices"}})),
        R"({"devices":[{"capabilities":["view_screen","control_input"],"expires_at":")" + expires +
            R"(","id":")" + guest.id + R"(","name":"iPad","paired_at":")" + pairedGuest +
            R"(","profile":"guest","revoked":false,"session_limit":2,"sessions_used":1,"short_id":")" +
            guest.shortID() +
            R"(","status":"active"},{"capabilities":["view_screen","control_input"],"id":")" +
            full.id + R"(","name":"Mac mini","paired_at":")" + pairedFull +
            R"(","profile":"full","revoked":false,"sessions_used":0,"short_id":")" +
            full.shortID() + R"(","status":"active"}],"ok":true})");
    // Twelve digits in three groups of four, with two dashes between them.
    EXPECT_EQ(full.shortID().size(), 14u);

    // A record whose id is not hexadecimal: the short form of no bytes.
    DeviceRegistry::Device odd = full;
    odd.id = "not hex";
    EXPECT_EQ(HostPairingService::json(odd, std::nullopt)["short_id"], "");
    // Without a status the key is left out altogether. The reply to a revocation relies on this
    // form.
    EXPECT_FALSE(HostPairingService::json(odd, std::nullopt).contains("status"));
}

TEST_F(HostPairingServiceTest, ProfileChanges) {
    const auto full = addDevice(1, "Mac mini", {C::controlInput, C::clipboard});
    const auto guest = addDevice(2, "iPad", {C::controlInput}, AccessProfile::guest, 3600, 1);
    // Four digits are the shortest prefix accepted. With three, the answer is that no device was
    // found, even though one begins with them.
    const std::string prefix = full.id.substr(0, 4);
    struct Case {
        Json request;
        std::string error;
    };
    // The shape of the request is checked before any device is looked up, so a missing or numeric
    // id gets the message about the profile. "guest" cannot be set by this command, and a guest
    // cannot be turned into anything else.
    const std::vector<Case> refused{
        {{{"cmd", "device.profile"}, {"id", prefix}, {"profile", "guest"}},
         "use profile full ou view_only"},
        {{{"cmd", "device.profile"}, {"profile", "view_only"}}, "use profile full ou view_only"},
        {{{"cmd", "device.profile"}, {"id", prefix}}, "use profile full ou view_only"},
        {{{"cmd", "device.profile"}, {"id", prefix}, {"profile", "View_Only"}},
         "use profile full ou view_only"},
        {{{"cmd", "device.profile"}, {"id", 1234}, {"profile", "full"}},
         "use profile full ou view_only"},
        {{{"cmd", "device.profile"}, {"id", prefix.substr(0, 3)}, {"profile", "full"}},
         "nenhum aparelho com esse id"},
        {{{"cmd", "device.profile"}, {"id", "zzzz"}, {"profile", "full"}},
         "nenhum aparelho com esse id"},
        {{{"cmd", "device.profile"}, {"id", guest.id}, {"profile", "full"}},
         "iPad é convidado ou está revogado; o perfil não muda"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.request.dump());
        EXPECT_EQ(jq(reply(c.request)), R"({"error":")" + c.error + R"(","ok":false})");
    }
    // Changing to view_only also cuts the capabilities: control_input and clipboard are gone from
    // the record.
    Json r = reply({{"cmd", "device.profile"}, {"id", prefix}, {"profile", "view_only"}});
    EXPECT_EQ(jq(r, "[.ok, .device.id, .device.profile, .device.capabilities, .device.status]"),
              R"([true,")" + full.id + R"(","view_only",["view_screen"],"active"])");
    EXPECT_EQ(registry->device(full.id)->profile, AccessProfile::viewOnly);
}

TEST_F(HostPairingServiceTest, RevokeByPrefixOnce) {
    const auto device = addDevice(1, "Mac mini", {C::controlInput});
    EXPECT_EQ(reply({{"cmd", "revoke"}})["error"], "falta o id do aparelho");
    EXPECT_EQ(reply({{"cmd", "revoke"}, {"id", 7}})["error"], "falta o id do aparelho");
    EXPECT_EQ(reply({{"cmd", "revoke"}, {"id", "0000000"}})["error"],
              "nenhum aparelho com esse id");

    // The short form, dashes and upper case included.
    Json r = reply({{"cmd", "revoke"}, {"id", device.shortID().substr(0, 9)}});
    EXPECT_EQ(jq(r, "[.ok, .device.revoked, .device.revoked_at, (.device | has(\"status\"))]"),
              "[true,true,\"" + formatInternetDate(int64_t(std::floor(wall()))) + "\",false]");
    ASSERT_EQ(revoked.size(), 1u);
    // The callback gets the record from before the revocation, so it equals the one returned when
    // the device was added, with no revocation date.
    EXPECT_EQ(revoked.all()[0], device) << "as it was before";

    EXPECT_EQ(jq(reply({{"cmd", "revoke"}, {"id", device.id}})),
              R"({"error":"Mac mini já estava revogado","ok":false})");
    // A repeated revocation is an error and must not run the callback a second time.
    EXPECT_EQ(revoked.size(), 1u);
    // A revoked device stays in the list, with its status changed.
    EXPECT_EQ(jq(reply({{"cmd", "devices"}}), ".devices[0].status"), "\"revoked\"");
}

TEST_F(HostPairingServiceTest, SeveralDevicesWithTheSamePrefixAreAmbiguous) {
    std::map<std::string, int> seen;
    std::pair<int, int> twins{-1, -1};
    // Looks for two test keys whose ids begin with the same four digits. There are 65,536 such
    // beginnings, so a repeat is expected after a few hundred keys. emplace keeps the earlier
    // entry, so on a repeat "it" points to the first key with that beginning and n is the second.
    for (int n = 0; twins.first < 0; ++n) {
        auto [it, fresh] = seen.emplace(deviceID(n).substr(0, 4), n);
        if (!fresh) twins = {it->second, n};
    }
    addDevice(twins.first, "A", {});
    addDevice(twins.second, "B", {});
    const std::string prefix = deviceID(twins.first).substr(0, 4);
    for (const char* cmd : {"device.profile", "revoke"}) {
        EXPECT_EQ(reply({{"cmd", cmd}, {"id", prefix}, {"profile", "full"}})["error"],
                  "mais de um aparelho com esse começo; use mais dígitos");
        // The full id picks out one device even when its beginning is shared. The profile command
        // runs first because the second command revokes the same device, and a revoked device's
        // profile cannot change.
        EXPECT_EQ(reply({{"cmd", cmd}, {"id", deviceID(twins.second)}, {"profile", "full"}})["ok"],
                  true);
    }
}

TEST_F(HostPairingServiceTest, ThePolicyReadsTheRegistryAndTheWindowAtEachCall) {
    // The policy is taken once, before the window opens and before any device exists. The checks
    // that follow use this same object, so it must read the current state and not a copy made
    // here.
    const VXDeviceAuthPolicy policy = service->policy();
    EXPECT_FALSE(policy.requirePairing);
    EXPECT_FALSE(policy.pairingOpen());
    service->openWindow();
    EXPECT_TRUE(policy.pairingOpen());
    // At exactly 120 seconds the window counts as closed. The policy sees this from the clock,
    // with no request made to the service in between.
    tick(120);
    EXPECT_FALSE(policy.pairingOpen());

    const auto guest = addDevice(1, "iPad", {}, AccessProfile::guest, 60, 1);
    const Bytes fingerprint = *parseHex(guest.id);
    ASSERT_TRUE(policy.lookup(fingerprint));
    EXPECT_EQ(policy.lookup(fingerprint)->name, "iPad");
    EXPECT_EQ(policy.refusal(fingerprint), std::nullopt);
    tick(60);
    // After its 60 seconds the guest can no longer be found by lookup, though its record remains.
    // refusal is then what tells an expired device from an unknown one.
    EXPECT_EQ(policy.lookup(fingerprint), std::nullopt);
    EXPECT_EQ(policy.refusal(fingerprint), VXDenial::expired);

    auto strict = HostPairingService::make(registry, {}, "Mac", true, {}, {});
    EXPECT_TRUE(strict->policy().requirePairing);
}

TEST_F(HostPairingServiceTest, ATakeoverWithoutDisconnectStartsTheReplacedDevicesGrace) {
    const auto guest = addDevice(1, "iPad", {}, AccessProfile::guest, 3600, 1);
    const auto other = addDevice(2, "iPhone", {}, AccessProfile::guest, 3600, 1);
    // Builds the identity a connected device would have, with no capabilities, since this test
    // looks at sessions and not at permissions.
    auto identityOf = [](const DeviceRegistry::Device& d) {
        return VXPeerIdentity::device(VXAuthorizedDevice{d.id, d.name, {}});
    };
    // The replacement can be a local token, another device or a client without an identity. In all
    // three cases the first device must be treated as having left.
    for (const auto& next : {std::optional(VXPeerIdentity::token(VXPeerScope::local)),
                             std::optional(identityOf(other)), std::optional<VXPeerIdentity>()}) {
        SCOPED_TRACE(next ? int(next->value.index()) : -1);
        // Adding the same key again starts its record afresh, so the one session allowed is
        // available in each round. Otherwise the session used in the round before would still
        // count.
        registry->add(deviceKey(1), "iPad", {}, AccessProfile::guest, 3600, 1, wall());
        service->clientConnected(identityOf(guest), wall());
        EXPECT_EQ(registry->device(guest.id)->sessionsUsed, 1);
        // No clientDisconnected is sent for the first device, so this call has to notice that the
        // sitting changed hands and start the grace period itself.
        service->clientConnected(next, wall());
        tick(1);
        EXPECT_EQ(registry->status(guest.id, wall()), AccessStatus::active) << "within its grace";
        // That makes three seconds since the takeover. The session was still active after one, and
        // it is now used up, because the guest was allowed a single one.
        tick(2);
        EXPECT_EQ(registry->status(guest.id, wall()), AccessStatus::used);
        // Ends the sitting of the replacement, so the next round starts with nobody connected.
        service->clientDisconnected(wall());
    }
    // A later disconnect of the replaced device changes nothing.
    service->clientDisconnected(wall());
    EXPECT_EQ(registry->status(guest.id, wall()), AccessStatus::used);
}

TEST_F(HostPairingServiceTest, TheSecondAttachDoesNothing) {
    startQuic();
    EXPECT_EQ(ticks->repeating(), 1);
    auto other = QuicMediaServer::create(0, "tok", std::nullopt, std::nullopt, {}, true);
    ASSERT_TRUE(other);
    service->attach(*other);
    // Without the inner call this would only fetch the callback: the test is that none was
    // installed on the second server, while the first one keeps its own.
    EXPECT_FALSE((*other)->onPairingConnected());
    EXPECT_TRUE(quic->onPairingConnected());
    // A second timer here would run the service's periodic work twice.
    EXPECT_EQ(ticks->repeating(), 1);
    (*other)->stop();
}

TEST_F(HostPairingServiceTest, ReleasingTheServiceStopsItsTick) {
    startQuic();
    EXPECT_EQ(ticks->repeating(), 1);
    // The media server outlives the service here, so the timer and the callbacks it left behind
    // must not count on the service still existing.
    service.reset();
    EXPECT_EQ(ticks->repeating(), 0);
    // The pairing channel's callbacks now do nothing.
    quic->queue().sync([&] { quic->onPairingDisconnected()(); });
}

} // namespace
} // namespace vx
