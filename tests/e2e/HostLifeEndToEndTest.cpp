// The daemon's end as a connected device sees it, with the programs themselves: a clean stop and
// the loss of the X server each end the device's session at once, with a reason it prints, a
// killed daemon is noticed and said in the device's words, and a daemon whose screen is gone does
// not go on serving it.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDaemon = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
const std::string kDevice = VX_BINARY_DIR "/tools/vx-device";
const std::string kToken = "casa-vida";

std::string textOf(const fs::path& path) {
    const Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

/// vx-device running beside the test, its output and exit status in files.
class BackgroundDevice {
public:
    BackgroundDevice(const fs::path& dir, const std::vector<std::string>& args)
        : out_(dir / "device.out"), status_(dir / "device.status") {
        std::string command = shellQuote(kDevice);
        for (const std::string& a : args)
            command += " " + shellQuote(a);
        child_ = std::make_unique<ChildProcess>(command + " >" + shellQuote(out_.string()) +
                                                " 2>&1; echo $? >" + shellQuote(status_.string()));
    }

    std::string output() const { return fs::exists(out_) ? textOf(out_) : std::string(); }
    bool waitOutput(const std::string& text, std::chrono::milliseconds limit = 30s) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, limit);
    }
    /// The exit status once it ended within `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit) const {
        if (!waitUntil([&] { return textOf(status_).ends_with("\n"); }, limit)) return std::nullopt;
        return std::stoi(textOf(status_));
    }

private:
    fs::path out_;
    fs::path status_;
    std::unique_ptr<ChildProcess> child_;
};

class HostLifeEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(x_.ok());
    }

    std::unique_ptr<DaemonProcess> startDaemon() {
        DaemonProcess::Options options;
        options.display = x_.display();
        options.args = {"--fps", "15", "--token", kToken};
        auto d = std::make_unique<DaemonProcess>(kDaemon, options);
        EXPECT_TRUE(d->waitForOutput("\n   métricas: ")) << d->out() << d->err();
        return d;
    }

    /// A device that stays connected with nothing to wait for but its own end.
    std::unique_ptr<BackgroundDevice> connect(const DaemonProcess& d, const std::string& transport,
                                              const std::string& name) {
        fs::create_directories(dir_ / name);
        std::vector<std::string> args = {"--port",    std::to_string(d.port()),
                                         "--token",   kToken,
                                         "--frames",  "0",
                                         "--state",   (dir_ / name / "state").string(),
                                         "--timeout", "90",
                                         "--do",      "wait 80000"};
        if (transport == "tcp")
            args.insert(args.end(), {"--transport", "tcp"});
        else
            args.insert(args.end(), {"--host-key", d.fingerprint()});
        auto device = std::make_unique<BackgroundDevice>(dir_ / name, args);
        EXPECT_TRUE(device->waitOutput("✅ conectado")) << device->output() << d.out() << d.err();
        // The daemon has taken it as its client.
        EXPECT_TRUE(waitUntil([&] {
            return d.request(R"({"cmd":"status"})").find("\"client\"") != std::string::npos;
        }));
        return device;
    }

    XvfbServer x_{320, 240};
    TempDir dir_;
};

// A clean stop ends the device's session at once. A host killed outright says nothing: the
// device hears the silence once the link's idle timeout (15 s) has passed. Either way it says why
// in its own words.
TEST_F(HostLifeEndToEnd, TheDeviceSaysHowTheHostEnded) {
    struct Case {
        int signal;
        std::string transport;
        std::string reason;
        std::chrono::seconds within;
    };
    const Case cases[] = {
        {SIGTERM, "quic", "❌ conexão terminou: o computador fechou a conexão\n", 3s},
        {SIGTERM, "tcp", "❌ conexão terminou: o host fechou a conexão\n", 3s},
        {SIGKILL, "quic", "❌ conexão terminou: stream rpc: o outro lado parou de responder\n", 40s},
        // The kernel closes the killed host's sockets.
        {SIGKILL, "tcp", "❌ conexão terminou: o host fechou a conexão\n", 3s},
    };
    for (const Case& c : cases) {
        const std::string name = c.transport + "-" + std::to_string(c.signal);
        SCOPED_TRACE(name);
        auto d = startDaemon();
        auto device = connect(*d, c.transport, name);
        const auto stopped = Clock::now();
        d->signal(c.signal);
        EXPECT_EQ(d->waitExit(), c.signal == SIGTERM ? 0 : 128 + SIGKILL);
        const auto status = device->waitExit(c.within);
        ASSERT_TRUE(status) << device->output();
        EXPECT_LT(Clock::now() - stopped, c.within);
        EXPECT_EQ(*status, 1);
        EXPECT_TRUE(device->output().ends_with(c.reason)) << device->output();
    }
}

TEST_F(HostLifeEndToEnd, LosingTheXServerEndsTheDaemonWithStatus1AndTellsTheDevice) {
    auto d = startDaemon();
    auto device = connect(*d, "quic", "first");
    x_.kill();
    EXPECT_EQ(d->waitExit(10s), 1) << d->out() << d->err();
    EXPECT_NE(d->out().find("captura parou: "), std::string::npos) << d->out();
    EXPECT_NE(d->out().find("falha ao retomar a captura: "), std::string::npos) << d->out();
    const auto status = device->waitExit(5s);
    ASSERT_TRUE(status) << device->output();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(device->output().find("o computador fechou a conexão"), std::string::npos)
        << device->output();
}

} // namespace
} // namespace vx::test
