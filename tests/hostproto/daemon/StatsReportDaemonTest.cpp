// The periodic report of a real daemon under a test X server, with vx-device's library connected
// over QUIC, through two report ticks: the console block as the operator sees it, and the
// "host_window" and "send_log" records as jq reads them from the metrics file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/LiveDevice.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
constexpr int kWidth = 320;
constexpr int kHeight = 240;
const std::string kQuicHead = "— 5 s (QUIC) —\n";

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

TEST(StatsReportDaemon, TwoTicksWithADeviceOnQuic) {
    XvfbServer screen(kWidth, kHeight, 24, {"-noreset"});
    if (!screen.ok()) GTEST_SKIP() << "Xvfb did not start";
    if (!haveProgram("jq")) GTEST_SKIP() << "no jq";
    XPainter painter(screen.display());
    ASSERT_TRUE(painter.ok());
    const uint32_t window = painter.window({0, 0, kWidth, kHeight}, 0x203040);
    painter.put(window, {0, 0, kWidth, kHeight}, testPattern(kWidth, kHeight, 3));
    painter.sync();

    DaemonProcess::Options options;
    options.display = screen.display();
    options.args = {"--fps", "30", "--token", "tok", "--delta", "shadow"};
    DaemonProcess daemon(kProgram, std::move(options));
    ASSERT_TRUE(daemon.waitForOutput("   métricas: ")) << daemon.out() << daemon.err();

    TempDir dir;
    device::DeviceOptions o = tokenDevice(daemon, dir / "state");
    o.frames = 1'000'000;
    o.timeoutSeconds = 60;
    device::Device dev(
        std::move(o), [](const std::string&) {}, [](const std::string&) {});
    std::thread runner([&] { dev.run(); });
    struct Join {
        device::Device& d;
        std::thread& t;
        ~Join() {
            d.stop();
            t.join();
        }
    } join{dev, runner};

    // Changes keep the pipeline busy through both windows. Flat squares: their deltas stay small,
    // so the shadow measures them whatever H.264 costs (noise would be refused by the budget
    // once the encoder codes only the changed blocks).
    std::atomic<bool> painting{true};
    std::thread painter2([&] {
        XPainter p(screen.display());
        for (int i = 0; painting && p.ok(); ++i) {
            p.fill(window, {(i * 16) % (kWidth - 32), 40, 32, 32}, 0x203040u * uint32_t(i % 7 + 1));
            p.sync();
            std::this_thread::sleep_for(50ms);
        }
    });
    const bool twoTicks = waitUntil([&] { return count(daemon.out(), kQuicHead) >= 2; }, 30s);
    painting = false;
    painter2.join();
    ASSERT_TRUE(twoTicks) << daemon.out();

    // The console: head, stage lines, the totals with the media server's part, the rate line.
    const std::string out = daemon.out();
    const size_t head = out.find(kQuicHead);
    const std::string block = out.substr(head, out.find("\n   meta ", head) - head);
    EXPECT_NE(block.find("\nencode: n="), std::string::npos) << block;
    EXPECT_NE(block.find("\n   descartados(total)=0 adiados_pela_rede(total)="), std::string::npos)
        << block;
    EXPECT_NE(block.find(" reenviados(total)="), std::string::npos) << block;
    const size_t rate = out.find("\n   meta ", head);
    ASSERT_NE(rate, std::string::npos);
    const std::string rateLine = out.substr(rate + 1, out.find('\n', rate + 1) - rate - 1);
    EXPECT_TRUE(rateLine.find(" kbps · pacing ") != std::string::npos &&
                rateLine.find(" · perda ") != std::string::npos &&
                rateLine.find(" · quedas ") != std::string::npos)
        << rateLine;

    // In shadow mode the measured deltas are set against the H.264 that went instead.
    EXPECT_NE(out.find("\n   sombra do delta (total): "), std::string::npos) << out;

    // The records, read by jq from the file itself.
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(daemon.vextor() / "metrics"))
        if (entry.path().extension() == ".jsonl") file = entry.path().string();
    ASSERT_FALSE(file.empty());
    const std::string quicWindows = R"(select(.kind == "host_window" and .transport == "quic"))";
    const CommandResult types = run(
        "jq -c '" + quicWindows +
        R"( | [(.delta_shadow_frames_total > 0), (.rr | length), ([.rr[] | select(type == "number" and floor == .)] | length), (.thermal_state | type), (.vm_pageins | type), .delta_mode, (.delta_full_motion_total | type), (.pace_mbps_now | type), has("tile_cache_refs_total"), has("focus_active"), (.input_applied_total | type), (.mac_wifi | type)]' )" +
        shellQuote(file));
    ASSERT_EQ(types.status, 0);
    const std::string expected =
        R"([true,12,12,"number","number","shadow","number","number",false,true,"number","object"])";
    EXPECT_NE(types.out.find(expected), std::string::npos) << types.out;
    // The metrics log writes whole numbers without a fraction (5.0 as 5): the window is 5 and
    // the loss a percentage with at most one decimal.
    const CommandResult numbers = run(
        "jq -c '" + quicWindows +
        R"( | [.window_s, (.fec_real_loss_pct | type), (.fec_real_loss_pct * 10 | . == round), .dirty_rect_space_w, .dirty_rect_space_h]' )" +
        shellQuote(file));
    ASSERT_EQ(numbers.status, 0);
    EXPECT_NE(numbers.out.find(R"([5,"number",true,320,240])"), std::string::npos) << numbers.out;

    // Every send log well formed, and at least one with settled frames.
    const CommandResult rows = run(
        R"(jq -c 'select(.kind == "send_log") | [((.frame_fields | length) == 11 and (.nack_fields | length) == 7 and all(.frames[]; length == 11) and all(.nacks[]; length == 7)), (.frames | length > 0)]' )" +
        shellQuote(file));
    ASSERT_EQ(rows.status, 0);
    EXPECT_EQ(rows.out.find("[false"), std::string::npos) << rows.out;
    EXPECT_NE(rows.out.find("[true,true]"), std::string::npos) << rows.out;
}

} // namespace
} // namespace vx::test
