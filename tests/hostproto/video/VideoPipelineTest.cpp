// The video pipeline against a fake link, a scripted encoder and a manual clock: back-pressure
// in front of the link, the encoder's busy window, and the encoder's output as media frames
// with the frame identifiers, LTR tokens and keyframe throttling behind them. Frames are told
// apart by their capture times.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "PipelineFakes.h"
#include "VXHostKit/streaming/DeltaSession.h"
#include "VXWire/media/VXMediaHeader.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"
#include "support/ManualClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

using test::FakeLink;
using test::ScriptedEncoder;

struct Fixture {
    Fixture() { pipeline.setEncoder(encoder); }

    void submit(uint64_t captureUs) { pipeline.submit(nullptr, MediaTime(), captureUs); }
    /// The encoder's output for the picture captured at `captureUs`.
    void output(uint64_t captureUs, bool keyframe = false, std::optional<int64_t> ltr = {},
                bool recovery = false) {
        H264Encoder::Output out;
        out.annexB = {0, 0, 0, 1, 0x65, uint8_t(captureUs)};
        out.keyframe = keyframe;
        out.ptsUs = captureUs;
        out.ltrToken = ltr;
        out.recovery = recovery;
        pipeline.encoderOutput(std::move(out));
        // It goes out from the state queue.
        state.sync([] {});
    }
    /// Encodes every picture handed to the encoder so far and not yet output.
    void outputAll() {
        while (outputs < encoder->encoded.size())
            output(encoder->encoded[outputs++]);
    }

    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<ScriptedEncoder> encoder = std::make_shared<ScriptedEncoder>();
    DispatchQueue state{"vx.state"};
    VideoPipeline pipeline{link, state, clock, std::make_shared<StageStats>()};
    size_t outputs = 0;
};

struct Case {
    std::string name;
    std::function<void(Fixture&)> run;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    // Coded, it would be sent to nobody, and it would end a fresh encoder's warming: the memory
    // of a stream's first pictures would then be taken while a device watches them.
    {"TheScreenIsNotCodedWhileNobodyWatchesAndItsLastPictureIsTheFirstSent",
     [](Fixture& f) {
         f.link->transport.reset();
         const auto older = std::make_shared<const NV12Image>(16, 16);
         const auto last = std::make_shared<const NV12Image>(16, 16);
         for (const auto& [picture, atUs] : {std::pair{older, 10}, std::pair{last, 20}}) {
             ScreenCapturer::Frame frame;
             frame.pixelBuffer = picture;
             frame.capturedAtUs = uint64_t(atUs);
             f.pipeline.captured(frame);
         }
         EXPECT_TRUE(f.encoder->encoded.empty());
         // A device connects, and its opening request for a keyframe sends the screen.
         f.link->transport = HostLink::Transport::quic;
         f.pipeline.resubmitLast();
         ASSERT_EQ(f.encoder->pictures.size(), 1u);
         EXPECT_EQ(f.encoder->pictures[0], last);
     }},
    // Nothing the state queue holds is needed before a small change is coded: its bookkeeping
    // there comes later, still before the encoder's output for it.
    {"AFreshPictureReachesTheEncoderWhileTheStateQueueIsBusy",
     [](Fixture& f) {
         std::promise<void> release;
         f.state.async([busy = release.get_future().share()] { busy.wait(); });
         std::atomic<bool> handed{false};
         f.encoder->onEncode = [&handed] { handed = true; };
         std::thread capture([&f] {
             ScreenCapturer::Frame frame;
             frame.pixelBuffer = std::make_shared<const NV12Image>(16, 16);
             frame.capturedAtUs = 10;
             f.pipeline.captured(frame);
         });
         const auto until = std::chrono::steady_clock::now() + 2s;
         while (!handed && std::chrono::steady_clock::now() < until)
             std::this_thread::sleep_for(1ms);
         const bool handedWhileBusy = handed;
         release.set_value();
         capture.join();
         EXPECT_TRUE(handedWhileBusy);
         ASSERT_EQ(f.encoder->encoded, (std::vector<uint64_t>{10}));
         EXPECT_TRUE(f.pipeline.h264Busy(f.clock->nowUs()));
         f.output(10);
         ASSERT_EQ(f.link->sent.size(), 1u);
         EXPECT_EQ(f.link->header(0).frameID, 1u);
         EXPECT_EQ(f.link->header(0).captureTsUs, 10u);
         EXPECT_FALSE(f.pipeline.h264Busy(f.clock->nowUs()));
     }},
    // The encoder's thread hands its output over and goes on: the picture is numbered and sent
    // from the state queue, after the work that was there before it.
    {"TheEncoderDoesNotWaitForABusyStateQueue",
     [](Fixture& f) {
         f.submit(10);
         ASSERT_EQ(f.encoder->encoded, (std::vector<uint64_t>{10}));
         std::promise<void> release;
         f.state.async([busy = release.get_future().share()] { busy.wait(); });
         auto handedOver = std::async(std::launch::async, [&f] {
             H264Encoder::Output out;
             out.annexB = {0, 0, 0, 1, 0x65, 10};
             out.ptsUs = 10;
             f.pipeline.encoderOutput(std::move(out));
         });
         const bool returned = handedOver.wait_for(2s) == std::future_status::ready;
         const size_t sentWhileBusy = f.link->sent.size();
         release.set_value();
         handedOver.wait();
         f.state.sync([] {});
         EXPECT_TRUE(returned);
         EXPECT_EQ(sentWhileBusy, 0u);
         ASSERT_EQ(f.link->sent.size(), 1u);
         EXPECT_EQ(f.link->header(0).frameID, 1u);
         EXPECT_EQ(f.link->header(0).captureTsUs, 10u);
         const Bytes& message = f.link->sent[0].message;
         EXPECT_EQ(Bytes(message.begin() + VXMediaHeader::length, message.end()),
                   (Bytes{0, 0, 0, 1, 0x65, 10}));
         EXPECT_FALSE(f.pipeline.h264Busy(f.clock->nowUs()));
     }},
    {"AResubmittedPictureThatANewerCaptureOvertookGoesAsTheNewer",
     [](Fixture& f) {
         const auto older = std::make_shared<const NV12Image>(16, 16);
         const auto newer = std::make_shared<const NV12Image>(16, 16);
         auto captured = [&](std::shared_ptr<const NV12Image> picture, uint64_t atUs) {
             ScreenCapturer::Frame frame;
             frame.pixelBuffer = std::move(picture);
             frame.capturedAtUs = atUs;
             f.pipeline.captured(frame);
         };
         captured(older, 10);
         captured(newer, 20);
         // A repair read the last picture just before the newer capture came.
         f.pipeline.submit(older, MediaTime(), 30);
         ASSERT_EQ(f.encoder->pictures.size(), 3u);
         EXPECT_EQ(f.encoder->pictures[2], newer);
         EXPECT_EQ(f.encoder->encoded[2], 30u);
     }},
    {"ACaptureTimeNeverGoesBack",
     [](Fixture& f) {
         // A repair re-sends the last picture as captured now; a capture taken a moment before
         // that and delivered after it must not reach the device as an older picture.
         const auto first = std::make_shared<const NV12Image>(16, 16);
         const auto second = std::make_shared<const NV12Image>(16, 16);
         f.clock->advance(100us);
         ScreenCapturer::Frame frame;
         frame.pixelBuffer = first;
         frame.capturedAtUs = 10;
         f.pipeline.captured(frame);
         f.pipeline.submit(first, MediaTime(), 50);
         f.outputAll();
         f.link->complete(0, true);
         f.link->complete(1, true);
         frame.pixelBuffer = second;
         frame.capturedAtUs = 40;
         f.pipeline.captured(frame);
         ASSERT_EQ(f.encoder->pictures.size(), 3u);
         EXPECT_EQ(f.encoder->pictures[2], second);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{10, 50, 50}));
     }},
    {"ThreeFramesWhileTwoFlyLeaveTheNewestForTheFirstCompletion",
     [](Fixture& f) {
         f.submit(1);
         f.submit(2);
         f.outputAll();
         ASSERT_EQ(f.link->sent.size(), 2u);
         f.submit(3);
         f.submit(4);
         f.submit(5);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{1, 2}));
         EXPECT_EQ(f.pipeline.counters().skippedTotal, 2);
         f.link->complete(1, true);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{1, 2, 5}));
         EXPECT_FALSE(f.pipeline.counters().hasPending);
         // Nothing is left for the other completion.
         f.link->complete(0, true);
         EXPECT_EQ(f.encoder->encoded.size(), 3u);
     }},
    {"AFrameStoredAsTheFlightEmptiesIsDeliveredBySubmitItself",
     [](Fixture& f) {
         f.link->scriptedInFlight = {2}; // full at the first look, empty at the second
         f.submit(7);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{7}));
         EXPECT_FALSE(f.pipeline.counters().hasPending);
     }},
    {"ADirectDeliveryDropsAnOlderPendingFrame",
     [](Fixture& f) {
         // Over TCP a drop does not release the pending frame, so the flight has room while an
         // older frame still waits; the newer frame goes first and the old one must never
         // follow it.
         f.link->transport = HostLink::Transport::tcp;
         f.submit(1);
         f.submit(2);
         f.outputAll();
         f.submit(3);
         f.link->complete(0, false);
         f.submit(4);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{1, 2, 4}));
         EXPECT_EQ(f.pipeline.counters().skippedTotal, 1);
         EXPECT_FALSE(f.pipeline.counters().hasPending);
         f.outputAll();
         f.link->complete(1, true);
         f.link->complete(2, true);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{1, 2, 4}));
     }},
    {"ARepeatedOlderPictureLeavesANewerPendingFrameWaiting",
     [](Fixture& f) {
         f.submit(10);
         f.submit(20);
         f.outputAll();
         f.submit(30);
         f.link->scriptedInFlight = {1};
         f.submit(5); // a re-sent picture older than the waiting one
         EXPECT_TRUE(f.pipeline.counters().hasPending);
         EXPECT_EQ(f.pipeline.counters().skippedTotal, 0);
         f.link->complete(0, true);
         // The re-sent picture goes out with no earlier capture time than the last one sent.
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{10, 20, 20, 30}));
     }},
    {"AFrameTheEncoderNeverReturnsStopsCountingAsBusyAfter200ms",
     [](Fixture& f) {
         const uint64_t t0 = f.clock->nowUs();
         EXPECT_FALSE(f.pipeline.h264Busy(t0));
         f.submit(1);
         EXPECT_TRUE(f.pipeline.h264Busy(t0));
         EXPECT_TRUE(f.pipeline.h264Busy(t0 + 199'999));
         EXPECT_FALSE(f.pipeline.h264Busy(t0 + 200'000));
         // A second frame does not restart the window; an output that leaves one inside does.
         f.clock->advance(150ms);
         f.submit(2);
         EXPECT_FALSE(f.pipeline.h264Busy(t0 + 200'000));
         f.clock->advance(100ms);
         f.output(1);
         EXPECT_EQ(f.pipeline.counters().h264Pending, 1);
         EXPECT_TRUE(f.pipeline.h264Busy(t0 + 449'999));
         EXPECT_FALSE(f.pipeline.h264Busy(t0 + 450'000));
         f.output(2);
         EXPECT_FALSE(f.pipeline.h264Busy(t0 + 250'000));
     }},
    {"AFrameTheEncoderSkippedIsForgottenOnceALaterOneComesBack",
     [](Fixture& f) {
         // The first picture never comes back; the second does. Nothing is left inside, so the
         // next change is not held back as if the encoder were still busy.
         f.submit(1);
         f.submit(2);
         EXPECT_EQ(f.pipeline.counters().h264Pending, 2);
         f.clock->advance(100ms);
         f.output(2);
         EXPECT_EQ(f.pipeline.counters().h264Pending, 0);
         EXPECT_FALSE(f.pipeline.h264Busy(f.clock->nowUs()));
         // In order, without a gap, each output takes its own picture only.
         f.submit(3);
         f.submit(4);
         f.output(3);
         EXPECT_EQ(f.pipeline.counters().h264Pending, 1);
         EXPECT_TRUE(f.pipeline.h264Busy(f.clock->nowUs()));
     }},
    {"WithoutAnEncoderAFrameOnlyCountsAsPending",
     [](Fixture& f) {
         f.pipeline.setEncoder(nullptr);
         f.submit(1);
         EXPECT_EQ(f.pipeline.counters().h264Pending, 1);
         EXPECT_TRUE(f.encoder->encoded.empty());
         f.pipeline.captureRestarting();
         EXPECT_EQ(f.pipeline.counters().h264Pending, 0);
     }},
    {"TheKeyframeBudgetIsTwoFrameIntervalsAtThePace",
     [](Fixture&) {
         EXPECT_EQ(VideoPipeline::keyframeBudgetBytes(60, 200), 833'333);
         EXPECT_EQ(VideoPipeline::keyframeBudgetBytes(0, 8), 2'000'000);
         EXPECT_EQ(VideoPipeline::keyframeBudgetBytes(30, std::numeric_limits<double>::infinity()),
                   std::nullopt);
         EXPECT_EQ(VideoPipeline::keyframeBudgetBytes(30, std::nan("")), std::nullopt);
     }},
    {"EachOutputIsOneMediaFrameUnderTheNextIdentifier",
     [](Fixture& f) {
         f.output(100, true);
         f.output(200, false, 7);
         f.output(300, false, std::nullopt, true);
         ASSERT_EQ(f.link->sent.size(), 3u);
         const VXMediaHeader key = f.link->header(0);
         EXPECT_EQ(key.streamID, VXMediaHeader::videoStream);
         EXPECT_EQ(key.flags, VXMediaHeader::keyframe | VXMediaHeader::parameterSets);
         EXPECT_EQ(key.packetIndex, 0);
         EXPECT_EQ(key.packetCount, 1);
         EXPECT_EQ(key.frameID, 1u);
         EXPECT_EQ(key.captureTsUs, 100u);
         EXPECT_EQ(key.fecCount, 0);
         EXPECT_TRUE(f.link->sent[0].keyframe);
         EXPECT_EQ(Bytes(f.link->sent[0].message.begin() + VXMediaHeader::length,
                         f.link->sent[0].message.end()),
                   (Bytes{0, 0, 0, 1, 0x65, 100}));
         EXPECT_EQ(f.link->header(1).flags, VXMediaHeader::ltr);
         EXPECT_EQ(f.link->header(1).frameID, 2u);
         EXPECT_FALSE(f.link->sent[1].keyframe);
         EXPECT_EQ(f.link->header(2).flags, VXMediaHeader::recovery);
         EXPECT_EQ(f.link->header(2).frameID, 3u);
         EXPECT_EQ(f.pipeline.counters().h264FramesTotal, 3);
         EXPECT_EQ(f.pipeline.counters().h264BytesTotal, 18);
     }},
    {"After257TokensTheOldestIsGoneAndTheNewestKept",
     [](Fixture& f) {
         for (int64_t i = 1; i <= 257; ++i)
             f.output(uint64_t(i), false, 1000 + i);
         EXPECT_EQ(f.pipeline.counters().ltrTokens, 256u);
         EXPECT_EQ(f.pipeline.ltrToken(1), std::nullopt);
         EXPECT_EQ(f.pipeline.ltrToken(2), 1002);
         EXPECT_EQ(f.pipeline.ltrToken(257), 1257);
     }},
    {"AKeyframeClearsTheTokensAndEndsTheThrottlesPendingKeyframe",
     [](Fixture& f) {
         f.output(1, false, 5);
         f.pipeline.requestKeyframeThrottled();
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         f.clock->advance(400ms);
         f.pipeline.requestKeyframeThrottled(); // joins the one not yet encoded
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         f.output(2, true);
         EXPECT_EQ(f.pipeline.counters().ltrTokens, 0u);
         f.pipeline.requestKeyframeThrottled();
         EXPECT_EQ(f.encoder->keyframeRequests, 2);
     }},
    {"AKeyframeOfAPictureAlreadyInTheEncoderLeavesTheRequestedOnePending",
     [](Fixture& f) {
         // The encoder's own first keyframe is still being coded when a keyframe is asked for.
         f.submit(1);
         f.pipeline.requestKeyframeThrottled();
         f.submit(2);
         f.output(1, true);
         f.clock->advance(50ms);
         f.pipeline.requestKeyframeThrottled(); // joins the one picture 2 carries
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         f.clock->advance(300ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 1) << "a postponed keyframe went after all";
         f.output(2, true);
         f.pipeline.requestKeyframeThrottled();
         EXPECT_EQ(f.encoder->keyframeRequests, 2);
     }},
    {"AKeyframeAskedTooSoonIsPostponedToTheEndOfTheInterval",
     [](Fixture& f) {
         f.pipeline.requestKeyframeThrottled();
         f.output(1, true);
         f.clock->advance(100ms);
         f.pipeline.requestKeyframeThrottled();
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         f.clock->advance(199ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         f.clock->advance(1ms);
         EXPECT_EQ(f.encoder->keyframeRequests, 2);
     }},
    {"OnTcpADroppedFrameAsksForAKeyframeAndHoldsThePendingFrame",
     [](Fixture& f) {
         f.link->transport = HostLink::Transport::tcp;
         f.submit(1);
         f.submit(2);
         f.outputAll();
         f.submit(3);
         f.link->complete(0, false);
         EXPECT_EQ(f.encoder->keyframeRequests, 1);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{1, 2}));
         EXPECT_TRUE(f.pipeline.counters().hasPending);
     }},
    {"OnQuicADroppedFrameOnlyLetsThePendingFrameThrough",
     [](Fixture& f) {
         f.submit(1);
         f.submit(2);
         f.outputAll();
         f.submit(3);
         f.link->complete(0, false);
         EXPECT_EQ(f.encoder->keyframeRequests, 0);
         EXPECT_EQ(f.encoder->encoded, (std::vector<uint64_t>{1, 2, 3}));
     }},
    {"ANewEncoderForgetsTheTokensAndTakesTheNextFrames",
     [](Fixture& f) {
         f.output(1, false, 9);
         std::weak_ptr<ScriptedEncoder> old = f.encoder;
         auto replacement = std::make_shared<ScriptedEncoder>();
         std::shared_ptr<VideoPipeline::Encoder> held = f.pipeline.encoder();
         f.pipeline.setEncoder(replacement);
         f.encoder.reset();
         // Still in use elsewhere: it lives on until that user lets go.
         EXPECT_FALSE(old.expired());
         held.reset();
         EXPECT_TRUE(old.expired());
         EXPECT_EQ(f.pipeline.counters().ltrTokens, 0u);
         f.submit(2);
         EXPECT_EQ(replacement->encoded, (std::vector<uint64_t>{2}));
     }},
};

class VideoPipelineTest : public testing::TestWithParam<Case> {};

TEST_P(VideoPipelineTest, Runs) {
    Fixture f;
    GetParam().run(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoPipelineTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

/// An estimator that notes how many media frames were on the link when each picture reached it.
class WatchingEstimator final : public VideoPipeline::Encoder {
public:
    explicit WatchingEstimator(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
    void encode(std::shared_ptr<const NV12Image>, MediaTime, uint64_t) override {
        framesOnLink.push_back(link_->sent.size());
    }
    void requestKeyframe() override {}
    std::vector<size_t> framesOnLink;

private:
    std::shared_ptr<FakeLink> link_;
};

TEST(VideoPipelineDeltaTest, TheEstimatorSeesAChangedPictureOnlyOnceItsDeltaIsOnTheLink) {
    Fixture f;
    auto delta = std::make_shared<DeltaSession>(DeltaPolicy::Mode::on,
                                                DirtyRegionPlanner(DirtyRegionPlanner::Config{}),
                                                DeltaPolicy(DeltaPolicy::Config{}),
                                                VXDeltaCodec::lz4, false);
    delta->setClientSupportsDelta(true);
    f.pipeline.setDeltaSession(delta);
    auto estimator = std::make_shared<WatchingEstimator>(f.link);
    f.pipeline.setEstimator(estimator);
    auto capture = [&](std::shared_ptr<NV12Image> picture) {
        ScreenCapturer::Frame frame;
        frame.pixelBuffer = std::move(picture);
        frame.capturedAtUs = f.clock->nowUs();
        f.pipeline.captured(frame);
    };
    // A plain screen, then the same with a mark in one cell.
    auto screen = [](bool marked) {
        auto p = std::make_shared<NV12Image>(256, 128);
        std::fill_n(p->y(), p->yStride() * 128, uint8_t(200));
        std::fill_n(p->uv(), p->uvStride() * 64, uint8_t(128));
        for (int row = 40; marked && row < 56; ++row)
            std::fill_n(p->y() + row * p->yStride() + 64, 16, uint8_t(20));
        return p;
    };
    capture(screen(false));
    f.outputAll();
    ASSERT_EQ(f.link->sent.size(), 1u);
    f.link->complete(0, true);
    // The same screen sent again (a repair the device asked for) changes nothing: what H.264
    // would cost it says nothing of what a change costs.
    delta->forceFullFrame();
    f.pipeline.resubmitLast();
    f.outputAll();
    ASSERT_EQ(f.link->sent.size(), 2u);
    f.link->complete(1, true);

    f.clock->advance(20ms);
    capture(screen(true));
    ASSERT_EQ(f.link->sent.size(), 3u);
    ASSERT_TRUE(f.link->header(2).flags & VXMediaHeader::delta);
    // Waking the encoder that only estimates must not hold the delta back.
    EXPECT_EQ(estimator->framesOnLink, (std::vector<size_t>{0, 3}));
}

} // namespace
} // namespace vx
