// The encoder's decisions (keyframes, refreshes, acknowledgements, quantiser floors) driven
// through a scripted session, which records what it was told and answers as it is scripted.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "VXHostKit/streaming/H264Encoder.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

struct Submitted {
    EncodeOptions options;
    uint64_t ptsUs = 0;
};

class ScriptedSession : public VideoEncoderSession {
public:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<std::string, EncoderPropertyValue>> properties;
        std::vector<Submitted> frames;
        bool acceptLTR = true;
        std::string refuse; // a property key answered with -2
        int32_t prepareStatus = 0;
        size_t keyframeBytes = 1000; // size of the units of keyframes
        std::deque<size_t> nextKeyframeBytes;
        bool dropNext = false;
        bool gate = false; // while set, encode waits
        int64_t nextToken = 100;
        int32_t window = 16;
    };

    explicit ScriptedSession(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    int32_t setProperty(std::string_view key, const EncoderPropertyValue& value) override {
        std::lock_guard lock(s_->m);
        s_->properties.emplace_back(std::string(key), value);
        if (key == s_->refuse) return -2;
        if (key == EncoderProperty::longTermReferences) return s_->acceptLTR ? 0 : -7;
        return 0;
    }
    int32_t prepare() override { return s_->prepareStatus; }
    int32_t referenceWindow() const override { return s_->window; }
    std::expected<std::optional<EncodedPicture>, int32_t>
    encode(const NV12Image&, uint64_t ptsUs, const EncodeOptions& options) override {
        std::unique_lock lock(s_->m);
        s_->frames.push_back({options, ptsUs});
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return !s_->gate; });
        if (std::exchange(s_->dropNext, false)) return std::optional<EncodedPicture>{};
        size_t bytes = 200;
        if (options.forceKeyframe) {
            bytes = s_->keyframeBytes;
            if (!s_->nextKeyframeBytes.empty()) {
                bytes = s_->nextKeyframeBytes.front();
                s_->nextKeyframeBytes.pop_front();
            }
        }
        // One NAL unit with a 4-byte length: the start-code form has the same size.
        units_.assign(bytes, 0x11);
        const uint32_t n = uint32_t(bytes - 4);
        units_[0] = uint8_t(n >> 24);
        units_[1] = uint8_t(n >> 16);
        units_[2] = uint8_t(n >> 8);
        units_[3] = uint8_t(n);
        units_[4] = options.forceKeyframe ? 0x65 : 0x41;
        EncodedPicture picture;
        picture.units = units_;
        picture.keyframe = options.forceKeyframe;
        picture.ltrToken = s_->nextToken++;
        return std::optional<EncodedPicture>(picture);
    }

private:
    std::shared_ptr<Shared> s_;
    std::vector<uint8_t> units_;
};

class Outputs {
public:
    void operator()(H264Encoder::Output o) {
        std::lock_guard lock(m_);
        list_.push_back(std::move(o));
        cv_.notify_all();
    }
    H264Encoder::Output at(size_t i) {
        std::unique_lock lock(m_);
        EXPECT_TRUE(cv_.wait_for(lock, 2s, [&] { return list_.size() > i; })) << "output " << i;
        return list_.size() > i ? list_[i] : H264Encoder::Output{};
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<H264Encoder::Output> list_;
};

class H264EncoderLogic : public ::testing::Test {
protected:
    std::unique_ptr<H264Encoder> make(H264Encoder::Config config = {64, 64}) {
        auto e = H264Encoder::create(config, std::make_unique<ScriptedSession>(s_));
        EXPECT_TRUE(e) << (e ? "" : e.error().domain);
        if (!e) return nullptr;
        (*e)->onOutput = std::ref(outputs_);
        return std::move(*e);
    }
    /// Submits a frame captured at `us` and waits for its output.
    H264Encoder::Output frame(H264Encoder& e, uint64_t us) {
        e.encode(picture_, MediaTime::microseconds(int64_t(us)), us);
        return outputs_.at(produced_++);
    }
    /// The options the session saw for the last frame.
    EncodeOptions lastOptions() {
        std::lock_guard lock(s_->m);
        return s_->frames.back().options;
    }
    std::vector<EncoderPropertyValue> valuesOf(std::string_view key) {
        std::lock_guard lock(s_->m);
        std::vector<EncoderPropertyValue> out;
        for (auto& [k, v] : s_->properties)
            if (k == key) out.push_back(v);
        return out;
    }

    std::shared_ptr<ScriptedSession::Shared> s_ = std::make_shared<ScriptedSession::Shared>();
    std::shared_ptr<const NV12Image> picture_ = std::make_shared<NV12Image>(64, 64);
    Outputs outputs_;
    size_t produced_ = 0;
};

constexpr uint64_t kSecond = 1'000'000;

TEST(KeyframeGovernor, StepsTheFloorAgainstTheBudget) {
    struct Step {
        int64_t bytes;
        int64_t floorAfter;
    };
    // Budget 100,000 bytes.
    const Step steps[] = {
        {130'000, 26}, {40'000, 0},   {70'000, 0},   {100'000, 0}, {100'001, 26},
        {130'000, 29}, {130'000, 32}, {130'000, 32}, {50'000, 32}, {49'999, 29},
    };
    KeyframeGovernor g;
    EXPECT_EQ(g.floorQP(), 0);
    for (const auto& s : steps) {
        g.observe(s.bytes, 100'000);
        EXPECT_EQ(g.floorQP(), s.floorAfter) << s.bytes;
    }
}

TEST_F(H264EncoderLogic, SetsUpTheSessionInOrderAndWarnsAboutRefusedProperties) {
    s_->refuse = std::string(EncoderProperty::profile);
    H264Encoder::Config config(64, 64);
    config.bitrateKbps = 8000;
    config.fps = 30;
    ::testing::internal::CaptureStderr();
    auto e = make(config);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_EQ(err, "aviso: VT propriedade profile falhou (-2)\n");
    std::vector<std::string> keys;
    for (auto& [k, v] : s_->properties)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"real-time", "profile", "frame-reordering",
                                              "average-bitrate", "data-rate-limit",
                                              "expected-frame-rate", "speed-over-quality",
                                              "long-term-references", "max-keyframe-interval"}));
    EXPECT_EQ(valuesOf(EncoderProperty::averageBitRate)[0],
              EncoderPropertyValue(int64_t(8'000'000)));
    EXPECT_EQ(valuesOf(EncoderProperty::dataRateLimit)[0],
              EncoderPropertyValue(std::pair<double, double>(1'500'000, 1.0)));
    // With long-term references the encoder makes no keyframes of its own.
    EXPECT_EQ(valuesOf(EncoderProperty::maxKeyframeInterval)[0], EncoderPropertyValue(int64_t(0)));
    EXPECT_TRUE(e->ltrEnabled());

    e->setBitrate(2000);
    frame(*e, 0);
    EXPECT_EQ(valuesOf(EncoderProperty::averageBitRate).back(),
              EncoderPropertyValue(int64_t(2'000'000)));
    EXPECT_EQ(valuesOf(EncoderProperty::dataRateLimit).back(),
              EncoderPropertyValue(std::pair<double, double>(375'000, 1.0)));
}

TEST_F(H264EncoderLogic, RefusedLongTermReferencesLeaveKeyframesToTheSession) {
    s_->acceptLTR = false;
    ::testing::internal::CaptureStderr();
    auto e = make();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "aviso: LTR indisponível no encoder (-7); perda = keyframe\n");
    EXPECT_FALSE(e->ltrEnabled());
    EXPECT_EQ(valuesOf(EncoderProperty::maxKeyframeInterval)[0], EncoderPropertyValue(int64_t(10)));
    EXPECT_TRUE(frame(*e, 0).keyframe);
    e->acknowledgeLTR({7});
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    EXPECT_FALSE(e->requestLTRRefresh());
    // No periodic keyframes of the encoder's own: the session keeps time.
    EXPECT_FALSE(frame(*e, 30 * kSecond).keyframe);
    EXPECT_EQ(e->periodicKeyframes(), 0);
    EXPECT_TRUE(lastOptions().acknowledgedLTRTokens.empty());
}

TEST_F(H264EncoderLogic, AFailedSessionIsAnEncodeError) {
    s_->prepareStatus = -12902;
    auto e = H264Encoder::create({64, 64}, std::make_unique<ScriptedSession>(s_));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), (DomainError{"vx.encode", -12902, ""}));
}

TEST_F(H264EncoderLogic, PeriodicResynchronisationIsAKeyframeUntilSomethingWasAcknowledged) {
    auto e = make();
    auto first = frame(*e, 5 * kSecond);
    EXPECT_TRUE(first.keyframe);
    EXPECT_EQ(first.ptsUs, 5 * kSecond);
    EXPECT_FALSE(frame(*e, 14 * kSecond).keyframe);
    // Ten seconds after the last resynchronisation, nothing acknowledged: a keyframe.
    auto periodic = frame(*e, 15 * kSecond);
    EXPECT_TRUE(periodic.keyframe);
    EXPECT_EQ(e->periodicKeyframes(), 1);

    EXPECT_FALSE(e->requestLTRRefresh());
    e->acknowledgeLTR({});
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    ASSERT_TRUE(periodic.ltrToken);
    e->acknowledgeLTR({*periodic.ltrToken});
    EXPECT_TRUE(e->hasAcknowledgedLTR());
    auto plain = frame(*e, 16 * kSecond);
    EXPECT_FALSE(plain.recovery);
    EXPECT_EQ(lastOptions().acknowledgedLTRTokens, (std::vector<int64_t>{*periodic.ltrToken}));
    // Now the periodic point is a refresh against the acknowledged reference.
    auto refresh = frame(*e, 25 * kSecond);
    EXPECT_FALSE(refresh.keyframe);
    EXPECT_TRUE(refresh.recovery);
    EXPECT_TRUE(lastOptions().forceLTRRefresh);
    EXPECT_EQ(e->periodicRefreshes(), 1);
    // A capture time before the last point counts as elapsed.
    EXPECT_FALSE(frame(*e, 26 * kSecond).recovery);
    EXPECT_TRUE(frame(*e, 3 * kSecond).recovery);
}

TEST_F(H264EncoderLogic, AnIntervalOfZeroSecondsBehavesAsOne) {
    H264Encoder::Config config(64, 64);
    config.keyframeIntervalSeconds = 0;
    auto e = make(config);
    frame(*e, 0);
    EXPECT_FALSE(frame(*e, kSecond - 1).keyframe);
    EXPECT_TRUE(frame(*e, kSecond).keyframe);
}

TEST_F(H264EncoderLogic, RequestedRefreshCarriesTheTokensOnceAndAKeyframeRequestWins) {
    auto e = make();
    const int64_t first = *frame(*e, 0).ltrToken;
    e->acknowledgeLTR({first});
    EXPECT_TRUE(e->requestLTRRefresh());
    auto refresh = frame(*e, 1000);
    EXPECT_TRUE(refresh.recovery);
    EXPECT_TRUE(lastOptions().forceLTRRefresh);
    EXPECT_EQ(lastOptions().acknowledgedLTRTokens, (std::vector<int64_t>{first}));
    const int64_t third = *frame(*e, 2000).ltrToken;
    EXPECT_TRUE(lastOptions().acknowledgedLTRTokens.empty());
    EXPECT_FALSE(lastOptions().forceLTRRefresh);

    // Both requests pending: a keyframe without the refresh option.
    e->acknowledgeLTR({*refresh.ltrToken, third});
    EXPECT_TRUE(e->requestLTRRefresh());
    e->requestKeyframe();
    auto key = frame(*e, 3000);
    EXPECT_TRUE(key.keyframe);
    EXPECT_FALSE(key.recovery);
    EXPECT_FALSE(lastOptions().forceLTRRefresh);
    // The keyframe reset what had been acknowledged.
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    EXPECT_FALSE(e->requestLTRRefresh());
}

TEST_F(H264EncoderLogic, AKeyframeOutputClearsAcknowledgementsNotYetHandedOver) {
    auto e = make();
    const int64_t before = *frame(*e, 0).ltrToken;
    // A keyframe is held inside the session while the token of a frame before it arrives.
    e->requestKeyframe();
    {
        std::lock_guard lock(s_->m);
        s_->gate = true;
    }
    e->encode(picture_, {}, 1000);
    {
        std::unique_lock lock(s_->m);
        s_->cv.wait(lock, [&] { return s_->frames.size() == 2; });
    }
    e->acknowledgeLTR({before});
    // A refresh asked now would come after the keyframe, which ends every reference before it.
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    EXPECT_FALSE(e->requestLTRRefresh());
    {
        std::lock_guard lock(s_->m);
        s_->gate = false;
        s_->cv.notify_all();
    }
    EXPECT_TRUE(outputs_.at(produced_++).keyframe);
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    frame(*e, 2000);
    EXPECT_TRUE(lastOptions().acknowledgedLTRTokens.empty());
    EXPECT_FALSE(lastOptions().forceLTRRefresh);
}

TEST_F(H264EncoderLogic, ARefreshIsOfferedOnlyWhileTheAcknowledgedFrameStaysInTheWindow) {
    s_->window = 4;
    auto e = make();
    frame(*e, 0);
    const int64_t acked = *frame(*e, kSecond).ltrToken;
    e->acknowledgeLTR({acked});
    // The refresh must find the acknowledged frame among the window's newest: at most three
    // frames may be coded after it, counting those still queued when the refresh is asked.
    uint64_t t = kSecond;
    for (int after = 0; after < 3; ++after) {
        EXPECT_TRUE(e->hasAcknowledgedLTR()) << after;
        frame(*e, t += 1000);
    }
    EXPECT_TRUE(e->hasAcknowledgedLTR());
    {
        std::lock_guard lock(s_->m);
        s_->gate = true;
    }
    e->encode(picture_, {}, t += 1000); // held in the session
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    EXPECT_FALSE(e->requestLTRRefresh());
    {
        std::lock_guard lock(s_->m);
        s_->gate = false;
        s_->cv.notify_all();
    }
    outputs_.at(produced_++);
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    // The periodic point then needs a keyframe; a new acknowledgement makes it a refresh again.
    auto periodic = frame(*e, 12 * kSecond);
    EXPECT_TRUE(periodic.keyframe);
    EXPECT_EQ(e->periodicKeyframes(), 1);
    e->acknowledgeLTR({acked}); // from before the keyframe: unknown now
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    e->acknowledgeLTR({*periodic.ltrToken});
    EXPECT_TRUE(e->hasAcknowledgedLTR());
    EXPECT_TRUE(frame(*e, 23 * kSecond).recovery);
    EXPECT_EQ(e->periodicRefreshes(), 1);
}

TEST_F(H264EncoderLogic, KeyframeFloorsFollowTheGovernorAndThumbnailRequests) {
    auto e = make();
    // Without a budget: no governor floor.
    EXPECT_EQ(frame(*e, 0).floorQP, 0);
    e->setKeyframeBudgetBytes(100'000);
    struct Step {
        size_t bytes;
        int64_t floorOfThisKeyframe;
        int64_t floorAfter;
    };
    const Step steps[] = {
        {130'000, 0, 26}, {40'000, 26, 0}, {70'000, 0, 0}, {130'000, 0, 26}, {130'000, 26, 29}};
    uint64_t t = 1000;
    for (const auto& s : steps) {
        {
            std::lock_guard lock(s_->m);
            s_->nextKeyframeBytes.push_back(s.bytes);
        }
        e->requestKeyframe();
        auto out = frame(*e, t += 1000);
        EXPECT_TRUE(out.keyframe);
        EXPECT_EQ(out.annexB.size(), s.bytes);
        EXPECT_EQ(out.floorQP, s.floorOfThisKeyframe);
        EXPECT_EQ(e->keyframeFloorQP(), s.floorAfter);
        EXPECT_EQ(frame(*e, t += 1000).floorQP, 0); // other frames carry no floor
    }
    // At level 2 (29), with keyframes that leave the level alone: a thumbnail floor above it
    // wins once; one below it does not.
    {
        std::lock_guard lock(s_->m);
        s_->keyframeBytes = 70'000;
    }
    e->requestThumbnailKeyframe(30);
    EXPECT_EQ(frame(*e, t += 1000).floorQP, 30);
    e->requestKeyframe();
    EXPECT_EQ(frame(*e, t += 1000).floorQP, 29);
    e->requestThumbnailKeyframe(20);
    EXPECT_EQ(frame(*e, t += 1000).floorQP, 29);
    // Without a budget the thumbnail floor alone applies.
    e->setKeyframeBudgetBytes(std::nullopt);
    e->requestThumbnailKeyframe(20);
    EXPECT_EQ(frame(*e, t += 1000).floorQP, 20);
    e->requestKeyframe();
    EXPECT_EQ(frame(*e, t += 1000).floorQP, 0);
}

TEST_F(H264EncoderLogic, TheFloorStaysOnTheSessionUntilTheFlooredKeyframeCameBack) {
    auto e = make();
    frame(*e, 0);
    e->requestThumbnailKeyframe(40);
    {
        std::lock_guard lock(s_->m);
        s_->gate = true;
    }
    // The floored keyframe is held in the session while two more frames are submitted.
    e->encode(picture_, {}, 1000);
    {
        std::unique_lock lock(s_->m);
        s_->cv.wait(lock, [&] { return s_->frames.size() == 2; });
    }
    e->encode(picture_, {}, 2000);
    e->encode(picture_, {}, 3000);
    {
        std::lock_guard lock(s_->m);
        s_->gate = false;
        s_->cv.notify_all();
    }
    EXPECT_EQ(outputs_.at(1).floorQP, 40);
    outputs_.at(3);
    produced_ = 4;
    // Set once for the keyframe, not reset for the two frames submitted before it came back.
    EXPECT_EQ(valuesOf(EncoderProperty::minQP), (std::vector<EncoderPropertyValue>{int64_t(40)}));
    frame(*e, 4000);
    EXPECT_EQ(valuesOf(EncoderProperty::minQP),
              (std::vector<EncoderPropertyValue>{int64_t(40), int64_t(1)}));
    frame(*e, 5000);
    EXPECT_EQ(valuesOf(EncoderProperty::minQP).size(), 2u);
}

TEST_F(H264EncoderLogic, AKeyframeTheSessionDroppedIsRequestedAgain) {
    auto e = make();
    {
        std::lock_guard lock(s_->m);
        s_->dropNext = true;
    }
    e->encode(picture_, {}, 0); // the first frame, a keyframe, produces nothing
    // A rate change queued behind it shows when the encoder's queue has dealt with the drop.
    e->setBitrate(5000);
    for (int i = 0; i < 200 && valuesOf(EncoderProperty::averageBitRate).size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    auto next = frame(*e, 1000);
    EXPECT_TRUE(next.keyframe);
    EXPECT_FALSE(frame(*e, 2000).keyframe);
}

} // namespace
} // namespace vx
