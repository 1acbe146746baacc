#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "VXHostKit/streaming/DeltaSession.h"

namespace vx {
namespace {

using Mode = DeltaPolicy::Mode;
using Reason = DeltaPolicy::Reason;
using Decision = DeltaPolicy::Decision;
using Grid = DeltaSession::Grid;

constexpr int64_t W = 128, H = 64; // 8 x 4 cells of 16

// A grid whose listed cells (col, row) hash to `tag` and every other cell to 7.
Grid gridWith(std::vector<std::pair<int64_t, int64_t>> cells = {}, uint64_t tag = 7,
              int64_t width = W) {
    auto g = std::make_shared<CellGrid>(width, H, 16);
    std::fill(g->hashes.begin(), g->hashes.end(), 7);
    for (auto [c, r] : cells)
        g->hashes[size_t(r * g->cols + c)] = tag;
    return g;
}

VXPixelRect cellRect(int64_t col, int64_t row) {
    return {col * 16, row * 16, 16, 16};
}

VXRegionNack nackOf(uint32_t displayed, std::vector<VXPixelRect> bad = {}, bool noBase = false) {
    return VXRegionNack{noBase, displayed, displayed + 1, std::move(bad)};
}

struct Session {
    DeltaSession s;
    uint64_t now = 1'000'000;

    explicit Session(Mode mode = Mode::on, bool regionRefresh = true)
        : s(mode, DirtyRegionPlanner(), DeltaPolicy(), VXDeltaCodec::lz4, regionRefresh) {
        s.setClientSupportsDelta(true);
        s.setClientSupportsRegionRefresh(true);
    }
    DeltaSession::Outcome decide(const Grid& g, bool inFlight = false) {
        now += 100'000; // far enough apart that no run of changes means motion
        return s.decide(*g, 5, std::nullopt, now, inFlight);
    }
    // The decision carried out as decided: a delta gets `id`, a full frame the capture time `id`.
    DeltaSession::Outcome step(const Grid& g, uint32_t id) {
        auto out = decide(g);
        const bool isDelta = out.decision.isDelta();
        s.commit(out.decision, g, now, isDelta ? std::optional<uint32_t>(id) : std::nullopt,
                 isDelta ? std::nullopt : std::optional<uint64_t>(id), out.refreshBase);
        return out;
    }
    // A first full frame, shown on the device as frame `id`.
    void start(const Grid& g, uint32_t id) {
        auto out = step(g, id);
        ASSERT_EQ(out.decision.kind, Decision::Kind::fullFrame);
        s.h264Sent(id, id);
    }
};

// The capture's pictures in order: the grid of each follows the capture's changes, and a picture
// whose predecessor was not hashed gets a grid of its own.
TEST(DeltaSession, TheGridOfTheNextPictureOfACaptureFollowsItsChanges) {
    Session t;
    NV12Image picture(W, H);
    std::fill_n(picture.y(), picture.yStride() * H, uint8_t(40));
    std::fill_n(picture.uv(), picture.uvStride() * (H / 2), uint8_t(128));
    auto hashed = [&](uint64_t capture, uint64_t sequence,
                      std::vector<NV12Image::Changes::Area> areas) {
        picture.changes() = {capture, sequence, std::move(areas)};
        auto g = t.s.grid(&picture);
        EXPECT_TRUE(g.has_value());
        return g ? *g->grid : CellGrid();
    };
    auto whole = [&] {
        return CellGrid::hash(W, H, 16, picture.y(), picture.yStride(), picture.uv(),
                              picture.uvStride());
    };
    auto paint = [&](int64_t x, int64_t y, uint8_t v) { picture.y()[y * picture.yStride() + x] = v; };

    EXPECT_EQ(hashed(5, 1, {}), whole());
    paint(20, 20, 1);
    EXPECT_EQ(hashed(5, 2, {{16, 16, 8, 8}}), whole()) << "the change the capture named";
    EXPECT_EQ(hashed(5, 2, {{16, 16, 8, 8}}), whole()) << "the same picture again";
    // A picture of the capture skipped (never hashed): its change at (100, 40) is not named by
    // this one's, yet the grid shows it.
    paint(100, 40, 2);
    paint(20, 20, 3);
    EXPECT_EQ(hashed(5, 4, {{16, 16, 8, 8}}), whole());
    // Another capture, and a picture that says nothing, are hashed whole.
    paint(60, 50, 4);
    EXPECT_EQ(hashed(6, 5, {}), whole());
    paint(61, 50, 5);
    EXPECT_EQ(hashed(0, 0, {}), whole());
}

TEST(DeltaSession, DeltasAgainstTheLastFrameSent) {
    Session t;
    EXPECT_EQ(t.decide(gridWith()).decision, Decision::fullFrame(Reason::noBase));
    t.start(gridWith(), 1);
    EXPECT_EQ(t.step(gridWith(), 2).decision, Decision::skip());
    auto out = t.step(gridWith({{3, 1}}, 9), 3);
    EXPECT_EQ(out.decision, Decision::delta({cellRect(3, 1)}));
    EXPECT_EQ(out.hashUs, 5u);
    EXPECT_EQ(out.refreshBase, std::nullopt);
    EXPECT_EQ(t.s.chainLength(), 1);
    // The reference moved on: the same picture again is no change.
    EXPECT_EQ(t.decide(gridWith({{3, 1}}, 9)).decision, Decision::skip());

    t.s.reset(false);
    EXPECT_EQ(t.decide(gridWith()).decision, Decision::fullFrame(Reason::forced));
    EXPECT_TRUE(t.s.clientSupportsDelta());
    EXPECT_TRUE(t.s.clientSupportsRegionRefresh());
    t.s.reset(true);
    EXPECT_FALSE(t.s.clientSupportsDelta());
    EXPECT_FALSE(t.s.clientSupportsRegionRefresh());
    EXPECT_EQ(t.decide(gridWith()).decision, Decision::fullFrame(Reason::noClientSupport));
}

TEST(DeltaSession, ASelectiveRefreshCoversWhatChangedAndWhatFailed) {
    Session t;
    t.start(gridWith(), 1);
    t.step(gridWith({{0, 3}}, 9), 2);         // the device shows frame 2
    t.step(gridWith({{0, 3}, {5, 0}}, 9), 3); // frame 3 never arrives

    ASSERT_TRUE(t.s.requestRefresh(nackOf(2, {cellRect(7, 2)})));
    // Since frame 2: cell (5, 0) from frame 3, (2, 2) now; (7, 2) failed to apply.
    const Grid now = gridWith({{0, 3}, {5, 0}, {2, 2}}, 9);
    auto out = t.decide(now);
    EXPECT_EQ(out.refreshBase, 2u);
    EXPECT_EQ(out.decision, Decision::delta({cellRect(5, 0), cellRect(2, 2), cellRect(7, 2)}));
    EXPECT_EQ(out.tileHitPermille, std::nullopt);
    // Until committed, the refresh stays.
    EXPECT_EQ(t.decide(now).refreshBase, 2u);
    t.s.commit(out.decision, now, t.now, 4, std::nullopt, out.refreshBase);
    EXPECT_EQ(t.s.refreshCounters(), (DeltaSession::RefreshCounters{1, 1, 0}));
    // Back to deltas against the reference.
    auto next = t.decide(gridWith({{0, 3}, {5, 0}, {2, 2}, {1, 1}}, 9));
    EXPECT_EQ(next.refreshBase, std::nullopt);
    EXPECT_EQ(next.decision, Decision::delta({cellRect(1, 1)}));
}

TEST(DeltaSession, ARefreshAskedForWhileADeltaIsOnItsWayOutlivesItsCommit) {
    Session t;
    t.start(gridWith(), 1);
    t.step(gridWith({{0, 3}}, 9), 2); // the device shows frame 2
    // Frame 3 is decided; the device's NACK about it arrives before the frame is recorded.
    const Grid third = gridWith({{0, 3}, {5, 0}}, 9);
    auto out = t.decide(third);
    ASSERT_EQ(out.refreshBase, std::nullopt);
    ASSERT_TRUE(t.s.requestRefresh(nackOf(2, {cellRect(5, 0)})));
    t.s.commit(out.decision, third, t.now, 3, std::nullopt, out.refreshBase);
    // The same picture again: the refresh goes out, not a skip.
    auto refresh = t.decide(third);
    EXPECT_EQ(refresh.refreshBase, 2u);
    EXPECT_EQ(refresh.decision, Decision::delta({cellRect(5, 0)}));
    t.s.commit(refresh.decision, third, t.now, 4, std::nullopt, refresh.refreshBase);
    EXPECT_EQ(t.decide(third).decision, Decision::skip());
}

TEST(DeltaSession, ARefreshWithNothingToSendStillSendsTheTopLeftCell) {
    Session t;
    t.start(gridWith(), 1);
    ASSERT_TRUE(t.s.requestRefresh(nackOf(1)));
    auto out = t.decide(gridWith());
    EXPECT_EQ(out.decision, Decision::delta({cellRect(0, 0)}));
    EXPECT_EQ(out.refreshBase, 1u);
}

TEST(DeltaSession, RefreshesThatCannotBeServedForceAFullFrame) {
    const struct {
        const char* name;
        VXRegionNack nack;
        bool regionRefresh;
        bool clientRefresh;
        bool accepted;
    } nacks[] = {
        {"the device has no base", nackOf(1, {}, true), true, true, false},
        {"a frame not in the history", nackOf(77), true, true, false},
        {"region refresh is off", nackOf(1), false, true, false},
        {"the device did not announce region refresh", nackOf(1), true, false, false},
        {"a frame in the history", nackOf(1), true, true, true},
    };
    for (const auto& c : nacks) {
        SCOPED_TRACE(c.name);
        Session t(Mode::on, c.regionRefresh);
        t.start(gridWith(), 1);
        t.s.setClientSupportsRegionRefresh(c.clientRefresh);
        EXPECT_EQ(t.s.acceptsRegionNack(), c.regionRefresh && c.clientRefresh);
        EXPECT_EQ(t.s.requestRefresh(c.nack), c.accepted);
        EXPECT_EQ(t.s.refreshCounters().nacks, 1);
        EXPECT_EQ(t.s.refreshCounters().fullFrames, c.accepted ? 0 : 1);
        if (!c.accepted) {
            EXPECT_EQ(t.decide(gridWith({{1, 1}}, 9)).decision,
                      Decision::fullFrame(Reason::forced));
            EXPECT_EQ(t.s.counters().forcedRefreshes, 1);
        }
    }
}

TEST(DeltaSession, APendingRefreshIsDroppedWhenItCannotGoAsADelta) {
    std::vector<std::pair<int64_t, int64_t>> most;
    for (int64_t c = 0; c < 8; ++c)
        for (int64_t r = 0; r < 2; ++r)
            most.push_back({c, r});
    const struct {
        const char* name;
        Grid next;
        bool inFlight;
        Decision want;
        int64_t refreshFullFrames;
    } cases[] = {
        {"the refresh would cover most of the screen", gridWith(most, 9), false,
         Decision::fullFrame(Reason::forced), 1},
        {"the screen changed size", gridWith({}, 7, W + 32), false,
         Decision::fullFrame(Reason::forced), 1},
        {"an H.264 frame in flight replaces it, uncounted", gridWith({{1, 1}}, 9), true,
         Decision::fullFrame(Reason::inFlight), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.start(gridWith(), 1);
        ASSERT_TRUE(t.s.requestRefresh(nackOf(1)));
        auto out = t.decide(c.next, c.inFlight);
        EXPECT_EQ(out.decision, c.want);
        EXPECT_EQ(out.refreshBase, std::nullopt);
        EXPECT_EQ(t.s.refreshCounters().fullFrames, c.refreshFullFrames);
        // Dropped: the next frame decides as usual.
        t.s.commit(out.decision, c.next, t.now, std::nullopt, 50, std::nullopt);
        EXPECT_EQ(t.decide(c.next).refreshBase, std::nullopt);
    }
}

TEST(DeltaSession, FullFramesWaitForTheirIdentifiers) {
    Session t;
    t.start(gridWith(), 1);
    // Nine full frames whose identifiers have not come yet: the oldest is forgotten.
    for (uint32_t capture = 101; capture <= 109; ++capture) {
        t.s.forceFullFrame();
        auto out = t.step(gridWith({{1, 0}}, capture), capture);
        ASSERT_EQ(out.decision, Decision::fullFrame(Reason::forced));
    }
    t.s.h264Sent(101, 201);
    EXPECT_FALSE(t.s.requestRefresh(nackOf(201)));
    t.s.h264Sent(104, 204); // the third one still waiting: it and the two before it go
    EXPECT_TRUE(t.s.requestRefresh(nackOf(204)));
    t.s.h264Sent(103, 203);
    EXPECT_FALSE(t.s.requestRefresh(nackOf(203)));
    t.s.h264Sent(105, 205);
    EXPECT_TRUE(t.s.requestRefresh(nackOf(205)));
    t.s.h264Sent(999, 206); // unknown capture time: ignored
    EXPECT_FALSE(t.s.requestRefresh(nackOf(206)));
}

TEST(DeltaSession, TheHistoryKeepsTheLastEightFrames) {
    Session t;
    t.start(gridWith(), 1);
    for (uint32_t id = 2; id <= 10; ++id) {
        auto out = t.step(gridWith({{int64_t(id % 8), 2}}, id), id);
        ASSERT_TRUE(out.decision.isDelta()) << id;
        t.s.clientAcked(id);
    }
    EXPECT_FALSE(t.s.requestRefresh(nackOf(2)));
    EXPECT_TRUE(t.s.requestRefresh(nackOf(3)));
    t.s.refineSent(40);
    EXPECT_TRUE(t.s.requestRefresh(nackOf(40)));
}

TEST(DeltaSession, ShadowDeltasAreNeverWaitedFor) {
    Session t(Mode::shadow);
    t.s.setClientSupportsDelta(false); // shadow measures whatever the device announced
    t.start(gridWith(), 1);
    for (uint32_t i = 0; i < 40; ++i) {
        auto out = t.decide(gridWith({{int64_t(i % 8), 1}}, i + 100), true);
        ASSERT_TRUE(out.decision.isDelta()) << i; // in flight only counts in mode on
        t.s.commit(out.decision, gridWith({{int64_t(i % 8), 1}}, i + 100), t.now, std::nullopt,
                   std::nullopt, std::nullopt);
    }
    EXPECT_EQ(t.s.counters().deltas, 40);
    EXPECT_FALSE(t.s.acceptsRegionNack());
}

TEST(DeltaSession, TileHitIsTheShareOfNamedCellsThatChanged) {
    Session t;
    t.start(gridWith(), 1);
    const std::vector<VXPixelRect> named{{0, 0, 64, 16}}; // four cells, one of which changed
    auto out = t.s.decide(*gridWith({{2, 0}, {6, 3}}, 9), 5, named, t.now + 100'000, false);
    EXPECT_EQ(out.tileHitPermille, 250);
    out = t.s.decide(*gridWith(), 5, std::vector<VXPixelRect>{}, t.now + 200'000, false);
    EXPECT_EQ(out.tileHitPermille, std::nullopt);

    Session fresh; // no reference yet
    out = fresh.s.decide(*gridWith(), 5, named, 0, false);
    EXPECT_EQ(out.tileHitPermille, std::nullopt);
}

} // namespace
} // namespace vx
