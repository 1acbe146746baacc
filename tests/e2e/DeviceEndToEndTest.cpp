// The main road of a new user, with the programs themselves: the daemon streams the screen of a
// virtual display of the test's own, and vx-device, given what the start banner shows (the port,
// the token and the host key), saves a picture of it. What the device saw is judged against what
// ffmpeg's own X grabber reads from the same screen, and its stream against ffmpeg's decoder.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VXWire/media/AnnexB.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDaemon = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
const std::string kDevice = VX_BINARY_DIR "/tools/vx-device";
const std::string kToken = "casa-e2e";
constexpr int kWidth = 640;
constexpr int kHeight = 480;

/// What one vx-device run ended with.
struct DeviceRun {
    int status = -1;
    /// Standard output and error together.
    std::string output;
};

/// A screen with a picture on it, the daemon serving it, and the host key its banner shows.
class Screen {
public:
    Screen() : x_(kWidth, kHeight) {
        if (!x_.ok()) return;
        painter_ = std::make_unique<XPainter>(x_.display());
        if (!painter_->ok()) return;
        window_ = painter_->window({0, 0, kWidth, kHeight}, 0x404040);
        // The pointer in the far corner: the daemon draws it, ffmpeg's grab below does not.
        painter_->movePointer(kWidth - 1, kHeight - 1);
        painter_->sync();
    }

    bool ok() const { return x_.ok() && painter_ && painter_->ok(); }
    const std::string& display() const { return x_.display(); }

    void movePointer(int x, int y) {
        painter_->movePointer(x, y);
        painter_->sync();
    }

    void draw(uint32_t seed) {
        painter_->put(window_, {0, 0, kWidth, kHeight}, testPattern(kWidth, kHeight, seed));
        painter_->sync();
    }

    /// The screen as ffmpeg's X grabber reads it, without the pointer; false when it could not.
    bool grab(const fs::path& png) const {
        return run("ffmpeg -v error -f x11grab -draw_mouse 0 -video_size " +
                   std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " + x_.display() +
                   " -frames:v 1 -y " + shellQuote(png.string()) + " 2>&1")
                   .status == 0;
    }

private:
    XvfbServer x_;
    std::unique_ptr<XPainter> painter_;
    uint32_t window_ = 0;
};

/// The text after `prefix` up to the end of its line, in the first line that begins with it.
std::optional<std::string> rest(const std::string& out, const std::string& prefix) {
    const size_t at = out.find("\n" + prefix);
    if (at == std::string::npos) return std::nullopt;
    const size_t begin = at + 1 + prefix.size();
    return out.substr(begin, out.find('\n', begin) - begin);
}

/// The banner's home token, as the user reads it.
std::optional<std::string> bannerToken(const DaemonProcess& d) {
    return rest(d.out(), "   token de casa (só da rede local): ");
}

DeviceRun device(const std::vector<std::string>& args) {
    std::string command = "timeout 60 " + shellQuote(kDevice);
    for (const std::string& a : args)
        command += " " + shellQuote(a);
    const CommandResult r = run(command + " 2>&1");
    return {r.status, r.out};
}

/// Luma PSNR of two pictures by ffmpeg's psnr filter; nothing when ffmpeg could not say.
std::optional<double> lumaPSNR(const fs::path& a, const fs::path& b) {
    const CommandResult r =
        run("ffmpeg -hide_banner -nostats -i " + shellQuote(a.string()) + " -i " +
            shellQuote(b.string()) +
            " -lavfi '[0:v]format=yuv444p[a];[1:v]format=yuv444p[b];[a][b]psnr' -f null - 2>&1");
    const std::string marker = "PSNR y:";
    const size_t at = r.out.find(marker);
    if (r.status != 0 || at == std::string::npos) return std::nullopt;
    const std::string value =
        r.out.substr(at + marker.size(), r.out.find(' ', at + marker.size()) - at - marker.size());
    if (value == "inf") return 99.0;
    char* end = nullptr;
    const double db = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) return std::nullopt;
    return db;
}

class DeviceEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "ffmpeg", "ffprobe"})
            if (!haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        screen_ = std::make_unique<Screen>();
        ASSERT_TRUE(screen_->ok());
    }

    std::unique_ptr<DaemonProcess> startDaemon() {
        DaemonProcess::Options options;
        options.display = screen_->display();
        options.args = {"--fps", "30", "--token", kToken};
        return std::make_unique<DaemonProcess>(kDaemon, options);
    }

    TempDir dir_;
    std::unique_ptr<Screen> screen_;
};

TEST_F(DeviceEndToEnd, TheDeviceSavesTheScreenOverEitherTransportAndAgainAfterItChanged) {
    auto d = startDaemon();
    const auto hostKey = bannerHostKey(*d);
    ASSERT_TRUE(hostKey) << d->out() << d->err();
    ASSERT_EQ(bannerToken(*d), kToken) << d->out();
    const std::string port = std::to_string(d->port());

    struct Case {
        std::string transport;
        uint32_t seed;
    };
    const Case cases[] = {{"quic", 1}, {"quic", 2}, {"tcp", 3}, {"tcp", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport + " pattern " + std::to_string(c.seed));
        screen_->draw(c.seed);
        // The reference first: ffmpeg reads the screen as it now stands, and the daemon has had
        // the same time to capture it.
        const fs::path reference = dir_ / "reference.png";
        ASSERT_TRUE(screen_->grab(reference));
        const fs::path png = dir_ / (c.transport + std::to_string(c.seed) + ".png");
        const fs::path dump = dir_ / (c.transport + std::to_string(c.seed) + ".h264");
        std::vector<std::string> args = {"--port", port, "--token", kToken, "--png", png.string(),
                                         "--annexb", dump.string(), "--state",
                                         (dir_ / "state").string(), "--timeout", "20",
                                         // A picture captured while it connected may follow
                                         // the first one.
                                         "--do", "wait 300"};
        if (c.transport == "quic")
            args.insert(args.end(), {"--host-key", *hostKey});
        else
            args.insert(args.end(), {"--transport", "tcp"});
        const DeviceRun r = device(args);
        ASSERT_EQ(r.status, 0) << r.output << d->out() << d->err();
        EXPECT_NE(r.output.find("✅ conectado"), std::string::npos) << r.output;
        // One of a thing is said in the singular.
        const size_t counts = r.output.find("📊 ");
        ASSERT_NE(counts, std::string::npos) << r.output;
        const std::string line =
            " " + r.output.substr(counts, r.output.find('\n', counts) - counts);
        for (const char* plural :
             {" 1 quadros", " 1 keyframes", " 1 recuperações", " 1 referências"})
            EXPECT_EQ(line.find(plural), std::string::npos) << line;

        const auto psnr = lumaPSNR(png, reference);
        ASSERT_TRUE(psnr) << "ffmpeg could not compare " << png;
        EXPECT_GE(*psnr, 35.0);
        std::cout << c.transport << " pattern " << c.seed << ": luma PSNR " << *psnr << " dB\n";

        // The stream as received: an IDR behind its parameter sets first, then whatever followed,
        // all of it decodable on its own with the colour description the picture was made with.
        std::ifstream in(dump, std::ios::binary);
        const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto units = AnnexB::split(stream);
        ASSERT_GE(units.size(), 3u);
        EXPECT_EQ(AnnexB::h264Type(units[0]), 7);
        EXPECT_EQ(AnnexB::h264Type(units[1]), 8);
        // x264 puts an SEI of its own before its very first picture.
        const auto picture = std::find_if(units.begin() + 2, units.end(),
                                          [](const auto& u) { return AnnexB::h264Type(u) != 6; });
        ASSERT_NE(picture, units.end());
        EXPECT_EQ(AnnexB::h264Type(*picture), 5);
        const std::string file = shellQuote(dump.string());
        const CommandResult decoded = run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1");
        EXPECT_EQ(decoded.status, 0) << decoded.out;
        const CommandResult colour = run("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=color_range,color_space -of default=nw=1 " +
                                         file);
        EXPECT_EQ(colour.out, "color_range=tv\ncolor_space=bt709\n");
    }
}

TEST_F(DeviceEndToEnd, AWrongHostKeyIsRefusedBeforeAnyMediaAndAWrongTokenEndsDenied) {
    auto d = startDaemon();
    const auto hostKey = bannerHostKey(*d);
    ASSERT_TRUE(hostKey) << d->out() << d->err();
    std::string otherKey = *hostKey;
    otherKey[0] = otherKey[0] == '0' ? '1' : '0';
    const std::string port = std::to_string(d->port());

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {"another host key",
         {"--token", kToken, "--host-key", otherKey},
         "não é a fixada; conexão recusada"},
        {"a wrong token over QUIC",
         {"--token", "errado", "--host-key", *hostKey},
         "recusado pelo host: O computador recusou o token."},
        {"a wrong token over TCP",
         {"--token", "errado", "--transport", "tcp"},
         "o host fechou a conexão sem responder (token recusado?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path png = dir_ / "never.png";
        const fs::path dump = dir_ / "never.h264";
        std::vector<std::string> args = {
            "--port",    port,          "--png",   png.string(),
            "--annexb",  dump.string(), "--state", (dir_ / "state").string(),
            "--timeout", "20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const DeviceRun r = device(args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("❌ "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("✅ conectado"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(png));
        EXPECT_EQ(fs::exists(dump) ? fs::file_size(dump) : 0u, 0u);
    }
    // Not one of them became the daemon's client.
    EXPECT_EQ(d->out().find("cliente conectado"), std::string::npos) << d->out();
}

TEST_F(DeviceEndToEnd, AStillScreenShortOfTheFramesAskedForStillGivesItsNewestPicture) {
    auto d = startDaemon();
    const auto hostKey = bannerHostKey(*d);
    ASSERT_TRUE(hostKey) << d->out() << d->err();
    screen_->draw(7);
    const fs::path png = dir_ / "parada.png";
    // Nothing moves: far fewer pictures come than asked for before the time runs out.
    const DeviceRun r = device({"--port", std::to_string(d->port()), "--token", kToken,
                                "--host-key", *hostKey, "--frames", "500", "--png", png.string(),
                                "--state", (dir_ / "state").string(), "--timeout", "4"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("🖼  " + png.string() + " (640x480)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("❌ tempo esgotado: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" de 500 quadros decodificados"), std::string::npos) << r.output;
    const fs::path reference = dir_ / "reference.png";
    ASSERT_TRUE(screen_->grab(reference));
    const auto psnr = lumaPSNR(png, reference);
    ASSERT_TRUE(psnr) << "ffmpeg could not compare " << png;
    EXPECT_GE(*psnr, 35.0);
}

TEST_F(DeviceEndToEnd, EachFeatureLogAsTheReadmeGivesItShowsWhatTheMovingPointerBrings) {
    struct Case {
        std::string name;
        std::vector<std::string> daemonArgs;
        std::vector<std::string> deviceArgs;
        /// A line of the run's output that starts with this.
        std::string line;
    };
    const fs::path focusDir = dir_ / "not" / "yet" / "foco";
    const Case cases[] = {
        {"region deltas", {"--delta", "on"}, {"--deltas", "3", "--delta-log"}, "delta "},
        {"cursor", {"--cursor-overlay", "on"}, {"--cursor-log", "--do", "wait 1000"}, "cursor "},
        {"focus images",
         {"--focus", "on"},
         {"--focus", "--focus-images", "2", "--focus-dir", focusDir.string()},
         "focus "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess::Options options;
        options.display = screen_->display();
        options.args = {"--fps", "30", "--token", kToken};
        options.args.insert(options.args.end(), c.daemonArgs.begin(), c.daemonArgs.end());
        DaemonProcess d(kDaemon, options);
        const auto hostKey = bannerHostKey(d);
        ASSERT_TRUE(hostKey) << d.out() << d.err();
        std::vector<std::string> args = {
            "--port",  std::to_string(d.port()),  "--token",   kToken, "--host-key", *hostKey,
            "--state", (dir_ / "state").string(), "--timeout", "20"};
        args.insert(args.end(), c.deviceArgs.begin(), c.deviceArgs.end());
        // A user moving the mouse: each feature has something new to send while the run lasts.
        std::atomic<bool> ran{false};
        std::thread mouse([&] {
            for (int i = 0; !ran; ++i) {
                screen_->movePointer(100 + (i * 37) % 400, 100 + (i * 23) % 300);
                std::this_thread::sleep_for(100ms);
            }
        });
        const DeviceRun r = device(args);
        ran = true;
        mouse.join();
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(("\n" + r.output).find("\n" + c.line), std::string::npos) << r.output;
    }
    // Every image the run printed is in the folder it made.
    std::vector<fs::path> kept;
    if (fs::is_directory(focusDir))
        for (const auto& e : fs::directory_iterator(focusDir))
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 2u);
    for (const fs::path& file : kept)
        EXPECT_GT(fs::file_size(file), 0u) << file;
}

TEST_F(DeviceEndToEnd, AFocusFolderThatCannotBeMadeEndsTheRunBeforeItConnects) {
    auto d = startDaemon();
    const auto hostKey = bannerHostKey(*d);
    ASSERT_TRUE(hostKey) << d->out() << d->err();
    const fs::path file = dir_ / "um-arquivo";
    std::ofstream(file) << "x";
    const DeviceRun r =
        device({"--port", std::to_string(d->port()), "--token", kToken, "--host-key", *hostKey,
                "--state", (dir_ / "state").string(), "--focus-dir", (file / "foco").string()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("❌ não consegui criar a pasta " + (file / "foco").string()),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("✅ conectado"), std::string::npos) << r.output;
}

TEST_F(DeviceEndToEnd, AWakeRequestWaitsForTheHostsAnswerAndEachRefusalIsSaidOnce) {
    auto d = startDaemon();
    const auto hostKey = bannerHostKey(*d);
    ASSERT_TRUE(hostKey) << d->out() << d->err();
    // The home token's holder is no paired device: the host says so, and the run shows it.
    const DeviceRun r =
        device({"--port", std::to_string(d->port()), "--token", kToken, "--host-key", *hostKey,
                "--state", (dir_ / "state").string(), "--frames", "0", "--do", "gesture appWindows",
                "--do", "wake aa:bb:cc:dd:ee:ff"});
    EXPECT_NE(r.output.find("❌ wake aa:bb:cc:dd:ee:ff recusado pelo host: só aparelho pareado\n"),
              std::string::npos)
        << r.output;
    // Each refusal in the words of the gesture asked for, and once: the end does not repeat the
    // first.
    EXPECT_NE(r.output.find("❌ gesture appWindows recusado pelo host: este host não abre as "
                            "janelas do app em foco\n"),
              std::string::npos)
        << r.output;
    size_t refusals = 0;
    for (size_t at = r.output.find("❌"); at != std::string::npos; at = r.output.find("❌", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 2u) << r.output;
    EXPECT_EQ(r.status, 1) << r.output;
}

TEST(DeviceWithoutHost, APortWhereNothingListensEndsTheRunAtOnce) {
    // A port that was free a moment ago: the kernel answers each packet to it with a refusal.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const std::string port = std::to_string(ntohs(address.sin_port));
    TempDir state;
    const auto started = std::chrono::steady_clock::now();
    const DeviceRun r = device({"--port", port, "--token", "123456", "--host-key",
                                "0123:4567:89ab:cdef", "--state", state.path().string()});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("nada escuta em 127.0.0.1:" + port + " (conexão recusada)"),
              std::string::npos)
        << r.output;
    // Before the client's own eight seconds. The refusal comes within milliseconds; the rest is
    // starting a sanitized program, which takes seconds on a machine with every core busy.
    EXPECT_LT(took, 7500ms) << r.output;
}

} // namespace
} // namespace vx::test
