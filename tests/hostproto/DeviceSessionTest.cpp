// The daemon and vx-device together under a test X server: what a device sees when it connects
// and what the operator and the metrics log are told about it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/MonoClock.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/VideoDecoder.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;

// Starts one daemon process on a private X server, runs the device library inside the test against
// it, first over QUIC and then over TCP, and compares what each side says about the same
// connections. The steps build on each other: the screen comes first, then the daemon, and the
// device options are read from the running daemon because they need its port and key. The device's
// timestamped lines give the delay to the first picture, while the daemon's printed output and its
// metrics records are checked against a table of expected values. Those records are matched to the
// table by position, so the order of the connections matters.
const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

struct DeviceRun {
    Device::Outcome outcome;
    struct Line {
        std::string text;
        // Microseconds from the same clock for all lines, so two of them can be subtracted to get
        // a delay.
        uint64_t atUs = 0;
    };
    std::vector<Line> lines;

    // Finds the first line that begins with `prefix`; text further inside a line does not count,
    // and later matches are ignored. With no match the result is empty, which the test asserts on
    // before it subtracts two times.
    std::optional<uint64_t> at(std::string_view prefix) const {
        for (const Line& l : lines)
            if (l.text.starts_with(prefix)) return l.atUs;
        return std::nullopt;
    }
    std::string text() const {
        std::string all;
        for (const Line& l : lines)
            all += l.text + "\n";
        return all;
    }
};

class DeviceSessionTest : public testing::Test {
protected:
    void SetUp() override {
        screen_ = std::make_unique<XvfbServer>(640, 480);
        // A skip in SetUp also keeps the test body from running, so the tests can use `screen_`
        // without checking it again.
        if (!screen_->ok()) GTEST_SKIP() << "Xvfb did not start";
    }

    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args = {}) {
        DaemonProcess::Options options;
        options.display = screen_->display();
        options.args = {"--fps", "30", "--token", "tok"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void. The daemon is therefore returned even when the wait fails, with the failure
        // already recorded.
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    DeviceOptions options(const DaemonProcess& d, DeviceOptions::Transport transport) {
        DeviceOptions o;
        o.host = "127.0.0.1";
        o.port = d.port();
        o.transport = transport;
        o.token = "tok";
        // Only QUIC gets a host key here. It is asked of the running daemon through its status
        // reply, so the daemon must be up before the options are built.
        if (transport == DeviceOptions::Transport::quic) {
            const auto status =
                nlohmann::json::parse(d.request(R"({"cmd":"status"})"), nullptr, false);
            o.hostKey = status.value("fingerprint", "");
        }
        o.stateDir = dir_ / "state";
        o.png = dir_ / "screen.png";
        o.frames = 1;
        o.timeoutSeconds = 10;
        return o;
    }

    // Blocks the calling thread until the device's run is over. The mutex and the callback are
    // declared before the device and so are destroyed after it, which keeps the references the
    // callback holds valid for as long as the device can use them.
    static DeviceRun run(DeviceOptions o) {
        DeviceRun r;
        std::mutex m;
        auto line = [&](const std::string& s) {
            std::lock_guard l(m);
            // The time is taken while the lock is held, so the order of the lines and the order of
            // their times agree.
            r.lines.push_back({s, MonoClock::nowUs()});
        };
        Device device(std::move(o), line, line);
        r.outcome = device.run();
        return r;
    }

    // Keeps the order of the log, which lets the test compare the record at index i with the case
    // at index i.
    static std::vector<nlohmann::json> events(const DaemonProcess& d, std::string_view name) {
        std::vector<nlohmann::json> found;
        for (const std::string& line : d.metricsLines()) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.value("kind", "") == "event" && record.value("event", "") == name)
                found.push_back(std::move(record));
        }
        return found;
    }

    std::unique_ptr<XvfbServer> screen_;
    TempDir dir_;
};

TEST_F(DeviceSessionTest, OnAStillScreenTheFirstPictureArrivesSoonAfterTheLinkIsReady) {
    struct Case {
        DeviceOptions::Transport transport;
        std::string connectedLine;
        nlohmann::json record;
    };
    // QUIC goes first and TCP second. The disconnect check after the loop and the indexes 0 and 1
    // into the metrics records depend on this order.
    const std::vector<Case> cases{
        {DeviceOptions::Transport::quic,
         "✅ cliente conectado por QUIC (loopback:lo): token de laboratório (local)",
         {{"transport", "quic"}, {"path", "loopback:lo"}, {"auth", "token"}}},
        {DeviceOptions::Transport::tcp,
         "✅ cliente conectado por TCP (tcp): token de laboratório (TCP)\n",
         {{"transport", "tcp"}, {"path", "tcp"}, {"auth", "token"}}},
    };
    auto d = start();
    // Nothing moves on this screen: the picture captured at start is the only one there is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connectedLine);
        // Without this, the second case could read the picture saved by the first and pass without
        // having received one.
        std::filesystem::remove(dir_ / "screen.png");
        const DeviceRun r = run(options(*d, c.transport));
        ASSERT_TRUE(r.outcome.ok) << r.outcome.reason << "\n" << r.text() << d->out();
        const auto ready = r.at("✅ conectado");
        const auto saved = r.at("🖼  ");
        ASSERT_TRUE(ready && saved) << r.text();
        // The limit is one second in microseconds. The times are unsigned, so a picture saved
        // before the link was ready would wrap to a huge difference and fail too.
        EXPECT_LT(*saved - *ready, 1'000'000u) << r.text();
        EXPECT_TRUE(r.text().find("(640x480)") != std::string::npos) << r.text();
        int w = 0, h = 0;
        EXPECT_TRUE(device::readPNG(dir_ / "screen.png", w, h));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);

        EXPECT_TRUE(d->waitForOutput(c.connectedLine)) << d->out();
        EXPECT_TRUE(d->waitForOutput("ℹ️  cliente: wire 1.0, input.ack.v2\n")) << d->out();
    }
    // The text spans a line break, so it matches only if the TCP connection is the very next thing
    // printed after the first client's disconnect.
    EXPECT_TRUE(d->waitForOutput("❌ cliente desconectou — soltando teclas/botões\n✅ cliente "
                                 "conectado por TCP"))
        << d->out();

    const auto connected = events(*d, "connected");
    // An ASSERT, since the loop below indexes the records by case and must not run past the end of
    // a shorter list.
    ASSERT_EQ(connected.size(), cases.size());
    // Compares only the fields named in the table; a record may carry others without failing.
    for (size_t i = 0; i < cases.size(); ++i)
        for (const auto& [key, value] : cases[i].record.items())
            EXPECT_EQ(connected[i][key], value) << key << " in " << connected[i].dump();
    // No session over TCP.
    EXPECT_FALSE(connected[1].contains("session")) << connected[1].dump();
    const auto announced = events(*d, "client_capabilities");
    ASSERT_EQ(announced.size(), cases.size());
    EXPECT_EQ(announced[0]["capabilities"], nlohmann::json({"input.ack.v2"}));
    EXPECT_EQ(announced[0]["wire"], "1.0");
}

} // namespace
} // namespace vx::test
