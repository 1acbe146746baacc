// The menu model's commands as the daemon receives them, how a "pairing" object and a device
// list become the model's records, and why commands run one after another.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "VXHostKit/services/ControlClient.h"
#include "menu/MenuTestSupport.h"

namespace vx {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Device = HostMenuModel::Device;
using Pending = HostMenuModel::Pending;

// Sorts the texts so that a comparison doesn't depend on the order in which the model lists a
// capability set. An element that isn't a string makes get throw, which fails the test.
std::vector<std::string> sortedTexts(const json& list) {
    std::vector<std::string> out;
    for (const auto& v : list)
        out.push_back(v.get<std::string>());
    std::ranges::sort(out);
    return out;
}

// Runs every case on one model: sets the two choices, opens an invitation with or without a reset,
// and compares the whole command. Exactly one new command per opening is accepted.
TEST(HostMenuPairingTest, AnInvitationAsksForWholeMinutesAndOneSession) {
    struct Case {
        bool reset;
        int seconds;
        bool control;
        int minutes;
        bool sentControl;
    };
    // Seconds become minutes by rounding down, with one minute as the least: 119 gives 1, 5400
    // gives 90, and 30 still gives 1. In the first case the reset overrides the 30 seconds and the
    // control choice, so 3600 seconds go out as 60 minutes without control.
    const std::vector<Case> cases{
        {true, 30, true, 60, false},  {false, 30, false, 1, false},  {false, 59, true, 1, true},
        {false, 60, false, 1, false}, {false, 119, false, 1, false}, {false, 5400, true, 90, true},
    };
    test::MenuLab lab;
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        m->setInviteSeconds(c.seconds);
        m->setInviteControl(c.control);
        // The daemon's log grows across the cases, so each one counts from where the last ended.
        const size_t before = lab.daemon.commands().size();
        ASSERT_TRUE(test::command(lab, *m, [&] { m->openInvite(c.reset); }));
        const auto sent = lab.daemon.commands();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back(), (json{{"cmd", "invite.qr"},
                                     {"minutes", c.minutes},
                                     {"sessions", 1},
                                     {"control", c.sentControl}}));
        EXPECT_TRUE(m->showingInvite());
        // The reset must also show in the model's own properties, since a menu reading them would
        // otherwise disagree with what was sent.
        if (c.reset) {
            EXPECT_EQ(m->inviteSeconds(), 3600);
            EXPECT_FALSE(m->inviteControl());
        }
    }
}

// The flag decides whether the grant and the validity survive the opening. The first call keeps
// what was chosen, the second puts the defaults back, and openPairing, which has no flag, resets
// the grant too.
TEST(HostMenuPairingTest, OpeningResetsTheOwnersChoicesOnlyWhenAsked) {
    test::MenuLab lab;
    // No reply here has a "pairing" object, not even the one to a status request, so the QR text
    // can only come from the "qr" of the pair.qr reply.
    lab.daemon.script([](const json& r) -> json {
        if (r.value("cmd", "") == "pair.qr") return {{"ok", true}, {"qr", "vxpair1:Q"}};
        return {{"ok", true}};
    });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    const HostCapabilitySet chosen{HostCapability::viewScreen, HostCapability::clipboard};
    // Both choices differ from the defaults, so a reset that happens when it shouldn't, or fails
    // to happen, changes the command.
    m->setGrant(chosen);
    m->setQrValidity(86400);

    ASSERT_TRUE(test::command(lab, *m, [&] { m->openQRPairing(false); }));
    auto sent = lab.daemon.commands().back();
    EXPECT_EQ(sent["cmd"], "pair.qr");
    EXPECT_EQ(sortedTexts(sent["capabilities"]),
              (std::vector<std::string>{"clipboard", "view_screen"}));
    EXPECT_EQ(sent["access_seconds"], 86400);
    EXPECT_EQ(m->grant(), chosen);
    EXPECT_FALSE(m->showingInvite());
    // A status without a "pairing" object leaves the pairing properties alone.
    EXPECT_EQ(m->qrText(), "vxpair1:Q");

    // The same command after a reset: the capabilities are those of approvalDefault and the
    // validity goes out as 0 seconds.
    ASSERT_TRUE(test::command(lab, *m, [&] { m->openQRPairing(true); }));
    sent = lab.daemon.commands().back();
    EXPECT_EQ(sortedTexts(sent["capabilities"]),
              (std::vector<std::string>{"control_input", "view_screen"}));
    EXPECT_EQ(sent["access_seconds"], 0);
    EXPECT_EQ(m->grant(), HostCapabilities::approvalDefault);
    EXPECT_EQ(m->qrValidity(), 0);

    // The grant is changed again first, or the reset by openPairing couldn't be told from the one
    // before. The command itself carries no capabilities; those go out with the approval.
    m->setGrant(chosen);
    ASSERT_TRUE(test::command(lab, *m, [&] { m->openPairing(); }));
    EXPECT_EQ(lab.daemon.commands().back(), (json{{"cmd", "pair.open"}}));
    EXPECT_EQ(m->grant(), HostCapabilities::approvalDefault);
}

// Changes the waiting request between polls and checks which approval can be sent for it. The full
// command list is compared at the end, so a command sent too early would show up as an extra
// entry.
TEST(HostMenuPairingTest, ApprovalsSendOnlyWhatTheWaitingRequestAllows) {
    test::MenuLab lab;
    // The script captures this by reference, so a new value reaches the model with the next status
    // reply.
    json pending;
    lab.daemon.script([&](const json& r) -> json {
        if (r.value("cmd", "") == "status")
            return {{"ok", true}, {"pairing", {{"open", true}, {"pending", pending}}}};
        return {{"ok", true}};
    });
    // This request has neither a code nor an invitation mark, so neither way of approving applies
    // to it yet.
    pending = {{"name", "Ana"}, {"device", "d1"}};
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    ASSERT_TRUE(m->pending());
    m->approve();       // no code yet
    m->approveInvite(); // no invitation
    // Runs whatever the two calls may have queued, so that a stray command would go out now and
    // spoil the list below.
    lab.executor->drain();

    // Only the code is added, and the poll must bring it into the model before approve has
    // anything to send.
    pending["code"] = "123456";
    ASSERT_TRUE(test::pollOnce(lab, *m));
    // A validity is chosen as well, yet the expected pair.approve has no access_seconds: an
    // approval by code sends the code and the grant only.
    m->setQrValidity(3600);
    m->setGrant({HostCapability::viewScreen});
    ASSERT_TRUE(test::command(lab, *m, [&] { m->approve(); }));

    // An invited device has no code here. It is approved by its device id, and the grant chosen
    // above isn't sent with it.
    pending = {{"name", "Bia"}, {"device", "d2"}, {"invite", true}};
    ASSERT_TRUE(test::pollOnce(lab, *m));
    ASSERT_TRUE(test::command(lab, *m, [&] { m->approveInvite(); }));

    Device device;
    device.id = "abc";
    ASSERT_TRUE(test::command(lab, *m, [&] { m->setProfile(device, AccessProfile::viewOnly); }));

    // The list holds no status requests although the polls made some, so commands() can be
    // compared as the exact sequence of the owner's actions.
    EXPECT_EQ(lab.daemon.commands(),
              (std::vector<json>{
                  {{"cmd", "pair.approve"}, {"code", "123456"}, {"capabilities", {"view_screen"}}},
                  {{"cmd", "pair.approve"}, {"device", "d2"}},
                  {{"cmd", "device.profile"}, {"id", "abc"}, {"profile", "view_only"}},
              }));
}

// A reply has two parts with different rules: the command's own result, such as the "qr" text,
// counts only when "ok" is true, while the "pairing" object is applied either way.
TEST(HostMenuPairingTest, ARefusedCommandSkipsItsCompletionButItsPairingStillApplies) {
    test::MenuLab lab;
    json reply;
    lab.daemon.script([&](const json& r) -> json {
        if (r.value("cmd", "") == "pair.qr") return reply;
        return {{"ok", true}};
    });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());

    // The refusal carries a "qr" text that must be ignored and a "pairing" object that must not
    // be. Afterwards the model has the error, the pending request and an open QR window, but no QR
    // text.
    reply = {{"ok", false},
             {"error", "janela ocupada"},
             {"qr", "vxpair1:nao"},
             {"pairing", {{"open", true}, {"qr", true}, {"pending", {{"name", "Ana"}}}}}};
    ASSERT_TRUE(test::command(lab, *m, [&] { m->openQRPairing(true); }));
    EXPECT_EQ(m->error(), "janela ocupada");
    EXPECT_FALSE(m->qrText());
    ASSERT_TRUE(m->pending());
    EXPECT_EQ(m->pending()->name, "Ana");
    EXPECT_TRUE(m->qrOpen());

    // An "error" that isn't a string can't be shown, so the model falls back to its own general
    // message.
    reply = {{"ok", false}, {"error", 3}};
    ASSERT_TRUE(test::command(lab, *m, [&] { m->openQRPairing(true); }));
    EXPECT_EQ(m->error(), "o host recusou");

    // Success does not clear the error.
    reply = {{"ok", true}, {"qr", "vxpair1:sim"}, {"pairing", {{"open", true}, {"qr", true}}}};
    ASSERT_TRUE(test::command(lab, *m, [&] { m->openQRPairing(true); }));
    EXPECT_EQ(m->qrText(), "vxpair1:sim");
    EXPECT_EQ(m->error(), "o host recusou");

    // The earlier error would survive a success, so it is cleared here to make sure the next one
    // comes from the stopped daemon.
    m->clearError();
    lab.daemon.stop();
    // With nobody answering, the command still completes: the error names the socket path and the
    // model counts the host as unreachable.
    ASSERT_TRUE(test::command(lab, *m, [&] { m->control({{"cmd", "pair.close"}}); }));
    EXPECT_EQ(m->error(), "o host não está rodando (sem resposta em " + lab.socket + ")");
    EXPECT_FALSE(m->reachable());
}

TEST(HostMenuPairingTest, APairingObjectBecomesThePairingProperties) {
    // One "pairing" object and the properties expected after it. For the QR text only its presence
    // is compared.
    struct Step {
        json pairing;
        bool open;
        int64_t secondsLeft;
        bool qrOpen;
        bool qrText;
        bool pending;
        std::optional<std::string> result;
    };
    const json waiting = {{"name", "Ana"}, {"device", "d"}, {"code", "123456"}};
    // The steps run in order on one model, so the result carries over. "pareado: iPad" is taken
    // while pairing is closed and nothing waits; "x" is ignored because pairing is open, and "y"
    // because a request is pending. "fechado" then replaces it, and the number 1 leaves that in
    // place. Values of the wrong type count as absent: "yes" is not open, and "9" and 2.5 both
    // give 0 seconds.
    const std::vector<Step> steps{
        {{{"open", true}, {"qr", true}, {"seconds_left", 30}}, true, 30, true, true, false, {}},
        {{{"open", true}, {"qr", "true"}, {"seconds_left", 29}}, true, 29, false, false, false, {}},
        {{{"open", false}, {"qr", true}, {"last", "pareado: iPad"}},
         false,
         0,
         false,
         false,
         false,
         "pareado: iPad"},
        {{{"open", true}, {"seconds_left", "9"}, {"pending", waiting}, {"last", "x"}},
         true,
         0,
         false,
         false,
         true,
         "pareado: iPad"},
        {{{"open", false}, {"pending", waiting}, {"last", "y"}},
         false,
         0,
         false,
         false,
         true,
         "pareado: iPad"},
        {{{"open", "yes"}, {"seconds_left", 2.5}, {"pending", "Ana"}, {"last", "fechado"}},
         false,
         0,
         false,
         false,
         false,
         "fechado"},
        {{{"open", false}, {"last", 1}}, false, 0, false, false, false, "fechado"},
    };
    test::MenuLab lab;
    // Status replies must report an open QR window too, because a "pairing" object without a true
    // "qr" drops the QR text.
    lab.daemon.script([](const json& r) -> json {
        if (r.value("cmd", "") == "pair.qr") return {{"ok", true}, {"qr", "vxpair1:Q"}};
        return {{"ok", true}, {"pairing", {{"open", true}, {"qr", true}}}};
    });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    // The text has to exist before the steps begin: the first must keep it, and the second, whose
    // "qr" is a string instead of a boolean, must remove it.
    ASSERT_TRUE(test::command(lab, *m, [&] { m->openQRPairing(true); }));
    ASSERT_EQ(m->qrText(), "vxpair1:Q");
    for (const auto& s : steps) {
        SCOPED_TRACE(s.pairing.dump());
        // The object is applied directly, without a round trip to the daemon.
        m->apply(s.pairing);
        EXPECT_EQ(m->pairingOpen(), s.open);
        EXPECT_EQ(m->secondsLeft(), s.secondsLeft);
        EXPECT_EQ(m->qrOpen(), s.qrOpen);
        EXPECT_EQ(m->qrText().has_value(), s.qrText);
        EXPECT_EQ(m->pending().has_value(), s.pending);
        EXPECT_EQ(m->pairingResult(), s.result);
    }
}

// The result line repeats the name the daemon cut at 64 characters: it ends in "…" there too.
TEST(HostMenuPairingTest, TheResultNamesACutDeviceAsTheTitlesDo) {
    // This name is exactly 64 characters long and ends inside a word. The shown form drops the
    // broken "(escritó" and the space before it, then adds the ellipsis.
    const std::string cut = "Notebook de trabalho da Ana Beatriz Figueiredo Ferreira (escritó";
    const std::string shown = "Notebook de trabalho da Ana Beatriz Figueiredo Ferreira…";
    ASSERT_EQ(HostMenuModel::shownName(cut), shown);
    test::MenuLab lab;
    lab.daemon.script([](const json&) -> json { return {{"ok", true}}; });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    // The request arrives with the cut name, and the next object closes the pairing with a result
    // that begins with that same text. Only the name part is shortened; the words after it stay
    // whole.
    m->apply({{"open", true}, {"pending", {{"name", cut}, {"device", "d"}, {"code", "118569"}}}});
    m->apply({{"open", false}, {"last", cut + ": o código não bateu no aparelho"}});
    EXPECT_EQ(m->pairingResult(), shown + ": o código não bateu no aparelho");
    // A short name stays as the daemon wrote it.
    m->apply({{"open", true}, {"pending", {{"name", "Ana"}, {"device", "e"}}}});
    // Here the name stands at the end of the result, and at three characters there is nothing to
    // shorten.
    m->apply({{"open", false}, {"last", "pareado: Ana"}});
    EXPECT_EQ(m->pairingResult(), "pareado: Ana");
}

TEST(HostMenuPairingTest, APendingRequestTakesDefaultsForWhatIsMissingOrMistyped) {
    // Every field is present with its right type, except for the 3 among the capabilities, which
    // is dropped while its neighbours stay.
    EXPECT_EQ(Pending::fromJSON({{"name", "Ana"},
                                 {"device", "d1"},
                                 {"code", "123456"},
                                 {"device_confirmed", true},
                                 {"host_approved", true},
                                 {"invite", true},
                                 {"capabilities", {"view_screen", 3, "clipboard"}}}),
              (Pending{"Ana", "d1", "123456", true, true, true, {"view_screen", "clipboard"}}));
    // Nothing is converted: the number 123456 isn't taken as a code, nor "true" or 1 as a boolean.
    // Mistyped and missing fields alike leave the default, so the result equals an empty Pending.
    EXPECT_EQ(Pending::fromJSON({{"name", 3},
                                 {"code", 123456},
                                 {"device_confirmed", "true"},
                                 {"invite", 1},
                                 {"capabilities", "view_screen"}}),
              Pending{});
}

/// Pins the local time zone for the date texts, and puts the old one back.
class LocalZone {
public:
    // The old value is copied into a string because the pointer from getenv may not outlive the
    // setenv that follows. tzset makes the C library take up the new zone.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was unset is removed again, not left empty, since an empty TZ has a meaning
    // of its own. The environment belongs to the whole process, so later tests would otherwise
    // inherit the zone.
    ~LocalZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ wasn't set at all.
    std::optional<std::string> old_;
};

TEST(HostMenuPairingTest, ADeviceObjectBecomesARecordWithItsAccessLine) {
    // Lives until the end of the test, so every date below is written in this zone, three hours
    // behind UTC on the dates used.
    LocalZone zone("America/Sao_Paulo");
    struct Case {
        json object;
        std::string line;
    };
    // The line joins profile, status, expiry and sessions, leaving out what has nothing to say.
    // 17:05Z becomes 14:05 local time, and the verb turns from "vence" to "venceu" for an expired
    // access. "FULL", "weird", "amanhã" and the text "3" aren't recognised, so only the default
    // "Completo" remains; without a limit the 2 used sessions aren't shown. A limit of 5 with no
    // count gives 0/5.
    const std::vector<Case> cases{
        {{{"profile", "guest"},
          {"status", "expired"},
          {"expires_at", "2026-03-02T17:05:00Z"},
          {"session_limit", 1},
          {"sessions_used", 1}},
         "Convite · venceu · venceu 02/03 14:05 · sessões 1/1"},
        {{{"id", "b"}}, "Completo"},
        {{{"profile", "view_only"}, {"expires_at", "2026-12-31T23:30:00-03:00"}},
         "Só ver · vence 31/12 23:30"},
        {{{"profile", "FULL"},
          {"status", "weird"},
          {"expires_at", "amanhã"},
          {"session_limit", "3"},
          {"sessions_used", 2}},
         "Completo"},
        {{{"status", "revoked"}, {"revoked", true}}, "Completo · revogado"},
        {{{"status", "used"}, {"session_limit", 2}, {"sessions_used", 2}},
         "Completo · sessões usadas · sessões 2/2"},
        {{{"session_limit", 5}}, "Completo · sessões 0/5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object.dump());
        EXPECT_EQ(Device::fromJSON(c.object).accessLine(), c.line);
    }
    // Checks the fields that the access line doesn't show. The false among the capabilities is
    // dropped, and the absent expiry and session limit stay empty.
    const Device full = Device::fromJSON({{"id", "a1"},
                                          {"short_id", "A1"},
                                          {"name", "iPad de Ana"},
                                          {"capabilities", {"view_screen", false}},
                                          {"revoked", false},
                                          {"last_used_at", "2026-03-01T10:00:00Z"},
                                          {"profile", "guest"},
                                          {"status", "active"}});
    EXPECT_EQ(full, (Device{"a1",
                            "A1",
                            "iPad de Ana",
                            {"view_screen"},
                            false,
                            "2026-03-01T10:00:00Z",
                            AccessProfile::guest,
                            AccessStatus::active,
                            std::nullopt,
                            std::nullopt,
                            0}));
    // A number as id and a null name are both treated as missing, and nothing throws.
    EXPECT_EQ(Device::fromJSON({{"id", 7}, {"name", json()}}), Device{});
}

TEST(HostMenuPairingTest, TheDeviceListIsReplacedOnlyByAListOfObjects) {
    test::MenuLab lab;
    // Captured by reference, so each assignment below changes what the next "devices" request
    // gets.
    json devices = {{"ok", true}, {"devices", {{{"id", "a"}}, {{"id", "b"}, {"name", "iPad"}}}}};
    lab.daemon.script([&](const json& r) -> json {
        if (r.value("cmd", "") == "devices") return devices;
        return {{"ok", true}};
    });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    ASSERT_EQ(m->devices().size(), 2u);
    // A device without a name gets "?" as a placeholder.
    EXPECT_EQ(m->devices()[0].name, "?");
    EXPECT_EQ(m->devices()[1].name, "iPad");

    // One reply has a list of numbers and the other has no list at all. Both must leave the two
    // known devices in place.
    for (const json& bad : {json{{"ok", true}, {"devices", {1, 2}}}, json{{"ok", true}}}) {
        devices = bad;
        // The command serves only to set off the refresh that asks for the device list again.
        ASSERT_TRUE(test::command(lab, *m, [&] { m->control({{"cmd", "pair.close"}}); }));
        EXPECT_EQ(m->devices().size(), 2u);
    }
    // The devices reply's own "ok" is not looked at.
    devices = {{"ok", false}, {"devices", json::array()}};
    // An empty array is still a valid list, so it clears the devices, unlike the two replies
    // above.
    ASSERT_TRUE(test::command(lab, *m, [&] { m->control({{"cmd", "pair.close"}}); }));
    EXPECT_TRUE(m->devices().empty());
}

/// A control socket that answers every connection on a thread of its own, so that a slow reply
/// can be overtaken by a later one, as a daemon busy with one request can be.
class OvertakingServer {
public:
    // Binds and listens at the given path, and starts the accepting thread only if all of that
    // worked. The caller must check ok() before relying on the server.
    explicit OvertakingServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = ControlServer::address(path).value();
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 8) == 0;
        if (ok_) accepter_ = std::thread([this] { acceptAll(); });
    }
    ~OvertakingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The accepting thread is joined before the answers because it is the one that adds to
        // that vector. Once it has ended, the loop below can't meet a growing list.
        if (accepter_.joinable()) accepter_.join();
        for (auto& t : answers_)
            t.join();
    }
    bool ok() const { return ok_; }
    /// "pair.qr" requests in arrival order.
    int qrRequests() const { return qr_; }

private:
    void acceptAll() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // An accept that fails ends the loop; this is how the shutdown in the destructor stops
            // the thread.
            if (c < 0) return;
            // The descriptor is captured by value because the thread outlives this turn of the
            // loop. Each thread closes its own connection.
            answers_.emplace_back([this, c] { answer(c); });
        }
    }
    // Serves one request per connection: reads up to the newline or the end of the stream, writes
    // one line and closes.
    void answer(int c) {
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n')
            line += ch;
        // With exceptions turned off, bad input gives a discarded value that is not an object, and
        // the reply is then a plain "ok".
        const json request = json::parse(line, nullptr, false);
        json reply = {{"ok", true}};
        if (request.is_object() && request.value("cmd", "") == "pair.qr") {
            // The atomic increment gives every request a number of its own, even when two threads
            // get here together.
            const int n = ++qr_;
            // The daemon made QR n; the first one is answered after the second.
            if (n == 1) std::this_thread::sleep_for(300ms);
            reply = {{"ok", true},
                     {"qr", "vxpair1:" + std::to_string(n)},
                     {"pairing", {{"open", true}, {"qr", true}}}};
        } else if (request.is_object() && request.value("cmd", "") == "status") {
            // Without this the refresh after a command would report no QR window, and the model
            // would drop the text that the test checks.
            reply["pairing"] = {{"open", true}, {"qr", true}};
        }
        const std::string out = reply.dump() + "\n";
        (void)!::write(c, out.data(), out.size());
        ::close(c);
    }

    int fd_ = -1;
    bool ok_ = false;
    // Incremented by the answering threads and read by the test's thread.
    std::atomic<int> qr_{0};
    std::thread accepter_;
    std::vector<std::thread> answers_;
};

// Both requests are made without waiting in between. Run side by side, the second would get QR 2
// at once and the first would bring QR 1 300 ms later, leaving the older code on show. Run in
// turn, the second starts after the first has finished, and "vxpair1:2" stays.
TEST(HostMenuPairingTest, TwoQuickQRRequestsLeaveTheSecondQRCode) {
    test::MenuLab lab;
    lab.daemon.stop();
    // Binding a socket doesn't create folders, so this one is made first.
    std::filesystem::create_directories(lab.home / ".vextor");
    // Declared before the model, so the model is gone before the server stops.
    OvertakingServer server(lab.socket);
    ASSERT_TRUE(server.ok());
    auto m = test::startedModel(lab, lab.environment());
    const auto before = m->refreshesApplied();
    m->openQRPairing(true);
    m->openQRPairing(true);
    // Waits for the refreshes of both commands; checking after the first would be too early to see
    // the final text.
    ASSERT_TRUE(lab.executor->runUntil([&] { return m->refreshesApplied() >= before + 2; }));
    EXPECT_EQ(server.qrRequests(), 2);
    EXPECT_EQ(m->qrText(), "vxpair1:2");
}

} // namespace
} // namespace vx
