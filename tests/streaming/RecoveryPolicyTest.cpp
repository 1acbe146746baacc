/*
 * Drives RecoveryPolicy through scripted event sequences with made-up timestamps, so nothing
 * sleeps and the timing limits can be hit to the microsecond. Each script is a list of events
 * paired with the counters expected right after that event. The loop at the end builds a new
 * policy for each script, turns each event into one policy call and compares all five counters, so
 * a step meant to change nothing is checked as strictly as one that does. Since state carries over
 * between the steps of a script, their order matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VXHostKit/streaming/RecoveryPolicy.h"

namespace vx {
namespace {

using Action = RecoveryPolicy::Action;

// One event of a script. Its kind decides which other fields are read: atUs by request and sent,
// ltrAvailable and want by request alone. The rest keep their defaults.
struct Step {
    enum Kind { request, encoded, sent, acked, fellBack, stall, reset };
    Kind kind;
    uint64_t atUs = 0;
    bool ltrAvailable = true;
    std::vector<uint32_t> frames = {}; // the frame for encoded and sent, the list for acked
    Action want = Action::ignore;      // for request
};

// Expected values are written by position in the tables, so reordering these fields would silently
// change what each row means. The first four are running totals, while failed is a current streak
// that returns to 0 on a keyframe, a confirmation, a fallback or a reset.
struct Counts {
    int64_t ltr, keyframe, ignored, confirmed, failed;
    bool operator==(const Counts&) const = default;
};

// Lets a failed EXPECT_EQ print the counters by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "ltr " << c.ltr << " keyframe " << c.keyframe << " ignored " << c.ignored
              << " confirmed " << c.confirmed << " failed " << c.failed;
}

Counts counts(const RecoveryPolicy& p) {
    return {p.ltrCount(), p.keyframeCount(), p.ignoredCount(), p.confirmedCount(),
            p.failedAttempts()};
}

TEST(RecoveryPolicy, Sequences) {
    using S = Step;
    // In the first script the repair sent at 450'000 us is followed by a request at 500'000, which
    // makes one failure and a second refresh. The request at 600'000 would make two, the limit, so
    // it gets a keyframe and the streak restarts at 0. In the stale script a repair requested at
    // 5'000'000 still blocks at 5'999'999 but not at 6'000'000, so the limit itself counts as
    // stale.
    const struct {
        const char* name;
        std::vector<std::pair<Step, Counts>> steps;
    } cases[] = {
        {"two refreshes followed by loss lead to a keyframe, then refreshes again",
         {
             {{S::request, 0, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
             {{S::request, 400'000, true, {}, Action::ignore}, {1, 0, 1, 0, 0}},
             {{S::encoded, 0, true, {7}}, {1, 0, 1, 0, 0}},
             {{S::sent, 450'000, true, {7}}, {1, 0, 1, 0, 0}},
             {{S::request, 500'000, true, {}, Action::ltr}, {2, 0, 1, 0, 1}},
             {{S::encoded, 0, true, {9}}, {2, 0, 1, 0, 1}},
             {{S::sent, 550'000, true, {9}}, {2, 0, 1, 0, 1}},
             {{S::request, 600'000, true, {}, Action::keyframe}, {2, 1, 1, 0, 0}},
             {{S::encoded, 0, true, {12}}, {2, 1, 1, 0, 0}},
             {{S::sent, 650'000, true, {12}}, {2, 1, 1, 0, 0}},
             // A keyframe repair that was sent does not count as failed.
             {{S::request, 700'000, true, {}, Action::ltr}, {3, 1, 1, 0, 0}},
         }},
        {"a repair whose frame never goes out goes stale after a second",
         {
             {{S::request, 5'000'000, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
             {{S::encoded, 0, true, {3}}, {1, 0, 0, 0, 0}},
             {{S::request, 5'999'999, true, {}, Action::ignore}, {1, 0, 1, 0, 0}},
             {{S::request, 6'000'000, true, {}, Action::ltr}, {2, 0, 1, 0, 1}},
             {{S::request, 7'000'000, false, {}, Action::keyframe}, {2, 1, 1, 0, 0}},
             {{S::request, 8'000'000, false, {}, Action::keyframe}, {2, 2, 1, 0, 0}},
         }},
        {"without a reference the repair is a keyframe",
         {{{S::request, 0, false, {}, Action::keyframe}, {0, 1, 0, 0, 0}}}},
        {"an acknowledgement of the repair frame or a later one confirms it, across the wrap",
         {
             {{S::request, 0, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
             {{S::encoded, 0, true, {0xFFFF'FFFE}}, {1, 0, 0, 0, 0}},
             {{S::sent, 10'000, true, {0xFFFF'FFFE}}, {1, 0, 0, 0, 0}},
             {{S::acked, 0, true, {0xFFFF'FFFD, 0x8000'0000}}, {1, 0, 0, 0, 0}},
             {{S::request, 20'000, true, {}, Action::ltr}, {2, 0, 0, 0, 1}},
             {{S::encoded, 0, true, {0xFFFF'FFFF}}, {2, 0, 0, 0, 1}},
             {{S::acked, 0, true, {0xFFFF'FFF0, 2}}, {2, 0, 0, 1, 0}},
             // Nothing in progress: the next request is a fresh start, not a failure.
             {{S::request, 30'000, true, {}, Action::ltr}, {3, 0, 0, 1, 0}},
             {{S::encoded, 0, true, {40}}, {3, 0, 0, 1, 0}},
             {{S::acked, 0, true, {40}}, {3, 0, 0, 2, 0}},
         }},
        {"acknowledgements before the repair has a frame confirm nothing",
         {
             {{S::request, 0, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
             {{S::acked, 0, true, {1, 2, 3}}, {1, 0, 0, 0, 0}},
             {{S::request, 10'000, true, {}, Action::ignore}, {1, 0, 1, 0, 0}},
         }},
        {"only the first frame encoded is tied, and only its send counts",
         {
             {{S::request, 0, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
             {{S::encoded, 0, true, {5}}, {1, 0, 0, 0, 0}},
             {{S::encoded, 0, true, {6}}, {1, 0, 0, 0, 0}},
             {{S::sent, 1'000, true, {6}}, {1, 0, 0, 0, 0}},
             {{S::request, 2'000, true, {}, Action::ignore}, {1, 0, 1, 0, 0}},
             {{S::sent, 3'000, true, {5}}, {1, 0, 1, 0, 0}},
             {{S::request, 4'000, true, {}, Action::ltr}, {2, 0, 1, 0, 1}},
         }},
        {"a fallback to a keyframe turns the refresh into a keyframe repair",
         {
             {{S::request, 0, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
             {{S::encoded, 0, true, {5}}, {1, 0, 0, 0, 0}},
             {{S::fellBack}, {0, 1, 0, 0, 0}},
             // Untied from its frame, with its request time kept.
             {{S::sent, 1'000, true, {5}}, {0, 1, 0, 0, 0}},
             {{S::request, 999'999, true, {}, Action::ignore}, {0, 1, 1, 0, 0}},
             {{S::encoded, 0, true, {8}}, {0, 1, 1, 0, 0}},
             {{S::fellBack}, {0, 1, 1, 0, 0}}, // already a keyframe repair: no change
             {{S::sent, 1'100'000, true, {8}}, {0, 1, 1, 0, 0}},
             {{S::request, 1'200'000, true, {}, Action::ltr}, {1, 1, 1, 0, 0}},
         }},
        {"a fallback clears failed attempts",
         {
             {{S::request, 0, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
             {{S::request, 1'000'000, true, {}, Action::ltr}, {2, 0, 0, 0, 1}},
             {{S::fellBack}, {1, 1, 0, 0, 0}},
             {{S::request, 2'000'000, true, {}, Action::ltr}, {2, 1, 0, 0, 0}},
         }},
        {"a stall abandons the repair; reset clears everything",
         {
             {{S::request, 0, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
             {{S::stall}, {1, 0, 0, 0, 0}},
             {{S::request, 10, true, {}, Action::ltr}, {2, 0, 0, 0, 0}},
             {{S::request, 20, true, {}, Action::ignore}, {2, 0, 1, 0, 0}},
             {{S::reset}, {0, 0, 0, 0, 0}},
             {{S::request, 30, true, {}, Action::ltr}, {1, 0, 0, 0, 0}},
         }},
    };
    for (const auto& c : cases) {
        // Two failed refreshes lead to a keyframe, and an unsent repair goes stale after 1'000'000
        // us. The times in the tables are chosen around these two values.
        RecoveryPolicy p(2, 1'000'000);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& [s, want] = c.steps[i];
            // Without this a failure would point at the shared loop body and not say which script
            // and step it came from.
            SCOPED_TRACE(::testing::Message() << c.name << ", step " << i);
            switch (s.kind) {
            case S::request:
                EXPECT_EQ(p.request(s.atUs, s.ltrAvailable), s.want);
                break;
            case S::encoded:
                // Using at(0) makes a step written without its frame throw instead of reading past
                // an empty vector.
                p.resyncFrameEncoded(s.frames.at(0));
                break;
            case S::sent:
                // Once the tied frame is sent, the next request counts as a new loss instead of
                // being ignored, however soon it comes.
                p.frameSent(s.frames.at(0), s.atUs);
                break;
            case S::acked:
                // Frame numbers compare modulo 2^32: for repair frame 0xFFFF'FFFF an acknowledged
                // 2 is three frames later and confirms it, while for 0xFFFF'FFFE the value
                // 0x8000'0000 counts as earlier. The scripts also confirm repairs that had no sent
                // step.
                p.acknowledged(s.frames);
                break;
            case S::fellBack:
                // Moves the repair from one total to the other, so {2, 0} becomes {1, 1} and their
                // sum stays the same.
                p.fellBackToKeyframe();
                break;
            case S::stall:
                p.abandonAfterStall();
                break;
            case S::reset:
                p.reset();
                break;
            }
            EXPECT_EQ(counts(p), want);
        }
        // Checked after the steps, so this also shows that reset clears the counters but keeps the
        // configured limits.
        EXPECT_EQ(p.maxLtrAttempts(), 2);
        EXPECT_EQ(p.staleUs(), 1'000'000u);
    }
}

} // namespace
} // namespace vx
