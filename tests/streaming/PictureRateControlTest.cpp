// Quantisers chosen for an x264 coding at fixed quantisers, against a model encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/video/PictureRateControl.h"

namespace vx {
namespace {

constexpr double kFps = 60;

// A screen whose pictures cost `content` bytes at quantiser 0, halving every 6 steps (a
// keyframe every 12), plus, for a picture coded finer than the screen was, a refinement of the
// whole screen that costs `refine` a step.
struct ModelScreen {
    double content;
    double keyframe = 2e6;
    double refine = 0;
    int screenQP = 51;

    size_t code(bool isKeyframe, int qp) const {
        if (isKeyframe) return size_t(keyframe * std::exp2(-qp / 12.0));
        double bytes = content * std::exp2(-qp / 6.0);
        if (qp < screenQP) bytes += refine * (screenQP - qp) * std::exp2(-qp / 12.0);
        return size_t(std::max(bytes, 100.0));
    }
};

struct Coded {
    int qp;
    size_t bytes;
};

// One picture through plan, codings and commit, as the session does it.
Coded codeOne(PictureRateControl& rc, ModelScreen& screen, bool keyframe, int floorQP = 0) {
    int qp = rc.plan(keyframe, floorQP);
    size_t bytes = screen.code(keyframe, qp);
    for (int attempt = 1;; ++attempt) {
        auto again = rc.judge(keyframe, qp, bytes, attempt);
        if (!again) break;
        qp = *again;
        bytes = screen.code(keyframe, qp);
    }
    rc.commit(keyframe, qp, bytes, 1.0);
    screen.screenQP = keyframe ? qp : std::min(screen.screenQP, qp);
    return {qp, bytes};
}

double mean(const std::vector<Coded>& v, size_t from) {
    double sum = 0;
    for (size_t i = from; i < v.size(); ++i)
        sum += double(v[i].bytes);
    return sum / double(v.size() - from);
}

TEST(PictureRateControl, ASteadyScreenSettlesAtTheRateInsideTheBucket) {
    struct Case {
        double bytesPerSecond, content;
    };
    for (const Case c : {Case{375'000, 1e6}, Case{1'500'000, 1e6}}) {
        SCOPED_TRACE(c.bytesPerSecond);
        PictureRateControl rc(1920 * 1080);
        const double bucket = c.bytesPerSecond / 2;
        rc.configure(c.bytesPerSecond, bucket, kFps);
        ModelScreen screen{c.content};
        codeOne(rc, screen, true);
        std::vector<Coded> coded;
        double leastCredit = bucket;
        for (int i = 0; i < 600; ++i) {
            coded.push_back(codeOne(rc, screen, false));
            leastCredit = std::min(leastCredit, rc.credit());
        }
        const double perFrame = c.bytesPerSecond / kFps;
        EXPECT_NEAR(mean(coded, 300), perFrame, 0.15 * perFrame);
        EXPECT_GT(leastCredit, 0);
        const auto [low, high] = std::minmax_element(coded.begin() + 480, coded.end(),
                                                     [](Coded a, Coded b) { return a.qp < b.qp; });
        EXPECT_LE(high->qp - low->qp, 3) << "the quantiser keeps still once settled";
    }
}

TEST(PictureRateControl, AQuarteredRateIsReachedAndQuantisersGoPast51) {
    PictureRateControl rc(1920 * 1080);
    rc.configure(1'500'000, 750'000, kFps);
    // Content that takes 2 kB a picture even at 51: a quarter of 25 kB is 6.25 kB, a sixteenth
    // 1.6 kB.
    ModelScreen screen{2e3 * std::exp2(51 / 6.0)};
    codeOne(rc, screen, true);
    std::vector<Coded> coded;
    for (int i = 0; i < 300; ++i)
        coded.push_back(codeOne(rc, screen, false));
    rc.configure(1'500'000 / 16, 750'000 / 16, kFps);
    std::vector<Coded> after;
    for (int i = 0; i < 300; ++i)
        after.push_back(codeOne(rc, screen, false));
    EXPECT_LT(mean(after, 150), 1.2 * 1'500'000 / 16 / kFps);
    EXPECT_GT(after.back().qp, 51);
    EXPECT_LE(after.back().qp, PictureRateControl::kMaxQP);
}

TEST(PictureRateControl, AKeyframeFarFromItsPlanIsCodedAgainTowardsIt) {
    PictureRateControl rc(1920 * 1080);
    rc.configure(1'500'000, 750'000, kFps);
    const int qp = rc.plan(true);
    // Three fifths of the bucket is the plan: 450 kB.
    struct Case {
        double bytes;
        int attempt;
        int direction; // +1 coarser, -1 finer, 0 kept
    };
    const Case cases[] = {
        {450e3, 1, 0},  {540e3, 1, 0},  {380e3, 1, 0}, // near the plan
        {900e3, 1, +1}, {200e3, 1, -1},                // far over, far under
        {900e3, 3, 0},                                 // no third coding again
    };
    for (const Case c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " B, attempt " << c.attempt);
        auto again = rc.judge(true, qp, size_t(c.bytes), c.attempt);
        if (c.direction == 0) {
            EXPECT_FALSE(again);
        } else {
            ASSERT_TRUE(again);
            EXPECT_EQ(*again > qp ? 1 : -1, c.direction);
        }
    }
}

TEST(PictureRateControl, ATwiceCodedKeyframeLandsBetweenItsCodings) {
    PictureRateControl rc(1920 * 1080);
    rc.configure(1'500'000, 750'000, kFps);
    // Grain: bytes halve every 5 steps, far faster than text's 12.
    const double k = 3e6 * std::exp2(20 / 5.0);
    auto grain = [&](int qp) { return size_t(k * std::exp2(-qp / 5.0)); };
    int qp = rc.plan(true);
    size_t bytes = grain(qp);
    for (int attempt = 1;; ++attempt) {
        auto again = rc.judge(true, qp, bytes, attempt);
        if (!again) break;
        qp = *again;
        bytes = grain(qp);
    }
    EXPECT_NEAR(double(bytes), 450e3, 0.35 * 450e3);
}

TEST(PictureRateControl, APredictedPictureIsCodedAgainOnlyWhenTheBucketCannotTakeIt) {
    PictureRateControl rc(1920 * 1080);
    rc.configure(1'500'000, 750'000, kFps);
    ModelScreen screen{4e6};
    codeOne(rc, screen, true);
    for (int i = 0; i < 120; ++i)
        codeOne(rc, screen, false);
    const int qp = rc.plan(false);
    const double room = rc.credit();
    EXPECT_FALSE(rc.judge(false, qp, 25'000, 1)) << "a picture at the rate";
    EXPECT_FALSE(rc.judge(false, qp, size_t(0.8 * room), 1)) << "much of the bucket, not most";
    auto again = rc.judge(false, qp, size_t(3 * room), 1);
    ASSERT_TRUE(again);
    EXPECT_GT(*again, qp);
    EXPECT_LE(*again, qp + 10) << "bytes fall ever faster towards the coarse end";
    EXPECT_FALSE(rc.judge(false, PictureRateControl::kMaxQP, size_t(3 * room), 1));
}

TEST(PictureRateControl, APictureLargerThanTheBucketIsPaidBeforeAnyFinerOne) {
    PictureRateControl rc(1920 * 1080);
    rc.configure(1'500'000, 750'000, kFps);
    ModelScreen screen{4e6};
    codeOne(rc, screen, true);
    for (int i = 0; i < 120; ++i)
        codeOne(rc, screen, false);
    const int before = rc.plan(false);
    rc.commit(false, before, 2'000'000, 1.0);
    EXPECT_LT(rc.credit(), 0);
    // Still content after it: nothing finer until the bucket has room again.
    ModelScreen still{0, 2e6, 20'000, before};
    int finest = PictureRateControl::kMaxQP;
    for (int i = 0; i < 1000 && rc.credit() < 0; ++i) {
        const Coded c = codeOne(rc, still, false);
        finest = std::min(finest, c.qp);
    }
    EXPECT_GE(rc.credit(), 0);
    EXPECT_GE(finest, before);
}

TEST(PictureRateControl, TheFloorHoldsKeyframesAndNotThePicturesAfterThem) {
    PictureRateControl rc(1920 * 1080);
    rc.configure(1'500'000, 750'000, kFps);
    ModelScreen screen{1e6}; // 25 kB a picture at 32
    const Coded key = codeOne(rc, screen, true, 45);
    EXPECT_GE(key.qp, 45);
    std::vector<Coded> after;
    for (int i = 0; i < 120; ++i)
        after.push_back(codeOne(rc, screen, false));
    EXPECT_LT(after.back().qp, 40) << "the rate allows far finer than the floor";
}

// A sharp first picture takes more than the bucket alone would give a keyframe; the pictures of
// its second pay for it, and that second and every later one stay within the cap, whatever the
// pictures after it cost.
TEST(PictureRateControl, ASharpFirstPictureIsPaidForWithinItsSecond) {
    // Predicted pictures: easy, about the rate, far beyond what the rate can hold.
    for (const double content : {1e5, 1e6, 1e7}) {
        SCOPED_TRACE(content);
        constexpr double kRate = 1'500'000, kBucket = kRate / 2;
        PictureRateControl rc(1920 * 1080, true);
        rc.configure(kRate, kBucket, kFps);
        ModelScreen screen{content};
        std::vector<Coded> coded{codeOne(rc, screen, true)};
        EXPECT_GT(double(coded[0].bytes), 0.6 * kBucket * 1.3) << "sharper than a keyframe";
        for (int i = 1; i < 240; ++i)
            coded.push_back(codeOne(rc, screen, false));
        double window = 0;
        for (size_t i = 0; i < coded.size(); ++i) {
            window += double(coded[i].bytes);
            if (i >= size_t(kFps)) window -= double(coded[i - size_t(kFps)].bytes);
            if (i + 1 >= size_t(kFps)) {
                EXPECT_LE(window, kRate + kBucket) << "ending at " << i;
            }
        }
    }
}

} // namespace
} // namespace vx
