// Sessions from their start, as a user has them: the daemon of this build on a 1920x1080 Xvfb and
// vx-device in this process over QUIC on loopback. Successive connections to one daemon on a still
// screen each get as sharp a first picture as the first one did. (bench/session_bench holds the
// figures; this is its short form.)

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
constexpr int kW = 1920, kH = 1080;

/// Video-range BT.709 luma of the X server's picture, as the capture converts it.
std::vector<uint8_t> screenLuma(XPainter& painter) {
    int w = 0, h = 0;
    const std::vector<uint8_t> bgrx = painter.grabRoot(w, h);
    std::vector<uint8_t> y(size_t(w) * size_t(h));
    if (bgrx.size() < y.size() * 4) return {};
    for (size_t i = 0; i < y.size(); ++i) {
        const double l = 0.2126 * bgrx[i * 4 + 2] + 0.7152 * bgrx[i * 4 + 1] + 0.0722 * bgrx[i * 4];
        y[i] = uint8_t(std::lround(16 + l * 219 / 255));
    }
    return y;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.empty() || a.size() != b.size()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

/// Text-like rows: dark strokes in 9x24 cells on a light page, `seed` picking the glyphs.
std::vector<uint8_t> textPage(int w, int h, uint32_t seed) {
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 4, 0xF0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t cell = uint32_t(x / 9) * 73856093u ^ uint32_t(y / 24) * 19349663u ^ seed;
            const int gx = x % 9, gy = y % 24;
            if (gx < 1 || gx >= 7 || gy < 4 || gy >= 18 || (cell & 7) == 0) continue;
            if (((cell * 0x9E3779B1u) >> ((gy - 4) / 2 * 3 + (gx - 1) / 2 + 8)) & 1) {
                uint8_t* px = &p[(size_t(y) * size_t(w) + size_t(x)) * 4];
                px[0] = px[1] = px[2] = 0x20;
            }
        }
    return p;
}

struct Screen {
    Screen() : x(kW, kH) {
        if (!x.ok()) return;
        painter = std::make_unique<XPainter>(x.display());
        if (!painter->ok()) return;
        const uint32_t back = painter->window({0, 0, kW, kH}, 0x406080);
        painter->put(back, {0, 0, kW, kH}, testPattern(kW, kH, 3));
        text = painter->window({80, 80, 1000, 600}, 0xF0F0F0);
        painter->put(text, {0, 0, 1000, 600}, textPage(1000, 600, 1));
        painter->sync();
    }
    bool ok() const { return x.ok() && painter && painter->ok(); }

    XvfbServer x;
    std::unique_ptr<XPainter> painter;
    uint32_t text = 0;
};

/// The host key as the daemon's status reports it.
std::string hostKey(DaemonProcess& daemon) {
    const auto status =
        nlohmann::json::parse(daemon.request(R"({"cmd":"status"})"), nullptr, false);
    return status.is_object() ? status.value("fingerprint", "") : "";
}

DeviceOptions deviceOptions(const DaemonProcess& daemon, const std::string& key,
                            const std::filesystem::path& state, int64_t frames) {
    DeviceOptions o;
    o.host = "127.0.0.1";
    o.port = daemon.port();
    o.token = "tok";
    o.hostKey = key;
    o.stateDir = state;
    o.frames = frames;
    o.timeoutSeconds = 60;
    return o;
}

TEST(SessionStart, EveryReconnectionGetsAsSharpAFirstPictureAsTheFirst) {
    Screen screen;
    if (!screen.ok()) GTEST_SKIP() << "Xvfb did not start";
    DaemonProcess::Options options;
    options.display = screen.x.display();
    options.args = {"--token", "tok"};
    DaemonProcess daemon(kProgram, std::move(options));
    ASSERT_TRUE(daemon.waitForOutput("   métricas: ")) << daemon.out() << daemon.err();
    const std::string key = hostKey(daemon);
    ASSERT_FALSE(key.empty());
    const std::vector<uint8_t> reference = screenLuma(*screen.painter);

    // Connections one after another on the still screen; each one ends at its first picture.
    std::vector<double> first;
    for (int i = 0; i < 4; ++i) {
        TempDir state;
        std::vector<uint8_t> luma;
        Device device(
            deviceOptions(daemon, key, state.path(), 1), [](const std::string&) {},
            [](const std::string&) {});
        device.onPicture = [&](const device::Picture& p, const Device::Arrival&) {
            if (luma.empty()) luma = p.y;
        };
        const Device::Outcome outcome = device.run();
        ASSERT_TRUE(outcome.ok) << i << ": " << outcome.reason << "\n" << daemon.out();
        first.push_back(psnr(luma, reference));
        // The daemon sees this client go before the next one comes.
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string out = daemon.out();
                size_t gone = 0;
                for (size_t at = out.find("cliente desconectou"); at != std::string::npos;
                     at = out.find("cliente desconectou", at + 1))
                    ++gone;
                return gone > size_t(i);
            },
            10s));
    }
    // Each connection used to get a coarser first picture than the one before (3 dB less each
    // time at first); the picture is the screen's, whatever the load.
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_GE(first[i], first[0] - 1.0) << "connection " << i;
        EXPECT_GE(first[i], 30.0) << "connection " << i;
    }
}

} // namespace
} // namespace vx::test
