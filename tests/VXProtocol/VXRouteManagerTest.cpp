/*
 * Drives a route manager through calls that carry their own time value and compares the returned
 * action lists, so no connection or real clock is involved. Paths are added with a kind, tick
 * opens the best idle one, up and failed report what became of it, and progress moves a migration
 * on by one stage. Lists are compared whole, so order matters and an extra action fails the test.
 * The migration tests start from a shared helper that leaves one path active and a better one
 * opening, then take it to different endings: commit, timeout, failure of the target or loss of
 * the active path.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "VXProtocol/VXRouteManager.h"

namespace vx {

// Failures read as the owner's log would.
void PrintTo(const VXRouteAction& action, std::ostream* os) {
    *os << action.description();
}

namespace {

using A = VXRouteAction;
using Actions = std::vector<A>;
// Times are in microseconds, so a limit of three seconds is 3'000'000.
constexpr uint64_t kSecond = 1'000'000;

// The last argument of commit is the path to close. Id 0 is a valid path there and prints "close
// 0", while nullopt leaves the words out. The 4294967295 row would read -1 if ids or epochs were
// formatted as signed numbers.
TEST(VXRouteAction, DescriptionsAreTheOwnersLogLines) {
    const struct {
        A action;
        const char* text;
    } cases[] = {
        {A::open(2, 1), "open 2 epoch 1"},
        {A::open(4294967295u, 4294967295u), "open 4294967295 epoch 4294967295"},
        {A::switchStage(VXRouteStage::critical, 2), "switch critical 2"},
        {A::switchStage(VXRouteStage::control, 12), "switch control 12"},
        {A::switchStage(VXRouteStage::video, 0), "switch video 0"},
        {A::commit(3, 7, 1), "commit 3 epoch 7 close 1"},
        {A::commit(3, 7, std::nullopt), "commit 3 epoch 7"},
        {A::commit(3, 7, 0), "commit 3 epoch 7 close 0"},
        {A::close(4), "close 4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.action.description(), c.text);
}

TEST(VXRouteStage, RawValuesAndNames) {
    EXPECT_EQ(vxRouteStage(0), VXRouteStage::critical);
    EXPECT_EQ(vxRouteStage(2), VXRouteStage::video);
    // One past the last stage: the conversion reports nullopt rather than making an enumerator
    // that does not exist.
    EXPECT_EQ(vxRouteStage(3), std::nullopt);
    // The enumerators compare in the order in which a migration hands the stages over.
    EXPECT_LT(VXRouteStage::critical, VXRouteStage::control);
    EXPECT_EQ(name(VXRouteStage::control), "control");
}

TEST(VXRouteManager, OpensTheMostPreferredAllowedIdlePath) {
    struct Candidate {
        uint32_t id;
        VXPathKind kind;
    };
    const struct {
        const char* what;
        std::vector<Candidate> paths;
        // Paths of these two kinds are opened only when their flag is set; the other kinds need no
        // flag.
        bool iroh, webrtc;
        std::optional<uint32_t> opened;
    } cases[] = {
        {"lan beats relay", {{1, VXPathKind::relay}, {2, VXPathKind::lan}}, false, false, 2},
        {"equal kinds: lowest id",
         {{5, VXPathKind::tailnet}, {3, VXPathKind::tailnet}},
         false,
         false,
         3},
        {"p2p beats relay", {{1, VXPathKind::relay}, {9, VXPathKind::p2p}}, false, false, 9},
        {"iroh off", {{1, VXPathKind::iroh}}, false, false, std::nullopt},
        {"iroh on", {{1, VXPathKind::iroh}}, true, false, 1},
        {"webrtc off", {{1, VXPathKind::webrtc}}, true, false, std::nullopt},
        {"webrtc after relay", {{1, VXPathKind::webrtc}, {2, VXPathKind::relay}}, true, true, 2},
        {"iroh before webrtc", {{1, VXPathKind::webrtc}, {2, VXPathKind::iroh}}, true, true, 2},
        {"nothing to open", {}, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        VXRouteManager::Config config;
        config.irohEnabled = c.iroh;
        config.webrtcEnabled = c.webrtc;
        VXRouteManager m(config, 0);
        for (const auto& p : c.paths)
            m.add(p.id, p.kind);
        // The manager starts at epoch 0 and an open takes the next number, so the winner has epoch
        // 1 whatever its id. With no candidate the list is empty and no open is counted.
        const Actions expected = c.opened ? Actions{A::open(*c.opened, 1)} : Actions{};
        EXPECT_EQ(m.tick(0), expected) << c.what;
        EXPECT_EQ(m.stats().opens, c.opened ? 1 : 0) << c.what;
    }
}

TEST(VXRouteManager, FirstPathUpIsCommittedWithItsEpoch) {
    VXRouteManager m({}, 0);
    m.add(1, VXPathKind::relay);
    m.add(2, VXPathKind::lan);
    EXPECT_EQ(m.tick(0), (Actions{A::open(2, 1)}));
    EXPECT_EQ(m.epoch(), 1u);
    // The commit repeats the epoch given out by the open. There is no earlier path to close, hence
    // nullopt.
    EXPECT_EQ(m.up(2, 10), (Actions{A::commit(2, 1, std::nullopt)}));
    EXPECT_EQ(m.active(), 2u);
    // Nothing better is idle: the relay path is not opened.
    EXPECT_EQ(m.tick(20), Actions{});
    EXPECT_EQ(m.up(2, 30), Actions{}); // already up
    EXPECT_EQ(m.up(7, 30), Actions{}); // never added
}

TEST(VXRouteManager, EpochWrapsWhenOpening) {
    // The epoch is an unsigned 32-bit counter: 4294967295 plus one gives 0, and 0 is then used
    // like any other epoch.
    VXRouteManager m({}, 4294967295u);
    m.add(1, VXPathKind::lan);
    EXPECT_EQ(m.tick(0), (Actions{A::open(1, 0)}));
    EXPECT_EQ(m.up(1, 1), (Actions{A::commit(1, 0, std::nullopt)}));
}

TEST(VXRouteManager, OpenTimesOutAtExactlyThreeSecondsAndTheNextPathIsOpened) {
    VXRouteManager m({}, 0);
    m.add(1, VXPathKind::lan);
    m.add(2, VXPathKind::relay);
    // A start other than zero shows that the limit is measured from the moment of opening, not
    // from time 0.
    const uint64_t t0 = 5 * kSecond;
    EXPECT_EQ(m.tick(t0), (Actions{A::open(1, 1)}));
    EXPECT_EQ(m.tick(t0 + 3 * kSecond - 1), Actions{});
    // A single tick both gives up the old path and opens the next, with the close first. The
    // second attempt takes epoch 2.
    EXPECT_EQ(m.tick(t0 + 3 * kSecond), (Actions{A::close(1), A::open(2, 2)}));
    // The timed-out path coming up late is ignored.
    EXPECT_EQ(m.up(1, t0 + 3 * kSecond + 1), Actions{});
    EXPECT_EQ(m.up(2, t0 + 4 * kSecond), (Actions{A::commit(2, 2, std::nullopt)}));
    EXPECT_EQ(m.stats().opens, 2);
    // No path had been active yet, so moving on to the next candidate does not count as a
    // failover.
    EXPECT_EQ(m.stats().failovers, 0);

    // The failed lan path comes back only after a network change, and is then migrated to.
    EXPECT_EQ(m.tick(t0 + 5 * kSecond), Actions{});
    m.networkChanged();
    // The relay path stays active while lan is tried again, so this open is the start of a
    // migration. It takes epoch 3, as epochs 1 and 2 went to the earlier opens.
    EXPECT_EQ(m.tick(t0 + 6 * kSecond), (Actions{A::open(1, 3)}));
    EXPECT_EQ(m.migratingTo(), 1u);
}

TEST(VXRouteManager, FailedOpenFallsBackToTheNextPathAtOnce) {
    VXRouteManager m({}, 0);
    m.add(1, VXPathKind::lan);
    m.add(2, VXPathKind::tailnet);
    EXPECT_EQ(m.tick(0), (Actions{A::open(1, 1)}));
    // The replacement is returned by failed itself, without waiting for a tick. Path 1 gets no
    // close action, unlike a path that timed out.
    EXPECT_EQ(m.failed(1, 100), (Actions{A::open(2, 2)}));
    EXPECT_EQ(m.failed(2, 200), Actions{}); // nothing left
    EXPECT_EQ(m.failed(9, 300), Actions{}); // never added
    EXPECT_EQ(m.stats().failovers, 0);
}

TEST(VXRouteManager, OpenNowOnlyWhenNothingElseIsGoingOn) {
    VXRouteManager::Config config;
    VXRouteManager m(config, 0);
    m.add(1, VXPathKind::relay);
    m.add(2, VXPathKind::lan);
    m.add(3, VXPathKind::iroh);
    EXPECT_EQ(m.openNow(3, 0), std::nullopt);  // iroh not enabled
    EXPECT_EQ(m.openNow(4, 0), std::nullopt);  // unknown
    // Kind preference does not matter here: relay path 1 is opened although lan path 2 is idle.
    // Only the checks for an enabled kind, a known id and an idle manager apply.
    EXPECT_EQ(m.openNow(1, 0), A::open(1, 1)); // a worse kind, asked for by the owner
    EXPECT_EQ(m.openNow(2, 0), std::nullopt);  // 1 is opening
    m.up(1, 1);
    EXPECT_EQ(m.openNow(2, 2), std::nullopt); // 1 is active
}

TEST(VXRouteManager, AddReplacesOnlyIdleOrFailedPaths) {
    VXRouteManager m({}, 0);
    m.add(1, VXPathKind::relay);
    m.add(1, VXPathKind::tailnet); // idle: replaced
    EXPECT_EQ(m.kind(1), VXPathKind::tailnet);
    m.tick(0);
    m.add(1, VXPathKind::lan); // opening: kept
    EXPECT_EQ(m.kind(1), VXPathKind::tailnet);
    m.up(1, 1);
    m.add(1, VXPathKind::lan); // up: kept
    EXPECT_EQ(m.kind(1), VXPathKind::tailnet);
    // Path 1 was the active one and no other path exists, so nothing is opened here and the path
    // can be replaced by the next add.
    m.failed(1, 2);
    m.add(1, VXPathKind::lan); // failed: replaced, and idle again
    EXPECT_EQ(m.kind(1), VXPathKind::lan);
    // Epoch 2, because replacing a path does not restart the epoch count.
    EXPECT_EQ(m.tick(3), (Actions{A::open(1, 2)}));
    EXPECT_EQ(m.kind(5), std::nullopt);
}

// A manager with relay path 1 active at epoch 1 and lan path 2 being opened as a migration target
// at epoch 2, started at `kStart`.
constexpr uint64_t kStart = 10 * kSecond;

// Uses EXPECT rather than ASSERT because the fatal macros need a function returning void. The
// relay path is brought up before lan is added; otherwise the first tick would open lan directly
// and there would be no migration.
VXRouteManager migrating() {
    VXRouteManager m({}, 0);
    m.add(1, VXPathKind::relay);
    EXPECT_EQ(m.tick(0), (Actions{A::open(1, 1)}));
    EXPECT_EQ(m.up(1, 1), (Actions{A::commit(1, 1, std::nullopt)}));
    m.add(2, VXPathKind::lan);
    EXPECT_EQ(m.tick(kStart), (Actions{A::open(2, 2)}));
    EXPECT_EQ(m.migratingTo(), 2u);
    return m;
}

TEST(VXRouteManager, MigratesStageByStageAndCommitsClosingTheOldPath) {
    VXRouteManager m = migrating();
    EXPECT_EQ(m.progress(2, kStart), Actions{}); // stages not started
    // Coming up does not commit a migration target at once. It only starts the first stage, and
    // three progress calls then lead through control and video to the commit.
    EXPECT_EQ(m.up(2, kStart + 1), (Actions{A::switchStage(VXRouteStage::critical, 2)}));
    EXPECT_EQ(m.progress(1, kStart + 2), Actions{}); // not the target
    EXPECT_EQ(m.progress(2, kStart + 2), (Actions{A::switchStage(VXRouteStage::control, 2)}));
    EXPECT_EQ(m.progress(2, kStart + 3), (Actions{A::switchStage(VXRouteStage::video, 2)}));
    EXPECT_EQ(m.tick(kStart + 4), Actions{}); // no timeout, nothing new
    // The commit carries epoch 2 from the open and names path 1 as the one to close, so no
    // separate close action follows.
    EXPECT_EQ(m.progress(2, kStart + 5), (Actions{A::commit(2, 2, 1)}));
    EXPECT_EQ(m.active(), 2u);
    EXPECT_EQ(m.migratingTo(), std::nullopt);
    // Fields not named here are zero, so this also checks that nothing was counted as aborted or
    // as a failover.
    EXPECT_EQ(m.stats(), (VXRouteManager::Stats{.opens = 2, .migrations = 1}));
    EXPECT_EQ(m.progress(2, kStart + 6), Actions{});

    // The relay path was returned to idle: losing lan fails over to it.
    EXPECT_EQ(m.failed(2, kStart + 7), (Actions{A::open(1, 3)}));
    EXPECT_EQ(m.stats().failovers, 1);
}

TEST(VXRouteManager, MigrationTargetNotUpWithinTwoSecondsIsAbandoned) {
    VXRouteManager m = migrating();
    // A migration target gets two seconds, against three for an open with no active path. With a
    // start at 10 s, a tick at 11'999'999 does nothing and one at 12'000'000 closes the target.
    EXPECT_EQ(m.tick(kStart + 2 * kSecond - 1), Actions{});
    EXPECT_EQ(m.tick(kStart + 2 * kSecond), (Actions{A::close(2)}));
    EXPECT_EQ(m.migratingTo(), std::nullopt);
    EXPECT_EQ(m.active(), 1u);
    EXPECT_EQ(m.stats(), (VXRouteManager::Stats{.opens = 2, .aborted = 1}));
    // The abandoned target is failed: no new attempt until the network changes.
    EXPECT_EQ(m.up(2, kStart + 2 * kSecond + 1), Actions{});
    EXPECT_EQ(m.tick(kStart + 3 * kSecond), Actions{});
    m.networkChanged();
    EXPECT_EQ(m.tick(kStart + 4 * kSecond), (Actions{A::open(2, 3)}));
}

// Stages already moved to an abandoned target are handed back to the active path, in stage order,
// before the target is closed.
TEST(VXRouteManager, AbortedMigrationMovesSwitchedStagesBack) {
    const auto sw = [](VXRouteStage s) { return A::switchStage(s, 1); };
    // Indexed by the number of finished stages. The critical stage is switched as soon as the
    // target is up, so even with 0 finished there is one stage to hand back, and with 2 finished
    // there are three.
    const Actions backAfter[] = {
        {sw(VXRouteStage::critical)},
        {sw(VXRouteStage::critical), sw(VXRouteStage::control)},
        {sw(VXRouteStage::critical), sw(VXRouteStage::control), sw(VXRouteStage::video)},
    };
    // Stops at 2, because a third progress call would commit the migration and leave nothing to
    // abort.
    for (int progressed = 0; progressed < 3; ++progressed) {
        for (bool byTimeout : {true, false}) {
            SCOPED_TRACE(testing::Message() << progressed << " stages finished, "
                                            << (byTimeout ? "timeout" : "target failed"));
            VXRouteManager m = migrating();
            m.up(2, kStart + 1);
            for (int i = 0; i < progressed; ++i)
                m.progress(2, kStart + 2 + i);

            Actions expected = backAfter[progressed];
            Actions got;
            if (byTimeout) {
                expected.push_back(A::close(2));
                // The target came up at kStart + 1 and may have made progress since, yet the two
                // seconds still run from its opening.
                got = m.tick(kStart + 2 * kSecond);
            } else {
                // Half the time limit has passed, so the abort comes from the failure alone. A
                // target that reported its own failure gets no close action.
                got = m.failed(2, kStart + kSecond);
            }
            EXPECT_EQ(got, expected);
            EXPECT_EQ(m.active(), 1u);
            EXPECT_EQ(m.migratingTo(), std::nullopt);
            EXPECT_EQ(m.stats(), (VXRouteManager::Stats{.opens = 2, .aborted = 1}));
            EXPECT_EQ(m.progress(2, kStart + 3 * kSecond), Actions{});
        }
    }
}

TEST(VXRouteManager, TargetFailingWhileOpeningIsAbortedWithoutActions) {
    VXRouteManager m = migrating();
    // No stage had moved to the target yet, so there is nothing to hand back to path 1.
    EXPECT_EQ(m.failed(2, kStart + 1), Actions{});
    EXPECT_EQ(m.stats(), (VXRouteManager::Stats{.opens = 2, .aborted = 1}));
    EXPECT_EQ(m.active(), 1u);
}

TEST(VXRouteManager, ActivePathLostDuringMigrationCommitsTheStartedTarget) {
    for (int progressed = 0; progressed < 3; ++progressed) {
        SCOPED_TRACE(progressed);
        VXRouteManager m = migrating();
        m.up(2, kStart + 1);
        for (int i = 0; i < progressed; ++i)
            m.progress(2, kStart + 2 + i);
        // One commit ends the migration however many stages were left, without the remaining
        // switch actions. It names no path to close because path 1 is already lost.
        EXPECT_EQ(m.failed(1, kStart + 10), (Actions{A::commit(2, 2, std::nullopt)}));
        EXPECT_EQ(m.active(), 2u);
        EXPECT_EQ(m.migratingTo(), std::nullopt);
        // The same event counts as a finished migration and as a failover.
        EXPECT_EQ(m.stats(), (VXRouteManager::Stats{.opens = 2, .migrations = 1, .failovers = 1}));
    }
}

TEST(VXRouteManager, ActivePathLostBeforeTheTargetIsUpWaitsForTheTarget) {
    VXRouteManager m = migrating();
    // An idle tailnet path gives the manager an alternative, which it must leave alone while path
    // 2 is opening.
    m.add(3, VXPathKind::tailnet);
    // The target is still opening, so nothing else is opened; when it comes up it is committed.
    EXPECT_EQ(m.failed(1, kStart + 10), Actions{});
    EXPECT_EQ(m.active(), std::nullopt);
    // With no active path left, path 2 is an ordinary open. Its later commit therefore skips the
    // stages and is not counted as a migration.
    EXPECT_EQ(m.migratingTo(), std::nullopt);
    EXPECT_EQ(m.up(2, kStart + 20), (Actions{A::commit(2, 2, std::nullopt)}));
    EXPECT_EQ(m.stats(), (VXRouteManager::Stats{.opens = 2, .failovers = 1}));
}

TEST(VXRouteManager, ActivePathLostWithoutMigrationOpensTheBestRemainingPath) {
    VXRouteManager m({}, 0);
    m.add(1, VXPathKind::lan);
    m.add(2, VXPathKind::relay);
    m.add(3, VXPathKind::tailnet);
    m.tick(0);
    m.up(1, 1);
    EXPECT_EQ(m.failed(2, 2), Actions{}); // another path than the active one
    EXPECT_EQ(m.failed(1, 3), (Actions{A::open(3, 2)}));
    EXPECT_EQ(m.active(), std::nullopt);
    // The failover is counted when the active path is lost, before path 3 has come up.
    EXPECT_EQ(m.stats().failovers, 1);
}

} // namespace
} // namespace vx
