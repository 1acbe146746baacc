// The daemon's answer to a loss with the real encoder behind the video pipeline: a refresh while
// the device's newest acknowledged frame is still within the encoder's reference window, a
// keyframe once it has fallen out of it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "VXHostKit/streaming/H264Encoder.h"
#include "VXWire/media/VXMediaHeader.h"
#include "apps/vx-host-proto/video/KeyframeControl.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"
#include "support/ManualClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

/// Takes every frame at once and keeps its header.
class RecordingLink final : public VideoPipeline::Link {
public:
    int64_t mediaInFlight() const override { return 0; }
    std::optional<HostLink::Transport> active() const override { return HostLink::Transport::quic; }
    void sendMedia(Bytes message, bool, std::function<void()>, std::function<void()>) override {
        std::lock_guard l(m_);
        headers_.push_back(*VXMediaHeader::parse(message));
        cv_.notify_all();
    }
    /// The header of the `n`th frame sent, waiting for it.
    std::optional<VXMediaHeader> header(size_t n) {
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, 10s, [&] { return headers_.size() > n; })) return std::nullopt;
        return headers_[n];
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<VXMediaHeader> headers_;
};

std::shared_ptr<NV12Image> picture(int i) {
    auto img = std::make_shared<NV12Image>(320, 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            img->y()[size_t(y) * img->yStride() + size_t(x)] = uint8_t(16 + (x + y + i * 5) % 200);
    for (int y = 0; y < img->chromaHeight(); ++y)
        for (int x = 0; x < img->chromaWidth() * 2; ++x)
            img->uv()[size_t(y) * img->uvStride() + size_t(x)] = 128;
    return img;
}

TEST(KeyframeRecovery, ARefreshWhileTheAcknowledgementIsInTheWindowAKeyframeAfter) {
    struct Case {
        int framesAfterAck;
        bool refresh;
    };
    // The window holds 16 frames: the acknowledged one and what follows it up to the refresh.
    const Case cases[] = {{2, true}, {15, true}, {16, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} frames after the acknowledged one", c.framesAfterAck));
        auto link = std::make_shared<RecordingLink>();
        auto clock = std::make_shared<test::ManualClock>();
        DispatchQueue state{"vx.state"};
        VideoPipeline pipeline{link, state, clock, std::make_shared<StageStats>()};
        H264Encoder::Config config(320, 240);
        config.fps = 30;
        auto encoder = H264Encoder::create(config);
        ASSERT_TRUE(encoder);
        (*encoder)->onOutput = [&](H264Encoder::Output o) { pipeline.encoderOutput(std::move(o)); };
        pipeline.setEncoder(VideoPipeline::encoderOf(std::move(*encoder)));
        KeyframeControl control(
            pipeline, clock, 4000, [](std::string_view, nlohmann::json) {},
            [](const std::string&) {});
        control.sessionStarted();

        int sent = 0;
        auto next = [&] {
            pipeline.submit(picture(sent), MediaTime::microseconds(sent * 33'333), clock->nowUs());
            clock->advance(33'333us);
            return link->header(size_t(sent++));
        };
        auto first = next();
        ASSERT_TRUE(first && (first->flags & VXMediaHeader::keyframe));
        auto acked = next();
        ASSERT_TRUE(acked && (acked->flags & VXMediaHeader::ltr));
        control.ltrAcknowledged({acked->frameID});
        for (int i = 0; i < c.framesAfterAck; ++i)
            ASSERT_TRUE(next());

        // The device lost what came after: a plain request, a second after the connect keyframe.
        clock->advance(1s);
        EXPECT_TRUE(control.requestRecovery());
        auto repair = next();
        ASSERT_TRUE(repair);
        const auto counters = control.counters();
        if (c.refresh) {
            EXPECT_EQ(repair->flags & (VXMediaHeader::keyframe | VXMediaHeader::recovery),
                      VXMediaHeader::recovery);
            EXPECT_EQ(counters.recoveriesLTR, 1);
            EXPECT_EQ(counters.recoveriesKeyframe, 0);
        } else {
            EXPECT_TRUE(repair->flags & VXMediaHeader::keyframe);
            EXPECT_EQ(counters.recoveriesLTR, 0);
            EXPECT_EQ(counters.recoveriesKeyframe, 1);
        }
    }
}

} // namespace
} // namespace vx
