#include <gtest/gtest.h>

#include <functional>

#include "VXHostKit/streaming/LossyRefiner.h"
#include "VXHostKit/streaming/RegionClassifier.h"

namespace vx {
namespace {

// A 4 x 2 grid of 16-pixel cells (64 x 32 pixels), unless said otherwise.
constexpr int64_t W = 64, H = 32;

// Feeds `frames` masks; `changed(frame, cell)` says which cells changed in each.
void feed(RegionClassifier& c, int frames, const std::function<bool(int, int64_t)>& changed,
          int64_t w = W, int64_t h = H) {
    for (int f = 0; f < frames; ++f) {
        CellMask m(w, h, 16);
        for (int64_t i = 0; i < m.cols * m.rows; ++i)
            m.bits[size_t(i)] = changed(f, i);
        c.observe(m);
    }
}

LossyRefiner afterH264(int ticks, int64_t w = W, int64_t h = H) {
    LossyRefiner r;
    r.h264Sent(w, h, 16);
    for (int t = 0; t < ticks; ++t)
        r.tick();
    return r;
}

TEST(RegionClassifier, KindsFollowHowOftenAndHowLongAgoACellChanged) {
    RegionClassifier c;
    EXPECT_TRUE(c.summary().empty());
    EXPECT_EQ(c.kind(0), RegionClassifier::Kind::idle);
    // Cell 0 changes in 12 of 32 frames, cell 1 in 11 (the last 3 frames quiet), cell 2 once
    // long ago (still), cell 3 never (idle until 30 frames pass; here only 32 frames, so still
    // too), cells 4...7 change in the very last frame.
    feed(c, 32, [](int f, int64_t i) {
        switch (i) {
        case 0:
            return f % 2 == 0 && f < 24;
        case 1:
            return f % 2 == 0 && f >= 8 && f <= 28;
        case 2:
            return f == 1;
        case 3:
            return false;
        default:
            return f == 31;
        }
    });
    using K = RegionClassifier::Kind;
    EXPECT_EQ(c.kind(0), K::motion);
    EXPECT_EQ(c.kind(1), K::text);
    EXPECT_EQ(c.stableFrames(1), 3);
    EXPECT_EQ(c.kind(2), K::still);
    EXPECT_EQ(c.stableFrames(2), 30);
    EXPECT_EQ(c.kind(4), K::text);
    EXPECT_EQ(c.kind(8), K::idle);
    EXPECT_EQ(c.stableFrames(8), 0);
    EXPECT_EQ(c.summary(),
              (std::map<K, double>{{K::motion, 0.125}, {K::text, 0.625}, {K::still, 0.25}}));

    // Another grid shape starts over: nothing changed yet, nothing still yet.
    feed(
        c, 1, [](int, int64_t) { return false; }, 128, 32);
    EXPECT_EQ(c.cols(), 8);
    EXPECT_EQ(c.kind(0), K::idle);
    EXPECT_EQ(c.summary(), (std::map<K, double>{{K::idle, 1.0}}));
}

TEST(RegionClassifier, KindTextsAndTextApplications) {
    for (auto k : {RegionClassifier::Kind::motion, RegionClassifier::Kind::text,
                   RegionClassifier::Kind::still, RegionClassifier::Kind::idle})
        EXPECT_EQ(RegionClassifier::kindFromRaw(RegionClassifier::rawValue(k)), k);
    EXPECT_EQ(RegionClassifier::kindFromRaw("Still"), std::nullopt);
    EXPECT_EQ(RegionClassifier::kindFromRaw(""), std::nullopt);

    const struct {
        const char* name;
        bool text;
    } cases[] = {{"XTerm", true},   {"xterm", true},   {"GNOME-TERMINAL", true},
                 {"konsole", true}, {"code", true},    {"Firefox", false},
                 {"XTerm ", false}, {"Xterm2", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(RegionClassifier::isTextApp(c.name), c.text) << c.name;
}

TEST(LossyRefiner, WaitsForTheQuietTicksAfterAnH264Frame) {
    RegionClassifier c;
    feed(
        c, 5, [](int, int64_t) { return false; }, 320, 320); // 400 settled cells
    LossyRefiner none;
    EXPECT_TRUE(none.next(c).empty()) << "no grid before any H.264 frame";

    LossyRefiner r = afterH264(29, 320, 320);
    EXPECT_EQ(r.pending(), 400);
    EXPECT_TRUE(r.next(c).empty());
    EXPECT_EQ(r.next(c, std::nullopt, 29).size(), 96u) << "a shorter wait given by the caller";
    r.tick();
    EXPECT_EQ(r.next(c).size(), 96u);

    // A classifier of another shape gives nothing.
    RegionClassifier other;
    feed(
        other, 5, [](int, int64_t) { return false; }, 320, 336);
    EXPECT_TRUE(r.next(other).empty());
}

TEST(LossyRefiner, RanksTypingAndTextFirstAndLeavesMotionAndUnsettledCells) {
    // Cell 0: motion (12 changes). Cell 1: never changed. Cell 2: changed once, 31 frames ago.
    // Cell 3: 11 changes, quiet for 3 frames (typing). Cell 4: changed 2 frames ago (not
    // settled). Cells 5...7: cleared by a delta.
    RegionClassifier c;
    feed(c, 32, [](int f, int64_t i) {
        switch (i) {
        case 0:
            return f % 2 == 0 && f < 24;
        case 1:
            return false;
        case 3:
            return f % 2 == 0 && f >= 8 && f <= 28;
        case 4:
            return f == 29;
        default:
            return f == 0;
        }
    });
    LossyRefiner r = afterH264(30);
    const VXPixelRect cells5to7[] = {{16, 16, 48, 16}};
    r.deltaSent(cells5to7);
    EXPECT_EQ(r.pending(), 5);

    const struct {
        const char* name;
        int64_t stillFrames;
        bool textApp;
        std::vector<int64_t> order;
    } cases[] = {
        {"typing first, then still cells", 30, false, {3, 1, 2}},
        {"still cells rank with typing in a text application", 30, true, {1, 2, 3}},
        {"nothing still: recent changes, then cells never seen changing", 33, false, {2, 3, 1}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c.stillFrames = k.stillFrames;
        c.textApp = k.textApp;
        EXPECT_EQ(r.next(c), k.order);
    }
    r.maxCells = 1;
    EXPECT_EQ(r.next(c), (std::vector<int64_t>{2}));
}

TEST(LossyRefiner, APriorityCellOrdersEqualRanksByDistanceThenIndex) {
    RegionClassifier c;
    feed(
        c, 40, [](int, int64_t) { return false; }, 64, 64); // 4 x 4, all still
    LossyRefiner r = afterH264(30, 64, 64);
    r.maxCells = 5;
    EXPECT_EQ(r.next(c), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    // Around (2, 1) = index 6: distance 1 are 2, 5, 7, 10.
    EXPECT_EQ(r.next(c, LossyRefiner::CellPlace{2, 1}), (std::vector<int64_t>{6, 2, 5, 7, 10}));
    // A far corner: 15 first, then 11 and 14.
    EXPECT_EQ(r.next(c, LossyRefiner::CellPlace{3, 3}).front(), 15);
}

TEST(LossyRefiner, DeltasClearOnlyWholeCellsAndTheRightEdgeCountsAsWhole) {
    // 70 x 36 pixels: 5 x 3 cells, the last column 6 pixels wide, the last row 4 pixels high.
    const struct {
        const char* name;
        VXPixelRect rect;
        std::vector<int64_t> cleared;
    } cases[] = {
        {"half a cell", {0, 0, 8, 16}, {}},
        {"one cell exactly", {16, 16, 16, 16}, {6}},
        {"straddling two cells", {8, 0, 24, 16}, {1}},
        {"to the right edge", {64, 0, 6, 16}, {4}},
        {"to both edges", {48, 16, 22, 20}, {8, 9, 13, 14}},
        {"short of the right edge", {64, 0, 4, 16}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LossyRefiner r;
        r.h264Sent(70, 36, 16);
        const VXPixelRect one[] = {c.rect};
        r.deltaSent(one);
        std::vector<int64_t> cleared;
        for (int64_t i = 0; i < 15; ++i)
            if (!r.isLossy(i)) cleared.push_back(i);
        EXPECT_EQ(cleared, c.cleared);
        EXPECT_EQ(r.pending(), 15 - int64_t(c.cleared.size()));
    }
    LossyRefiner before;
    const VXPixelRect any[] = {{0, 0, 64, 64}};
    before.deltaSent(any); // no grid yet: nothing to clear, no crash
    EXPECT_EQ(before.pending(), 0);
}

TEST(LossyRefiner, TheWaitAndTheBatchAdapt) {
    LossyRefiner r;
    r.overBudget();
    EXPECT_EQ(r.maxCells, 48);
    r.maxCells = 10;
    r.overBudget();
    EXPECT_EQ(r.maxCells, 8);
    r.maxCells = 252;
    r.refined(4);
    EXPECT_EQ(r.maxCells, 256);
    r.refined(4);
    EXPECT_EQ(r.maxCells, 256);
    EXPECT_EQ(r.refinedCells(), 8);
    EXPECT_EQ(r.passes(), 2);

    LossyRefiner w;
    w.h264Sent(64, 32, 16);
    EXPECT_EQ(w.quietWait, 30);
    w.refined(3); // refinement started, lossy cells left
    w.h264Sent(64, 32, 16);
    EXPECT_EQ(w.quietWait, 60);
    std::vector<int64_t> waits;
    for (int i = 0; i < 4; ++i) {
        w.h264Sent(64, 32, 16); // quiet cycles
        waits.push_back(w.quietWait);
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{45, 34, 30, 30}));

    // Refined to the last cell: not an interruption.
    w.refined(8);
    const VXPixelRect all[] = {{0, 0, 64, 32}};
    w.deltaSent(all);
    w.h264Sent(64, 32, 16);
    EXPECT_EQ(w.quietWait, 30);
    for (int i = 0; i < 5; ++i) {
        w.refined(1);
        w.h264Sent(64, 32, 16);
    }
    EXPECT_EQ(w.quietWait, 240);
}

TEST(LossyRefiner, MaskFlagsTheChosenCells) {
    LossyRefiner r;
    r.h264Sent(70, 36, 16);
    const int64_t chosen[] = {0, 14, 15, -1};
    CellMask m = r.mask(chosen, 70, 36);
    EXPECT_EQ(m.cols, 5);
    EXPECT_EQ(m.dirtyCells(), 2);
    EXPECT_TRUE(m.at(0, 0));
    EXPECT_TRUE(m.at(4, 2));
}

} // namespace
} // namespace vx
