/*
 * Plays scripted sequences of calls against a KeyframeThrottle and checks its answers. A request
 * for a keyframe is answered with now, with a later time, or with covered when a keyframe on its
 * way or just sent will serve it. The throttle learns of keyframes through forced, sessionStarted
 * and fire, of pictures entering the encoder through frameHandedOver, and of finished keyframes
 * through keyframeEncoded. Times are in microseconds and are passed in by the caller, so no test
 * has to wait.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "VXHostKit/streaming/KeyframeThrottle.h"

namespace vx {
namespace {

using Decision = KeyframeThrottle::Decision;

// One call on the throttle. Fields that do not belong to the kind keep their defaults and are not
// read.
struct Step {
    enum Kind { request, forced, fire, encoded, handedOver, session };
    Kind kind;
    // For encoded, 0 stands for no time given; the loop turns it into an empty optional.
    uint64_t atUs = 0;
    Decision want = Decision::covered(); // for request
    bool fired = false;                  // for fire
    std::optional<uint64_t> frame = {};  // for encoded: the picture's number, when known
};

TEST(KeyframeThrottle, Sequences) {
    using S = Step;
    // In the first case a keyframe goes at 1'000'000, so the request at 1'100'000 is put off to
    // 1'300'000 and the next one is covered by it. Once fired and encoded, the following slot is
    // 1'300'000 + 300'000 = 1'600'000. Where fire comes late, at 1'310'000, the interval runs from
    // then, giving 1'610'000.
    const struct {
        const char* name;
        // Pictures are numbered from 0 in the order they are handed over. With picture 0 already
        // in the encoder when a keyframe is forced, a keyframe numbered 0 leaves the forced one
        // pending, and only number 1 settles it. A keyframe encoded without a number settles
        // whatever is pending.
        std::vector<Step> steps;
    } cases[] = {
        {"at most one forced keyframe per interval, with one postponed",
         {
             {S::request, 1'000'000, Decision::now()},
             {S::encoded},
             {S::request, 1'100'000, Decision::at(1'300'000)},
             {S::request, 1'200'000, Decision::covered()},
             {S::fire, 1'300'000, {}, true},
             {S::fire, 1'300'000, {}, false}, // only once
             {S::request, 1'350'000, Decision::covered()},
             {S::encoded},
             {S::request, 1'350'000, Decision::at(1'600'000)},
         }},
        {"a pending keyframe covers requests until it is encoded, however long",
         {
             {S::request, 1'000'000, Decision::now()},
             {S::request, 9'000'000, Decision::covered()},
             {S::encoded},
             {S::request, 9'000'000, Decision::now()},
         }},
        {"the interval runs from the last forced keyframe",
         {
             {S::request, 1'000'000, Decision::now()},
             {S::encoded},
             {S::request, 1'299'999, Decision::at(1'300'000)},
             {S::fire, 1'310'000, {}, true},
             {S::encoded},
             {S::request, 1'609'999, Decision::at(1'610'000)},
         }},
        {"a request exactly one interval later goes at once",
         {
             {S::request, 1'000'000, Decision::now()},
             {S::encoded},
             {S::request, 1'300'000, Decision::now()},
         }},
        {"a keyframe forced elsewhere counts, and is pending",
         {
             {S::forced, 5'000'000},
             {S::request, 5'000'000, Decision::covered()},
             {S::encoded},
             {S::request, 5'100'000, Decision::at(5'300'000)},
         }},
        {"a keyframe of a picture handed over before the request is not the forced one",
         {
             {S::handedOver}, // picture 0, already in the encoder
             {S::request, 1'000'000, Decision::now()},
             {S::handedOver}, // picture 1 carries the forced keyframe
             {S::encoded, 0, {}, false, 0},
             {S::request, 1'050'000, Decision::covered()},
             {S::encoded, 0, {}, false, 1},
             {S::request, 1'100'000, Decision::at(1'300'000)},
         }},
        {"a session forced while a picture is in the encoder waits for a later one",
         {
             {S::handedOver},
             {S::handedOver},
             {S::forced, 2'000'000},
             {S::encoded, 0, {}, false, 1},
             {S::request, 2'010'000, Decision::covered()},
             {S::handedOver},
             {S::encoded, 0, {}, false, 2},
             {S::request, 2'400'000, Decision::now()},
         }},
        {"the opening request that crossed the session's keyframe is covered, once",
         {
             {S::session, 1'000'000},
             {S::encoded},
             {S::request, 1'010'000, Decision::covered()},
             {S::request, 1'020'000, Decision::at(1'300'000)},
         }},
        {"an opening request while the session's keyframe is pending is the one covered",
         {
             {S::session, 1'000'000},
             {S::request, 1'005'000, Decision::covered()},
             {S::encoded},
             {S::request, 1'010'000, Decision::at(1'300'000)},
         }},
        {"a session's keyframe that came out late still covers the opening request",
         {
             {S::session, 1'000'000},
             {S::encoded, 1'450'000},
             {S::request, 1'460'000, Decision::covered()},
             {S::request, 1'470'000, Decision::now()},
         }},
        {"a late session keyframe covers the opening request for one interval only",
         {
             {S::session, 1'000'000},
             {S::encoded, 1'450'000},
             {S::request, 1'750'000, Decision::now()},
         }},
        {"an opening request after the interval is an ordinary one",
         {
             {S::session, 1'000'000},
             {S::encoded},
             {S::request, 1'300'000, Decision::now()},
         }},
        {"a keyframe forced elsewhere covers no request once encoded",
         {
             {S::forced, 1'000'000},
             {S::encoded},
             {S::request, 1'010'000, Decision::at(1'300'000)},
         }},
        {"fire without a postponed keyframe does nothing",
         {
             {S::fire, 1'000'000, {}, false},
             {S::request, 1'000'000, Decision::now()},
         }},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh throttle, so no pending keyframe or picture count carries over.
        // The interval is 300 ms.
        KeyframeThrottle t(300'000);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // The checks below are shared by all cases, so a failure can be placed only by this
            // name and step index.
            SCOPED_TRACE(::testing::Message() << c.name << ", step " << i);
            switch (s.kind) {
            case S::request:
                EXPECT_EQ(t.request(s.atUs), s.want);
                break;
            case S::forced:
                t.forced(s.atUs);
                break;
            case S::fire:
                // True only when a postponed keyframe is due, and once for each: the second fire
                // at the same time gives false.
                EXPECT_EQ(t.fire(s.atUs), s.fired);
                break;
            case S::encoded:
                // The time matters for a session's keyframe that comes out late. Forced at
                // 1'000'000 and encoded at 1'450'000, it covers an opening request at 1'460'000
                // but no longer one at 1'750'000, a full interval after it was encoded.
                t.keyframeEncoded(s.frame, s.atUs ? std::optional<uint64_t>(s.atUs) : std::nullopt);
                break;
            case S::handedOver:
                t.frameHandedOver();
                break;
            case S::session:
                // Unlike forced, this also lets one opening request count as covered after the
                // keyframe has been encoded. The request after that follows the ordinary interval.
                t.sessionStarted(s.atUs);
                break;
            }
        }
    }
}

TEST(KeyframeThrottle, ComparesByState) {
    KeyframeThrottle a(300'000), b(300'000);
    EXPECT_EQ(a, b);
    // The interval is part of the comparison, even when nothing has happened yet.
    EXPECT_NE(a, KeyframeThrottle(200'000));
    a.request(1'000'000);
    EXPECT_NE(a, b);
    // A request answered with now and a keyframe forced elsewhere at the same time leave the same
    // state: one pending, and the interval running from 1'000'000.
    b.forced(1'000'000);
    EXPECT_EQ(a, b);
    EXPECT_NE(Decision::at(5), Decision::at(6));
    EXPECT_NE(Decision::now(), Decision::covered());
}

} // namespace
} // namespace vx
