// The command line read into the daemon's settings, with the operator's notices and refusals.

#include "apps/vx-host-proto/daemon/DaemonSettings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "VXHostKit/services/HomeDirectory.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "platform/crypto/Random.h"

namespace vx {

namespace {

// A whole decimal number with at most one leading sign, within [lo, hi].
std::optional<int64_t> parseInteger(std::string_view text, int64_t lo, int64_t hi) {
    // The sign comes off first so the loop below sees only digits. A second sign, as in "+-5",
    // then fails as a non-digit.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Empty text and a lone sign both end here; without this check they would read as 0.
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number: its range holds the magnitude of every int64_t.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests, before multiplying, that value * 10 - digit still fits, since signed overflow is
        // undefined. The division rounds towards zero, which for these negative numbers gives
        // exactly the lowest value that may take one more digit: with digit 8 that is
        // -922337203685477580, with digit 9 it is -922337203685477579.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest int64_t has no positive counterpart, so 9223372036854775808 without a minus
        // sign is refused rather than negated into an overflow.
        if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
        value = -value;
    }
    if (value < lo || value > hi) return std::nullopt;
    return value;
}

// Reads one whole decimal number with at most one leading sign, or nothing. The sign is handled
// here because std::from_chars takes a minus but not a plus. Words such as "inf" and "nan" do
// parse, so a caller that wants a finite number must check for that itself.
std::optional<double> parseDouble(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
        // A second sign is not a number.
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used: "1.5x" stops at the x and is refused. This comes before the
    // range check because std::from_chars also reports where an out-of-range number ended.
    if (end != text.data() + text.size()) return std::nullopt;
    // Out of range: the nearest representable value, as a C parser would give.
    if (error == std::errc::result_out_of_range) {
        errno = 0;
        // std::from_chars leaves the value untouched when the number is out of range. strtod turns
        // "1e400" into infinity and "1e-400" into zero or nearly so, and the caller's own limits
        // then decide.
        value = std::strtod(std::string(text).c_str(), nullptr);
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Exact and case-sensitive: "On", "1" and the empty text all fail.
bool onOff(const std::string& value) {
    return value == "on" || value == "off";
}

// Needed for paths the shell did not expand itself. Only "~" alone and a leading "~/" are
// replaced; "~ana/token" comes back unchanged.
std::string expandTilde(const std::string& path) {
    if (path == "~") return homeDirectory().string();
    // Skipping two characters drops the slash too, so "~/a/b" is joined to the home directory as
    // the relative path "a/b".
    if (path.starts_with("~/")) return (homeDirectory() / path.substr(2)).string();
    return path;
}

} // namespace

// Turns kbit/s into bytes per second and shares them among the frames. At 12000 kbit/s and 60
// frames, 12,000,000 bits are 1,500,000 bytes, or 25,000 per frame; at 3000 kbit/s the share of
// 6250 is raised to the floor of 8192.
int64_t perFrameByteBudget(int64_t bitrateKbps, int64_t fps) {
    constexpr int64_t floor = 8192;
    // Settings keep the bitrate where this cannot overflow; other callers are cut short.
    if (bitrateKbps > std::numeric_limits<int64_t>::max() / 1000)
        bitrateKbps = std::numeric_limits<int64_t>::max() / 1000;
    const int64_t bytes = (bitrateKbps * 1000) >> 3;
    // A rate of 1 or less gets the whole second's bytes, which also keeps a zero from reaching the
    // division.
    const int64_t perFrame = fps >= 2 ? bytes / fps : bytes;
    return perFrame < floor ? floor : perFrame;
}

namespace DaemonCommandLine {

std::string randomLanToken() {
    // Rejection sampling keeps every value equally likely.
    constexpr uint32_t range = 1'000'000;
    // The largest multiple of one million that a uint32_t holds, 4,294,000,000. Values from there
    // up would make the lowest remainders slightly more likely, so they are drawn again; that is
    // about one draw in 4,400.
    constexpr uint32_t limit = UINT32_MAX - UINT32_MAX % range;
    for (;;) {
        const auto bytes = randomArray<4>();
        const uint32_t v = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                           uint32_t(bytes[3]) << 24;
        // Zero padding keeps the length fixed: a remainder of 42 becomes "000042".
        if (v < limit) return fmt::format("{:06d}", v % range);
    }
}

// Checks run from the cheapest to those that need the contents: open, file type, permissions,
// size, then text and length. Each failure prints one line that begins with `flag`, so the
// operator knows which option to correct, and returns status 2.
std::expected<std::string, int> readTokenFile(const std::string& rawPath, std::string_view flag,
                                              size_t minLength, const Print& print) {
    const std::string path = expandTilde(rawPath);
    auto unreadable = [&] {
        print(fmt::format("{}: não consegui ler {}", flag, path));
        return std::unexpected(2);
    };
    // One descriptor for the checks and the read, so that what was checked is what is read; no
    // blocking, so that a FIFO or a device cannot hold start-up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return unreadable();
    struct stat st {};
    // Asked of the open descriptor, not of the path, so a file swapped in under the same name
    // cannot slip between check and read. A FIFO opens at once because of O_NONBLOCK and is turned
    // away here.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable();
    // Any permission bit for group or others refuses the file: 0640 leaves 040 and fails, while
    // 0600 and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        print(fmt::format("{}: {} pode ser lido por outros usuários; use chmod 600", flag, path));
        return std::unexpected(2);
    }
    if (st.st_size < 0 || uint64_t(st.st_size) > maxFileBytes) return unreadable();
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            return unreadable();
        }
        if (n == 0) break;
        contents.append(buffer, size_t(n));
        // The file grew after the check.
        if (contents.size() > maxFileBytes) return unreadable();
    }
    if (!text::isValidUtf8(contents)) return unreadable();
    // Trimming lets the file end in the line break most editors add. The view points into
    // `contents`, so the return below makes a string of its own.
    const std::string_view token = text::trimWhiteSpaceAndNewlines(contents);
    // Counted after trimming and in characters rather than bytes, so padding with blanks does not
    // help and an accented letter is not counted by its encoded size.
    if (text::characterCount(token) < minLength) {
        print(fmt::format("{}: token curto demais (mínimo {} caracteres)", flag, minLength));
        return std::unexpected(2);
    }
    return std::string(token);
}

// Works in three passes: the arguments fill the fields, the fields are checked against each other,
// and only then are token files read and the derived fields set. A refusal returns at once, so
// only the first problem is reported.
std::expected<DaemonSettings, int> parse(std::span<const std::string> args, const Print& print,
                                         std::string defaultLanToken, const Print& explain) {
    DaemonSettings s;
    s.lanToken = std::move(defaultLanToken);

    // The rule fixes both how the value is read and the type `target` is cast to. The compiler
    // cannot check that pairing through void*, so a new row must name the rule that matches its
    // field's type. A u16, i64 or real option also needs a row in `numberRefusals`, or it would be
    // refused without a message.
    enum class Rule { u16, i64, real, text, optionalText, flag };
    struct Option {
        std::string_view name;
        Rule rule;
        void* target;
    };
    // A number option's value must make sense (a port a device can reach, counts and rates
    // above 0): anything else is refused, as an unknown argument is, rather than started on a
    // value the operator did not ask for. Port 0 would have the system pick one that no device
    // knows.
    const std::pair<std::string_view, std::string_view> numberRefusals[] = {
        {"--port", "--port precisa de um número de 1 a 65535"},
        {"--fps", "--fps precisa de um número inteiro de quadros por segundo, de 1 para cima"},
        {"--bitrate", "--bitrate precisa de um número inteiro de kbit/s, de 1 para cima"},
        {"--scale", "--scale precisa de um número acima de 0 (1.0 é o tamanho da tela)"},
        {"--pace-mbps", "--pace-mbps precisa de um número de Mbit/s acima de 0"},
    };
    const Option options[] = {
        {"--port", Rule::u16, &s.port},
        {"--fps", Rule::i64, &s.fps},
        {"--bitrate", Rule::i64, &s.bitrate},
        {"--scale", Rule::real, &s.scale},
        {"--token", Rule::text, &s.lanToken},
        {"--lan-token-file", Rule::optionalText, &s.lanTokenFile},
        {"--remote-token-file", Rule::optionalText, &s.remoteTokenFile},
        {"--transport", Rule::text, &s.transport},
        {"--pace-mbps", Rule::real, &s.paceMbps},
        {"--rate-control", Rule::text, &s.rateControl},
        {"--fec", Rule::text, &s.fecMode},
        {"--delta", Rule::text, &s.deltaArg},
        {"--delta-codec", Rule::text, &s.deltaCodecArg},
        {"--region-refresh", Rule::text, &s.regionRefreshArg},
        {"--tile-cache", Rule::text, &s.tileCacheArg},
        {"--cursor-overlay", Rule::text, &s.cursorOverlayArg},
        {"--focus", Rule::text, &s.focusArg},
        {"--refine", Rule::text, &s.refineArg},
        {"--copy-rect", Rule::text, &s.copyRectArg},
        {"--semantic", Rule::text, &s.semanticArg},
        {"--audio", Rule::text, &s.audioArg},
        {"--files-folder", Rule::optionalText, &s.filesFolderArg},
        {"--progressive", Rule::text, &s.progressiveArg},
        {"--pair", Rule::flag, &s.openPairingAtStart},
        {"--require-pairing", Rule::flag, &s.requirePairing},
        {"--rendezvous", Rule::optionalText, &s.rendezvousArg},
        {"--rendezvous-relay", Rule::text, &s.rendezvousRelayArg},
        {"--p2p", Rule::text, &s.peerToPeerArg},
        {"--keep-awake", Rule::text, &s.keepAwakeArg},
    };

    // Arguments apply from left to right, so a repeated option keeps its last value, and "--help"
    // counts only if nothing before it was refused.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Asked for, so it goes where the answer is read, and nothing failed.
            std::string_view text = usage();
            // Hands over one line at a time without its line break, since `print` takes single
            // lines. Blank lines go out as empty text, and the final line break does not produce
            // an extra one.
            while (!text.empty()) {
                const size_t end = text.find('\n');
                print(text.substr(0, end));
                text = end == std::string_view::npos ? "" : text.substr(end + 1);
            }
            return std::unexpected(0);
        }
        const Option* option = nullptr;
        for (const Option& o : options)
            if (o.name == arg) {
                option = &o;
                break;
            }
        if (!option) {
            print("argumento desconhecido: " + arg);
            // `explain` is empty by default, and calling an empty std::function throws.
            if (explain) explain(usage());
            return std::unexpected(2);
        }
        // The next argument is the value whatever it looks like: "--port --pair" is refused as a
        // bad number, and "--pair" is not read as a flag.
        const bool hasValue = i + 1 < args.size();
        // A number option reads the empty text when nothing follows, which does not parse.
        const std::string value = hasValue ? args[i + 1] : std::string();
        auto refuseNumber = [&] {
            for (const auto& [name, refusal] : numberRefusals)
                if (name == arg) print(refusal);
            return std::unexpected(2);
        };
        switch (option->rule) {
        case Rule::flag:
            *static_cast<bool*>(option->target) = true;
            // Skips the step at the end of the loop that passes over a value, because a flag has
            // none.
            continue;
        case Rule::u16:
            // The range check makes the narrowing to uint16_t lossless: 65535 is taken, and 65536
            // is refused instead of wrapping to 0.
            if (auto v = parseInteger(value, 1, UINT16_MAX))
                *static_cast<uint16_t*>(option->target) = uint16_t(*v);
            else
                return refuseNumber();
            break;
        case Rule::i64:
            if (auto v = parseInteger(value, 1, std::numeric_limits<int64_t>::max()))
                *static_cast<int64_t*>(option->target) = *v;
            else
                return refuseNumber();
            break;
        case Rule::real: {
            const auto v = parseDouble(value);
            // Catches the "inf" and "nan" that parseDouble lets through, and zero, including a
            // number too small to represent.
            if (!v || !std::isfinite(*v) || !(*v > 0)) return refuseNumber();
            *static_cast<double*>(option->target) = *v;
            break;
        }
        case Rule::text:
            // With nothing after it, a text option leaves its field as it was, whereas an optional
            // one below is cleared.
            if (hasValue) *static_cast<std::string*>(option->target) = value;
            break;
        case Rule::optionalText:
            if (hasValue)
                *static_cast<std::optional<std::string>*>(option->target) = value;
            else
                static_cast<std::optional<std::string>*>(option->target)->reset();
            break;
        }
        // Steps over the value just used, so the loop does not take it for an option.
        if (hasValue) ++i;
    }

    auto refuse = [&](std::string_view message) {
        print(message);
        return std::unexpected(2);
    };
    // Unlike a refusal, a notice lets start-up go on, sometimes with a setting changed.
    auto notice = [&](std::string_view text) { print(fmt::format("ℹ️  {}", text)); };

    if (s.transport != "both" && s.transport != "quic" && s.transport != "tcp")
        return refuse("--transport deve ser both, quic ou tcp");
    if (!onOff(s.rateControl)) return refuse("--rate-control deve ser on ou off");
    if (!onOff(s.fecMode)) return refuse("--fec deve ser on ou off");
    if (s.deltaArg == "off")
        s.deltaMode = DeltaMode::off;
    else if (s.deltaArg == "shadow")
        s.deltaMode = DeltaMode::shadow;
    else if (s.deltaArg == "on")
        s.deltaMode = DeltaMode::on;
    else
        return refuse("--delta deve ser off, shadow ou on");
    if (s.deltaCodecArg != "lz4" && s.deltaCodecArg != "lzfse")
        return refuse("--delta-codec deve ser lz4 ou lzfse");
    if (!onOff(s.regionRefreshArg)) return refuse("--region-refresh deve ser on ou off");
    if (!onOff(s.tileCacheArg)) return refuse("--tile-cache deve ser on ou off");
    if (!onOff(s.cursorOverlayArg)) return refuse("--cursor-overlay deve ser on ou off");
    if (!onOff(s.focusArg)) return refuse("--focus deve ser on ou off");
    if (!onOff(s.refineArg)) return refuse("--refine deve ser on ou off");
    if (!onOff(s.copyRectArg)) return refuse("--copy-rect deve ser on ou off");
    if (!onOff(s.semanticArg)) return refuse("--semantic deve ser on ou off");
    if (!onOff(s.audioArg)) return refuse("--audio deve ser on ou off");
    if (!onOff(s.progressiveArg)) return refuse("--progressive deve ser on ou off");
    // Progressive refinement needs refinement, so it wins even over an explicit "--refine off".
    if (s.progressiveArg == "on") s.refineArg = "on";
    if (!onOff(s.peerToPeerArg)) return refuse("--p2p deve ser on ou off");
    // Must stay ahead of the pairing check below, which then narrows the transport: "--p2p on"
    // alone ends with pairing required and "quic" in place of "both".
    if (s.peerToPeerArg == "on" && !s.requirePairing) {
        notice("--p2p on: só aparelho pareado (não há link ponto a ponto aqui)");
        s.requirePairing = true;
    }
    // Only tells the operator; the option stays "on" in the settings.
    if (s.tileCacheArg == "on" && s.deltaMode != DeltaMode::on)
        notice("--tile-cache só vale com --delta on (a referência vai num delta)");
    if (s.regionRefreshArg == "on" && s.deltaMode != DeltaMode::on)
        notice("--region-refresh só vale com --delta on (refresh seletivo é um delta)");
    if (s.requirePairing && s.transport != "quic") {
        notice("--require-pairing: só QUIC (o TCP não tem identidade de aparelho)");
        s.transport = "quic";
    }
    // Looks at the transport after pairing may have changed it. "--pair --transport tcp" is
    // refused, but with "--require-pairing" added the transport is already "quic" and passes.
    if (s.openPairingAtStart && s.transport == "tcp")
        return refuse("--pair precisa do QUIC (--transport both ou quic)");
    if (!onOff(s.rendezvousRelayArg)) return refuse("--rendezvous-relay deve ser on ou off");
    if (!onOff(s.keepAwakeArg)) return refuse("--keep-awake deve ser on ou off");
    if (s.rendezvousArg && s.transport == "tcp")
        return refuse("--rendezvous precisa do QUIC (--transport both ou quic)");
    // Read after the loop, so the file replaces the token from "--token" whichever came first on
    // the command line.
    if (s.lanTokenFile) {
        auto token = readTokenFile(*s.lanTokenFile, "--lan-token-file", 6, print);
        if (!token) return std::unexpected(token.error());
        s.lanToken = std::move(*token);
    }
    if (s.remoteTokenFile) {
        auto token = readTokenFile(*s.remoteTokenFile, "--remote-token-file", 12, print);
        if (!token) return std::unexpected(token.error());
        s.remoteToken = std::move(*token);
    }
    // Compared once both files are read, so it covers a home token from any source: the default,
    // "--token" or a file.
    if (s.remoteToken && *s.remoteToken == s.lanToken)
        return refuse("--remote-token-file: igual ao token de casa; use um token forte diferente");
    // Built last, from the final tokens; any later change to `lanToken` or `remoteToken` would
    // have to rebuild it.
    s.tokens = VXTokenPolicy(s.lanToken, s.remoteToken);

    // A bit rate later steps multiply into bit/s.
    if (s.bitrate > std::numeric_limits<int64_t>::max() / 1000)
        s.bitrate = std::numeric_limits<int64_t>::max() / 1000;
    return s;
}

// The defaults in this text are typed by hand and must follow the initial values in
// DaemonSettings, as the option names must follow the table in `parse`.
std::string_view usage() {
    return R"(uso: vx-host-proto [opções]
      vx-host-proto pair|invite|devices|profile|revoke|disconnect|status ...

Sem comando, roda o host na tela X do DISPLAY; com um comando, fala com o host que já roda.

Opções do host:
  --port N                   porta QUIC e TCP (padrão 47000)
  --transport both|quic|tcp  transportes (padrão both; tcp é o de laboratório, sem criptografia)
  --token TEXTO              token de casa (só da rede local; padrão: 6 dígitos novos a cada início)
  --lan-token-file ARQUIVO   o token de casa lido de um arquivo só do dono
  --remote-token-file ARQUIVO
                             token de fora de casa (12 caracteres ou mais), de um arquivo só do dono
  --require-pairing          só aparelho pareado (só QUIC)
  --pair                     abre o pareamento ao iniciar
  --fps N                    quadros por segundo (padrão 60)
  --bitrate N                kbit/s do vídeo (padrão 12000)
  --scale X                  escala da imagem (padrão 1.0)
  --pace-mbps X              ritmo máximo de envio (padrão 35)
  --rate-control on|off      controle de taxa pelos relatórios do aparelho (padrão on)
  --fec on|off               paridade nos pacotes de mídia (padrão on)
  --delta off|shadow|on      deltas de região (padrão off)
  --delta-codec lz4|lzfse    compressão dos deltas (padrão lz4)
  --region-refresh on|off    refresh seletivo (com --delta on)
  --tile-cache on|off        cache de tiles (com --delta on)
  --cursor-overlay on|off    cursor desenhado no aparelho
  --focus on|off             região de foco nítida
  --refine on|off            refinamento sem perdas
  --progressive on|off       refinamento progressivo (liga --refine)
  --copy-rect on|off         cópias de rolagem
  --semantic on|off          árvore de acessibilidade
  --audio on|off             som do computador
  --files-folder PASTA       a pasta compartilhada (padrão ~/Downloads/Suvo)
  --rendezvous HOST:PORTA    salas de rendezvous para aparelhos pareados
  --rendezvous-relay on|off  permite o relay do rendezvous (padrão on)
  --p2p on|off               só liga --require-pairing (não há link ponto a ponto aqui)
  --keep-awake on|off        mantém a tela acordada durante a sessão (padrão on)
  -h, --help                 esta ajuda

Comandos (o host precisa estar rodando):
  pair [--qr] [--for 30d] [--allow LISTA] [--deny LISTA]
                                            pareia um aparelho
  invite [--for 1h] [--sessions 1] [--control]
                                            convite de visitante (QR)
  devices                                   os aparelhos pareados
  profile ID full|view_only                 muda o perfil de um aparelho
  revoke ID                                 revoga um aparelho
  disconnect                                desconecta o aparelho da sessão
  status                                    o estado do host

Sai com 0 depois desta ajuda, com 2 para um argumento que não entende, com 1, 3 ou 4 quando o
host não pode rodar; um comando sai com 130 ou 143 quando Ctrl-C ou SIGTERM o para. O que cada
número quer dizer: man vx-host-proto.
)";
}

} // namespace DaemonCommandLine

} // namespace vx
