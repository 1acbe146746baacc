// Region deltas behind a lossy link: the daemon and vx-device in a network namespace of the
// test's own, 5 % of the datagrams to and from the daemon's port lost on arrival and a seeded
// relay adding a little delay, while text is typed for ten seconds. The deltas lost on the way
// are repaired by region refreshes, and the device's picture settles on the screen's.

#include "DeltaHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "VXWire/session/VXCapabilities.h"
#include "support/NetLab.h"
#include "support/UdpRelay.h"
#include "support/XTextWriter.h"

namespace vx::test {
namespace {

class DeltaLossLabTest : public DeltaScreenTest {
protected:
    void SetUp() override {
        // Before any thread or child: the X server, the daemon, the relay and the device all
        // live in the namespace.
        if (const std::string why = NetLab::enter(); !why.empty()) {
            if (NetLab::mustRun()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        net_ = NetLab::open();
        if (!net_) {
            if (NetLab::mustRun()) FAIL() << "nft cannot make the lab's rules";
            GTEST_SKIP() << "nft cannot make the lab's rules";
        }
        DeltaScreenTest::SetUp();
    }

    std::unique_ptr<NetLab> net_;
};

const std::string kParagraph = "Ata da reuniao: revisar o orcamento, enviar a proposta ate "
                               "sexta e marcar a visita ao cliente na semana que vem.";

TEST_F(DeltaLossLabTest, TypingUnderLossSettlesWithRegionRefreshes) {
    auto d = start({"--fps", "60", "--delta", "on", "--region-refresh", "on"});
    UdpRelay::Impairment delay;
    delay.seed = 35;
    delay.delay = 10ms;
    UdpRelay relay(d->port(), delay);
    ASSERT_TRUE(net_->loss(d->port(), 50, 50));
    XTextWriter editor(screen_->display(), {30, 40, 560, 220}, 0xfafafa, 0x202428);
    ASSERT_TRUE(editor.ok());

    DeviceOptions o = options(*d, {std::string(VXCapabilities::mediaDeltaV1),
                                   std::string(VXCapabilities::mediaRegionRefreshV1)});
    o.port = relay.port();
    o.timing = true;
    // The link's losses are random; two deltas lost on purpose make sure every run has
    // something to repair.
    o.dropDeltas = {20, 55};
    RunningDevice device(std::move(o));
    ASSERT_TRUE(firstPicture(device)) << d->out();

    // Ten seconds at one glyph per 100 ms, at the typist's pace whatever arrives. The loss goes
    // on to the end: a lost last delta has no later one to reveal it, and the host repairs it
    // when it stays unacknowledged.
    const auto began = std::chrono::steady_clock::now();
    size_t typed = 0;
    for (; std::chrono::steady_clock::now() - began < 10s; ++typed) {
        std::this_thread::sleep_until(began + int64_t(typed) * 100ms);
        editor.type(kParagraph.substr(typed % kParagraph.size(), 1));
    }

    // The deltas since the last video picture are exact, and the whole picture close.
    double psnr = 0;
    std::vector<Rect> rects;
    std::string mismatch = "none yet";
    const bool settled = waitUntil(
        [&] {
            const Picture picture = device->picture();
            const NV12Image screen = screenNV12();
            rects = device.deltaRects(true);
            mismatch = differences(picture, screen, rects);
            psnr = lumaPSNR(picture, screen);
            return mismatch.empty() && psnr >= 35;
        },
        15s);
    if (!settled) {
        std::string tail;
        const std::vector<std::string> lines = device.lines();
        for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i)
            tail += lines[i] + "\n";
        ADD_FAILURE() << mismatch << ", " << psnr << " dB\n" << tail << d->out();
    }
    const Device::Counters c = device->counters();
    EXPECT_GE(c.deltaStats.baseMisses, 1);
    EXPECT_GE(c.regionNacks, 1);
    EXPECT_GE(c.deltasApplied, 50);
    EXPECT_EQ(c.decodeErrors, 0);
    std::printf("typing under loss: %zu glyphs, %lld deltas received, %lld applied, %lld dropped "
                "on purpose, %lld base misses, %lld region NACKs, %lld refresh fallbacks, %lld "
                "H.264 pictures (%lld keyframes), %lld media NACKs, %zu rectangles exact since the "
                "last, luma PSNR "
                "%.1f dB\n",
                typed, (long long)c.deltasReceived, (long long)c.deltasApplied,
                (long long)c.deltasDropped, (long long)c.deltaStats.baseMisses,
                (long long)c.regionNacks, (long long)c.refreshStats.fallbacks,
                (long long)c.framesDecoded, (long long)c.keyframesDecoded, (long long)c.nacks,
                rects.size(), psnr);
    EXPECT_TRUE(device.end().ok);
}

} // namespace
} // namespace vx::test
