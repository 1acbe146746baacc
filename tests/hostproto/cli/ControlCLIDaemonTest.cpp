// The command-line client against the real daemon on a virtual display of the test's own, with
// the device's half played in the test: pairing by code and by the QR drawn on the terminal
// (read back by zbarimg), invitations, the device list and its changes, and the session's end.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXPairingClient.h"
#include "VXLink/VXPairingQR.h"
#include "VXLink/VXQRPairing.h"
#include "VXLink/VXQuicClient.h"
#include "VXLink/VXServiceResolver.h"
#include "base/DispatchQueue.h"
#include "base/Hex.h"
#include "base/TimerClock.h"
#include "hostproto/cli/BackgroundClient.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command-line client as a separate process against a daemon, while the test plays the
// device through the link library or, in one test, through the vx-device program. The client finds
// its daemon through the daemon's home folder, and the tests also query the control socket
// directly, so that the state is checked apart from what the client prints. Device-side clients
// put their events in a locked list that the test thread polls. The pairing tests keep one order:
// wait for the client's prompt, which shows that the window is open, then start the device, then
// check the exit status and the words of both sides.
const std::string kDaemon = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

class ControlCLIDaemonTest : public testing::Test {
protected:
    // One X server serves the whole suite, while each test starts a daemon of its own. The suite
    // hooks are static, so the server is held by a static pointer that is cleared once it is
    // deleted.
    static void SetUpTestSuite() { xvfb = new XvfbServer(320, 240); }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!xvfb || !xvfb->ok()) GTEST_SKIP() << "Xvfb did not start";
        // Both programs are needed by `ask`, which pipes the daemon's reply from one into the
        // other.
        for (const char* tool : {"socat", "jq"})
            if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }

    // An empty `display` means the suite's shared server; a test that needs a differently equipped
    // X server passes that server's display instead.
    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args = {},
                                         std::string display = {}) {
        DaemonProcess::Options options;
        options.display = display.empty() ? xvfb->display() : display;
        options.args = std::move(args);
        auto d = std::make_unique<DaemonProcess>(kDaemon, std::move(options));
        EXPECT_TRUE(d->waitReady()) << d->out() << d->err();
        // The control socket answers before the QUIC listener is up, and an invitation or a
        // pairing asked for meanwhile is rightly refused: the banner comes once it listens.
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    /// One request with socat, read with jq's `filter`: raw text without the line break.
    static std::string ask(const DaemonProcess& d, const std::string& request,
                           const std::string& filter) {
        // The request arrives on socat's standard input, which then ends; `-t 2` lets socat wait
        // up to two seconds more for the reply instead of leaving at its shorter default. With
        // `-r`, jq prints strings without quotes, and a boolean comes out as the word true or
        // false, which is why callers compare with text. A field that is absent reads as "null".
        std::string out =
            run("socat -t 2 - UNIX-CONNECT:" + shellQuote(d.controlSocket().string()) +
                    " | jq -r " + shellQuote(filter),
                request + "\n")
                .out;
        if (out.ends_with('\n')) out.pop_back();
        return out;
    }

    static inline XvfbServer* xvfb = nullptr;
};

/// What a device-side client reported, in order.
template <typename Event> struct Seen {
    // Events are added from the client's callback while the test thread is searching the list, so
    // both go through this lock.
    std::mutex lock;
    std::vector<Event> events;
    void add(const Event& e) {
        std::lock_guard l(lock);
        events.push_back(e);
    }
    // Returns a copy of the first event of type T. A pointer into the vector would not do, because
    // a later event can move its storage as soon as the lock is released.
    template <typename T> std::optional<T> find() {
        std::lock_guard l(lock);
        for (const Event& e : events)
            if (auto* t = std::get_if<T>(&e)) return *t;
        return std::nullopt;
    }
};

/// The device's side of one pairing attempt; it says yes to the code it is shown, or no.
struct Pairer {
    DispatchQueue queue{"vx.test.device"};
    VXDeviceKey key = VXDeviceKey::generate();
    Seen<VXPairingClient::Event> seen;
    // Set by the test after construction, because making the client takes this object's key and
    // queue.
    std::shared_ptr<VXPairingClient> client;
    // Read when the codes are to be compared, so a test that wants a no must set it before
    // `start`.
    bool codesMatch = true;

    void start() {
        // The handler is in place before the client starts, so that no event is missed. It records
        // Comparing before it confirms, which means that once a test sees Paired, the code that
        // was compared is already in the list.
        client->onEvent = [this](const VXPairingClient::Event& e) {
            seen.add(e);
            if (std::holds_alternative<VXPairingClient::Comparing>(e)) client->confirm(codesMatch);
        };
        client->start();
    }
    ~Pairer() {
        // The client can still be null if a test never made one. After the cancel, the empty block
        // on the queue lets the work queued before it finish, so that no callback reaches `seen`
        // while the members are being destroyed.
        if (client) client->cancel();
        queue.sync([] {});
    }
};

/// The device's side of a QR pairing, through the routes the QR lists. No service discovery runs
/// here: the lookup of the name the host advertises answers with the daemon's loopback address,
/// and only for that name.
struct QRDevice {
    DispatchQueue queue{"vx.test.device"};
    VXDeviceKey key = VXDeviceKey::generate();
    Seen<VXQRPairing::Event> seen;
    std::shared_ptr<VXQRPairing> pairing;

    // Building this object already starts the pairing, so a test creates it only when the host is
    // ready for the device. The event handler is set before the start for the same reason as in
    // Pairer.
    QRDevice(const VXPairingQR& qr, std::string name, std::string hostName, uint16_t port) {
        VXQRPairing::Settings settings;
        // The lookup answers inside the call itself, through `done`, and so has nothing left to
        // time: it returns an empty timer. The name and port are captured by value because the
        // resolver outlives the constructor's arguments.
        settings.services = VXServiceResolver{
            [hostName, port](const std::string& service, VXServiceResolver::Done done) {
                if (service == hostName) {
                    done(NetEndpoint::hostPort("127.0.0.1", port));
                } else {
                    done(std::unexpected("nenhum serviço " + service));
                }
                return TimerClock::Timer{};
            }};
        // The device passes back the capability list of the offer unchanged, so it takes what the
        // QR offers without removing anything.
        pairing = VXQRPairing::make(qr, key, std::move(name), qr.body.capabilities, 5.0, queue,
                                    std::move(settings));
        pairing->onEvent = [this](const VXQRPairing::Event& e) { seen.add(e); };
        pairing->start();
    }
    ~QRDevice() {
        // The constructor has already used `pairing`, so no null check is needed here. The rest
        // follows Pairer: cancel, then let the queue run dry before the members go.
        pairing->cancel();
        queue.sync([] {});
    }
};

/// The block-character drawing of a QR code in `out` as a picture again (each character cell
/// holds two module rows; a quiet zone of four modules is added), and the text zbarimg reads
/// from it.
std::string scanTerminalQR(const std::string& out) {
    // Terminal colour codes: black on bright white, then reset. A filled block is therefore a dark
    // module and a space, showing the background, a light one.
    constexpr std::string_view start = "\x1b[30;107m";
    constexpr std::string_view end = "\x1b[0m";
    std::vector<std::vector<bool>> rows;
    size_t at = 0;
    while (at < out.size()) {
        size_t next = out.find('\n', at);
        // The output may stop without a line break; the rest of the text then counts as the last
        // line.
        if (next == std::string::npos) next = out.size();
        std::string_view line(out.data() + at, next - at);
        at = next + 1;
        // Only lines wrapped in both colour codes belong to the drawing; the client's ordinary
        // text around it is passed over.
        if (!line.starts_with(start) || !line.ends_with(end)) continue;
        line = line.substr(start.size(), line.size() - start.size() - end.size());
        std::vector<bool> upper, lower;
        for (size_t i = 0; i < line.size();) {
            // A space is one byte, but each block character is three bytes in UTF-8, hence the two
            // step widths. A line of 4 spaces and 6 blocks is 22 bytes long and gives 10 modules
            // in each of its two rows.
            if (line[i] == ' ') {
                upper.push_back(false), lower.push_back(false);
                ++i;
                continue;
            }
            const std::string_view cell = line.substr(i, 3);
            // The full block (U+2588) is dark in both rows, the upper half (U+2580) only in the
            // first and the lower half (U+2584) only in the second.
            upper.push_back(cell == "\u2588" || cell == "\u2580");
            lower.push_back(cell == "\u2588" || cell == "\u2584");
            i += 3;
        }
        rows.push_back(std::move(upper));
        rows.push_back(std::move(lower));
    }
    // Without a drawing there is no first row to take the width from; the caller gets empty text,
    // which fails its checks.
    if (rows.empty()) return {};
    constexpr size_t quiet = 4, scale = 4;
    // The width comes from the first row, so every line of the drawing must have the same number
    // of cells. With 25 cells on 13 lines there are 26 module rows, and the picture is (25 + 8) *
    // 4 = 132 pixels wide and (26 + 8) * 4 = 136 high.
    const size_t width = (rows[0].size() + 2 * quiet) * scale;
    const size_t height = (rows.size() + 2 * quiet) * scale;
    // The picture starts out all white, which provides the quiet zone and the light modules; only
    // the dark ones are painted afterwards.
    GrayImage image{int(width), int(height), std::vector<uint8_t>(width * height, 255)};
    // Each dark module becomes a square of 4 x 4 pixels, shifted by the quiet zone. The module in
    // row 0, column 1 covers x from 20 to 23 and y from 16 to 19.
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)
            if (rows[r][c])
                for (size_t y = 0; y < scale; ++y)
                    for (size_t x = 0; x < scale; ++x)
                        image.pixels[((r + quiet) * scale + y) * width + (c + quiet) * scale + x] =
                            0;
    return readQRCode(image);
}

TEST_F(ControlCLIDaemonTest, StatusShowsTheDaemonsKeyAndTheMissingAccessibility) {
    // This X server runs with its XTEST extension turned off, which is what the status has to
    // report as missing. It is declared before the daemon, so the daemon ends before its display
    // does.
    XvfbServer noXTest(320, 240, 24, {"-extension", "XTEST"});
    ASSERT_TRUE(noXTest.ok());
    auto d = start({}, noXTest.display());
    const std::string host = ask(*d, R"({"cmd":"status"})", ".host");
    const std::string fingerprint = ask(*d, R"({"cmd":"status"})", ".fingerprint");
    // Checked before it is used in the expected text: if the field were absent, jq would print the
    // word "null" and the comparison below would be against that.
    ASSERT_EQ(fingerprint.size(), 19u) << fingerprint;

    const auto r = runClient(d->home(), {"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Computador: " + host + " · chave " + fingerprint +
                                  "\nLeitura do display X: ok · XTEST para mouse e teclado: FALTA\n" +
                                  "Cliente: nenhum\n"))
        << r.out;
    // Whatever the routes of this machine are, pairing and the count come last.
    EXPECT_TRUE(r.out.ends_with(
        "Pareamento: fechado · token de laboratório aceito\nAparelhos pareados: 0\n"))
        << r.out;
}

TEST_F(ControlCLIDaemonTest, ACodePairingApprovedHereThenListedChangedAndRevoked) {
    auto d = start();
    // The answer carries spaces and capitals on purpose; the exit status 0 below shows that it
    // still counts as a yes.
    BackgroundClient pair(d->home(), {"pair"}, "  SIM \n");
    ASSERT_TRUE(pair.waitForOutput("toque em Parear.\n")) << pair.out();

    Pairer device;
    device.client = VXPairingClient::make(NetEndpoint::hostPort("127.0.0.1", d->port()), device.key,
                                          "iPad de Teste", std::nullopt, device.queue);
    device.start();
    EXPECT_EQ(pair.waitExit(), 0) << pair.out() << d->out();
    // The owner's command can end slightly before the device has handled its own result, so the
    // device's side is polled rather than read once.
    ASSERT_TRUE(
        waitUntil([&] { return device.seen.find<VXPairingClient::Paired>().has_value(); }, 20s))
        << d->out();
    const auto comparing = device.seen.find<VXPairingClient::Comparing>();
    ASSERT_TRUE(comparing);
    const std::string out = pair.out();
    // The code printed for the owner must be the very one the device was given to compare, since
    // comparing them is what the two people are asked to do.
    EXPECT_NE(out.find("\n   Código:   " + comparing->code + "\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("no aparelho…\n\n   ✅ iPad de Teste pareado\n")) << out;

    // Two ways to name the same device: the short fingerprint for `profile`, and the first eight
    // hex digits, which are four bytes of the full fingerprint, for `revoke`.
    const std::string shortID = VXDeviceKey::shortFingerprint(device.key.fingerprint());
    const std::string prefix = hex(device.key.fingerprint()).substr(0, 8);
    // The expected results rely on the commands taking effect in this order: the first revoke
    // succeeds, the second finds the device already revoked, and the last list shows both the new
    // profile and the revocation.
    const auto results = runAll({
        {clientCommand(d->home(), {"devices"}), ""},
        {clientCommand(d->home(), {"profile", shortID, "view_only"}), ""},
        {clientCommand(d->home(), {"revoke", prefix}), ""},
        {clientCommand(d->home(), {"revoke", prefix}), ""},
        {clientCommand(d->home(), {"devices"}), ""},
    });
    EXPECT_EQ(results[0].status, 0);
    // The expected text stops after the first two digits of the pairing year, so that it does not
    // depend on the day the test runs.
    EXPECT_TRUE(results[0].out.starts_with(shortID +
                                           "  iPad de Teste  [Completo · ativo]\n   acesso: Ver a "
                                           "tela, Controlar mouse e teclado\n   pareado: 20"))
        << results[0].out;
    EXPECT_EQ(results[1].status, 0);
    EXPECT_EQ(results[1].out, "iPad de Teste: só ver (Ver a tela); vale na próxima conexão.\n");
    EXPECT_EQ(results[2].status, 0);
    EXPECT_EQ(results[2].out,
              "⛔️ iPad de Teste revogado; se estava conectado, caiu agora. Para "
              "voltar, parear de novo.\n");
    EXPECT_EQ(results[3].status, 1);
    EXPECT_EQ(results[3].out, "⚠️  iPad de Teste já estava revogado\n");
    EXPECT_TRUE(results[4].out.starts_with(shortID + "  iPad de Teste  [Só ver · REVOGADO]\n"))
        << results[4].out;
    EXPECT_TRUE(d->waitForOutput("⛔️ iPad de Teste (" + shortID + ") revogado\n")) << d->out();
}

TEST_F(ControlCLIDaemonTest, AnEmptyAnswerRejectsAndANameCannotRewriteTheTerminal) {
    auto d = start();
    // With empty input the client meets the end of the file at its question, and that must count
    // as a no.
    BackgroundClient pair(d->home(), {"pair"}, "");
    ASSERT_TRUE(pair.waitForOutput("toque em Parear.\n")) << pair.out();

    Pairer device;
    // The name begins with the terminal sequence that erases a line and a carriage return,
    // followed by six digits. Printed as it is, it could replace the line on the owner's screen
    // with one that looks like a code.
    device.client = VXPairingClient::make(NetEndpoint::hostPort("127.0.0.1", d->port()), device.key,
                                          "\x1b[2K\r123456 iPad", std::nullopt, device.queue);
    device.start();
    EXPECT_EQ(pair.waitExit(), 1) << pair.out();
    EXPECT_TRUE(
        waitUntil([&] { return device.seen.find<VXPairingClient::Failed>().has_value(); }, 20s))
        << d->out();
    EXPECT_FALSE(device.seen.find<VXPairingClient::Paired>());
    const std::string out = pair.out();
    EXPECT_TRUE(out.ends_with("Aprovar? [s/N] \n   Recusado.\n")) << out;
    // Only the control characters are taken out. The printable rest of the sequence, "[2K", stays
    // visible in front of the digits.
    EXPECT_NE(out.find("   Aparelho: [2K123456 iPad ("), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    // The owner's no closes the window: no next device waits for an answer nobody will give.
    EXPECT_EQ(ask(*d, R"({"cmd":"pair.status"})", ".pairing.open"), "false");
    EXPECT_EQ(runClient(d->home(), {"status"}).out.find("Pareamento: aberto"), std::string::npos);
}

TEST_F(ControlCLIDaemonTest, TheDevicesNoEndsPairWithItsReason) {
    auto d = start();
    // The owner says yes here, so the failure can only come from the device's answer: one side's
    // approval is not enough.
    BackgroundClient pair(d->home(), {"pair"}, "s\n");
    ASSERT_TRUE(pair.waitForOutput("toque em Parear.\n")) << pair.out();

    Pairer device;
    device.codesMatch = false;
    device.client = VXPairingClient::make(NetEndpoint::hostPort("127.0.0.1", d->port()), device.key,
                                          "iPad", std::nullopt, device.queue);
    device.start();
    EXPECT_EQ(pair.waitExit(20s), 1) << pair.out() << d->out();
    EXPECT_TRUE(pair.out().ends_with("\n\n   ℹ️  iPad: o código não bateu no aparelho\n"))
        << pair.out();
    EXPECT_EQ(ask(*d, R"({"cmd":"pair.status"})", ".pairing.open"), "false");
    EXPECT_FALSE(device.seen.find<VXPairingClient::Paired>());
}

TEST_F(ControlCLIDaemonTest, AWindowClosesWithTheCommandThatOpenedItHoweverItEnds) {
    const struct {
        std::vector<std::string> args;
        int signal;
        std::string shown;
    } cases[] = {
        {{"pair"}, SIGINT, "toque em Parear.\n"},
        {{"pair"}, SIGTERM, "toque em Parear.\n"},
        {{"pair", "--qr"}, SIGKILL, "quem lê pareia.\n"},
        {{"invite"}, SIGHUP, "compartilhamento de tela.\n"},
    };
    // All cases share one daemon, so each one also shows that the window closed by the case before
    // can be opened again.
    auto d = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal));
        BackgroundClient client(d->home(), c.args, "");
        ASSERT_TRUE(client.waitForOutput(c.shown)) << client.out();
        // Seen open before the signal, so that the "false" polled for below is a real change and
        // not a window that never opened.
        EXPECT_EQ(ask(*d, R"({"cmd":"pair.status"})", ".pairing.open"), "true");
        client.signal(c.signal);
        EXPECT_TRUE(waitUntil(
            [&] { return ask(*d, R"({"cmd":"pair.status"})", ".pairing.open") == "false"; }, 5s));
        // The recorded reason is the same in all cases, whether the client could still act on its
        // signal or not.
        EXPECT_EQ(ask(*d, R"({"cmd":"pair.status"})", ".pairing.last"),
                  "o pareamento foi fechado no computador");
    }
}

// vx-device asking for a code while `pair` asks its owner, and one side going away: each side
// ends soon, and says why, in its own words and the other's.
TEST_F(ControlCLIDaemonTest, WhenEitherSideOfACodePairingGoesAwayTheOtherHearsWhyAtOnce) {
    const std::string kDevice = VX_BINARY_DIR "/tools/vx-device";
    const std::string left = "vx-device: desconectou antes de terminar\n";
    const struct {
        const char* what;
        bool stopPair; // else the device is stopped
        int signal;    // 0: the device's own time runs out
        std::string pairEnds;
        std::string deviceSays;
        // The most time both sides together may take to end, counted from the moment both show
        // their question.
        std::chrono::milliseconds within;
    } cases[] = {
        {"the device's Ctrl-C", false, SIGINT, "   ℹ️  " + left, "❌ interrompido (Ctrl-C)", 4s},
        {"the device's SIGTERM", false, SIGTERM, "   ℹ️  " + left, "❌ interrompido (SIGTERM)",
         4s},
        // The host hears nothing and waits out the pairing link's short idle time.
        {"the device killed", false, SIGKILL, "   ℹ️  " + left, "", 9s},
        // Nobody compared the codes: the device says nothing about them.
        {"the device's time runs out", false, 0, "   ℹ️  " + left,
         "❌ tempo esgotado: ninguém respondeu se os códigos conferem", 12s},
        {"the owner's Ctrl-C", true, SIGINT,
         "   ℹ️  pareamento cancelado no computador (Ctrl-C)\n",
         "❌ pareamento falhou: o pareamento foi fechado no computador", 4s},
    };
    auto d = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the two processes, so they are destroyed first and their pipes and
        // output files are still there until then.
        TempDir dir;
        // Neither side gets an answer from its terminal: each input stays open and empty.
        for (const char* in : {"pair.in", "device.in"})
            ASSERT_EQ(::mkfifo((dir / in).c_str(), 0600), 0);
        // `exec` replaces the shell, so the signal goes to the client itself; `env` is there
        // because the command begins with variable assignments, which `exec` would take for a
        // program name. Opening the pipe with `<>`, for reading and writing, neither blocks while
        // there is no other writer nor lets a read see the end of the input, so the question stays
        // unanswered.
        auto pair =
            std::make_unique<ChildProcess>("exec env " + clientCommand(d->home(), {"pair"}) +
                                           " <> " + shellQuote((dir / "pair.in").string()) + " >" +
                                           shellQuote((dir / "pair.out").string()));
        auto text = [&](const char* name) {
            std::error_code ec;
            // The output file may not exist in the first moments of polling; that counts as no
            // text yet.
            if (!fs::exists(dir / name, ec)) return std::string();
            const Bytes b = readFile(dir / name);
            return std::string(b.begin(), b.end());
        };
        ASSERT_TRUE(waitUntil([&] {
            return text("pair.out").find("toque em Parear.") != std::string::npos;
        })) << text("pair.out");
        // Where a signal ends the case, the device gets 60 seconds so that its own time cannot run
        // out first. With signal 0 it gets 6, counted from its start, which leaves a margin below
        // that case's limit of 12.
        auto device = std::make_unique<ChildProcess>(
            "exec " + shellQuote(kDevice) + " --pair-code --port " + std::to_string(d->port()) +
            " --state " + shellQuote((dir / "state").string()) + " --timeout " +
            (c.signal ? "60" : "6") + " <> " + shellQuote((dir / "device.in").string()) + " >" +
            shellQuote((dir / "device.out").string()) + " 2>&1");
        // Both sides must be waiting at their question before the clock starts, otherwise the time
        // to connect would count and the signal might hit an earlier stage.
        ASSERT_TRUE(waitUntil(
            [&] { return text("pair.out").find("Aprovar? [s/N] ") != std::string::npos; }, 20s))
            << text("pair.out") << text("device.out");
        ASSERT_TRUE(waitUntil([&] {
            return text("device.out").find("[s/N]") != std::string::npos;
        })) << text("device.out");
        const auto from = std::chrono::steady_clock::now();
        // In the case with signal 0 nothing is sent, and the test just waits for the device to
        // give up.
        if (c.signal) (c.stopPair ? pair : device)->kill(c.signal);
        // Uses `ends_with`, so the reason must be the last thing the client prints.
        EXPECT_TRUE(waitUntil([&] { return text("pair.out").ends_with(c.pairEnds); }, 20s))
            << text("pair.out");
        EXPECT_TRUE(waitUntil(
            [&] { return text("device.out").find(c.deviceSays) != std::string::npos; }, 20s))
            << text("device.out");
        // The polls above allow 20 seconds each so that a slow end still shows its text; the real
        // limit is enforced here, over both sides.
        EXPECT_LT(std::chrono::steady_clock::now() - from, c.within)
            << text("pair.out") << text("device.out");
        EXPECT_EQ(text("pair.out").find("não bateu"), std::string::npos) << text("pair.out");
    }
}

TEST_F(ControlCLIDaemonTest, TheDrawnQRCodeCarriesTheOfferAndPairsTheDevice) {
    if (!haveProgram("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    auto d = start();
    // The input is empty and yet the command is expected to succeed: with a QR, the owner is not
    // asked for a yes after the device has read it.
    BackgroundClient pair(d->home(), {"pair", "--qr", "--for", "30d", "--allow", "clipboard"}, "");
    ASSERT_TRUE(pair.waitForOutput("quem lê pareia.\n")) << pair.out();
    EXPECT_NE(pair.out().find("\n   Acesso oferecido: Ver a tela, Controlar mouse e teclado, Área "
                              "de transferência (o aparelho pode tirar, nunca pôr) · vale 30 dias "
                              "depois de parear\n"),
              std::string::npos)
        << pair.out();

    const std::string text = scanTerminalQR(pair.out());
    ASSERT_TRUE(text.starts_with("vxpair1:")) << text;
    const auto qr = VXPairingQR::read(text, double(std::time(nullptr)), 60);
    ASSERT_TRUE(qr.has_value());
    // `--allow clipboard` adds to seeing the screen and controlling the input; it does not replace
    // them.
    EXPECT_EQ(qr->body.capabilities,
              (std::vector<std::string>{"view_screen", "control_input", "clipboard"}));
    // The 30 days of `--for 30d` in seconds: 30 * 86,400.
    EXPECT_EQ(qr->body.accessSeconds, 2'592'000u);
    EXPECT_FALSE(qr->body.invite);

    // The resolver in QRDevice answers only for this name, so it must be exactly the one the
    // daemon advertises in the QR.
    const std::string host = ask(*d, R"({"cmd":"status"})", ".host");
    QRDevice device(*qr, "iPhone do QR", host, d->port());
    EXPECT_EQ(pair.waitExit(), 0) << pair.out() << d->out();
    EXPECT_TRUE(pair.out().ends_with("\n\n   ✅ iPhone do QR pareado pelo QR\n")) << pair.out();
    ASSERT_TRUE(
        waitUntil([&] { return device.seen.find<VXQRPairing::Paired>().has_value(); }, 20s));
    // The host's advertised name is the QR's first route.
    EXPECT_EQ(device.seen.find<VXQRPairing::Paired>()->route, "bonjour:" + host);
}

TEST_F(ControlCLIDaemonTest, AGuestReadsTheInvitationAndEntersOnceAllowed) {
    if (!haveProgram("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    auto d = start();
    // Unlike `pair --qr`, an invitation does ask the owner once the guest has read it, and this
    // input holds the yes.
    BackgroundClient invite(d->home(), {"invite", "--control"}, "s\n");
    ASSERT_TRUE(invite.waitForOutput("compartilhamento de tela.\n")) << invite.out();
    EXPECT_TRUE(invite.out().starts_with("🎟️  Convite: ver e controlar · vale 1 h depois de "
                                         "entrar · uma sessão. O QR vale "))
        << invite.out();

    const std::string text = scanTerminalQR(invite.out());
    const auto qr = VXPairingQR::read(text, double(std::time(nullptr)), 60);
    ASSERT_TRUE(qr.has_value()) << text;
    EXPECT_TRUE(qr->body.invite);
    EXPECT_EQ(qr->body.capabilities, (std::vector<std::string>{"view_screen", "control_input"}));
    // One hour of access and a single session, the same terms the first line of the output
    // promises.
    EXPECT_EQ(qr->body.accessSeconds, 3600u);
    EXPECT_EQ(qr->body.sessions, 1u);

    QRDevice device(*qr, "Convidada", ask(*d, R"({"cmd":"status"})", ".host"), d->port());
    EXPECT_EQ(invite.waitExit(), 0) << invite.out() << d->out();
    const std::string out = invite.out();
    const std::string shortID = VXDeviceKey::shortFingerprint(device.key.fingerprint());
    // The match runs across the question and the result, which fixes their order: the guest is
    // named and the access listed before the owner is asked, and entry is reported only after the
    // answer.
    EXPECT_NE(out.find("\n\n   Convidada (" + shortID +
                       ") leu o convite e quer entrar.\n   Acesso: Ver a tela, Controlar mouse e "
                       "teclado\n   Permitir? [s/N] \n\n   ✅ Convidada entrou com o convite\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(
        waitUntil([&] { return device.seen.find<VXQRPairing::Paired>().has_value(); }, 20s));
}

/// A client of the QUIC transport with the shared token, and whether it is still connected.
struct TokenClient {
    DispatchQueue queue{"vx.test.device"};
    std::shared_ptr<VXQuicClient> client;
    Seen<VXQuicClient::Event> seen;

    TokenClient(uint16_t port, std::string token) {
        client = VXQuicClient::make(NetEndpoint::hostPort("127.0.0.1", port), std::move(token),
                                    queue, [](ByteSpan) { return true; });
        client->onEvent = [this](const VXQuicClient::Event& e) { seen.add(e); };
        client->start();
    }
    ~TokenClient() {
        // The same ending as in Pairer: cancel, then wait for the queue, so that no event is added
        // to a list that is being destroyed.
        client->cancel();
        queue.sync([] {});
    }
};

TEST_F(ControlCLIDaemonTest, DisconnectEndsTheSessionOnlyWhenThereIsOne) {
    auto d = start({"--token", "lab-token"});
    TokenClient device(d->port(), "lab-token");
    // The link must be ready before `disconnect` runs; otherwise the first command could find no
    // session to end.
    ASSERT_TRUE(
        waitUntil([&] { return device.seen.find<VXQuicClient::Ready>().has_value(); }, 20s));

    const auto first = runClient(d->home(), {"disconnect"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out,
              "⏏️  sessão encerrada; o aparelho continua pareado e pode conectar de novo.\n");
    EXPECT_TRUE(d->waitForOutput(
        "⏏️  sessão de token de laboratório (local) encerrada pelo dono do computador\n"))
        << d->out();
    // Waits until the status no longer has a client, so that the second `disconnect` does not
    // still meet the session that is just ending.
    ASSERT_TRUE(waitUntil(
        [&] { return ask(*d, R"({"cmd":"status"})", R"(has("client"))") == "false"; }, 20s));

    const auto second = runClient(d->home(), {"disconnect"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "⚠️  nenhum aparelho conectado\n");
}

TEST_F(ControlCLIDaemonTest, OnTheLabTransportDeviceCommandsAreUnknown) {
    auto d = start({"--transport", "tcp"});
    // None of these commands changes anything the others look at, so unlike the list and revoke
    // sequence above, their order does not matter.
    const auto results = runAll({{clientCommand(d->home(), {"devices"}), ""},
                                 {clientCommand(d->home(), {"pair"}), ""},
                                 {clientCommand(d->home(), {"status"}), ""}});
    EXPECT_EQ(results[0].status, 1);
    EXPECT_EQ(results[0].out, "⚠️  comando desconhecido\n");
    EXPECT_EQ(results[1].status, 1);
    EXPECT_EQ(results[1].out, "⚠️  comando desconhecido\n");
    EXPECT_EQ(results[2].status, 0);
    // Without a key to show, the status prints a dash in its place and leaves out the pairing
    // line, yet the command itself still succeeds.
    EXPECT_NE(results[2].out.find(" · chave —\n"), std::string::npos) << results[2].out;
    EXPECT_EQ(results[2].out.find("Pareamento: "), std::string::npos) << results[2].out;
}

} // namespace
} // namespace vx::test
