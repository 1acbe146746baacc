// The daemon's small rules, in process: how a client is described, the per-frame byte budget,
// the lag of a late tick, the home token when none is given, the routes of a pairing QR code
// without a known address, and the one way out of two exits at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "VXLink/VXDeviceKey.h"
#include "apps/vx-host-proto/console/ClientDescription.h"
#include "apps/vx-host-proto/daemon/DaemonSettings.h"
#include "apps/vx-host-proto/daemon/HostDaemon.h"
#include "apps/vx-host-proto/daemon/ProcessLagProbe.h"
#include "apps/vx-host-proto/daemon/WayOut.h"
#include "base/Hex.h"
#include "platform/sched/ThreadPriority.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

TEST(DescribeClient, EachIdentityReadsAsTheConsoleShowsIt) {
    const VXDeviceKey key = VXDeviceKey::generate();
    const std::string id = hex(key.fingerprint());
    struct Case {
        std::optional<VXPeerIdentity> identity;
        std::string text;
    } cases[] = {
        {std::nullopt, "token de laboratório (TCP)"},
        {VXPeerIdentity::token(VXPeerScope::local), "token de laboratório (local)"},
        {VXPeerIdentity::token(VXPeerScope::tailnet), "token de laboratório (tailnet)"},
        {VXPeerIdentity::token(VXPeerScope::other), "token de laboratório (other)"},
        {VXPeerIdentity::device({id, "iPad da Ana", {"view_screen"}}),
         "iPad da Ana (" + VXDeviceKey::shortFingerprint(key.fingerprint()) + ")"},
        {VXPeerIdentity::device({"not-hex", "iPad", {}}), "iPad ()"},
        {VXPeerIdentity::pairing(key.publicKey, "iPhone"), "pedido de pareamento"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeClient(c.identity), c.text);
}

TEST(PerFrameByteBudget, IsAFramesShareOfTheBitrateAndNeverBelow8192) {
    EXPECT_EQ(perFrameByteBudget(12000, 60), 25000);
    EXPECT_EQ(perFrameByteBudget(100, 60), 8192);
    // One frame a second or fewer: the whole second.
    EXPECT_EQ(perFrameByteBudget(100'000, 1), 12'500'000);
    EXPECT_EQ(perFrameByteBudget(100'000, 0), 12'500'000);
    const int64_t top = std::numeric_limits<int64_t>::max() / 1000;
    EXPECT_EQ(perFrameByteBudget(std::numeric_limits<int64_t>::max(), 2), (top * 1000 >> 3) / 2);
}

TEST(ProcessLagProbe, ALateTickReportsHowLateItCame) {
    ProcessLagProbe probe;
    EXPECT_EQ(probe.tick(1'000'000), std::nullopt);
    EXPECT_EQ(probe.tick(1'050'000), 0u);
    EXPECT_EQ(probe.tick(1'080'000), 0u); // early
    EXPECT_EQ(probe.tick(1'430'000), 300'000u);
    EXPECT_EQ(probe.tick(1'430'000), std::nullopt); // the clock did not move
    EXPECT_EQ(probe.tick(1'480'001), 1u);
}

TEST(DaemonCommandLine, TheDefaultHomeTokenIsSixDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string token = DaemonCommandLine::randomLanToken();
        ASSERT_EQ(token.size(), 6u) << token;
        EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_GT(seen.size(), 40u);
}

TEST(DaemonCommandLine, NumbersOutOfSenseAreRefusedAndTheLargestBitRateIsBrought) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--fps", "0"},
                                               {"--bitrate", "-3"},
                                               {"--scale", "inf"},
                                               {"--pace-mbps", "0"},
                                               {"--port", "-1"},
                                               {"--port"}}) {
        std::string printed;
        auto s = DaemonCommandLine::parse(
            args, [&](std::string_view line) { printed += line; }, "123456");
        ASSERT_FALSE(s) << args.front();
        EXPECT_EQ(s.error(), 2) << args.front();
        EXPECT_TRUE(printed.starts_with(args.front() + " precisa de")) << printed;
    }
    auto s = DaemonCommandLine::parse(
        std::vector<std::string>{"--port", "+65535", "--scale", "0.25", "--token", ""},
        [](std::string_view) {}, "123456");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->port, 65535);
    EXPECT_EQ(s->scale, 0.25);
    EXPECT_EQ(s->tokens, VXTokenPolicy(std::string(), std::nullopt));
    auto big = DaemonCommandLine::parse(
        std::vector<std::string>{"--bitrate", "9223372036854775807"}, [](std::string_view) {},
        "123456");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->bitrate, std::numeric_limits<int64_t>::max() / 1000);
    EXPECT_EQ(big->tokens.lan, "123456");
}

TEST(DaemonCommandLine, ProgressiveTurnsRefinementOn) {
    auto s = DaemonCommandLine::parse(
        std::vector<std::string>{"--refine", "off", "--progressive", "on"}, [](std::string_view) {},
        "123456");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->refineArg, "on");
}

// A signal and a lost screen at the same moment, each on its thread: the first goes its way out
// and ends the process with its status; the second waits for that, and neither closes nor
// flushes anything on the way.
TEST(WayOut, TwoExitsAtOnceEndTheProcessOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this test again from its start, so it must find the parent's
    // record rather than make a directory of its own.
    std::optional<test::TempDir> dir;
    if (!std::getenv("VX_WAYOUT_RECORD")) {
        dir.emplace();
        ::setenv("VX_WAYOUT_RECORD", (*dir / "ways").c_str(), 1);
    }
    const std::string record = std::getenv("VX_WAYOUT_RECORD");
    auto leave = [&](WayOut& out, int status) {
        out.take();
        const std::string line = std::to_string(status) + "\n";
        const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    };
    EXPECT_EXIT(
        {
            WayOut out;
            std::atomic<bool> taken{false};
            std::atomic<bool> secondCame{false};
            std::thread second([&] {
                while (!taken) std::this_thread::yield();
                secondCame = true;
                leave(out, 0);
                ::_exit(0);
            });
            out.take();
            taken = true;
            while (!secondCame) std::this_thread::yield();
            // Time for the second to go its way, were it let through.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            leave(out, 1);
            ::_exit(1);
        },
        testing::ExitedWithCode(1), "");
    ::unsetenv("VX_WAYOUT_RECORD");
    const Bytes ways = test::readFile(record);
    EXPECT_EQ(std::string(ways.begin(), ways.end()), "1\n");
}

// The banner's priority row of a host the system gave none points at the document an installed
// host has: its manual page, which says how.
TEST(DaemonBanner, WithoutPriorityTheRowPointsToTheManualPageThatSaysHow) {
    const std::string row = ThreadPriority::describe(PriorityApplied{});
    EXPECT_NE(row.find("(man vx-host-proto diz como dar)"), std::string::npos) << row;
    EXPECT_EQ(row.find("README"), std::string::npos) << row;
    std::ifstream page(VX_SOURCE_DIR "/packaging/vx-host-proto.1");
    const std::string text((std::istreambuf_iterator<char>(page)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("rtkit-daemon"), std::string::npos);
    EXPECT_NE(text.find("limits.conf"), std::string::npos);
}

} // namespace
} // namespace vx
