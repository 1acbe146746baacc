// A link profile played back between the daemon and vx-device on loopback: the relay drops and
// holds back the host's datagrams as the profile says. First a profile written by hand (3 % loss,
// a 400 ms outage at 2 s) is played while the device keeps a session trace; the profile rebuilt
// from that trace must show the same loss and outage. Then the rebuilt profile is played back to
// a new session with a fixed seed: the outage comes again, the device asks for a recovery frame
// and the host sends one within a second of the outage's end, its NACKs are answered by
// retransmissions (the host's send log), and the relay's verdicts are those the same
// seed gives for the same send times.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VXProtocol/VXLinkProfile.h"
#include "VXProtocol/VXSessionTraceWriter.h"
#include "VXProtocol/VXTraceRecord.h"
#include "VXWire/media/VXMediaHeader.h"
#include "base/MonoClock.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/LinkReplayJudge.h"
#include "support/TestSupport.h"
#include "support/UdpRelay.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
constexpr int kW = 640, kH = 360;
constexpr uint64_t kSlotUs = 100'000;
// Longer than any pause between packets of a moving picture at 30 frames a second, and than
// the pauses of a congestion window that waits for acknowledgements over the slowest round trip
// a replay brings (about 400 ms: a clock-sync ping caught in the outage).
constexpr uint64_t kGapUs = 300'000;
// Long enough that the outage rebuilt from a trace, which starts at the last packet before it and
// ends at the first after it as the device saw them, and the outage of its replay stay longer
// than kGapUs.
constexpr uint64_t kOutageFromUs = 2'000'000, kOutageToUs = 2'600'000;
// How long each session runs under the profile, from the host's first packet.
constexpr uint64_t kSessionUs = 4'000'000;

/// Content that changes every frame: a window onto a texture twice the screen's size, moving.
class MovingContent {
public:
    explicit MovingContent(const std::string& display)
        : painter_(display), texture_(size_t(kW) * kH * 16), frame_(size_t(kW) * kH * 4) {
        // Noise: the encoder spends its whole budget on it, so that the link is busy.
        std::mt19937 random(11);
        for (uint8_t& b : texture_)
            b = uint8_t(random());
        if (!painter_.ok()) return;
        window_ = painter_.window({0, 0, kW, kH}, 0x808080);
        thread_ = std::thread([this] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; !stop_; ++i) {
                const uint64_t nowUs = MonoClock::nowUs();
                if (nowUs >= pauseFromUs_ && nowUs < pauseToUs_) {
                    std::this_thread::sleep_until(start + (i + 1) * 33'333us);
                    continue;
                }
                const int x = (i * 6) % kW, y = (i * 4) % kH;
                for (int row = 0; row < kH; ++row)
                    std::copy_n(texture_.begin() +
                                    ptrdiff_t((size_t(y + row) * kW * 2 + size_t(x)) * 4),
                                size_t(kW) * 4, frame_.begin() + ptrdiff_t(size_t(row) * kW * 4));
                painter_.put(window_, {0, 0, kW, kH}, frame_);
                painter_.sync();
                std::this_thread::sleep_until(start + (i + 1) * 33'333us);
            }
        });
    }
    ~MovingContent() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return thread_.joinable(); }
    /// The picture stands still over [fromUs, toUs) (MonoClock), as a busy host's may.
    void pause(uint64_t fromUs, uint64_t toUs) {
        pauseToUs_ = toUs;
        pauseFromUs_ = fromUs;
    }

private:
    XPainter painter_;
    std::vector<uint8_t> texture_;
    std::vector<uint8_t> frame_;
    uint32_t window_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> pauseFromUs_{UINT64_MAX}, pauseToUs_{0};
    std::thread thread_;
};

/// One session through the relay under `judge`, as vx-device's library runs it.
struct Session {
    std::vector<VXTraceRecord> records;
    std::vector<std::string> lines;
    /// The first datagram toward the device, on MonoClock: the profile's zero.
    uint64_t originUs = 0;
    std::vector<LinkReplayJudge::Verdict> verdicts;
    std::string failure;

    /// The trace's own zero (its first record) on MonoClock.
    uint64_t t0() const { return records.empty() ? 0 : records.front().t; }
};

class LinkReplayTest : public testing::Test {
protected:
    void SetUp() override {
        screen = std::make_unique<XvfbServer>(kW, kH);
        if (!screen->ok()) GTEST_SKIP() << "Xvfb did not start";
        content = std::make_unique<MovingContent>(screen->display());
        ASSERT_TRUE(content->ok());
        DaemonProcess::Options options;
        options.display = screen->display();
        options.args = {"--fps", "30", "--token", "tok"};
        daemon = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        ASSERT_TRUE(daemon->waitForOutput("   métricas: ")) << daemon->out() << daemon->err();
        fingerprint = daemon->fingerprint();
    }

    /// Runs a session for kSessionUs of the profile, then, with `untilSendLog`, until the host
    /// has written a send log after that. `started` is told the profile's zero (MonoClock).
    Session session(
        const VXLinkProfile& profile, uint64_t seed, const fs::path& traces, bool untilSendLog,
        const std::function<void(uint64_t)>& started = [](uint64_t) {}) {
        Session s;
        auto replay = VXLinkReplay::create(profile, seed);
        if (!replay) {
            s.failure = replay.error();
            return s;
        }
        LinkReplayJudge judge(std::move(*replay));
        auto relay = std::make_unique<UdpRelay>(daemon->port());
        relay->setJudge(judge.judge());

        DeviceOptions o;
        o.host = "127.0.0.1";
        o.port = relay->port();
        o.token = "tok";
        o.hostKey = fingerprint;
        o.stateDir = dir / "state";
        o.frames = 1'000'000; // ended here
        o.timeoutSeconds = 60;
        o.trace = traces;
        // What the outage holds back comes late: hidden, and a recovery frame asked for.
        o.hideStaleMs = 200;
        std::mutex m;
        auto line = [&](const std::string& text) {
            std::lock_guard l(m);
            s.lines.push_back(text);
        };
        Device device(o, line, line);
        Device::Outcome outcome;
        std::thread runner([&] { outcome = device.run(); });
        const bool flowing = waitUntil([&] { return judge.originUs().has_value(); }, 20s);
        if (flowing) {
            started(*judge.originUs());
            const uint64_t endUs = *judge.originUs() + kSessionUs;
            while (MonoClock::nowUs() < endUs)
                std::this_thread::sleep_for(20ms);
            if (untilSendLog) {
                const size_t before = sendLogs().size();
                waitUntil([&] { return sendLogs().size() > before; }, 8s);
            }
        }
        device.stop();
        runner.join();
        relay.reset();
        s.originUs = judge.originUs().value_or(0);
        s.verdicts = judge.verdicts();
        if (!flowing) s.failure = "the host sent nothing";
        if (!outcome.ok) s.failure = outcome.reason;
        for (const auto& file : VXSessionTraceWriter::traceFiles(traces)) {
            const Bytes bytes = readFile(file.url);
            auto parsed = VXTraceRecord::parseTrace(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            if (parsed.rejected) s.failure = "trace lines refused";
            s.records.insert(s.records.end(), parsed.records.begin(), parsed.records.end());
        }
        if (s.records.empty()) s.failure = "no trace";
        return s;
    }

    std::vector<nlohmann::json> sendLogs() const {
        std::vector<nlohmann::json> logs;
        for (const std::string& l : daemon->metricsLines()) {
            auto record = nlohmann::json::parse(l, nullptr, false);
            if (record.is_object() && record.value("kind", "") == "send_log")
                logs.push_back(std::move(record));
        }
        return logs;
    }

    TempDir dir;
    std::unique_ptr<XvfbServer> screen;
    std::unique_ptr<MovingContent> content;
    std::unique_ptr<DaemonProcess> daemon;
    std::string fingerprint;
};

/// The loss of the records from `fromUs` on (MonoClock) as one slot of a profile, per thousand.
uint32_t lossPermille(const std::vector<VXTraceRecord>& records, uint64_t fromUs) {
    std::vector<VXTraceRecord> kept;
    for (const VXTraceRecord& r : records)
        if (r.t >= fromUs) kept.push_back(r);
    auto whole = VXLinkProfile::fromRecords(kept, kGapUs, 60'000'000);
    return whole && !whole->loss_permille.empty() ? whole->loss_permille[0] : 0;
}

/// Where the loss a session's trace shows came from, for a failure's message: what the relay
/// dropped of all it carried, and what the device counted lost in frames it saw in part and in
/// frames it never saw (a host that gave a frame up unsent shows as the latter).
std::string lossSources(const Session& session) {
    uint64_t carried = 0, dropped = 0;
    for (const auto& v : session.verdicts) {
        ++carried;
        if (!v.delayUs) ++dropped;
    }
    std::set<uint64_t> seen;
    for (const VXTraceRecord& r : session.records)
        if (const auto* packet = r.e.as<VXTraceEvent::Packet>()) seen.insert(packet->frame);
    uint64_t counted = 0;
    for (const VXTraceRecord& r : session.records)
        if (const auto* lost = r.e.as<VXTraceEvent::Lost>()) counted += lost->count;
    // A loss is recorded under the frame whose packet showed it; the frames never seen are
    // the gaps between those seen.
    uint64_t whole = 0;
    for (auto it = seen.begin(); it != seen.end() && std::next(it) != seen.end(); ++it)
        whole += *std::next(it) - *it - 1;
    const uint64_t inPart = counted - std::min(counted, whole);
    return fmt::format("the relay dropped {} of {} datagrams; the device counted {} lost in "
                       "frames it saw in part, {} for frames it never saw",
                       dropped, carried, inPart, whole);
}

/// The video data packets the records from `fromUs` on (MonoClock) saw arrive or counted lost:
/// the trials of the link's loss.
uint64_t packetsSent(const std::vector<VXTraceRecord>& records, uint64_t fromUs) {
    uint64_t n = 0;
    for (const VXTraceRecord& r : records) {
        if (r.t < fromUs) continue;
        if (r.e.is<VXTraceEvent::Packet>()) ++n;
        if (const auto* lost = r.e.as<VXTraceEvent::Lost>()) n += lost->count;
    }
    return n;
}

/// The outage of `seen` (rebuilt from `session`'s trace) that the relay made by playing
/// `played` (relay time), if any. The device sees an outage from the last video packet the relay
/// let through before it to the first after it, and only a datagram large enough to carry video
/// counts on either side: a busy host may pause its video for half a second just before the
/// outage while its small packets still pass, and the device rightly sees the outage from the
/// pause. When the first one after it comes is the host's business (while everything is lost its
/// probes back off, the longer the slower the machine), so the end is judged by what the relay
/// let through; the outage must only have lasted as long as it was played. Trace time is relay
/// time plus the session's shift.
std::optional<std::pair<uint64_t, uint64_t>> outageSeen(const Session& session,
                                                        const VXLinkProfile& seen,
                                                        std::pair<uint64_t, uint64_t> played) {
    constexpr size_t videoSize = 1000; // the datagrams of a picture the encoder fills, but its last
    std::optional<uint64_t> lastBeforeUs, firstAfterUs;
    for (const auto& v : session.verdicts) {
        if (!v.delayUs || v.size < videoSize) continue;
        const uint64_t arrivesUs = v.atUs + *v.delayUs;
        if (v.atUs < played.first) lastBeforeUs = std::max(lastBeforeUs.value_or(0), arrivesUs);
        if (v.atUs >= played.second)
            firstAfterUs = std::min(firstAfterUs.value_or(UINT64_MAX), arrivesUs);
    }
    if (!lastBeforeUs || !firstAfterUs) return std::nullopt;
    const int64_t shift = int64_t(session.originUs) - int64_t(session.t0());
    const int64_t slot = int64_t(kSlotUs);
    const int64_t fromUs = int64_t(*lastBeforeUs) + shift;
    const int64_t earliestEndUs = int64_t(played.second) + shift - slot;
    const int64_t latestEndUs = int64_t(*firstAfterUs) + shift + slot;
    for (const auto& [a, b] : seen.outages)
        if (std::abs(int64_t(a) - fromUs) <= slot && int64_t(b) >= earliestEndUs &&
            int64_t(b) <= latestEndUs)
            return std::pair{a, b};
    return std::nullopt;
}

std::string describe(const VXLinkProfile& profile) {
    std::string out = "outages:";
    for (const auto& [a, b] : profile.outages)
        out += " [" + std::to_string(a) + ", " + std::to_string(b) + "]";
    return out;
}

TEST_F(LinkReplayTest, ARecordedProfileReplaysTheSessionItWasRecordedIn) {
    VXLinkProfile written;
    written.duration_us = 10'000'000;
    written.slot_us = kSlotUs;
    written.loss_permille.assign(written.duration_us / kSlotUs + 1, 30);
    written.outages = {{kOutageFromUs, kOutageToUs}};

    // Recording. The picture stands still for a while just before the outage: the host sends no
    // video then, though its small packets still pass, and the outage the device sees begins
    // with the pause.
    const Session recorded = session(written, 7, dir / "recorded", false, [&](uint64_t originUs) {
        content->pause(originUs + kOutageFromUs - 2 * kGapUs, originUs + kOutageFromUs);
    });
    ASSERT_EQ(recorded.failure, "");
    // Trace times from the profile's zero.
    const int64_t shift = int64_t(recorded.originUs) - int64_t(recorded.t0());
    const auto rebuilt = VXLinkProfile::fromRecords(recorded.records, kGapUs, kSlotUs);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    // A second holds too few packets for a bound per slot: the loss over the whole run, within
    // four standard deviations of the written loss for as many packets as the run sent (outside
    // by chance about once in 16,000 runs), plus the per thousand that whole numbers cut off.
    const uint32_t loss = lossPermille(recorded.records, recorded.originUs);
    const uint64_t sent = packetsSent(recorded.records, recorded.originUs);
    ASSERT_GT(sent, 0u);
    const double p = written.loss_permille[0] / 1000.0;
    const double spread = 4 * std::sqrt(p * (1 - p) / double(sent)) * 1000 + 1;
    EXPECT_NEAR(double(loss), p * 1000, spread) << sent << " packets; " << lossSources(recorded);
    const auto outage = outageSeen(recorded, *rebuilt, {kOutageFromUs, kOutageToUs});
    ASSERT_TRUE(outage) << describe(*rebuilt) << " expected near [" << kOutageFromUs + shift << ", "
                        << kOutageToUs + shift << "]";

    // Replay of the rebuilt profile, as a file would carry it.
    const auto profile = VXLinkProfile::fromJSON(rebuilt->json());
    ASSERT_TRUE(profile) << profile.error();
    const uint64_t seed = 20'251'213;
    const size_t logsBefore = sendLogs().size();
    const Session replayed = session(*profile, seed, dir / "replayed", true);
    ASSERT_EQ(replayed.failure, "");

    // The same verdicts for the same send times and seed.
    ASSERT_FALSE(replayed.verdicts.empty());
    auto again = VXLinkReplay::create(*profile, seed);
    ASSERT_TRUE(again);
    size_t same = 0;
    for (const auto& v : replayed.verdicts)
        same += again->deliver(v.atUs) == v.delayUs;
    EXPECT_EQ(same, replayed.verdicts.size());

    // The outage comes again where the recorded profile has it, on the relay's time: the
    // rebuilt profile's times count from the recorded trace's zero, and the relay plays them
    // from its own first datagram.
    const auto rebuiltAgain = VXLinkProfile::fromRecords(replayed.records, kGapUs, kSlotUs);
    ASSERT_TRUE(rebuiltAgain) << rebuiltAgain.error();
    const auto outageAgain = outageSeen(replayed, *rebuiltAgain, *outage);
    ASSERT_TRUE(outageAgain) << "recorded " << describe(*rebuilt) << ", replayed "
                             << describe(*rebuiltAgain) << ", shifts " << shift << " and "
                             << int64_t(replayed.originUs) - int64_t(replayed.t0());

    // The device asked for a recovery frame once the outage began to cost it frames (while it
    // lasted, or when what it held back came late; under load sometimes a second later). The
    // host sent one within a second of when it could first be heard, the request or the
    // outage's end, whichever came later: nothing it sends gets through before then (a keyframe,
    // or a refresh against a reference the device acknowledged). The device got one of those it
    // sent in answer (the first may miss its deadline through the same losses; the request is
    // then repeated). Both sides' times are this machine's monotonic clock.
    std::optional<uint64_t> askedUs;
    for (const VXTraceRecord& r : replayed.records)
        if (r.t - replayed.t0() >= outageAgain->first && r.e.is<VXTraceEvent::RecoveryReq>()) {
            askedUs = r.t;
            break;
        }
    ASSERT_TRUE(askedUs) << "no recovery request after the outage";
    const uint64_t heardUs = std::max(*askedUs, replayed.t0() + outageAgain->second);
    const auto logs = sendLogs();
    ASSERT_GT(logs.size(), logsBefore);
    std::set<uint64_t> answers;
    std::optional<uint64_t> firstSentUs;
    for (size_t i = logsBefore; i < logs.size(); ++i)
        for (const auto& row : logs[i]["frames"]) {
            const uint64_t flags = row[1].get<uint64_t>();
            const uint64_t enqueuedUs = row[6].get<uint64_t>(), sentUs = row[7].get<uint64_t>();
            if (!(flags & VXMediaHeader::resync) || enqueuedUs < *askedUs) continue;
            answers.insert(row[0].get<uint64_t>());
            firstSentUs = std::min(firstSentUs.value_or(sentUs), sentUs);
        }
    ASSERT_TRUE(firstSentUs) << "no recovery frame after the request";
    EXPECT_LE(int64_t(*firstSentUs) - int64_t(heardUs), 1'000'000);
    const bool received = std::ranges::any_of(replayed.records, [&](const VXTraceRecord& r) {
        const auto* response = r.e.as<VXTraceEvent::RecoveryResp>();
        const auto* keyframe = r.e.as<VXTraceEvent::Keyframe>();
        return (response && answers.contains(response->frame)) ||
               (keyframe && answers.contains(keyframe->frame));
    });
    EXPECT_TRUE(received) << "none of " << answers.size() << " recovery frames arrived";

    // The device's NACKs answered by retransmissions: the host queued what they asked for and
    // sent frames again.
    std::set<uint64_t> nacked;
    for (const VXTraceRecord& r : replayed.records)
        if (const auto* n = r.e.as<VXTraceEvent::Nack>()) nacked.insert(n->frame);
    EXPECT_FALSE(nacked.empty());
    int64_t answered = 0, retransmitted = 0;
    for (size_t i = logsBefore; i < logs.size(); ++i) {
        for (const auto& row : logs[i]["nacks"])
            if (row[0].get<uint64_t>() >= replayed.t0() && row[3].get<uint64_t>() > 0 &&
                nacked.contains(row[1].get<uint64_t>()))
                ++answered;
        for (const auto& row : logs[i]["frames"])
            retransmitted += row[9].get<int64_t>();
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(retransmitted, 0);
}

} // namespace
} // namespace vx::test
