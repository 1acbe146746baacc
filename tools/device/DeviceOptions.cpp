/*
 * Turns the command line into a DeviceOptions value or a Portuguese message saying what is wrong,
 * and holds the help text and the host key helpers that go with it. The parser walks the arguments
 * once, checking each value as it is read and stopping at the first bad one. Rules that tie two
 * options together wait until the walk is over, so the order of the options does not matter to
 * them. Parsing also does input: a script is read when its option is met, a token file after the
 * loop.
 */
#include "device/DeviceOptions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "VXWire/session/VXCapabilities.h"
#include "base/Hex.h"
#include "device/NumberText.h"

namespace vx::device {

namespace {

// Refuses infinity and NaN as well as text that is not a number. NaN matters most: it compares
// false with both bounds, so a check such as `*s < 0.01 || *s > 86'400` would let it through.
std::optional<double> decimal(std::string_view text) {
    const auto v = numberText<double>(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

} // namespace

// An XDG_STATE_HOME of /x gives /x/vx-device. A variable that is set but empty counts as unset,
// because an empty base would turn the result into a path relative to the working directory.
std::filesystem::path defaultStateDir() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return std::filesystem::path(state) / "vx-device";
    const char* home = std::getenv("HOME");
    // With no usable HOME either, the state lands under the working directory, as
    // ./.local/state/vx-device.
    return std::filesystem::path(home && *home ? home : ".") / ".local" / "state" / "vx-device";
}

// The length alone picks the form: 19 characters are four groups of four digits with three colons,
// giving 8 bytes, and 64 are a whole fingerprint, giving 32. Any other length is refused, and
// whether the digits are hexadecimal is left to parseHex.
std::optional<Bytes> parseHostKey(std::string_view text) {
    if (text.size() == 19) {
        std::string digits;
        for (size_t i = 0; i < text.size(); ++i) {
            // Picks out positions 4, 9 and 14, where the colons of the short form must stand;
            // "0123:4567:89ab:cdef" leaves "0123456789abcdef".
            if (i % 5 == 4) {
                if (text[i] != ':') return std::nullopt;
            } else {
                digits += text[i];
            }
        }
        return parseHex(digits);
    }
    if (text.size() == 64) return parseHex(text);
    return std::nullopt;
}

// Compares only as many bytes as the pin has, so an 8-byte short form matches the start of a
// 32-byte fingerprint, while a full pin must match entirely.
bool hostKeyMatches(ByteSpan pin, ByteSpan fingerprint) {
    // An empty pin has to be refused here, since comparing zero bytes succeeds and would accept
    // every host. A pin longer than the fingerprint would make the comparison read past its end.
    if (pin.empty() || pin.size() > fingerprint.size()) return false;
    return std::equal(pin.begin(), pin.end(), fingerprint.begin());
}

// The option names and choices in this text are typed by hand and nothing ties them to
// parseDeviceOptions, so a change on one side needs the same change on the other. The text is
// printed as it stands, line breaks and indentation included, and must not contain a closing
// parenthesis directly followed by a double quote, which would end the literal.
std::string deviceUsage() {
    return R"(uso: vx-device [opções]

Um aparelho de teste: conecta ao host, pareia, recebe e decodifica o vídeo, envia entrada.

Conexão:
  --host ENDEREÇO          host (padrão 127.0.0.1; com --pair-qr, as rotas do QR)
  --port N                 porta (padrão 47000)
  --transport quic|tcp     padrão quic; tcp é o transporte de laboratório, sem criptografia
  --token TEXTO            token compartilhado (sem ele, a chave do aparelho pareado)
  --token-file ARQUIVO     o token lido de um arquivo
  --host-key CHAVE         chave do host a fixar: a forma curta (0123:4567:89ab:cdef) ou a
                           impressão digital inteira em hexadecimal; sem ela, a aprendida ao parear
  --rendezvous auto|direct|relay
                           pede ao host (pareado) a sala de rendezvous e segue por ela: auto
                           tenta direto e cai no relay se o host permitir; direct só direto;
                           relay só pelo relay

Pareamento (termina ao parear):
  --pair-code              pareia por código: mostra o código e pede confirmação
  --confirm yes|no         responde à comparação do código sem perguntar
  --pair-qr TEXTO          pareia pelo texto do QR (vxpair1:...); com --host, por esse endereço
  --name NOME              nome do aparelho (padrão vx-device)
  --state PASTA            pasta privada da chave do aparelho e do host pareado
                           (padrão $XDG_STATE_HOME/vx-device ou ~/.local/state/vx-device)

Vídeo:
  --frames N               quadros decodificados a esperar (padrão 1; 0: nenhum vídeo)
  --png ARQUIVO            salva o quadro mais recente como PNG (também quando vieram menos
                           de N: uma tela parada manda poucos; a saída é 1 e diz quantos)
  --nv12 ARQUIVO           salva o quadro mais recente em NV12 cru (Y, depois CbCr intercalado)
  --annexb ARQUIVO         grava o H.264 recebido (Annex B)
  --timing                 uma linha por quadro: captura, chegada, conclusão e decodificação
  --audio ARQUIVO          anuncia o som e grava o que toca (float 32 bits, estéreo, 48 kHz);
                           quando nada tocou, não grava nada (um ARQUIVO que já existia fica
                           como estava) e diz por quê
  --audio-units ARQUIVO    uma linha JSON por pacote de som recebido
  --give-up-every SEGUNDOS para testes de perda: a cada SEGUNDOS abandona um quadro completo
                           como se perdido sem reparo (só QUIC)
  --hide-stale MS          depois de um silêncio da rede, esconde os quadros com mais de MS
                           de atraso e pede um quadro de recuperação (só QUIC)

Entrada (em ordem, depois do primeiro quadro quando há vídeo):
  --do COMANDO             um comando; pode repetir
  --script ARQUIVO         um comando por linha (- para a entrada padrão; # comenta)
      move X Y             move o ponteiro (X e Y de 0 a 1 na tela)
      move-by DX DY        move o ponteiro DX e DY pontos de onde ele está (inteiros;
                           negativos: para a esquerda e para cima)
      tap X Y              toque (botão esquerdo) em X Y
      key [MOD+]TECLA      aperta e solta: a-z, 0-9, enter, esc, tab, space, backspace,
                           left, right, up, down, ou o código HID em decimal; MOD: shift,
                           ctrl, alt, cmd
      text TEXTO           digita o texto
      wait MS              espera
      announce [CAP,...]   anuncia de novo as capabilities: só estas, além de input.ack.v2
      report JSON          manda um relatório do aparelho (JSON, sem protobuf)
      wake MAC             pede ao host que acorde MAC (aa:bb:cc:dd:ee:ff) e espera a resposta
      hint MOTIVO X Y L A  dica de foco: viewport, touch ou prefetch, com o retângulo (0 a 1)
      hint clear           dica de foco sem região
      files                lista a pasta compartilhada do host
      upload ARQUIVO [NOME]
                           envia o arquivo à pasta compartilhada (como NOME)
      download NOME [ARQUIVO]
                           baixa NOME da pasta compartilhada (para ARQUIVO, que é
                           substituído; sem ARQUIVO, para NOME, que não substitui um
                           arquivo local)
      copy TEXTO           põe o texto na área de transferência do host
      paste [ARQUIVO]      o próximo item copiado no host (o que já chegou primeiro): mostra
                           o texto, ou grava o item em ARQUIVO
      gesture GESTO        pede um gesto do sistema e espera a resposta (o nome é o do
                           protocolo; com --capability gestures.v1 o host diz quais faz):
                             showDesktop     mostra a área de trabalho, ou volta às janelas
                             spaceLeft       vai para a área de trabalho virtual à esquerda
                             spaceRight      vai para a área de trabalho virtual à direita
                             missionControl  visão geral das janelas  } este host não os
                             appWindows      janelas do app em foco   } abre e responde
                             apps            grade de apps            } com a recusa
      display ID           pede ao host que transmita a tela ID (o número entre parênteses
                           na linha "🖥  telas") e espera a lista com ela transmitindo
      press N [GERAÇÃO]    aperta o elemento N da semântica (da geração mais recente, ou desta)
      focus N [GERAÇÃO]    dá o foco ao elemento N
      press-at X Y         aperta o elemento acionável sob X Y (de 0 a 1 na tela)
    Os comandos de arquivos e da área de transferência anunciam files.v1 ou clipboard.v1,
    esperam a resposta do host antes do comando seguinte e aceitam "aspas" em nomes com
    espaços; uma recusa encerra a execução com o motivo do host.

  --capability NOME        anuncia também esta capability (repetível); com semantic.v1
                           espera o primeiro retrato da semântica e mostra cada um, uma linha
                           por elemento (semantic GERAÇÃO N PAPEL ESTADO X Y L A RÓTULO,
                           retângulo em unidades de 0 a 65535); com gestures.v1 mostra os
                           gestos do host
  --deltas N               anuncia media.delta.v1 e espera N deltas de região aplicados
  --drop-delta N           descarta o N-ésimo delta recebido, como uma rede com perda (repetível)
  --delta-log              anuncia media.delta.v1: uma linha por delta aplicado, com os
                           retângulos e, como as do --timing, a hora da captura e a da aplicação
  --cursor-log             anuncia cursor.overlay.v1: uma linha por estado e por imagem do
                           cursor, com a hora de chegada
  --focus                  anuncia media.focus.v1 e recebe as imagens do foco: uma linha por
                           imagem (quadro, chave, codec, retângulo, ação do canvas)
  --focus-images N         espera N imagens do foco
  --focus-dir PASTA        grava cada imagem do foco (focus-QUADRO.heic ou .jpg); cria a pasta
  --trace PASTA            grava o rastro da sessão nesta pasta (8 MiB por arquivo, 64 MiB no
                           total)
  --timeout SEGUNDOS       limite de toda a execução (padrão 15)
  --help                   esta ajuda

Sai com 0 só quando recebeu o que foi pedido; senão, diz o motivo e sai com 1 (2 para opções
inválidas). Um pedido recusado pelo host (wake, gesture, display, press, focus) não para os
comandos seguintes, mas a execução termina com 1 e o motivo assim que eles acabam, sem esperar
o que ainda faltava (quadros, a lista de elementos).
)";
}

// Expects the arguments without the program name, since the first element is already read as an
// option. When a single-valued option is repeated the last one wins, while capabilities, dropped
// deltas and commands accumulate.
std::expected<DeviceOptions, std::string> parseDeviceOptions(std::span<const std::string> args) {
    DeviceOptions o;
    // Filled in before the loop so that --state can overwrite it.
    o.stateDir = defaultStateDir();
    // Only the path is remembered during the loop; the file is opened once, after it is known that
    // --token was not given as well.
    std::optional<std::string> tokenFile;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next argument by advancing the loop's own index, so the loop does not see
        // it again as an option. The argument is taken whatever it looks like: `--name --timing`
        // names the device "--timing" and does not turn timing on.
        auto value = [&]() -> std::expected<std::string, std::string> {
            if (i + 1 >= args.size()) return std::unexpected(a + " precisa de um valor");
            return args[++i];
        };
        // A whole number from lo to hi; `range` names the bounds in the refusal.
        auto whole = [&](int64_t lo, int64_t hi,
                         std::string_view range) -> std::expected<int64_t, std::string> {
            // Both bounds are allowed. Text that is not a whole number and a number out of range
            // get the same refusal, which names the option and the range.
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto n = numberText<int64_t>(*v);
            if (!n || *n < lo || *n > hi)
                return std::unexpected(a + " deve ser " + std::string(range));
            return *n;
        };
        // Returns the error, or nothing on success, the reverse of value(). The generic parameter
        // lets it fill any field a string can be assigned to, and the field keeps its old content
        // when the value is missing.
        auto take = [&](auto& field) -> std::optional<std::string> {
            auto v = value();
            if (!v) return v.error();
            field = *v;
            return std::nullopt;
        };
        // Filled by the take() branches and checked once at the bottom of the loop body; the other
        // branches return their errors directly.
        std::optional<std::string> error;
        if (a == "--help" || a == "-h") {
            // Only sets a flag: parsing goes on, so a bad argument or a forbidden combination
            // still yields an error instead of the help.
            o.help = true;
        } else if (a == "--host") {
            error = take(o.host);
        } else if (a == "--port") {
            auto n = whole(1, 65535, "de 1 a 65535");
            if (!n) return std::unexpected(n.error());
            // The range check above keeps the number within 16 bits, so the cast loses nothing.
            o.port = uint16_t(*n);
        } else if (a == "--transport") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            // The names are matched exactly, so "QUIC" in capitals is refused.
            if (*v == "quic")
                o.transport = DeviceOptions::Transport::quic;
            else if (*v == "tcp")
                o.transport = DeviceOptions::Transport::tcp;
            else
                return std::unexpected("--transport deve ser quic ou tcp");
        } else if (a == "--token") {
            error = take(o.token);
        } else if (a == "--token-file") {
            error = take(tokenFile);
        } else if (a == "--host-key") {
            error = take(o.hostKey);
            // The test of `error` has to come first: when the value is missing, `hostKey` may hold
            // nothing to dereference. The decoded bytes are discarded; the option keeps the text
            // as typed.
            if (!error && !parseHostKey(*o.hostKey))
                return std::unexpected("--host-key deve ser a forma curta (0123:4567:89ab:cdef) "
                                       "ou a impressão digital em hexadecimal");
        } else if (a == "--rendezvous") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (*v == "auto")
                o.rendezvous = DeviceOptions::Rendezvous::automatic;
            else if (*v == "direct")
                o.rendezvous = DeviceOptions::Rendezvous::direct;
            else if (*v == "relay")
                o.rendezvous = DeviceOptions::Rendezvous::relay;
            else
                return std::unexpected("--rendezvous deve ser auto, direct ou relay");
        } else if (a == "--pair-code") {
            // This and --pair-qr write the same field, so the later of the two decides the way of
            // pairing.
            o.pairing = DeviceOptions::Pairing::code;
        } else if (a == "--pair-qr") {
            error = take(o.qrText);
            // Set even when the text is missing; that does no harm, because the error returned
            // below discards the options.
            o.pairing = DeviceOptions::Pairing::qr;
        } else if (a == "--confirm") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (*v != "yes" && *v != "no") return std::unexpected("--confirm deve ser yes ou no");
            o.confirm = *v == "yes";
        } else if (a == "--name") {
            error = take(o.name);
        } else if (a == "--state") {
            error = take(o.stateDir);
        } else if (a == "--png") {
            error = take(o.png);
        } else if (a == "--nv12") {
            error = take(o.nv12);
        } else if (a == "--annexb") {
            error = take(o.annexB);
        } else if (a == "--trace") {
            error = take(o.trace);
        } else if (a == "--audio" || a == "--audio-units") {
            // Both arms are fields of the same type, so the conditional yields the field itself
            // and take() writes into it, not into a copy.
            error = take(a == "--audio" ? o.audio : o.audioUnits);
        } else if (a == "--timing") {
            o.timing = true;
        } else if (a == "--capability") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            o.capabilities.push_back(*v);
        } else if (a == "--deltas") {
            auto n = whole(0, 1'000'000, "de 0 a 1000000");
            if (!n) return std::unexpected(n.error());
            o.deltas = *n;
        } else if (a == "--drop-delta") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto n = numberText<int64_t>(*v);
            // The count starts at 1 and has no upper bound, which is why this does not go through
            // whole().
            if (!n || *n < 1) return std::unexpected("--drop-delta deve ser de 1 em diante");
            o.dropDeltas.push_back(*n);
        } else if (a == "--cursor-log") {
            o.cursorLog = true;
        } else if (a == "--focus") {
            o.focus = true;
        } else if (a == "--focus-images") {
            auto n = whole(0, 1'000'000, "de 0 a 1000000");
            if (!n) return std::unexpected(n.error());
            o.focusImages = *n;
            // Asking for images, or for a folder to put them in, switches the focus on by itself;
            // even `--focus-images 0` does.
            o.focus = true;
        } else if (a == "--focus-dir") {
            error = take(o.focusDir);
            o.focus = true;
        } else if (a == "--delta-log") {
            o.deltaLog = true;
        } else if (a == "--give-up-every") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto s = decimal(*v);
            // Fractions are accepted, from a hundredth of a second up to one day.
            if (!s || *s < 0.01 || *s > 86'400)
                return std::unexpected("--give-up-every deve ser de 0.01 a 86400 segundos");
            o.giveUpEverySeconds = *s;
        } else if (a == "--hide-stale") {
            auto n = whole(1, 60'000, "de 1 a 60000 ms");
            if (!n) return std::unexpected(n.error());
            o.hideStaleMs = *n;
        } else if (a == "--frames") {
            auto n = whole(0, 1'000'000, "de 0 a 1000000");
            if (!n) return std::unexpected(n.error());
            // Zero is a valid request here and means that no video is wanted, as the help text
            // says.
            o.frames = *n;
        } else if (a == "--timeout") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto s = decimal(*v);
            // Zero itself is refused, but any fraction above it passes, so 0.5 gives the whole run
            // half a second.
            if (!s || *s <= 0 || *s > 86'400)
                return std::unexpected("--timeout deve ser de 0 a 86400 segundos");
            o.timeoutSeconds = *s;
        } else if (a == "--do") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            // --do and --script append to one list, so their order on the command line is the
            // order of execution: `--do A --script F --do B` gives A, the lines of F, then B. The
            // commands are not checked here.
            o.commands.push_back(*v);
        } else if (a == "--script") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            std::ifstream file;
            // Lets one loop read either source. The file object is declared outside the branch
            // below because it has to stay open while the loop reads through this pointer.
            std::istream* in = &std::cin;
            if (*v != "-") {
                file.open(*v);
                if (!file) return std::unexpected("não consegui ler o roteiro " + *v);
                in = &file;
            }
            std::string line;
            // Reads to the end of the input before parsing goes on, so with "-" nothing further
            // happens until standard input is closed.
            while (std::getline(*in, line)) {
                const auto first = line.find_first_not_of(" \t");
                // Skips blank lines and those whose first visible character is #. A # further
                // along belongs to the command: "  text a #1" is stored as "text a #1", without
                // its leading spaces.
                if (first == std::string::npos || line[first] == '#') continue;
                o.commands.push_back(line.substr(first));
            }
        } else {
            // There are no positional arguments, so a stray word ends up here just like a
            // misspelled option.
            return std::unexpected("argumento desconhecido: " + a);
        }
        if (error) return std::unexpected(*error);
    }
    // The host sends deltas and cursor states only to a device that announces it draws them.
    auto announceAlso = [&o](std::string_view capability) {
        // Runs after the loop, when every --capability has been collected, so a name also given by
        // hand is not listed twice, wherever it stood on the command line.
        if (std::find(o.capabilities.begin(), o.capabilities.end(), capability) ==
            o.capabilities.end())
            o.capabilities.emplace_back(capability);
    };
    // Either option is enough, and both together still add one entry. `--deltas 0` alone waits for
    // nothing and announces nothing.
    if (o.deltas > 0 || o.deltaLog) announceAlso(VXCapabilities::mediaDeltaV1);
    if (o.cursorLog) announceAlso(VXCapabilities::cursorOverlayV1);
    if (o.token && tokenFile) return std::unexpected("use --token ou --token-file, não os dois");
    if (tokenFile) {
        std::ifstream file(*tokenFile);
        std::stringstream text;
        // Inserting a stream buffer that yields no characters sets the fail state, so a file of
        // zero length is already refused here, along with one that cannot be opened.
        if (!file || !(text << file.rdbuf()))
            return std::unexpected("não consegui ler o token de " + *tokenFile);
        std::string t = text.str();
        // Text files usually end in a line break, which would otherwise become part of the token.
        // Only the end is trimmed, so "abc \r\n" becomes "abc", while leading spaces and final
        // tabs remain.
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
            t.pop_back();
        // Catches a file that held nothing but line ends and spaces.
        if (t.empty()) return std::unexpected(*tokenFile + " está vazio");
        o.token = t;
    }
    if (o.pairing != DeviceOptions::Pairing::none && o.transport == DeviceOptions::Transport::tcp)
        return std::unexpected("o pareamento precisa do QUIC");
    // Has to come after the token file is loaded: by now `token` is filled from either option, so
    // --token-file satisfies this rule too.
    if (o.transport == DeviceOptions::Transport::tcp && !o.token)
        return std::unexpected("--transport tcp precisa de --token");
    // A key asked to be checked and not checked would read as a host proven to be the right one.
    if (o.transport == DeviceOptions::Transport::tcp && o.hostKey)
        return std::unexpected("--host-key não vale com --transport tcp: o transporte de "
                               "laboratório não tem chave do host para conferir");
    // Checked whatever mode was asked for, as each of them relies on the QUIC connection.
    if (o.rendezvous != DeviceOptions::Rendezvous::none &&
        o.transport == DeviceOptions::Transport::tcp)
        return std::unexpected("--rendezvous precisa do QUIC");
    // A missing value was already refused in the loop; this catches one that is present but empty,
    // as in `--pair-qr ""`. It does not apply if a later --pair-code changed the way of pairing.
    if (o.pairing == DeviceOptions::Pairing::qr && o.qrText.empty())
        return std::unexpected("--pair-qr precisa do texto do QR");
    return o;
}

} // namespace vx::device
