/*
 * Runs the capture against a private sound server, a missing one and one that never answers. In
 * the first case a known stereo tone is played, the callback collects the samples, and level and
 * frequency are measured once the capture has stopped. The two failing cases check that start
 * returns an error with a recognisable reason.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture/PulseMonitorCapture.h"
#include "support/SoundServer.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

PulseMonitorCapture::Options at(const std::string& address) {
    PulseMonitorCapture::Options options;
    options.server = address;
    return options;
}

TEST(PulseMonitorCapture, RecordsWhatTheDefaultSinkPlaysWithItsChannelsInOrder) {
    if (!test::haveProgram("pulseaudio") || !test::haveProgram("pacat"))
        GTEST_SKIP() << "pulseaudio not installed";
    test::SoundServer server;
    ASSERT_TRUE(server.ok());

    std::mutex m;
    std::vector<float> got;
    bool wellFormed = true;
    PulseMonitorCapture capture;
    // The callback takes over the only strong reference, so the weak one expires exactly when the
    // last copy of the callback is destroyed. That lets the test observe its release after stop.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> callbackHeld = alive;
    auto started = capture.start(
        [&, alive = std::move(alive)](AudioSamples chunk) {
            // Chunks may arrive on another thread, so this mutex guards both the samples and the
            // format flag.
            std::lock_guard lock(m);
            // The flag can only go from true to false, so one bad chunk is remembered to the end.
            // A frame is two 4-byte floats, hence the 8 bytes per frame.
            wellFormed =
                wellFormed && chunk.sampleType == AudioSampleType::float32 && chunk.channels == 2 &&
                chunk.interleaved && chunk.sampleRate == 48000 && chunk.buffers.size() == 1 &&
                chunk.buffers[0].size() == size_t(chunk.frames) * 8 && chunk.capturedAtUs > 0;
            auto samples = chunk.floats();
            got.insert(got.end(), samples.begin(), samples.end());
        },
        at(server.address()));
    ASSERT_TRUE(started) << started.error();

    // Half a second of 1 kHz: left at half scale, right at a quarter.
    test::TempDir dir;
    std::vector<float> tone;
    // 24000 frames at 48000 per second last half a second. Different levels per channel make a
    // swap detectable.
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
    // Stop has let go of the callback: nothing can deliver a chunk after it.
    EXPECT_TRUE(callbackHeld.expired()) << "chunks after stop";
    std::vector<float> recorded;
    {
        std::lock_guard lock(m);
        recorded = got;
    }
    EXPECT_TRUE(wellFormed);

    // Where the tone is loud: level of each channel and crossings of the left one.
    size_t first = recorded.size(), last = 0;
    // Steps of two visit the left samples only. The right channel peaks at 0.25, below the 0.3
    // threshold, so swapped channels would find no tone at all.
    for (size_t i = 0; i < recorded.size(); i += 2)
        if (std::fabs(recorded[i]) > 0.3f) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last);
    double left = 0, right = 0;
    int crossings = 0;
    // Stopping two samples before last keeps i + 1 and i + 2 inside the recording.
    for (size_t i = first; i + 2 <= last; i += 2) {
        left += recorded[i] * recorded[i];
        right += recorded[i + 1] * recorded[i + 1];
        if ((recorded[i] < 0) != (recorded[i + 2] < 0)) ++crossings;
    }
    // The indices count single samples: half their distance is frames, and 48000 frames are a
    // second.
    const double seconds = double(last - first) / 2 / 48000;
    EXPECT_GT(seconds, 0.4);
    // Power goes with the square of the level, so the root of the ratio returns to amplitudes: 0.5
    // / 0.25 = 2.
    EXPECT_NEAR(std::sqrt(left / right), 2.0, 0.1);
    // A sine changes sign twice per cycle, so 1 kHz gives 2000 crossings a second; 60 is a margin
    // of 3 percent.
    EXPECT_NEAR(crossings / seconds, 2000, 60);
}

TEST(PulseMonitorCapture, WithoutAServerStartFailsWithAReason) {
    PulseMonitorCapture capture;
    auto started = capture.start([](AudioSamples) {}, at("unix:/nonexistent/vx-test-pulse"));
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("servidor de som indisponível"), std::string::npos)
        << started.error();
    capture.stop(); // nothing to stop, and no harm
}

// A server that accepts the connection and then says nothing: start gives up at its limit
// instead of holding the capture queue for good.
TEST(PulseMonitorCapture, AServerThatAcceptsAndGoesSilentFailsAtTheConnectLimit) {
    test::TempDir dir;
    const std::string path = (dir / "silent").string();
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero, which the zero-initialised
    // address already holds.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0); // the kernel accepts; nobody ever answers

    // The promise and the capture are shared with the thread because it may outlive this test
    // body: when it is detached, references to locals would dangle.
    auto outcome = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = outcome->get_future();
    auto capture = std::make_shared<PulseMonitorCapture>();
    PulseMonitorCapture::Options options = at("unix:" + path);
    options.connectTimeout = 300ms;
    std::thread starter([capture, outcome, options] {
        outcome->set_value(capture->start([](AudioSamples) {}, options));
    });
    // Ten seconds is far above the 300 ms limit, so a slow machine does not fail here. A thread
    // still stuck by then is detached, since joining it would hang the whole run.
    if (result.wait_for(10s) != std::future_status::ready) {
        starter.detach();
        close(listener);
        FAIL() << "start still waiting for a silent sound server";
    }
    starter.join();
    close(listener);
    auto started = result.get();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("sem resposta a tempo"), std::string::npos) << started.error();
}

} // namespace
} // namespace vx
