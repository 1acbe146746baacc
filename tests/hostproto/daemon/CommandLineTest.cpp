// The daemon's command line, run as the program itself without an X display: each row's
// arguments and token files against the exact standard output, the exit status, and a home that
// is left without ~/.vextor. A row that passes every check ends in the lines about the missing
// display (no display, so no screen) with status 1.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apps/vx-host-proto/daemon/DaemonSettings.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// VX_BINARY_DIR has to be a string literal from the build, since it is joined to the path at
// compile time. The tests start the built executable at this path, so it must exist before they
// run.
const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

// No display: that is what is missing, not permissions.
const std::string kNoDisplayLines =
    "⚠️  Sem tela para transmitir (DISPLAY não está definido: sem servidor X).\n"
    "   Aponte DISPLAY para uma sessão X11 que aceite este usuário, ou rode num Xvfb "
    "(scripts/run faz isso), com a extensão XTEST para o toque e o teclado; depois rode de "
    "novo.\n";

// Taken from the same function the daemon's code provides, so the help rows prove that the program
// prints this text in full, not that the text is right. TheUsageExplainsEveryOptionAndCommand
// checks the wording itself.
const std::string kUsage(DaemonCommandLine::usage());
// One message serves every way a port can fail: text (abc), no value at all, too large (70000), 0
// and -0. The upper bound itself, written +65535, is accepted.
const std::string kPortRefusal = "--port precisa de um número de 1 a 65535\n";
const std::string kBitrateRefusal =
    "--bitrate precisa de um número inteiro de kbit/s, de 1 para cima\n";

// An ASSERT here only leaves this helper, not the calling test; the failure is still recorded, but
// the caller goes on with the file as it is.
void writeToken(const fs::path& path, const std::string& text, mode_t mode) {
    writeFile(path, bytesOf(text));
    // The mode is set explicitly because the mode of a newly created file depends on the umask. It
    // comes after the write, so a read-only mode such as 0400 cannot get in the way of filling the
    // file.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// One run of the program. The arguments are passed in order, which matters: several rows differ
// only in which option is met first.
struct Row {
    const char* name;
    std::vector<std::string> args;
    // Standard output only, compared byte for byte including the final newline; the table's runs
    // discard standard error.
    std::string out;
    int status;
};

// Works in three passes: write the shared token files, build one shell command per row with a home
// of its own, then run them all and compare. The token files are only read by the program, so rows
// can share them, while anything written to a home stays with its row.
TEST(DaemonCommandLine, ArgumentsAndTokenFilesGiveTheirExactOutputAndStatus) {
    TempDir root;
    const fs::path files = root / "files";
    fs::create_directories(files);
    const std::string f = files.string();
    // Twelve characters, so length cannot be the reason for a refusal; only the group read bit of
    // 0640 is left to cause it.
    writeToken(files / "open", "123456789012", 0640);
    // Nine bytes that trim to the six characters abc123: accepted as a home token, too short for a
    // remote one, whose minimum is 12.
    writeToken(files / "home", " abc123 \n", 0600);
    // Differs from strong-too only by the trailing newline, so the two count as equal only if the
    // comparison is made after trimming. The 0400 of the other file also shows that an owner-only
    // file need not be writable.
    writeToken(files / "strong", "a-strong-remote-token\n", 0600);
    writeToken(files / "strong-too", "a-strong-remote-token", 0400);
    // Six user-perceived characters, twelve code points: long enough at home, not remotely.
    writeToken(files / "combining", "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 0600);
    // The bytes ff and fe can never occur in UTF-8. The six letters before them make sure the
    // refusal is about the encoding and not about a short token.
    writeToken(files / "bad-utf8", "abcdef\xff\xfe", 0600);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A program that waited would be killed by the timeout in the command below and fail its row.
    ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);
    // The folder gets mode 0700 so that it is refused for not being a file, not for being open to
    // other users.
    fs::create_directories(files / "folder");
    ::chmod((files / "folder").c_str(), 0700);

    const std::string tooShortRemote =
        "--remote-token-file: token curto demais (mínimo 12 caracteres)\n";
    // Bad values stop the run at the first one met from the left, and --help ends it at its own
    // position with status 0. Rules between options look at the whole line instead: --pair is
    // refused although --transport tcp comes after it. Token files are also read late, so a
    // missing path that a later --lan-token-file replaces does no harm. 9223372036854775807 is the
    // largest signed 64-bit number.
    const std::vector<Row> rows = {
        {"defaults", {}, kNoDisplayLines, 1},
        {"unknown argument", {"--ajuda", "--port", "x"}, "argumento desconhecido: --ajuda\n", 2},
        {"help", {"--help"}, kUsage, 0},
        {"short help before a bad value", {"-h", "--port", "x"}, kUsage, 0},
        {"help after options", {"--port", "4000", "--delta", "on", "--help"}, kUsage, 0},
        {"help stops before an unknown argument", {"--help", "--bogus"}, kUsage, 0},
        {"bare word", {"--port", "4000", "status"}, "argumento desconhecido: status\n", 2},
        {"a value is taken whatever it looks like",
         {"--bitrate", "--port", "5"},
         kBitrateRefusal,
         2},
        {"a port that is no number", {"--port", "abc"}, kPortRefusal, 2},
        {"a bare port", {"--fps", "30", "--port"}, kPortRefusal, 2},
        {"a port out of range", {"--port", "70000"}, kPortRefusal, 2},
        {"the port the system would pick", {"--port", "0"}, kPortRefusal, 2},
        {"port 0 with a sign", {"--port", "-0"}, kPortRefusal, 2},
        {"negative frames per second",
         {"--fps", "-3"},
         "--fps precisa de um número inteiro de quadros por segundo, de 1 para cima\n",
         2},
        {"no frames per second",
         {"--fps", "0"},
         "--fps precisa de um número inteiro de quadros por segundo, de 1 para cima\n",
         2},
        {"a scale that is no number",
         {"--scale", "nan"},
         "--scale precisa de um número acima de 0 (1.0 é o tamanho da tela)\n",
         2},
        {"an endless pace",
         {"--pace-mbps", "inf"},
         "--pace-mbps precisa de um número de Mbit/s acima de 0\n",
         2},
        {"the largest numbers are taken",
         {"--port", "+65535", "--bitrate", "9223372036854775807", "--scale", "1e-5"},
         kNoDisplayLines,
         1},
        {"upper-case transport",
         {"--transport", "QUIC"},
         "--transport deve ser both, quic ou tcp\n",
         2},
        {"rate control", {"--rate-control", "yes"}, "--rate-control deve ser on ou off\n", 2},
        {"delta", {"--delta", "sometimes"}, "--delta deve ser off, shadow ou on\n", 2},
        {"tile cache checked before the later values",
         {"--delta", "on", "--tile-cache", "maybe", "--keep-awake", "x"},
         "--tile-cache deve ser on ou off\n",
         2},
        {"tile cache without deltas",
         {"--tile-cache", "on"},
         "ℹ️  --tile-cache só vale com --delta on (a referência vai num delta)\n" +
             kNoDisplayLines,
         1},
        {"p2p forces pairing and QUIC",
         {"--p2p", "on"},
         "ℹ️  --p2p on: só aparelho pareado (não há link ponto a ponto aqui)\n"
         "ℹ️  --require-pairing: só QUIC (o TCP não tem identidade de aparelho)\n" +
             kNoDisplayLines,
         1},
        {"pair needs QUIC",
         {"--pair", "--transport", "tcp"},
         "--pair precisa do QUIC (--transport both ou quic)\n",
         2},
        {"required pairing moves tcp to QUIC first",
         {"--pair", "--require-pairing", "--transport", "tcp"},
         "ℹ️  --require-pairing: só QUIC (o TCP não tem identidade de aparelho)\n" +
             kNoDisplayLines,
         1},
        {"rendezvous needs QUIC",
         {"--transport", "tcp", "--rendezvous", "example.org:9000"},
         "--rendezvous precisa do QUIC (--transport both ou quic)\n",
         2},
        {"keep awake", {"--keep-awake", "sim"}, "--keep-awake deve ser on ou off\n", 2},
        {"a trailing bare token-file option leaves none",
         {"--lan-token-file", f + "/missing", "--lan-token-file"},
         kNoDisplayLines,
         1},
        {"token file readable by the group",
         {"--lan-token-file", f + "/open"},
         "--lan-token-file: " + f + "/open pode ser lido por outros usuários; use chmod 600\n",
         2},
        {"missing token file",
         {"--token", "", "--lan-token-file", f + "/missing"},
         "--lan-token-file: não consegui ler " + f + "/missing\n",
         2},
        {"a FIFO is not waited for",
         {"--lan-token-file", f + "/fifo"},
         "--lan-token-file: não consegui ler " + f + "/fifo\n",
         2},
        {"a folder is no token file",
         {"--remote-token-file", f + "/folder"},
         "--remote-token-file: não consegui ler " + f + "/folder\n",
         2},
        {"token that is not UTF-8",
         {"--lan-token-file", f + "/bad-utf8"},
         "--lan-token-file: não consegui ler " + f + "/bad-utf8\n",
         2},
        {"trimmed six characters at home", {"--lan-token-file", f + "/home"}, kNoDisplayLines, 1},
        {"trimmed six characters remotely",
         {"--remote-token-file", f + "/home"},
         tooShortRemote,
         2},
        {"six combining graphemes at home",
         {"--lan-token-file", f + "/combining"},
         kNoDisplayLines,
         1},
        {"six combining graphemes remotely",
         {"--remote-token-file", f + "/combining"},
         tooShortRemote,
         2},
        {"the last token file counts",
         {"--lan-token-file", f + "/missing", "--lan-token-file", f + "/combining",
          "--remote-token-file", f + "/strong"},
         kNoDisplayLines,
         1},
        {"remote token equal to the home token",
         {"--lan-token-file", f + "/strong", "--remote-token-file", f + "/strong-too"},
         "--remote-token-file: igual ao token de casa; use um token forte diferente\n",
         2},
        {"the file wins over an inline token in any order",
         {"--lan-token-file", f + "/strong", "--token", "a-strong-remote-token",
          "--remote-token-file", f + "/strong-too"},
         "--remote-token-file: igual ao token de casa; use um token forte diferente\n",
         2},
        {"tilde is the home folder",
         {"--remote-token-file", "~/short"},
         "--remote-token-file: token curto demais (mínimo 12 caracteres)\n",
         2},
    };

    // The index i ties rows, homes and results together, so each pass must keep the order of rows.
    std::vector<Command> commands;
    std::vector<fs::path> homes;
    for (size_t i = 0; i < rows.size(); ++i) {
        homes.push_back(root / ("home" + std::to_string(i)));
        fs::create_directories(homes.back());
        // Three characters, below the remote minimum of 12. The tilde row expects the "too short"
        // message, which it can only get if ~/short was found in this home; an unexpanded path
        // would give the "could not read" message.
        writeToken(homes.back() / "short", "abc", 0600);
        // HOME and the working directory both point at the row's own folder, so neither a real
        // ~/.vextor nor another row can influence the result. KILL cannot be caught, so a hanging
        // program ends after 20 seconds with a status no row expects.
        std::string command = "cd " + shellQuote(homes.back().string()) +
                              " && env -u DISPLAY HOME=" + shellQuote(homes.back().string()) +
                              " timeout -s KILL 20 " + shellQuote(kProgram);
        // Quoting keeps the shell from changing the arguments: the empty value after --token must
        // arrive as an argument of its own, and ~/short must reach the program unexpanded.
        for (const std::string& arg : rows[i].args)
            command += " " + shellQuote(arg);
        commands.push_back({command + " 2>/dev/null", ""});
    }
    const auto results = runAll(commands);
    for (size_t i = 0; i < rows.size(); ++i) {
        // Names the row in a failure message. The checks are EXPECTs, so one bad row does not hide
        // the ones after it.
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(results[i].out, rows[i].out);
        EXPECT_EQ(results[i].status, rows[i].status);
        // Holds for the accepted rows too: a start that gets as far as the missing display must
        // not have created the folder yet.
        EXPECT_FALSE(fs::exists(homes[i] / ".vextor"));
    }
}

// The table sees only the short message on standard output for the same argument; this covers the
// other stream. The order of the redirections matters: standard error is first pointed at the
// captured output, then standard output is dropped. The other way round, both would be dropped.
TEST(DaemonCommandLine, AnUnknownArgumentIsRefusedWithTheUsageOnStandardError) {
    TempDir home;
    const auto result = run("env -u DISPLAY HOME=" + shellQuote(home.path().string()) + " " +
                            shellQuote(kProgram) + " --ajuda 2>&1 >/dev/null");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, kUsage);
}

TEST(DaemonCommandLine, TheUsageExplainsEveryOptionAndCommand) {
    ASSERT_TRUE(kUsage.starts_with("uso: vx-host-proto [opções]\n")) << kUsage;
    // Each name is searched with a space on both sides, so --delta is not satisfied by
    // --delta-codec, nor the command pair by --pair. A name at the very end of a usage line would
    // therefore not be found.
    for (const char* option : {"--port",
                               "--transport",
                               "--token",
                               "--lan-token-file",
                               "--remote-token-file",
                               "--require-pairing",
                               "--pair",
                               "--fps",
                               "--bitrate",
                               "--scale",
                               "--pace-mbps",
                               "--rate-control",
                               "--fec",
                               "--delta",
                               "--delta-codec",
                               "--region-refresh",
                               "--tile-cache",
                               "--cursor-overlay",
                               "--focus",
                               "--refine",
                               "--progressive",
                               "--copy-rect",
                               "--semantic",
                               "--audio",
                               "--files-folder",
                               "--rendezvous",
                               "--rendezvous-relay",
                               "--p2p",
                               "--keep-awake",
                               "--help",
                               "pair",
                               "invite",
                               "devices",
                               "profile",
                               "revoke",
                               "disconnect",
                               "status"})
        EXPECT_NE(kUsage.find(std::string(" ") + option + " "), std::string::npos) << option;
    // These are looked up with their opening bracket and without a trailing space, since a closing
    // bracket or a value may follow.
    for (const char* subOption : {"--qr", "--for", "--allow", "--deny", "--sessions", "--control"})
        EXPECT_NE(kUsage.find(std::string("[") + subOption), std::string::npos) << subOption;
}

TEST(DaemonCommandLine, WithoutADisplayTheStartNamesTheCauseOnce) {
    TempDir home;
    // Both streams are captured together, so the exact comparison also proves that standard error
    // adds nothing and that the cause is not printed twice.
    const auto result = run("env -u DISPLAY HOME=" + shellQuote(home.path().string()) + " " +
                            shellQuote(kProgram) + " 2>&1");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kNoDisplayLines);
    EXPECT_EQ(result.out.find("Permissões"), std::string::npos) << result.out;
}

// Runs the status command under strace and checks both its system calls and what it leaves on
// disk. DISPLAY is not removed here, so a connection to an X server would show up as an extra
// call.
TEST(DaemonCommandLine, TheClientFaceBindsAndCreatesNothing) {
    if (!haveProgram("strace")) GTEST_SKIP() << "strace is not installed";
    TempDir home;
    // The trace lies inside the home on purpose and is the single entry the last check allows
    // there.
    const fs::path trace = home / "trace";
    // The leak checker cannot run under ptrace.
    const auto result =
        run("env ASAN_OPTIONS=detect_leaks=0 HOME=" + shellQuote(home.path().string()) +
            " strace -f -qq -e trace=bind,listen,mkdir,mkdirat,connect -o " +
            shellQuote(trace.string()) + " " + shellQuote(kProgram) + " status --qr");
    const std::string socket = (home / ".vextor" / "control.sock").string();
    // strace passes on the exit status of the program it ran, so this is the program's own status.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "⚠️  o host não está rodando (sem resposta em " + socket + ")\n");
    // Its one call to the outside is the connection attempt to the daemon's socket.
    const Bytes traced = readFile(trace);
    // With -f child processes and threads are traced too, and -qq keeps strace's own exit messages
    // out of the file, so each line should be a traced call.
    std::istringstream lines(std::string(traced.begin(), traced.end()));
    int calls = 0;
    // The counter goes up once for each line read, so an unexpected bind or mkdir fails both the
    // check inside the loop and the total of one.
    for (std::string line; std::getline(lines, line); ++calls) {
        EXPECT_NE(line.find(" connect("), std::string::npos) << line;
        EXPECT_NE(line.find("{sa_family=AF_UNIX, sun_path=\"" + socket + "\"}"), std::string::npos)
            << line;
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);
}

} // namespace
} // namespace vx::test
