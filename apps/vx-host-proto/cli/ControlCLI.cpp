// The control socket's command-line client: its subcommands, requests and printed answers.

#include "apps/vx-host-proto/cli/ControlCLI.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/HostCapability.h"
#include "VXHostKit/access/PairingQRImage.h"
#include "VXHostKit/services/AccessDuration.h"
#include "VXHostKit/services/ControlClient.h"
#include "VXHostKit/services/ControlServer.h"
#include "VXHostKit/services/HostPermissions.h"
#include "VXHostKit/services/TailnetInfo.h"
#include "apps/vx-host-proto/console/Console.h"
#include "base/InternetDate.h"

namespace vx::ControlCLI {

namespace {

using Json = nlohmann::json;
using Args = std::span<const std::string>;

constexpr double kRequestTimeout = 5.0;
constexpr auto kPollInterval = std::chrono::milliseconds(500);
/// The longest answer kept from the terminal; the rest of the line is read and dropped.
constexpr size_t kMaxAnswer = 1024;

/// The signal that asked `pair` or `invite` to stop (Ctrl-C, SIGTERM), 0 while none did.
volatile std::sig_atomic_t stopSignal = 0;

void noteStop(int signal) {
    stopSignal = signal;
}

/// The owner stopped the command: carried up to `run`, which says so.
struct Stopped {};

/// Ends the command at the next step when a stop signal came.
void checkStopped() {
    if (stopSignal) throw Stopped{};
}

/// A failed control request, carried up to `run`.
struct Failed : std::exception {
    ControlFailure failure;
    explicit Failed(ControlFailure f) : failure(std::move(f)) {}
    const char* what() const noexcept override { return "control request failed"; }
};

// Replies are read leniently: a key that is missing or of another type counts as absent.

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textAt(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<int64_t> integerAt(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
}

bool isTrue(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

/// The object under `key`, or an empty object.
Json objectAt(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_object() ? *v : Json::object();
}

/// The list under `key` when every member is a text; empty otherwise.
std::vector<std::string> textsAt(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_array()) return {};
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Json& item : *v) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

/// The connection that `pair` and `invite` keep while they run: the window they open is held by
/// it, so that it closes in the daemon however the command ends (a signal, a closed terminal).
std::optional<ControlClient::Connection> held;

/// Sends the rest of the command's requests over one connection of its own.
void holdConnection() {
    auto connection =
        ControlClient::Connection::open(ControlServer::defaultPath(), kRequestTimeout);
    if (!connection) throw Failed(connection.error());
    held = std::move(*connection);
}

/// One request to the daemon; its reply when "ok" is true.
Json call(const Json& request) {
    auto reply =
        held ? held->request(request, kRequestTimeout)
             : ControlClient::request(request, ControlServer::defaultPath(), kRequestTimeout);
    if (!reply) throw Failed(reply.error());
    if (isTrue(*reply, "ok")) return std::move(*reply);
    throw Failed(
        {ControlFailure::Kind::io, textAt(*reply, "error").value_or("o host recusou o pedido")});
}

/// Text without a line break, flushed so that a script reading the pipe sees it before it
/// answers.
void prompt(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

/// The owner's answer from standard input, trimmed of spaces and tabs and in lower case; the end
/// of the input is an empty answer. While no answer has come, `stillAsked` is checked every poll
/// interval: once the request the question is about is gone, nothing. Standard input is read a
/// byte at a time, so that nothing after the answer's line is taken from a later question.
std::optional<std::string> answerWhile(const std::function<bool()>& stillAsked) {
    std::string line;
    bool lineEnded = false;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, int(kPollInterval.count()));
        checkStopped();
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (!stillAsked()) return std::nullopt;
            continue;
        }
        char c = 0;
        const ssize_t n = ready < 0 ? -1 : ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        lineEnded = n > 0 && c == '\n';
        if (n <= 0 || c == '\n') break;
        if (line.size() < kMaxAnswer) line.push_back(c);
    }
    // A terminal echoed the answer and its line break; an answer from a pipe, or the end of the
    // input, leaves the prompt's line open, and what follows would land on it.
    if (!lineEnded || !::isatty(STDIN_FILENO)) prompt("\n");
    std::string answer(trimmedBlanks(line));
    for (char& c : answer)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return answer;
}

bool isYes(const std::string& answer) {
    return answer == "s" || answer == "sim" || answer == "y";
}

std::vector<std::string> rawNames(HostCapabilitySet set) {
    std::vector<std::string> names;
    for (HostCapability c : set)
        names.emplace_back(rawValue(c));
    return names;
}

std::string capsLine(HostCapabilitySet set) {
    const auto names = rawNames(set);
    return ControlCLI::capsLine(names);
}

std::string secondsLeft(const Json& pairing) {
    return std::to_string(integerAt(pairing, "seconds_left").value_or(120));
}

// MARK: devices, profile, revoke, disconnect, status

std::string_view profileTag(const std::optional<std::string>& profile) {
    if (profile == "view_only") return "Só ver";
    if (profile == "guest") return "Convite";
    return "Completo";
}

std::optional<std::string_view> statusTag(const std::optional<std::string>& status) {
    if (status == "active") return "ativo";
    if (status == "expired") return "venceu";
    if (status == "used") return "sessões usadas";
    if (status == "revoked") return "REVOGADO";
    return std::nullopt;
}

int devices() {
    const Json reply = call({{"cmd", "devices"}});
    std::vector<const Json*> list;
    if (const Json* v = member(reply, "devices"); v && v->is_array()) {
        for (const Json& d : *v) {
            if (!d.is_object()) {
                list.clear();
                break;
            }
            list.push_back(&d);
        }
    }
    if (list.empty()) {
        Console::line("Nenhum aparelho pareado. Para parear: vx-host-proto pair --qr");
        return 0;
    }
    for (const Json* dp : list) {
        const Json& d = *dp;
        const auto status = textAt(d, "status");
        std::vector<std::string> tags{std::string(profileTag(textAt(d, "profile")))};
        const auto known = statusTag(status);
        tags.emplace_back(known ? *known : isTrue(d, "revoked") ? "REVOGADO" : "ativo");
        if (auto date = local(textAt(d, "expires_at")))
            tags.push_back((status == "expired" ? "venceu " : "vence ") + *date);
        if (auto limit = integerAt(d, "session_limit"))
            tags.push_back("sessões " + std::to_string(integerAt(d, "sessions_used").value_or(0)) +
                           "/" + std::to_string(*limit));

        Console::line(textAt(d, "short_id").value_or("?") + "  " + textAt(d, "name").value_or("?") +
                      "  [" + joined(tags, " · ") + "]");
        Console::line("   acesso: " + ControlCLI::capsLine(textsAt(d, "capabilities")));
        std::string paired = "   pareado: " + textAt(d, "paired_at").value_or("?");
        if (auto last = textAt(d, "last_used_at")) paired += " · último uso: " + *last;
        Console::line(paired);
    }
    return 0;
}

int profile(Args args) {
    if (args.size() != 2 || (args[1] != "full" && args[1] != "view_only")) {
        Console::line(
            "uso: vx-host-proto profile <id> full|view_only (veja vx-host-proto devices)");
        return 2;
    }
    const Json reply = call({{"cmd", "device.profile"}, {"id", args[0]}, {"profile", args[1]}});
    const Json d = objectAt(reply, "device");
    Console::line(textAt(d, "name").value_or(args[0]) + ": " +
                  (args[1] == "full" ? "completo" : "só ver") + " (" +
                  ControlCLI::capsLine(textsAt(d, "capabilities")) + "); vale na próxima conexão.");
    return 0;
}

int revoke(Args args) {
    if (args.empty()) {
        Console::line("uso: vx-host-proto revoke <id> (veja vx-host-proto devices)");
        return 2;
    }
    const Json reply = call({{"cmd", "revoke"}, {"id", args[0]}});
    const Json d = objectAt(reply, "device");
    Console::line("⛔️ " + textAt(d, "name").value_or(args[0]) +
                  " revogado; se estava conectado, caiu agora. Para voltar, parear de novo.");
    return 0;
}

int disconnect() {
    call({{"cmd", "session.disconnect"}});
    Console::line(
        "⏏️  sessão encerrada; o aparelho continua pareado e pode conectar de novo.");
    return 0;
}

int status() {
    const Json reply = call({{"cmd", "status"}});
    Console::line("Computador: " + textAt(reply, "host").value_or("?") + " · chave " +
                  textAt(reply, "fingerprint").value_or("?"));

    Json perms = objectAt(reply, "permissions");
    for (const auto& item : perms.items())
        if (!item.value().is_boolean()) {
            perms = Json::object();
            break;
        }
    // Named for what each checks on X11, in the set-up window's words.
    Console::line(HostPermission::screenRecording().title + ": " +
                  (isTrue(perms, "screen_recording") ? "ok" : "FALTA") + " · " +
                  HostPermission::accessibility().title + ": " +
                  (isTrue(perms, "accessibility") ? "ok" : "FALTA"));
    Console::line("Cliente: " + textAt(reply, "client").value_or("nenhum"));

    if (const Json* r = member(reply, "routes"); r && r->is_object()) {
        const HostRoutes routes = HostRoutes::fromJSON(*r);
        Console::line("Rede local: " +
                      (routes.lan.empty() ? "sem endereço" : joined(routes.lan, ", ")));
        if (routes.onTailnet()) {
            Console::line("Tailnet: " + (routes.magicDNS ? *routes.magicDNS + " · " : "") +
                          joined(routes.tailnet, ", "));
        } else {
            Console::line("Tailnet: fora" + (routes.tailscaleState
                                                 ? " (Tailscale: " + *routes.tailscaleState + ")"
                                                 : " (Tailscale desligado ou não instalado)"));
        }
    }
    if (const Json* p = member(reply, "pairing"); p && p->is_object()) {
        const std::string window =
            isTrue(*p, "open")
                ? "aberto (" + std::to_string(integerAt(*p, "seconds_left").value_or(0)) + " s)"
                : "fechado";
        Console::line("Pareamento: " + window +
                      (isTrue(reply, "require_pairing") ? " · só aparelho pareado"
                                                        : " · token de laboratório aceito"));
    }
    Console::line("Aparelhos pareados: " + std::to_string(integerAt(reply, "devices").value_or(0)));
    return 0;
}

// MARK: pair and invite

/// The terminal drawing of a QR text; nothing when there is no text or it cannot be drawn, after
/// closing the window the daemon opened for it.
std::optional<std::string> drawQR(const Json& reply) {
    std::optional<std::string> drawing;
    if (auto text = textAt(reply, "qr")) drawing = PairingQRImage::terminal(*text, 2);
    if (drawing) return drawing;
    Console::line("⚠️  não consegui desenhar o QR");
    try {
        call({{"cmd", "pair.close"}});
    } catch (const std::exception&) {
        // The window expires in the daemon anyway.
    }
    return std::nullopt;
}

int finish(const std::string& last, bool success) {
    Console::line("");
    Console::line(std::string("   ") + (success ? "✅" : "ℹ️ ") + " " + last);
    return success ? 0 : 1;
}

/// The result line of a pairing attempt that is over: the window closed with nothing pending.
std::optional<std::string> outcome(const Json& pairing) {
    if (isTrue(pairing, "open") || pairing.contains("pending")) return std::nullopt;
    return textAt(pairing, "last").value_or("pareamento encerrado");
}

bool paired(const std::string& last) {
    return last.ends_with(" pareado") || last.ends_with(" pareado pelo QR");
}

bool entered(const std::string& last) {
    return last.ends_with("entrou com o convite");
}

/// The request asked about ended before its answer (the device left, or said the codes differ):
/// the question goes with it, and the daemon's word says how it ended. The command ends too, and
/// with it the window it held. `closedText` stands for the word of a window closed without one.
int requestGone(const Json& pairing, bool (*success)(const std::string&),
                const std::string& closedText) {
    Console::line("");
    const bool closed = !isTrue(pairing, "open") && !pairing.contains("pending");
    const std::string last =
        textAt(pairing, "last").value_or(closed ? closedText : "o aparelho saiu antes da resposta");
    return finish(last, closed && success(last));
}

int reject() {
    call({{"cmd", "pair.reject"}});
    Console::line("   Recusado.");
    return 1;
}

int pair(Args args) {
    HostCapabilitySet offer = HostCapabilities::approvalDefault;
    int64_t duration = 0;
    bool qr = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--qr") {
            qr = true;
        } else if (a == "--for") {
            std::optional<int64_t> seconds;
            if (i + 1 < args.size()) seconds = AccessDuration::parse(args[++i]);
            if (!seconds) {
                Console::line("--for precisa de uma duração: 90m, 12h ou 30d");
                return 2;
            }
            duration = *seconds;
        } else if (a == "--allow" || a == "--deny") {
            std::string_view list = i + 1 < args.size() ? std::string_view(args[++i]) : "";
            HostCapabilitySet named;
            std::vector<std::string> unknown;
            while (!list.empty()) {
                const size_t comma = list.find(',');
                const std::string_view piece = trimmedBlanks(list.substr(0, comma));
                list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
                if (piece.empty()) continue;
                if (auto c = hostCapability(piece)) {
                    named.insert(*c);
                } else {
                    unknown.emplace_back(piece);
                }
            }
            if (!unknown.empty()) {
                // Only what a pairing can grant: the others are taken out of any offer.
                std::vector<std::string> grantable;
                for (HostCapability c : HostCapabilities::allCases)
                    if (!HostCapabilities::neverByPairing.contains(c))
                        grantable.emplace_back(rawValue(c));
                Console::line("capability desconhecida: " + joined(unknown, ", ") +
                              ". Conhecidas: " + joined(grantable, ", "));
                return 2;
            }
            offer = a == "--allow" ? offer | named : offer - named;
        } else {
            Console::line("uso: vx-host-proto pair [--qr] [--for 30d] [--allow "
                          "clipboard,agents_read] [--deny control_input]");
            return 2;
        }
    }
    if (const HostCapabilitySet never = offer & HostCapabilities::neverByPairing; !never.empty()) {
        std::vector<std::string> labels;
        for (HostCapability c : never)
            labels.emplace_back(label(c));
        Console::line("ℹ️  " + joined(labels, ", ") + ": nunca por pareamento; ignorado");
        offer = offer - never;
    }
    offer.insert(HostCapability::viewScreen);
    const std::vector<std::string> offered = rawNames(offer);

    holdConnection();
    Json p;
    if (!qr) {
        p = objectAt(call({{"cmd", "pair.open"}, {"while_connected", true}}), "pairing");
        Console::line("🔐 Pareamento aberto por " + secondsLeft(p) + " s.");
        Console::line("   No aparelho: abra o app, escolha este computador e toque em Parear.");
    } else {
        const Json reply = call({{"cmd", "pair.qr"},
                                 {"capabilities", offered},
                                 {"access_seconds", duration},
                                 {"while_connected", true}});
        p = objectAt(reply, "pairing");
        const auto drawing = drawQR(reply);
        if (!drawing) return 1;
        Console::line("🔐 QR de pareamento (vale " + secondsLeft(p) + " s e uma vez só):");
        Console::line("");
        Console::line(*drawing);
        Console::line("   No aparelho: abra o app, toque em + › Ler QR do computador e aponte para "
                      "esta tela.");
        Console::line("   ID deste computador: " + textAt(reply, "fingerprint").value_or("?") +
                      " (o aparelho mostra o mesmo antes de parear)");
        Console::line("   Rotas: " + joined(textsAt(reply, "routes"), " · "));
        Console::line(
            "   Acesso oferecido: " + capsLine(offer) + " (o aparelho pode tirar, nunca pôr)" +
            (duration >= 1 ? " · vale " + AccessDuration::describe(duration) + " depois de parear"
                           : ""));
        Console::line("   Não mostre este QR em compartilhamento de tela: quem lê pareia.");
    }

    // Asked once per code: the daemon keeps showing a request until the device answers too.
    std::optional<std::string> lastCode;
    for (;;) {
        std::this_thread::sleep_for(kPollInterval);
        checkStopped();
        p = objectAt(call({{"cmd", "pair.status"}}), "pairing");
        const Json pending = objectAt(p, "pending");
        if (auto code = textAt(pending, "code"); code && code != lastCode) {
            Console::line("");
            Console::line("   Aparelho: " + textAt(pending, "name").value_or("?") + " (" +
                          textAt(pending, "device").value_or("?") + ")");
            Console::line("   Código:   " + *code);
            Console::line("   Acesso:   " + capsLine(offer));
            prompt("   O aparelho mostra exatamente o mesmo código? Aprovar? [s/N] ");
            const auto answer = answerWhile([&] {
                p = objectAt(call({{"cmd", "pair.status"}}), "pairing");
                return textAt(objectAt(p, "pending"), "code") == code;
            });
            if (!answer) return requestGone(p, paired, "pareamento encerrado");
            if (!isYes(*answer)) return reject();
            try {
                p = objectAt(call({{"cmd", "pair.approve"},
                                   {"code", *code},
                                   {"capabilities", offered},
                                   {"access_seconds", duration}}),
                             "pairing");
            } catch (const Failed&) {
                // The attempt may have ended while the owner read the code (the device said the
                // codes differ, or left): its outcome says more than the refused approval.
                if (auto over = outcome(objectAt(call({{"cmd", "pair.status"}}), "pairing")))
                    return finish(*over, false);
                throw;
            }
            Console::line("   Aprovado no computador; aguardando a confirmação no aparelho…");
            lastCode = code;
        }
        const auto last = outcome(p);
        if (!last) continue;
        return finish(*last, paired(*last));
    }
}

/// A decimal integer above 0, the whole text.
std::optional<int64_t> positiveNumber(std::string_view text) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

int invite(Args args) {
    int64_t duration = 3600;
    int64_t sessions = 1;
    bool control = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--for") {
            std::optional<int64_t> seconds;
            if (i + 1 < args.size()) seconds = AccessDuration::parse(args[++i]);
            if (!seconds) {
                Console::line("--for precisa de uma duração: 30m, 2h ou 1d");
                return 2;
            }
            duration = *seconds;
        } else if (a == "--sessions") {
            std::optional<int64_t> count;
            if (i + 1 < args.size()) count = positiveNumber(args[++i]);
            if (!count) {
                Console::line("--sessions precisa de um número");
                return 2;
            }
            sessions = *count;
        } else if (a == "--control") {
            control = true;
        } else {
            Console::line("uso: vx-host-proto invite [--for 1h] [--sessions 1] [--control]");
            return 2;
        }
    }

    holdConnection();
    const Json reply = call({{"cmd", "invite.qr"},
                             {"minutes", duration < 60 ? 1 : duration / 60},
                             {"sessions", sessions},
                             {"control", control},
                             {"while_connected", true}});
    Json p = objectAt(reply, "pairing");
    const auto drawing = drawQR(reply);
    if (!drawing) return 1;
    // The daemon applies its own limits; these only keep the promise shown within them.
    const int64_t shownDuration = std::clamp<int64_t>(duration, 60, 604'800);
    const int64_t shownSessions = std::clamp<int64_t>(sessions, 1, 10);
    Console::line(std::string("🎟️  Convite: ") +
                  (control ? "ver e controlar" : "só ver a tela") + " · vale " +
                  AccessDuration::describe(shownDuration) + " depois de entrar · " +
                  (shownSessions == 1 ? "uma sessão" : std::to_string(shownSessions) + " sessões") +
                  ". O QR vale " + secondsLeft(p) + " s e uma vez só:");
    Console::line("");
    Console::line(*drawing);
    Console::line("   ID deste computador: " + textAt(reply, "fingerprint").value_or("?") +
                  " (o aparelho mostra o mesmo antes de pedir para entrar)");
    Console::line(
        "   Quem for usar: no aparelho, + › Ler QR do computador. Você confirma aqui quando "
        "a pessoa ler.");
    Console::line(
        "   Nunca dá arquivos, área de transferência, agentes nem acesso sem supervisão.");
    Console::line("   Não mostre este QR em compartilhamento de tela.");

    std::optional<std::string> lastDevice;
    for (;;) {
        std::this_thread::sleep_for(kPollInterval);
        checkStopped();
        p = objectAt(call({{"cmd", "pair.status"}}), "pairing");
        const Json pending = objectAt(p, "pending");
        const auto device = textAt(pending, "device");
        if (isTrue(pending, "invite") && device && device != lastDevice) {
            Console::line("");
            Console::line("   " + textAt(pending, "name").value_or("?") + " (" + *device +
                          ") leu o convite e quer entrar.");
            Console::line("   Acesso: " + ControlCLI::capsLine(textsAt(pending, "capabilities")));
            prompt("   Permitir? [s/N] ");
            const auto answer = answerWhile([&] {
                p = objectAt(call({{"cmd", "pair.status"}}), "pairing");
                const Json now = objectAt(p, "pending");
                return isTrue(now, "invite") && textAt(now, "device") == device;
            });
            if (!answer) return requestGone(p, entered, "convite encerrado");
            if (!isYes(*answer)) return reject();
            p = objectAt(call({{"cmd", "pair.approve"}, {"device", *device}}), "pairing");
            lastDevice = device;
        }
        if (isTrue(p, "open")) continue;
        if (p.empty() || !p.contains("pending")) {
            const std::string last =
                p.empty() ? "convite encerrado" : textAt(p, "last").value_or("convite encerrado");
            return finish(last, entered(last));
        }
    }
}

} // namespace

const std::set<std::string, std::less<>>& commands() {
    static const std::set<std::string, std::less<>> names{
        "pair", "invite", "devices", "profile", "revoke", "disconnect", "status"};
    return names;
}

std::string capsLine(std::span<const std::string> names) {
    std::string line;
    for (const std::string& name : names) {
        const auto c = hostCapability(name);
        if (!c) continue;
        if (!line.empty()) line += ", ";
        line += label(*c);
    }
    return line;
}

std::optional<std::string> local(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto seconds = parseInternetDate(*text);
    if (!seconds) return std::nullopt;
    static const bool zoneRead = [] {
        ::tzset();
        return true;
    }();
    (void)zoneRead;
    const time_t t = time_t(*seconds);
    std::tm parts{};
    if (!::localtime_r(&t, &parts)) return std::nullopt;
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, "%d/%m %H:%M", &parts);
    if (n == 0) return std::nullopt;
    return std::string(buffer, n);
}

namespace {

int stopped(const std::string& command) {
    // The window goes with the connection that held it.
    held.reset();
    Console::line("");
    Console::line(std::string("   ℹ️  ") + (command == "pair" ? "pareamento" : "convite") +
                  " cancelado no computador (" + (stopSignal == SIGINT ? "Ctrl-C" : "SIGTERM") +
                  ")");
    return 128 + int(stopSignal);
}

} // namespace

int run(std::span<const std::string> args) {
    if (args.empty()) return 2;
    const std::string& name = args.front();
    const Args rest = args.subspan(1);
    // The window a command held goes with the command, also when run is called again in-process.
    struct Release {
        ~Release() { held.reset(); }
    } release;
    // A command that holds a window open ends it on Ctrl-C or SIGTERM, and says so: the window
    // closes with the connection, which tells a device that waits. The signal is only noted
    // here; the command notices it within a poll interval.
    if (name == "pair" || name == "invite") {
        struct sigaction note {};
        note.sa_handler = noteStop;
        sigemptyset(&note.sa_mask);
        for (int signal : {SIGINT, SIGTERM})
            ::sigaction(signal, &note, nullptr);
    }
    try {
        if (name == "pair") return pair(rest);
        if (name == "invite") return invite(rest);
        if (name == "devices") return devices();
        if (name == "profile") return profile(rest);
        if (name == "revoke") return revoke(rest);
        if (name == "disconnect") return disconnect();
        if (name == "status") return status();
        return 2;
    } catch (const Stopped&) {
        return stopped(name);
    } catch (const Failed& f) {
        // A request cut short by the stop is no failure of the daemon's.
        if (stopSignal) return stopped(name);
        Console::line("⚠️  " + f.failure.description());
    } catch (const std::exception& e) {
        Console::line(std::string("⚠️  ") + e.what());
    }
    return 1;
}

} // namespace vx::ControlCLI
