// vx-device's session trace against a real daemon: private files of records that parse back,
// with the session's packets, clock-sync round trips, keyframes and recovery requests.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "VXProtocol/VXLinkProfile.h"
#include "VXProtocol/VXSessionTraceWriter.h"
#include "VXProtocol/VXTraceRecord.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "support/DaemonProcess.h"
#include "support/LiveDevice.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

// Streams one frame of a painted window from a real daemon to a device running inside the test
// process, with tracing on, then reads the trace back from disk. The file is checked from the
// outside in: its number and permissions, whether every record parses, which kinds occur, and
// whether a link profile can be built from them. The device's run has to end before the trace is
// read.
const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

// The mask drops the file type and keeps the permission and special bits, so a stray sticky or
// setuid bit would also fail the comparison. A path that cannot be read gives 0, which matches
// neither expected mode.
mode_t permissions(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(DeviceTrace, ASessionLeavesPrivateRecordsThatParseBack) {
    XvfbServer screen(320, 240, 24, {"-noreset"});
    if (!screen.ok()) GTEST_SKIP() << "Xvfb did not start";
    XPainter painter(screen.display());
    ASSERT_TRUE(painter.ok());
    const uint32_t window = painter.window({0, 0, 320, 240}, 0x406080);
    painter.put(window, {0, 0, 320, 240}, testPattern(320, 240, 5));
    // The pattern is drawn before the daemon starts, so there is a picture to stream from the
    // beginning.
    painter.sync();

    DaemonProcess::Options options;
    options.display = screen.display();
    options.args = {"--fps", "30", "--token", "tok"};
    DaemonProcess daemon(kProgram, std::move(options));
    ASSERT_TRUE(daemon.waitForOutput("   métricas: ")) << daemon.out() << daemon.err();

    TempDir dir;
    // The test creates neither folder, so the run has to make both levels itself.
    const std::filesystem::path traces = dir / "deep" / "traces";
    device::DeviceOptions o = tokenDevice(daemon, dir / "state");
    o.frames = 1;
    o.timeoutSeconds = 30;
    o.trace = traces;
    // Both callbacks append to this string by reference, so it is declared before the device and
    // outlives it.
    std::string lines;
    device::Device dev(
        std::move(o), [&](const std::string& s) { lines += s + "\n"; },
        [&](const std::string& s) { lines += s + "\n"; });
    const device::Device::Outcome outcome = dev.run();
    ASSERT_TRUE(outcome.ok) << outcome.reason << "\n" << lines;

    const auto files = VXSessionTraceWriter::traceFiles(traces);
    // One run leaves one file; the assertion also guards the uses of files[0] below.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(permissions(traces), 0700u);
    EXPECT_EQ(permissions(files[0].url), 0600u);
    const Bytes bytes = readFile(files[0].url);
    // The view only borrows `bytes`, which therefore has to stay alive during the parse.
    const auto parsed = VXTraceRecord::parseTrace(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(parsed.rejected, 0);
    ASSERT_FALSE(parsed.records.empty());
    // The first record has to be the start event, as the pointer is null for another kind.
    const auto* start = parsed.records.front().e.as<VXTraceEvent::Start>();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->side, VXTraceSide::client);
    std::set<std::string> kinds;
    for (const VXTraceRecord& r : parsed.records)
        kinds.insert(std::string(r.e.kind()));
    for (const char* kind : {"packet", "keyframe", "recovery_req"})
        EXPECT_TRUE(kinds.contains(kind)) << kind;
    // The link profile reads the file as it is.
    const auto profile = VXLinkProfile::fromRecords(parsed.records, 1'000'000, 100'000);
    ASSERT_TRUE(profile) << profile.error();
    EXPECT_EQ(profile->problem(), std::nullopt);
}

} // namespace
} // namespace vx::test
