#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture/PulseMonitorCapture.h"
#include "support/SoundServer.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// Points the sound client of this process at a server for the life of the object.
struct PulseServerEnv {
    explicit PulseServerEnv(const std::string& address) {
        setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~PulseServerEnv() { unsetenv("PULSE_SERVER"); }
};

TEST(PulseMonitorCapture, RecordsWhatTheDefaultSinkPlaysWithItsChannelsInOrder) {
    if (!test::haveProgram("pulseaudio") || !test::haveProgram("pacat"))
        GTEST_SKIP() << "pulseaudio not installed";
    test::SoundServer server;
    ASSERT_TRUE(server.ok());
    PulseServerEnv env(server.address());

    std::mutex m;
    std::vector<float> got;
    bool wellFormed = true;
    PulseMonitorCapture capture;
    auto started = capture.start([&](AudioSamples chunk) {
        std::lock_guard lock(m);
        wellFormed = wellFormed && chunk.channels == 2 && chunk.sampleRate == 48000 &&
                     chunk.samples.size() % 2 == 0 && chunk.capturedAtUs > 0;
        got.insert(got.end(), chunk.samples.begin(), chunk.samples.end());
    });
    ASSERT_TRUE(started) << started.error();

    // Half a second of 1 kHz: left at half scale, right at a quarter.
    test::TempDir dir;
    std::vector<float> tone;
    for (int i = 0; i < 24000; ++i) {
        float s = float(std::sin(2 * M_PI * 1000 * i / 48000.0));
        tone.push_back(0.5f * s);
        tone.push_back(0.25f * s);
    }
    test::writeFile(dir / "tone.raw",
                    ByteSpan(reinterpret_cast<const uint8_t*>(tone.data()), tone.size() * 4));
    ASSERT_TRUE(server.play((dir / "tone.raw").string()));
    std::this_thread::sleep_for(300ms);
    capture.stop();
    std::vector<float> recorded;
    {
        std::lock_guard lock(m);
        recorded = got;
    }
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(got.size(), recorded.size()) << "chunks after stop";
    }
    EXPECT_TRUE(wellFormed);

    // Where the tone is loud: level of each channel and crossings of the left one.
    size_t first = recorded.size(), last = 0;
    for (size_t i = 0; i < recorded.size(); i += 2)
        if (std::fabs(recorded[i]) > 0.3f) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last);
    double left = 0, right = 0;
    int crossings = 0;
    for (size_t i = first; i + 2 <= last; i += 2) {
        left += recorded[i] * recorded[i];
        right += recorded[i + 1] * recorded[i + 1];
        if ((recorded[i] < 0) != (recorded[i + 2] < 0)) ++crossings;
    }
    const double seconds = double(last - first) / 2 / 48000;
    EXPECT_GT(seconds, 0.4);
    EXPECT_NEAR(std::sqrt(left / right), 2.0, 0.1);
    EXPECT_NEAR(crossings / seconds, 2000, 60);
}

TEST(PulseMonitorCapture, WithoutAServerStartFailsWithAReason) {
    PulseServerEnv env("unix:/nonexistent/vx-test-pulse");
    PulseMonitorCapture capture;
    auto started = capture.start([](AudioSamples) {});
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("servidor de som indisponível"), std::string::npos)
        << started.error();
    capture.stop(); // nothing to stop, and no harm
}

} // namespace
} // namespace vx
