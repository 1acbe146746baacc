// The command-line client, run as the program itself against a control socket whose replies the
// test scripts (and whose requests it records), or against socat capturing what is sent: what it
// prints for people from every shape of reply, what it sends for each subcommand and option, and
// how its pairing and invitation prompts go.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/services/ControlServer.h"
#include "apps/vx-host-proto/cli/ControlCLI.h"
#include "hostproto/cli/BackgroundClient.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

/// The daemon's control socket as a script plays it: each command gets its replies in order, the
/// last one again once they run out, and an unknown command the daemon's refusal. Every request
/// is recorded.
class ScriptedHost {
public:
    using Replies = std::map<std::string, std::vector<Json>>;

    // Members are initialised in declaration order, so home_ and replies_ exist before server_
    // builds its socket path and its handler. The handler captures this, so the object must stay
    // at one address for as long as the server runs; the mutex member already rules out copying
    // and moving.
    explicit ScriptedHost(Replies replies)
        : replies_(std::move(replies)),
          server_((home_ / ".vextor" / "control.sock").string(),
                  [this](const Json& request, ControlServer::ConnectionID connection) {
                      return answer(request, connection);
                  },
                  nullptr) {
        // A constructor cannot use ASSERT macros, so a failed start is kept in a flag that the
        // tests check through ok() before they run a client.
        started_ = server_.start().has_value();
    }

    bool ok() const { return started_; }
    const fs::path& home() const { return home_.path(); }

    // Returns a copy taken under the lock, so a test can examine it while the server may still be
    // passing requests to answer().
    std::vector<Json> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    /// The connection each request came on, in order.
    std::vector<ControlServer::ConnectionID> connections() {
        // Index i here belongs to index i of requests(), because answer() appends to both under
        // one lock.
        std::lock_guard guard(lock_);
        return connections_;
    }
    /// The "cmd" of every request, in order.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        // requests() takes the lock itself, so it must not be held here: std::mutex is not
        // recursive. A request without "cmd" shows as "?" so that positions still line up with
        // requests().
        for (const Json& r : requests())
            out.push_back(r.value("cmd", "?"));
        return out;
    }

private:
    // Records the request before looking for a reply, so refused commands appear in requests()
    // too. That is what lets a host with an empty script prove that a client sent nothing.
    Json answer(const Json& request, ControlServer::ConnectionID connection) {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
        connections_.push_back(connection);
        auto it = replies_.find(request.value("cmd", ""));
        // A command listed with no replies is refused like an unlisted one. This check also keeps
        // size() - 1 below from wrapping around on an empty list.
        if (it == replies_.end() || it->second.empty())
            return {{"ok", false}, {"error", "comando desconhecido"}};
        // The position is kept per command and shared by all connections, so several clients run
        // against one host advance the same script. With two replies, requests 1, 2 and 3 use
        // indexes 0, 1 and min(2, 1) = 1.
        size_t& n = used_[it->first];
        const Json& reply = it->second[std::min(n, it->second.size() - 1)];
        ++n;
        return reply;
    }

    // Declared first because the server's socket lives inside it: the directory exists before the
    // server is built and outlasts it on destruction.
    TempDir home_;
    std::mutex lock_;
    Replies replies_;
    std::map<std::string, size_t> used_;
    std::vector<Json> requests_;
    std::vector<ControlServer::ConnectionID> connections_;
    bool started_ = false;
    // Declared last: it stops before what its handler uses goes.
    ControlServer server_;
};

// Builds expected output with a newline after each item, the last included, so an empty item
// stands for a blank line.
std::string lines(std::initializer_list<std::string_view> items) {
    std::string out;
    for (auto line : items)
        out.append(line).push_back('\n');
    return out;
}

// "teleport" has no label and is dropped without leaving an empty place between commas. These
// calls go straight into ControlCLI in this process, and both an empty command line and an unknown
// subcommand give the usage status 2.
TEST(ControlCLITest, CapsLineKeepsKnownNamesInOrderAndRunRefusesOtherNames) {
    const std::vector<std::string> names{"view_screen", "teleport", "clipboard"};
    EXPECT_EQ(ControlCLI::capsLine(names), "Ver a tela, Área de transferência");
    EXPECT_EQ(ControlCLI::capsLine({}), "");
    EXPECT_EQ(ControlCLI::run({}), 2);
    const std::vector<std::string> other{"fly"};
    EXPECT_EQ(ControlCLI::run(other), 2);
}

// Nothing listens in a fresh home directory, so the client must fail with status 1, apart from the
// 2 used for usage errors, and give the full socket path it tried.
TEST(ControlCLITest, WithoutADaemonOneLineNamesTheSocket) {
    TempDir home;
    const auto r = runClient(home.path(), {"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "⚠️  o host não está rodando (sem resposta em " +
                         (home / ".vextor" / "control.sock").string() + ")\n");
}

TEST(ControlCLITest, UsageErrorsExitWithStatus2AndSendNothing) {
    // Only the grants a pairing gives: never unattended or agents_shell.
    const std::string known =
        ". Conhecidas: view_screen, control_input, clipboard, file_transfer, agents_read, "
        "agents_prompt, agents_approve, semantic_read, semantic_act\n";
    const std::string profileUsage =
        "uso: vx-host-proto profile <id> full|view_only (veja vx-host-proto devices)\n";
    // pair and invite word the same mistake with different example durations, so the two texts are
    // kept apart. Both refuse seconds as a unit, and pair refuses a zero duration as well.
    const std::string pairFor = "--for precisa de uma duração: 90m, 12h ou 30d\n";
    const std::string inviteFor = "--for precisa de uma duração: 30m, 2h ou 1d\n";
    const std::string sessions = "--sessions precisa de um número\n";
    // The list "clipboard, telepathy,,x-ray" shows that items are trimmed, the empty one is
    // skipped and both unknown names are reported in typed order. View_Screen is unknown because
    // names are case-sensitive. The twenty nines in --sessions exceed what 64 bits hold, about
    // 1.8e19, and must be refused rather than wrapped or cut to a valid number.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"profile", "ABCD-1234", "guest"}, profileUsage},
        {{"profile", "ABCD-1234"}, profileUsage},
        {{"profile", "ABCD-1234", "full", "now"}, profileUsage},
        {{"profile"}, profileUsage},
        {{"revoke"}, "uso: vx-host-proto revoke <id> (veja vx-host-proto devices)\n"},
        {{"pair", "--fast"},
         "uso: vx-host-proto pair [--qr] [--for 30d] [--allow clipboard,agents_read] [--deny "
         "control_input]\n"},
        {{"pair", "--qr", "--for"}, pairFor},
        {{"pair", "--for", "0m"}, pairFor},
        {{"pair", "--for", "30s"}, pairFor},
        {{"pair", "--allow", "clipboard, telepathy,,x-ray", "--qr"},
         "capability desconhecida: telepathy, x-ray" + known},
        // The usage comes before the note on capabilities pairing never grants.
        {{"pair", "--allow", "agents_shell", "--deny", "View_Screen"},
         "capability desconhecida: View_Screen" + known},
        {{"invite", "--for", "30s"}, inviteFor},
        {{"invite", "--for"}, inviteFor},
        {{"invite", "--sessions"}, sessions},
        {{"invite", "--sessions", "0"}, sessions},
        {{"invite", "--sessions", "-2"}, sessions},
        {{"invite", "--sessions", "2x"}, sessions},
        {{"invite", "--sessions", "99999999999999999999"}, sessions},
        {{"invite", "--control", "--qr"},
         "uso: vx-host-proto invite [--for 1h] [--sessions 1] [--control]\n"},
    };
    // One host with no replies serves all the cases. Any request that slipped past the argument
    // checks would be recorded there before being refused.
    ScriptedHost host({});
    ASSERT_TRUE(host.ok());
    std::vector<Command> commands;
    for (const auto& c : cases)
        commands.push_back({clientCommand(host.home(), c.args), ""});
    const auto results = runAll(commands);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].args.back());
        EXPECT_EQ(results[i].status, 2);
        EXPECT_EQ(results[i].out, cases[i].out);
    }
    // Status 2 alone would not show when the arguments were checked; an empty record shows that
    // the check comes before any request.
    EXPECT_TRUE(host.requests().empty());
}

// The expected times sit three hours behind UTC, so the clients must run in such a zone: 12:00Z
// prints as 09:00, and 12:00+02:00, which is 10:00Z, prints as 07:00.
TEST(ControlCLITest, DevicesShowsEveryTagRuleInLocalTime) {
    // Two expiry values are left out of the output because of their form: one has a space where
    // the T belongs, the other has fractional seconds. A revoked device shows REVOGADO in place of
    // its status, and a missing sessions_used counts as 0, giving 0/2. In the last record the
    // number 7 as profile falls back to Completo, the unknown status to ativo, and "yes" does not
    // count as revoked.
    const Json list = Json::array({
        {{"short_id", "AB12-CD34-EF56"},
         {"name", "iPad da Ana"},
         {"profile", "guest"},
         {"status", "active"},
         {"expires_at", "2026-05-01T12:00:00Z"},
         {"session_limit", 5},
         {"sessions_used", 3},
         {"capabilities", {"view_screen", "teleport", "control_input"}},
         {"paired_at", "2026-04-01T10:00:00Z"},
         {"last_used_at", "2026-04-02T11:00:00Z"}},
        {{"short_id", "0000-1111-2222"},
         {"name", "Velho"},
         {"revoked", true},
         {"profile", "full"},
         {"capabilities", {"view_screen"}},
         {"paired_at", "2025-01-01T00:00:00Z"}},
        {{"short_id", "3333-4444-5555"},
         {"name", "Mesa"},
         {"profile", "view_only"},
         {"status", "expired"},
         {"expires_at", "2026-05-01T12:00:00+02:00"},
         {"session_limit", 2},
         {"paired_at", "2026-04-01T10:00:00Z"}},
        {{"short_id", "6666-7777-8888"},
         {"name", "Sala"},
         {"profile", "guest"},
         {"status", "used"},
         {"expires_at", "2026-05-01 12:00:00Z"},
         {"session_limit", 1},
         {"sessions_used", 1},
         {"paired_at", "2026-04-01T10:00:00Z"}},
        // Every key of the wrong type falls back.
        {{"short_id", 5},
         {"name", nullptr},
         {"profile", 7},
         {"status", "lost"},
         {"revoked", "yes"},
         {"expires_at", "2026-05-01T12:00:00.5Z"},
         {"session_limit", "5"},
         {"sessions_used", 1},
         {"capabilities", "view_screen"},
         {"paired_at", 12},
         {"last_used_at", false}},
    });
    // A device without usable capabilities still gets its "acesso: " line, trailing space
    // included, while the last-use part disappears when the value is missing or not text.
    const std::string full = lines({
        "AB12-CD34-EF56  iPad da Ana  [Convite · ativo · vence 01/05 09:00 · sessões 3/5]",
        "   acesso: Ver a tela, Controlar mouse e teclado",
        "   pareado: 2026-04-01T10:00:00Z · último uso: 2026-04-02T11:00:00Z",
        "0000-1111-2222  Velho  [Completo · REVOGADO]",
        "   acesso: Ver a tela",
        "   pareado: 2025-01-01T00:00:00Z",
        "3333-4444-5555  Mesa  [Só ver · venceu · venceu 01/05 07:00 · sessões 0/2]",
        "   acesso: ",
        "   pareado: 2026-04-01T10:00:00Z",
        "6666-7777-8888  Sala  [Convite · sessões usadas · sessões 1/1]",
        "   acesso: ",
        "   pareado: 2026-04-01T10:00:00Z",
        "?  ?  [Completo · ativo]",
        "   acesso: ",
        "   pareado: ?",
    });
    const std::string none = "Nenhum aparelho pareado. Para parear: vx-host-proto pair --qr\n";
    // The second to fourth replies must all read as no devices: an empty array, an object where an
    // array belongs, and an array with one entry that is not an object. That last one discards the
    // valid first device too, instead of printing part of a list.
    ScriptedHost host({{"devices",
                        {
                            {{"ok", true}, {"devices", list}},
                            {{"ok", true}, {"devices", Json::array()}},
                            {{"ok", true}, {"devices", {{"name", "x"}}}},
                            {{"ok", true}, {"devices", {list[0], 3}}},
                        }}});
    ASSERT_TRUE(host.ok());
    // The clients share one script, so expected[i] fits results[i] only if they ask in the order
    // listed here.
    const auto results = runAll({{clientCommand(host.home(), {"devices"}), ""},
                                 {clientCommand(host.home(), {"devices"}), ""},
                                 {clientCommand(host.home(), {"devices"}), ""},
                                 {clientCommand(host.home(), {"devices", "--all"}), ""}});
    const std::string expected[] = {full, none, none, none};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].out, expected[i]);
    }
    // The extra --all argument is neither an error nor passed on: the fourth request equals the
    // other three.
    for (const Json& r : host.requests())
        EXPECT_EQ(r, Json({{"cmd", "devices"}}));
}

TEST(ControlCLITest, StatusPrintsRoutesAndPairingOnlyWhenTheReplyHasThem) {
    // These three lines are the same for each case built on base, so those cases differ only in
    // the route, pairing and device lines after them.
    const std::string head = lines({"Computador: estudio · chave ab12:cd34:ef56:0789",
                                    "Leitura do display X: ok · XTEST para mouse e teclado: FALTA",
                                    "Cliente: iPad (AB12-CD34-EF56) por QUIC"});
    const Json base{{"ok", true},
                    {"host", "estudio"},
                    {"fingerprint", "ab12:cd34:ef56:0789"},
                    {"permissions", {{"screen_recording", true}, {"accessibility", false}}},
                    {"client", "iPad (AB12-CD34-EF56) por QUIC"},
                    {"devices", 3}};
    // Copies base and replaces whole top-level keys. update() does not merge nested objects here,
    // so a case must give its "routes" or "pairing" in full.
    auto with = [&](Json extra) {
        Json reply = base;
        reply.update(extra);
        return reply;
    };
    // The Tailscale state is printed only when there is no tailnet address, and a general text
    // stands in when the state is missing too. In the last case a non-boolean accessibility makes
    // screen_recording read as FALTA although it is true, whereas a bad seconds_left only turns
    // into 0 and leaves "aberto" standing. The fractional device count 2.5 also reads as 0.
    const struct {
        const char* name;
        Json reply;
        std::string out;
    } cases[] = {
        {"on a tailnet with its name, window open, pairing required",
         with({{"routes",
                {{"lan", {"192.168.1.20", "fd00::5"}},
                 {"tailnet", {"100.64.0.7", "fd7a::7"}},
                 {"magic_dns", "estudio.tail1234.ts.net"},
                 {"tailscale", "Running"}}},
               {"pairing", {{"open", true}, {"seconds_left", 87}}},
               {"require_pairing", true}}),
         head +
             lines({"Rede local: 192.168.1.20, fd00::5",
                    "Tailnet: estudio.tail1234.ts.net · 100.64.0.7, fd7a::7",
                    "Pareamento: aberto (87 s) · só aparelho pareado", "Aparelhos pareados: 3"})},
        {"on a tailnet without a name",
         with({{"routes", {{"lan", {"10.0.0.2"}}, {"tailnet", {"100.64.0.9"}}}}}),
         head + lines({"Rede local: 10.0.0.2", "Tailnet: 100.64.0.9", "Aparelhos pareados: 3"})},
        {"off the tailnet with a known state, window closed",
         with({{"routes",
                {{"lan", Json::array()}, {"tailnet", Json::array()}, {"tailscale", "Stopped"}}},
               {"pairing", {{"open", false}, {"seconds_left", 0}}},
               {"require_pairing", false}}),
         head +
             lines({"Rede local: sem endereço", "Tailnet: fora (Tailscale: Stopped)",
                    "Pareamento: fechado · token de laboratório aceito", "Aparelhos pareados: 3"})},
        {"no tailnet tool", with({{"routes", {{"lan", {"10.0.0.2"}}, {"tailnet", Json::array()}}}}),
         head +
             lines({"Rede local: 10.0.0.2", "Tailnet: fora (Tailscale desligado ou não instalado)",
                    "Aparelhos pareados: 3"})},
        {"neither routes nor pairing", base, head + lines({"Aparelhos pareados: 3"})},
        {"nothing but ok",
         {{"ok", true}},
         lines({"Computador: ? · chave ?", "Leitura do display X: FALTA · XTEST para mouse e teclado: FALTA",
                "Cliente: nenhum", "Aparelhos pareados: 0"})},
        {"every key of the wrong type",
         {{"ok", true},
          {"host", 1},
          {"fingerprint", nullptr},
          {"permissions", {{"screen_recording", true}, {"accessibility", "yes"}}},
          {"client", false},
          {"routes", "10.0.0.2"},
          {"pairing", {{"open", true}, {"seconds_left", "9"}}},
          {"require_pairing", "yes"},
          {"devices", 2.5}},
         lines({"Computador: ? · chave ?", "Leitura do display X: FALTA · XTEST para mouse e teclado: FALTA",
                "Cliente: nenhum", "Pareamento: aberto (0 s) · token de laboratório aceito",
                "Aparelhos pareados: 0"})},
    };
    // The replies go into the script in case order, so the n-th client to ask receives the reply
    // of case n. The pairing of results and cases below depends on that order.
    std::vector<Json> replies;
    for (const auto& c : cases)
        replies.push_back(c.reply);
    ScriptedHost host({{"status", replies}});
    ASSERT_TRUE(host.ok());
    std::vector<Command> commands(std::size(cases), {clientCommand(host.home(), {"status"}), ""});
    const auto results = runAll(commands);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].out, cases[i].out);
    }
}

// Only the boolean true in "ok" counts as success: the string "true" and a missing key are
// refusals. An "error" that is not text gives the generic sentence instead of being printed as a
// number.
TEST(ControlCLITest, RefusalsArePrintedWithTheirTextOrAGenericOne) {
    const struct {
        Json reply;
        std::string out;
    } cases[] = {
        {{{"ok", false}}, "⚠️  o host recusou o pedido\n"},
        {{{"ok", false}, {"error", "nenhum aparelho conectado"}},
         "⚠️  nenhum aparelho conectado\n"},
        {{{"ok", false}, {"error", 7}}, "⚠️  o host recusou o pedido\n"},
        {{{"ok", "true"}, {"host", "estudio"}}, "⚠️  o host recusou o pedido\n"},
        {{{"host", "estudio"}}, "⚠️  o host recusou o pedido\n"},
    };
    std::vector<Json> replies;
    for (const auto& c : cases)
        replies.push_back(c.reply);
    // disconnect takes no arguments and sends a single request, so the output here depends on
    // nothing but the reply.
    ScriptedHost host({{"session.disconnect", replies}});
    ASSERT_TRUE(host.ok());
    std::vector<Command> commands(std::size(cases),
                                  {clientCommand(host.home(), {"disconnect"}), ""});
    const auto results = runAll(commands);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].reply.dump());
        EXPECT_EQ(results[i].status, 1);
        EXPECT_EQ(results[i].out, cases[i].out);
    }
}

TEST(ControlCLITest, ProfileRevokeAndDisconnectSendTheirRequestAndSayWhatHappened) {
    // Where the reply has no device object, the message falls back to the id as typed, also when
    // "device" is a plain string. revoke and disconnect ignore extra arguments, unlike profile,
    // for which a fourth word is a usage error.
    const struct {
        std::vector<std::string> args;
        Json reply;
        Json request;
        std::string out;
    } cases[] = {
        {{"profile", "ABCD-1234", "view_only"},
         {{"ok", true},
          {"device", {{"name", "iPad"}, {"capabilities", {"view_screen", "x", "clipboard"}}}}},
         {{"cmd", "device.profile"}, {"id", "ABCD-1234"}, {"profile", "view_only"}},
         "iPad: só ver (Ver a tela, Área de transferência); vale na próxima conexão.\n"},
        {{"profile", "abcd", "full"},
         {{"ok", true}},
         {{"cmd", "device.profile"}, {"id", "abcd"}, {"profile", "full"}},
         "abcd: completo (); vale na próxima conexão.\n"},
        {{"revoke", "ab12cd", "and-more"},
         {{"ok", true}, {"device", {{"name", "iPad"}}}},
         {{"cmd", "revoke"}, {"id", "ab12cd"}},
         "⛔️ iPad revogado; se estava conectado, caiu agora. Para voltar, parear de novo.\n"},
        {{"revoke", "ab12"},
         {{"ok", true}, {"device", "iPad"}},
         {{"cmd", "revoke"}, {"id", "ab12"}},
         "⛔️ ab12 revogado; se estava conectado, caiu agora. Para voltar, parear de novo.\n"},
        {{"disconnect", "now"},
         {{"ok", true}},
         {{"cmd", "session.disconnect"}},
         "⏏️  sessão encerrada; o aparelho continua pareado e pode conectar de novo.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        // The host knows only the command this case expects, so a client sending another one is
        // refused and fails on its status. operator[] on a const Json needs the key to exist, so
        // each case's request must contain "cmd".
        ScriptedHost host(ScriptedHost::Replies{
            {c.request["cmd"].get<std::string>(), std::vector<Json>{c.reply}}});
        ASSERT_TRUE(host.ok());
        const auto r = runClient(host.home(), c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        // Compares the whole record, which also fails if the client sends a second request or adds
        // a key.
        EXPECT_EQ(host.requests(), std::vector<Json>{c.request});
    }
}

// Puts a window snapshot into the reply form shared by pair.open, pair.status, pair.approve and
// pair.reject, so a script can answer any of them with the same snapshot.
Json pairing(Json snapshot) {
    return {{"ok", true}, {"pairing", std::move(snapshot)}};
}

/// One client run against a scripted host of its own.
struct ClientRun {
    ScriptedHost::Replies replies;
    std::vector<std::string> args;
    // What the owner types, as the client's standard input. Without a newline or any text the
    // input simply ends there.
    std::string input;
};
struct Ran {
    // Held by pointer because a ScriptedHost cannot move, while the vector of Ran moves its
    // elements as it grows. It stays alive after the run so that tests can read what was sent.
    std::unique_ptr<ScriptedHost> host;
    CommandResult result;
};

/// Starts every run at once, since the polling commands spend most of their time waiting, and
/// returns each one's host and result in order.
std::vector<Ran> runTogether(const std::vector<ClientRun>& runs) {
    // Declared before clients, so if the function is left early the clients are destroyed first
    // and do not outlive the hosts they talk to.
    std::vector<Ran> ran;
    std::vector<std::unique_ptr<BackgroundClient>> clients;
    for (const ClientRun& r : runs) {
        ran.push_back({std::make_unique<ScriptedHost>(r.replies), {}});
        // EXPECT is used because ASSERT returns without a value, which a function returning a
        // vector does not allow.
        EXPECT_TRUE(ran.back().host->ok());
        clients.push_back(
            std::make_unique<BackgroundClient>(ran.back().host->home(), r.args, r.input));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        // If no exit status comes back, the result is -1, which matches no status the callers
        // expect, so such a run fails its test instead of passing as 0. The output is read after
        // the wait, when it is complete.
        ran[i].result.status = clients[i]->waitExit().value_or(-1);
        ran[i].result.out = clients[i]->out();
    }
    return ran;
}

// A request that pair must ask about: it has a code and is not an invitation. Scripts repeat this
// snapshot to stand for the same request still waiting on a later poll.
const Json kPendingCode = {
    {"open", true},
    {"seconds_left", 80},
    {"pending",
     {{"name", "iPad da Ana"}, {"device", "AB12-CD34"}, {"code", "123456"}, {"invite", false}}}};

// The first poll shows the code and the trimmed, case-insensitive "  SIM " approves it. The second
// poll still shows the same request, which must not bring the question back even though another
// "sim" is waiting on input. The third poll reports the window closed with the device paired, so
// the command ends with 0.
TEST(ControlCLITest, APendingCodeIsAskedOnceAndTheApprovalCarriesTheOffer) {
    ScriptedHost host({
        {"pair.open", {pairing({{"open", true}, {"seconds_left", 90}})}},
        {"pair.status",
         {pairing(kPendingCode), pairing(kPendingCode),
          pairing({{"open", false}, {"last", "iPad da Ana pareado"}})}},
        {"pair.approve", {pairing(kPendingCode)}},
    });
    ASSERT_TRUE(host.ok());
    const auto r =
        runClient(host.home(), {"pair", "--for", "12h", "--allow", "clipboard"}, "  SIM \nsim\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              lines({"🔐 Pareamento aberto por 90 s.",
                     "   No aparelho: abra o app, escolha este computador e toque em Parear.", "",
                     "   Aparelho: iPad da Ana (AB12-CD34)", "   Código:   123456",
                     "   Acesso:   Ver a tela, Controlar mouse e teclado, Área de transferência",
                     "   O aparelho mostra exatamente o mesmo código? Aprovar? [s/N] ",
                     "   Aprovado no computador; aguardando a confirmação no aparelho…", "",
                     "   ✅ iPad da Ana pareado"}));
    // A single pair.approve between polls proves that the repeated snapshot did not use up the
    // second answer.
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"pair.open", "pair.status", "pair.approve",
                                                         "pair.status", "pair.status"}));
    // The offer travels with the approval: the two default capabilities plus clipboard, and 12h as
    // 12 × 3600 = 43200 seconds. The code is sent back too, which ties the approval to the request
    // the owner saw.
    EXPECT_EQ(host.requests()[2],
              Json({{"cmd", "pair.approve"},
                    {"code", "123456"},
                    {"capabilities", {"view_screen", "control_input", "clipboard"}},
                    {"access_seconds", 43200}}));
}

TEST(ControlCLITest, OnlyAYesApprovesAndAnythingElseRejects) {
    const std::string closedPaired = "iPad da Ana pareado";
    // Spaces around the answer and its case do not matter, and "y" works without a newline. "sim,
    // claro" is rejected because the whole line has to be a yes, not merely start with one. End of
    // input and an empty line both mean no.
    const struct {
        std::string input;
        bool approves;
    } cases[] = {
        {"Sim\n", true},  {"\tS\n", true},         {"y", true}, {"", false}, {"\n", false},
        {"não\n", false}, {"sim, claro\n", false},
    };
    // The reply to pair.approve already carries the closed window and the success text, so the
    // command finishes without another poll and the approval is its last request. The same holds
    // for pair.reject.
    std::vector<ClientRun> runs;
    for (const auto& c : cases)
        runs.push_back({{
                            {"pair.open", {pairing({{"open", true}})}},
                            {"pair.status", {pairing(kPendingCode)}},
                            {"pair.approve", {pairing({{"open", false}, {"last", closedPaired}})}},
                            {"pair.reject", {pairing({{"open", false}})}},
                        },
                        {"pair"},
                        c.input});
    const auto ran = runTogether(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].input);
        const auto& r = ran[i].result;
        if (cases[i].approves) {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.out.ends_with("\n\n   ✅ iPad da Ana pareado\n")) << r.out;
            EXPECT_EQ(ran[i].host->commands().back(), "pair.approve");
        } else {
            EXPECT_EQ(r.status, 1);
            // The answer came from a pipe, not echoed: the refusal goes on a line of its own.
            EXPECT_TRUE(r.out.ends_with("Aprovar? [s/N] \n   Recusado.\n")) << r.out;
            EXPECT_EQ(ran[i].host->commands().back(), "pair.reject");
        }
    }
}

// When pair.approve is refused, the client polls once more to learn why. If that snapshot shows
// the window closed with a last word, it prints that word; if the window is open again for another
// device, it prints the text of the refusal.
TEST(ControlCLITest, AnApprovalTooLateForTheAttemptSaysHowItEnded) {
    const std::string refused = "iPad da Ana: o código não bateu no aparelho";
    // What the approval gets when the request it refers to has already gone.
    const Json codeGone = {{"ok", false}, {"error", "nenhum pedido com código para aprovar"}};
    const struct {
        const char* what;
        Json afterwards;
        std::string end;
    } cases[] = {
        {"the device said the codes differ",
         {{"open", false}, {"last", refused}},
         "o mesmo código? Aprovar? [s/N] \n\n   ℹ️  " + refused + "\n"},
        {"the device left and the window waits for another",
         {{"open", true}, {"last", "iPad da Ana: desconectou antes de terminar"}},
         "o mesmo código? Aprovar? [s/N] \n⚠️  nenhum pedido com código para aprovar\n"},
    };
    std::vector<ClientRun> runs;
    for (const auto& c : cases)
        runs.push_back({{{"pair.open", {pairing({{"open", true}})}},
                         {"pair.status", {pairing(kPendingCode), pairing(c.afterwards)}},
                         {"pair.approve", {codeGone}}},
                        {"pair"},
                        "s\n"});
    const auto ran = runTogether(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(ran[i].result.status, 1);
        EXPECT_TRUE(ran[i].result.out.ends_with(cases[i].end)) << ran[i].result.out;
        EXPECT_EQ(
            ran[i].host->commands(),
            (std::vector<std::string>{"pair.open", "pair.status", "pair.approve", "pair.status"}));
        // Every request on the one connection that holds the window.
        EXPECT_EQ(ran[i].host->requests()[0],
                  Json({{"cmd", "pair.open"}, {"while_connected", true}}));
        const auto connections = ran[i].host->connections();
        // Counting how many ids equal the first one and comparing with the total shows that no
        // request came on a second connection.
        EXPECT_EQ(std::count(connections.begin(), connections.end(), connections[0]),
                  std::ptrdiff_t(connections.size()));
    }
}

// The owner has not answered yet when the request ends: the question goes with it, the command
// says how the request ended and ends too (its window with it), and nothing is approved later.
TEST(ControlCLITest, AQuestionEndsWithItsRequest) {
    // An invitation request has no code. It is marked by "invite" and brings its own capabilities,
    // which is why invite asks "Permitir?" where pair asks "Aprovar?".
    const Json guest = {
        {"open", true},
        {"pending",
         {{"name", "Bia"}, {"device", "D2"}, {"invite", true}, {"capabilities", {"view_screen"}}}}};
    // In each script the first poll raises the question and the second no longer has the request,
    // so the client has to go on polling while it waits for an answer. In the third case there is
    // no "last" text, and the client supplies its own sentence.
    const struct {
        const char* what;
        std::vector<std::string> args;
        ScriptedHost::Replies replies;
        std::string end;
    } cases[] = {
        {"the device left and the window waits for another",
         {"pair"},
         {{"pair.open", {pairing({{"open", true}})}},
          {"pair.status",
           {pairing(kPendingCode),
            pairing({{"open", true}, {"last", "iPad da Ana: desconectou antes de terminar"}})}}},
         "Aprovar? [s/N] \n\n   ℹ️  iPad da Ana: desconectou antes de terminar\n"},
        {"the device said the codes differ",
         {"pair"},
         {{"pair.open", {pairing({{"open", true}})}},
          {"pair.status",
           {pairing(kPendingCode),
            pairing({{"open", false}, {"last", "iPad da Ana: o código não bateu no aparelho"}})}}},
         "Aprovar? [s/N] \n\n   ℹ️  iPad da Ana: o código não bateu no aparelho\n"},
        {"the device left without a word from the daemon",
         {"pair"},
         {{"pair.open", {pairing({{"open", true}})}},
          {"pair.status", {pairing(kPendingCode), pairing({{"open", true}})}}},
         "Aprovar? [s/N] \n\n   ℹ️  o aparelho saiu antes da resposta\n"},
        {"the guest left",
         {"invite"},
         {{"invite.qr", {{{"ok", true}, {"qr", "vxpair1:c"}}}},
          {"pair.status",
           {pairing(guest),
            pairing({{"open", true}, {"last", "Bia: desconectou antes de terminar"}})}}},
         "Permitir? [s/N] \n\n   ℹ️  Bia: desconectou antes de terminar\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedHost host(c.replies);
        ASSERT_TRUE(host.ok());
        // An owner who never answers: standard input stays open and empty.
        TempDir dir;
        const fs::path silent = dir / "in";
        // With an ordinary empty input the client would see end of file and take it as a no,
        // ending in pair.reject. A FIFO opened for both reading and writing opens without a peer
        // and gives no end of file, because the reader holds a writing end itself.
        ASSERT_EQ(::mkfifo(silent.c_str(), 0600), 0);
        const auto start = std::chrono::steady_clock::now();
        // A client stuck on the question would hang the whole test, so timeout stops it after 20
        // seconds, and the 15 second limit below then fails. env accepts variable settings in
        // front of a command, which timeout would take for the program's name.
        const auto r = run("timeout 20 env " + clientCommand(host.home(), c.args) + " <> " +
                           shellQuote(silent.string()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with(c.end)) << r.out;
        const auto sent = host.commands();
        // Two polls are the one that asks and the one that ends the question. The last reply would
        // be repeated for any further poll, so a higher count would mean the command carried on.
        // Nothing is sent on the owner's behalf, not even a rejection.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "pair.status"), 2);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "pair.approve"), 0);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "pair.reject"), 0);
    }
}

TEST(ControlCLITest, AWindowEndsWithTheDaemonsLastWordOrItsOwn) {
    // The exit status follows the daemon's text: "Mesa pareado pelo QR" is a success, while
    // "pareado, mas não" shows that the word alone does not make one. Without a text the client
    // prints its own and returns 1.
    const struct {
        Json closed;
        std::string end;
        int status;
    } cases[] = {
        {{{"open", false}}, "   ℹ️  pareamento encerrado\n", 1},
        {{{"open", false}, {"last", "o código venceu"}}, "   ℹ️  o código venceu\n", 1},
        {{{"open", false}, {"last", "Mesa pareado pelo QR"}}, "   ✅ Mesa pareado pelo QR\n", 0},
        {{{"open", false}, {"last", "pareado, mas não"}}, "   ℹ️  pareado, mas não\n", 1},
    };
    std::vector<ClientRun> runs;
    // The first snapshot already has "open" false, but its pending request keeps the command from
    // ending there; the second, without one, ends it.
    for (const auto& c : cases)
        runs.push_back(
            {{{"pair.open", {pairing({{"open", true}})}},
              {"pair.status",
               {pairing({{"open", false}, {"pending", {{"name", "x"}}}}), pairing(c.closed)}}},
             {"pair"},
             ""});
    const auto ran = runTogether(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].end);
        EXPECT_EQ(ran[i].result.status, cases[i].status);
        EXPECT_TRUE(ran[i].result.out.ends_with("Parear.\n\n" + cases[i].end)) << ran[i].result.out;
        // A request without a code is not asked about, and polling goes on while it is pending.
        EXPECT_EQ(ran[i].host->commands(),
                  (std::vector<std::string>{"pair.open", "pair.status", "pair.status"}));
    }
}

/// The statuses the manual page lists for the commands (the ".B N" items after "A command:" in
/// EXIT STATUS).
std::set<int> commandStatusesOnThePage() {
    // The macro is a string literal joined to the path at compile time. If the page cannot be
    // opened, the loop does not run and the empty set makes the comparison in the test fail.
    std::ifstream page(VX_SOURCE_DIR "/packaging/vx-host-proto.1");
    std::set<int> statuses;
    // exitSection is set again at each .SH heading, so leaving the section turns it off. commands
    // stays on once set, which does no harm because it is tested together with exitSection.
    bool exitSection = false, commands = false;
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(".SH")) exitSection = line == ".SH EXIT STATUS";
        if (exitSection && line == "A command:") commands = true;
        // Drops the three characters of ".B " and reads a number. An item in bold that does not
        // begin with a number fails the read and is skipped.
        if (exitSection && commands && line.starts_with(".B ")) {
            std::istringstream number(line.substr(3));
            if (int n = 0; number >> n) statuses.insert(n);
        }
    }
    return statuses;
}

// A person reads what a command's exit status means on the manual page: every status a command
// ends with, as its shell sees it, is there, and nothing else is.
TEST(ControlCLITest, TheManualPageListsEveryStatusACommandEndsWith) {
    // The script repeats this open window for as long as it is polled, so pair and invite do not
    // finish by themselves and the signal is what ends them.
    const Json open = pairing({{"open", true}});
    const ScriptedHost::Replies pairWaits{{"pair.open", {open}}, {"pair.status", {open}}};
    const ScriptedHost::Replies inviteWaits{
        {"invite.qr", {{{"ok", true}, {"qr", "vxpair1:c"}, {"pairing", {{"open", true}}}}}},
        {"pair.status", {open}}};
    // A shell reports an end by signal as 128 plus its number: INT is 2, giving 130, and TERM is
    // 15, giving 143. The refused case needs no script, since an empty one refuses any command.
    const struct {
        const char* what;
        ScriptedHost::Replies replies;
        std::vector<std::string> args;
        const char* signal; // sent after a second; nullptr: the command ends by itself
        int status;
    } cases[] = {
        {"done",
         {{"devices", {{{"ok", true}, {"devices", Json::array()}}}}},
         {"devices"},
         nullptr,
         0},
        {"refused", {}, {"devices"}, nullptr, 1},
        {"a usage error", {}, {"pair", "--fast"}, nullptr, 2},
        {"Ctrl-C", pairWaits, {"pair"}, "INT", 130},
        {"SIGTERM", inviteWaits, {"invite"}, "TERM", 143},
    };
    std::vector<std::unique_ptr<ScriptedHost>> hosts;
    std::vector<Command> commands;
    for (const auto& c : cases) {
        hosts.push_back(std::make_unique<ScriptedHost>(c.replies));
        ASSERT_TRUE(hosts.back()->ok());
        const std::string command = clientCommand(hosts.back()->home(), c.args);
        // Without --preserve-status, timeout would report its own 124 when the second is up and
        // hide the status the client ended with.
        commands.push_back({c.signal ? "timeout --preserve-status -s " + std::string(c.signal) +
                                           " 1 env " + command
                                     : command,
                            ""});
    }
    const auto results = runAll(commands);
    std::set<int> seen;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(results[i].status, cases[i].status) << results[i].out;
        seen.insert(results[i].status);
    }
    // Comparing sets checks both directions: a status missing from the page fails, and so does a
    // listed one that no case here produces. A new exit status therefore needs a case above as
    // well as a line on the page.
    EXPECT_EQ(commandStatusesOnThePage(), seen);
}

// A refused poll is final: the client prints the daemon's text and stops, although the window had
// opened normally.
TEST(ControlCLITest, AFailedPollEndsTheCommand) {
    ScriptedHost host({{"pair.open", {pairing({{"open", true}})}},
                       {"pair.status", {{{"ok", false}, {"error", "o host está saindo"}}}}});
    ASSERT_TRUE(host.ok());
    const auto r = runClient(host.home(), {"pair"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("Parear.\n⚠️  o host está saindo\n")) << r.out;
}

/// The lines after the terminal drawing of a QR code.
std::string afterQR(const std::string& out) {
    // Takes the last colour reset at the end of a line, since earlier lines of the drawing may end
    // in one too. The sequence is five characters long: ESC, [, 0, m and the newline. Without a
    // drawing the result is empty.
    const size_t end = out.rfind("\x1b[0m\n");
    return end == std::string::npos ? std::string() : out.substr(end + 5);
}

TEST(ControlCLITest, InviteAsksOnlyAboutInvitedRequestsOnce) {
    // A request with a code but no invite mark. The invite command must poll past it without
    // asking, even though a "s" is already waiting on its input.
    const Json other = {{"open", true},
                        {"pending", {{"name", "Outro"}, {"device", "D1"}, {"code", "111111"}}}};
    const Json guest = {{"open", true},
                        {"seconds_left", 50},
                        {"pending",
                         {{"name", "Ana"},
                          {"device", "D2"},
                          {"invite", true},
                          {"capabilities", {"view_screen", "control_input"}}}}};
    // The polls go: the other request, ignored; the guest, asked about and approved; the guest
    // again, not asked twice; then the closed window. The second "s" on input stays unused.
    ScriptedHost host({
        {"invite.qr",
         {{{"ok", true},
           {"qr", "vxpair1:convite"},
           {"fingerprint", "ab12:cd34:ef56:0789"},
           {"pairing", {{"open", true}, {"seconds_left", 100}}}}}},
        {"pair.status",
         {pairing(other), pairing(guest), pairing(guest),
          pairing({{"open", false}, {"last", "Ana entrou com o convite"}})}},
        {"pair.approve", {pairing(guest)}},
    });
    ASSERT_TRUE(host.ok());
    const auto r = runClient(host.home(), {"invite", "--control"}, "s\ns\n");
    EXPECT_EQ(r.status, 0);
    // The 100 seconds come from seconds_left in the reply. One hour and one session are the
    // defaults, and --control changes the description from viewing only to viewing and
    // controlling.
    EXPECT_TRUE(r.out.starts_with(
        lines({"🎟️  Convite: ver e controlar · vale 1 h depois de entrar · "
               "uma sessão. O QR vale 100 s e uma vez só:",
               ""})))
        << r.out;
    EXPECT_EQ(afterQR(r.out),
              lines({"",
                     "   ID deste computador: ab12:cd34:ef56:0789 (o aparelho mostra o mesmo antes "
                     "de pedir para entrar)",
                     "   Quem for usar: no aparelho, + › Ler QR do computador. Você confirma aqui "
                     "quando a pessoa ler.",
                     "   Nunca dá arquivos, área de transferência, agentes nem acesso sem "
                     "supervisão.",
                     "   Não mostre este QR em compartilhamento de tela.", "",
                     "   Ana (D2) leu o convite e quer entrar.",
                     "   Acesso: Ver a tela, Controlar mouse e teclado", "   Permitir? [s/N] ", "",
                     "   ✅ Ana entrou com o convite"}));
    EXPECT_EQ(host.commands(),
              (std::vector<std::string>{"invite.qr", "pair.status", "pair.status", "pair.approve",
                                        "pair.status", "pair.status"}));
    // The terms of the invitation go out when its QR is requested, in minutes, so the approval
    // later does not have to repeat them.
    EXPECT_EQ(host.requests()[0], Json({{"cmd", "invite.qr"},
                                        {"minutes", 60},
                                        {"sessions", 1},
                                        {"control", true},
                                        {"while_connected", true}}));
    // All on the connection that holds the invitation's window.
    const auto connections = host.connections();
    EXPECT_EQ(std::count(connections.begin(), connections.end(), connections[0]),
              std::ptrdiff_t(connections.size()));
    // An invitation is approved by device because there is no code to compare. No capabilities are
    // sent either; the ones shown in the question came with the daemon's snapshot.
    EXPECT_EQ(host.requests()[3], Json({{"cmd", "pair.approve"}, {"device", "D2"}}));
}

TEST(ControlCLITest, AnInvitationEndsWithItsOwnWordsWhenTheDaemonHasNone) {
    // An empty snapshot, with no "open" key at all, counts as closed, and a "last" that is not
    // text is treated as missing. None of these endings means someone got in, so all return 1.
    const struct {
        Json closed;
        std::string end;
    } cases[] = {
        {Json::object(), "   ℹ️  convite encerrado\n"},
        {{{"open", false}, {"last", 3}}, "   ℹ️  convite encerrado\n"},
        {{{"open", false}, {"last", "o convite venceu"}}, "   ℹ️  o convite venceu\n"},
    };
    std::vector<ClientRun> runs;
    for (const auto& c : cases)
        runs.push_back({{{"invite.qr", {{{"ok", true}, {"qr", "vxpair1:c"}}}},
                         {"pair.status", {pairing(c.closed)}}},
                        {"invite"},
                        ""});
    const auto ran = runTogether(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].end);
        const auto& r = ran[i].result;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(afterQR(r.out).ends_with("tela.\n\n" + cases[i].end)) << r.out;
        // The scripted invite.qr reply has no pairing object, so the validity shown is the
        // client's fallback of 120 seconds.
        EXPECT_TRUE(r.out.starts_with(
            "🎟️  Convite: só ver a tela · vale 1 h depois de entrar · uma "
            "sessão. O QR vale 120 s e uma vez só:\n"))
            << r.out;
    }
}

// By the time the drawing fails the daemon has already opened a window, so the client sends
// pair.close rather than leave it open with no QR to show for it. The three replies have a missing
// "qr", one that is not text, and 4000 bytes, beyond the 2953 that the largest QR code holds in
// byte mode.
TEST(ControlCLITest, AQRThatCannotBeDrawnClosesTheWindow) {
    const struct {
        std::vector<std::string> args;
        std::string cmd;
        Json reply;
    } cases[] = {
        {{"pair", "--qr"}, "pair.qr", {{"ok", true}, {"pairing", {{"open", true}}}}},
        {{"invite"}, "invite.qr", {{"ok", true}, {"qr", 7}}},
        // More than a QR code holds.
        {{"pair", "--qr"}, "pair.qr", {{"ok", true}, {"qr", repeat("x", 4000)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        // The close is refused on purpose: its outcome must not change the message or the status.
        ScriptedHost host({{c.cmd, {c.reply}}, {"pair.close", {{{"ok", false}}}}});
        ASSERT_TRUE(host.ok());
        const auto r = runClient(host.home(), c.args);
        EXPECT_EQ(r.status, 1);
        // The full comparison also shows that no heading is printed before the QR is known to be
        // drawable.
        EXPECT_EQ(r.out, "⚠️  não consegui desenhar o QR\n");
        EXPECT_EQ(host.commands(), (std::vector<std::string>{c.cmd, "pair.close"}));
    }
}

TEST(ControlCLITest, TheOfferIsTheDefaultChangedByTheOptionsNeverWithoutTheScreen) {
    // Capabilities come out in a fixed order, not the typed one. In the fourth case the defaults
    // view_screen and control_input gain semantic_act and clipboard, then lose control_input, and
    // the result lists clipboard before semantic_act; the final --allow without a value is
    // ignored. Denying view_screen has no effect. Names that pairing does not grant produce a note
    // instead of the usage error that unknown names get.
    const struct {
        std::vector<std::string> options;
        Json capabilities;
        std::string note;
    } cases[] = {
        {{}, {"view_screen", "control_input"}, ""},
        {{"--allow", "agents_shell,unattended"},
         {"view_screen", "control_input"},
         "ℹ️  Sem supervisão, Shell pelos agentes: nunca por pareamento; ignorado\n"},
        {{"--deny", "view_screen,control_input"}, {"view_screen"}, ""},
        {{"--allow", " semantic_act ,\tclipboard,", "--deny", "control_input", "--allow"},
         {"view_screen", "clipboard", "semantic_act"},
         ""},
        {{"--allow", "control_input", "--deny", "control_input", "--allow", "agents_read"},
         {"view_screen", "agents_read"},
         ""},
    };
    std::vector<ClientRun> runs;
    for (const auto& c : cases) {
        std::vector<std::string> args{"pair", "--qr"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        runs.push_back({{{"pair.qr", {{{"ok", true}, {"qr", "vxpair1:q"}, {"routes", {"a", "b"}}}}},
                         {"pair.status", {pairing({{"open", false}, {"last", "fechado"}})}}},
                        args,
                        ""});
    }
    const auto ran = runTogether(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].capabilities.dump());
        const auto& r = ran[i].result;
        // The 1 comes from the window closing with "fechado", which is not a success text. The
        // options themselves were accepted.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            r.out.starts_with(cases[i].note + "🔐 QR de pareamento (vale 120 s e uma vez só):\n\n"))
            << r.out;
        const auto requests = ran[i].host->requests();
        ASSERT_FALSE(requests.empty());
        // With --qr the offer goes in the opening request, whereas plain pair sends it with
        // pair.approve. Without --for, access_seconds is 0.
        EXPECT_EQ(requests[0], Json({{"cmd", "pair.qr"},
                                     {"capabilities", cases[i].capabilities},
                                     {"access_seconds", 0},
                                     {"while_connected", true}}));
        // The reply has no fingerprint, so a question mark takes its place, and the routes are
        // joined by a middle dot.
        EXPECT_NE(
            afterQR(r.out).find("   ID deste computador: ? (o aparelho mostra o mesmo antes de "
                                "parear)\n   Rotas: a · b\n"),
            std::string::npos)
            << r.out;
    }
}

/// A listener in place of the daemon that keeps every line a client sends and answers each line
/// with the same reply.
class CapturingSocket {
public:
    explicit CapturingSocket(const Json& reply) {
        fs::create_directories(home_ / ".vextor");
        // The newline ends the reply, since the protocol puts one JSON object on each line. dump()
        // without an indent writes no line breaks of its own.
        writeFile(files_ / "reply", bytesOf(reply.dump() + "\n"));
        const std::string socket = (home_ / ".vextor" / "control.sock").string();
        // The loop lives in a file: socat reads quotes and separators in an address itself.
        writeFile(files_ / "serve.sh",
                  bytesOf("while IFS= read -r line; do printf '%s\\n' \"$line\" >>" +
                          shellQuote((files_ / "sent").string()) + "; cat " +
                          shellQuote((files_ / "reply").string()) + "; done\n"));
        // exec replaces the shell with socat, so stopping the child process reaches the listener
        // itself. fork gives each connection its own copy of the script, which lets one socket
        // serve several clients in turn.
        listener_.emplace("exec socat UNIX-LISTEN:" + shellQuote(socket) +
                          ",fork EXEC:" + shellQuote("sh " + (files_ / "serve.sh").string()));
        // socat needs a moment to create the socket. A client started sooner would report that the
        // host is not running.
        ready_ = waitUntil([&] { return fs::exists(socket); });
    }
    bool ok() const { return ready_; }
    const fs::path& home() const { return home_.path(); }
    /// What `jq` makes of the lines sent, each object compact on one line.
    std::string sent(const std::string& filter) const {
        // -S sorts the keys, so the expected text does not depend on the order in which the client
        // writes them. Requests from all connections are in the one file, in the order they were
        // appended.
        return run("jq -c -S " + shellQuote(filter) + " " + shellQuote((files_ / "sent").string()))
            .out;
    }

private:
    // Both directories are declared before listener_, so on destruction the listener goes first
    // and the files it uses are removed after it.
    TempDir home_, files_;
    bool ready_ = false;
    std::optional<ChildProcess> listener_;
};

TEST(ControlCLITest, SocatSeesOneCompactRequestPerLine) {
    for (const char* tool : {"socat", "jq"})
        if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    // A single reply has to serve the opening request and the poll alike: it has the QR to draw
    // and also a closed window, so each command polls once and ends with 1.
    const Json reply{{"ok", true},
                     {"qr", "vxpair1:teste"},
                     {"fingerprint", "ab12:cd34:ef56:0789"},
                     {"pairing", {{"open", false}}}};
    {
        CapturingSocket socket(reply);
        ASSERT_TRUE(socket.ok());
        const auto r = runClient(socket.home(), {"pair", "--qr"});
        EXPECT_EQ(r.status, 1);
        // No --for was given, so the text after the QR must not mention a limit on the access.
        EXPECT_EQ(afterQR(r.out).find(" · vale "), std::string::npos) << r.out;
        EXPECT_EQ(socket.sent("."),
                  "{\"access_seconds\":0,\"capabilities\":[\"view_screen\",\"control_input\"],"
                  "\"cmd\":\"pair.qr\",\"while_connected\":true}\n{\"cmd\":\"pair.status\"}\n");
    }
    {
        CapturingSocket socket(reply);
        ASSERT_TRUE(socket.ok());
        // Ten days and fifty sessions are sent as asked, 10 × 24 × 60 = 14400 minutes, while the
        // line for people shows 7 days and 10 sessions. The client limits what it prints, not what
        // it requests.
        const auto r = runClient(socket.home(), {"invite", "--for", "10d", "--sessions", "50"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            r.out.starts_with("🎟️  Convite: só ver a tela · vale 7 dias depois de entrar · "
                              "10 sessões. O QR vale 120 s e uma vez só:\n"))
            << r.out;
        EXPECT_EQ(socket.sent("select(.cmd == \"invite.qr\")"),
                  "{\"cmd\":\"invite.qr\",\"control\":false,\"minutes\":14400,\"sessions\":50,"
                  "\"while_connected\":true}\n");
    }
    {
        CapturingSocket socket(reply);
        ASSERT_TRUE(socket.ok());
        // A number without a unit is read as minutes, so "45" sends 45 just as "1m" sends 1. The
        // expected lines assume that the two clients ask in this order.
        const auto results =
            runAll({{clientCommand(socket.home(), {"invite", "--for", "1m"}), ""},
                    {clientCommand(socket.home(), {"invite", "--for", "45"}), ""}});
        EXPECT_EQ(results[0].status, 1);
        EXPECT_EQ(results[1].status, 1);
        EXPECT_EQ(socket.sent("select(.cmd == \"invite.qr\") | .minutes"), "1\n45\n");
    }
}

} // namespace
} // namespace vx::test
