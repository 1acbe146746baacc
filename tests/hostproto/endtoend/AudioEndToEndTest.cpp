// The host's sound between the daemon and vx-device: a tone played into the test's own sound
// server comes out of the device's jitter buffer and decoder intact, in 10 ms packets on the
// audio stream, and the daemon's "audio" record is plain JSON.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "DeltaHarness.h"
#include "VXWire/media/VXMediaHeader.h"
#include "support/AudioSignal.h"
#include "support/SoundServer.h"

namespace vx::test {
namespace {

class AudioEndToEndTest : public DeltaScreenTest {
protected:
    std::unique_ptr<DaemonProcess> startWithSound(const SoundServer& server) {
        DaemonProcess::Options options;
        options.display = screen_->display();
        options.args = {"--fps", "30", "--token", "tok", "--audio", "on"};
        options.env = {{"PULSE_SERVER", server.address()}};
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    static std::vector<float> floats(const fs::path& path) {
        const Bytes bytes = readFile(path);
        std::vector<float> out(bytes.size() / sizeof(float));
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        return out;
    }
};

TEST_F(AudioEndToEndTest, AToneOnTheHostPlaysOnTheDevice) {
    if (!haveProgram("pulseaudio") || !haveProgram("pacat"))
        GTEST_SKIP() << "pulseaudio not installed";
    SoundServer server;
    ASSERT_TRUE(server.ok());
    auto d = startWithSound(server);
    DeviceOptions o = options(*d, {});
    const fs::path played = dir_ / "played.raw", units = dir_ / "units.jsonl";
    o.audio = played;
    o.audioUnits = units;
    RunningDevice device(std::move(o));
    ASSERT_TRUE(firstPicture(device)) << d->out() << d->err();
    // The capability announcement reaches the daemon just after the first picture at the
    // latest; the sink's monitor streams silence while nothing plays, so packets show it is on.
    ASSERT_TRUE(waitUntil([&] { return device->counters().audioPackets >= 10; }, 10s))
        << d->out() << d->err();

    const size_t toneFrames = 48000 / 2;
    const auto tone = stereoTone(1000, toneFrames, 0.5);
    writeFile(dir_ / "tone.raw",
              ByteSpan(reinterpret_cast<const uint8_t*>(tone.data()), tone.size() * 4));
    ASSERT_TRUE(server.play((dir_ / "tone.raw").string()));

    // The tone's onset is where the right channel (a cosine) jumps to half scale.
    std::vector<float> out;
    size_t onset = 0;
    const bool whole = waitUntil(
        [&] {
            out = floats(played);
            for (onset = 0; 2 * onset + 1 < out.size(); ++onset)
                if (std::fabs(out[2 * onset + 1]) > 0.25f) break;
            return 2 * onset + 1 < out.size() && out.size() / 2 >= onset + toneFrames + 4800;
        },
        10s);
    const Device::Counters counters = device->counters();
    EXPECT_TRUE(device.end().ok);
    ASSERT_TRUE(whole) << out.size() / 2 << " frames played";
    EXPECT_EQ(counters.audioUndecodable, 0);

    // Block by block of 10 ms, the tone as sent, both channels at one alignment (so that the
    // channels cannot pass swapped). The tone repeats every 48 samples, so the alignments within
    // one period of the onset cover every shift a late packet of a starved machine can leave
    // behind; such a glitch spoils only the blocks it falls in.
    constexpr size_t kBlock = 480;
    int clean = 0, blocks = 0;
    std::string worst;
    for (size_t from = 4800; from + kBlock <= toneFrames - 4800; from += kBlock, ++blocks) {
        double best = -1000;
        for (size_t lag = onset > 48 ? onset - 48 : 0; lag <= onset + 48; ++lag)
            best = std::max(best, std::min(snrDb(tone, out, lag, 0, from, from + kBlock),
                                           snrDb(tone, out, lag, 1, from, from + kBlock)));
        if (best >= 40)
            ++clean;
        else
            worst += " " + std::to_string(from) + ":" + std::to_string(int(best)) + "dB";
    }
    std::printf("%d of %d blocks clean after the jitter buffer%s\n", clean, blocks, worst.c_str());
    EXPECT_GE(clean * 3, blocks * 2) << worst;

    // Every packet on the audio stream with the audio flag, numbered in order and stamped 10 ms
    // apart on average: each capture time follows from when its buffer arrived, so single gaps
    // move with the sound server's timing.
    std::ifstream lines(units);
    std::vector<nlohmann::json> packets;
    for (std::string line; std::getline(lines, line);)
        packets.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_GE(packets.size(), 50u);
    // Capture times follow the sound server's deliveries: within one delivery they step by
    // 10 ms, and a late delivery on a starved machine moves only the packets it carried. So the
    // typical step is 10 ms, and the fitted rate over the run is one packet every 10 ms.
    std::vector<int64_t> gaps;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        ASSERT_FALSE(p.is_discarded());
        EXPECT_EQ(p["stream"], VXMediaHeader::audioStream);
        EXPECT_TRUE(p["flags"].get<int>() & VXMediaHeader::audio);
        EXPECT_EQ(p["frames"], 480);
        EXPECT_LE(p["payload"].get<int>(), 1024);
        if (i == 0) continue;
        EXPECT_EQ(p["seq"].get<uint32_t>(), packets[i - 1]["seq"].get<uint32_t>() + 1);
        gaps.push_back(p["capture_us"].get<int64_t>() -
                       packets[i - 1]["capture_us"].get<int64_t>());
        EXPECT_GT(gaps.back(), 0) << "capture times went back at packet " << i;
    }
    std::vector<int64_t> sorted = gaps;
    std::ranges::nth_element(sorted, sorted.begin() + ptrdiff_t(sorted.size() / 2));
    // On a busy machine nearly every delivery is a little late or early, the steps scatter by a
    // few ms either side of 10, and the median of some 85 of them moves by about half a ms from
    // run to run; a wrong rhythm moves it by half.
    EXPECT_NEAR(double(sorted[sorted.size() / 2]), 10000, 1000)
        << fmt::format("{}", fmt::join(gaps, " "));
    double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
    const double n = double(packets.size());
    const int64_t first = packets.front()["capture_us"].get<int64_t>();
    for (size_t i = 0; i < packets.size(); ++i) {
        const double x = double(i), y = double(packets[i]["capture_us"].get<int64_t>() - first);
        sumX += x, sumY += y, sumXX += x * x, sumXY += x * y;
    }
    const double slope = (n * sumXY - sumX * sumY) / (n * sumXX - sumX * sumX);
    // A wrong rhythm is off by half or more; a sound server starved for 200 ms, by a few in 100.
    EXPECT_NEAR(slope, 10000, 1000) << fmt::format("{}", fmt::join(gaps, " "));

    // The daemon's first "audio" record, through jq.
    if (!haveProgram("jq")) return;
    std::string record;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const std::string& line : d->metricsLines())
                if (line.find(R"("event":"audio")") != std::string::npos) record = line;
            return !record.empty();
        },
        5s));
    const CommandResult jq = run("jq -e '.packets >= 1 and .dropped == 0 and (.bytes | type) == "
                                 "\"number\" and (.encode_us_avg | type) == \"number\"'",
                                 record);
    EXPECT_EQ(jq.status, 0) << record << jq.out;
}

TEST_F(AudioEndToEndTest, WithoutASoundServerBothSidesSaySoundIsOff) {
    TempDir nowhere;
    DaemonProcess::Options options;
    options.display = screen_->display();
    options.args = {"--fps", "30", "--token", "tok", "--audio", "on"};
    options.env = {{"PULSE_SERVER", "unix:" + (nowhere / "no-server").string()}};
    DaemonProcess d(kProgram, std::move(options));
    ASSERT_TRUE(d.waitForOutput("   métricas: ")) << d.out() << d.err();
    EXPECT_NE(d.err().find("aviso: captura de som indisponível ("), std::string::npos) << d.err();

    // A recording the user already had, under the name given.
    const fs::path played = dir_ / "played.raw";
    const Bytes kept = bytesOf("uma gravação de antes");
    writeFile(played, kept);
    DeviceOptions o = this->options(d, {});
    o.audio = played;
    RunningDevice device(std::move(o));
    ASSERT_TRUE(firstPicture(device)) << d.out() << d.err();
    // As long as sound takes to come when there is any.
    std::this_thread::sleep_for(1500ms);
    const Device::Outcome outcome = device.end();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.reason,
              "nenhum som chegou (o host manda som com --audio on e um servidor de som)");
    EXPECT_NE(device.text().find("🔇 nenhum som chegou do host: " + played.string() +
                                 " não foi gravado\n"),
              std::string::npos)
        << device.text();
    // Neither removed nor emptied: nothing came to replace it.
    EXPECT_EQ(readFile(played), kept);
}

} // namespace
} // namespace vx::test
