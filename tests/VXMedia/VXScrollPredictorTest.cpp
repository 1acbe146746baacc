/*
 * Checks two helpers that guess the result of input before the host's picture arrives. The
 * predictor pairs scrolls that were sent with shifts that were observed, keeps the pixels per
 * scroll unit, and predicts a shift once enough of the newest ratios agree. The semantic model
 * holds the newest snapshot of on-screen elements and answers which one lies under a point or is
 * near enough to snap to. Times are in microseconds and rectangles in 65535ths of the display.
 */
#include <gtest/gtest.h>

#include "VXMedia/VXScrollPredictor.h"
#include "VXMedia/VXSemanticModel.h"

namespace vx {
namespace {

constexpr uint64_t ms = 1000;

// Both scrolls fall in the window and add up to 4 units, so a shift of -200 gives 200 / 4 = 50 and
// -160 gives 40. Content has to move against the scroll, hence the minus signs.
TEST(VXScrollPredictor, LearnsPixelsPerScrollUnitFromMatchedObservations) {
    const struct {
        const char* name;
        int64_t shift;
        size_t ratios;
        // Only zero or not matters here: a kept ratio uses up its gestures, a refused one leaves
        // them to be matched again.
        size_t gesturesLeft;
    } cases[] = {
        {"ratio 50 is refused", -200, 0, 2},
        {"ratio 40 is kept", -160, 1, 0},
        {"content moving with the scroll is refused", 160, 0, 2},
        {"no movement", 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VXScrollPredictor p;
        p.sent(2, 1000 * ms);
        p.sent(2, 1050 * ms);
        p.observed(c.shift, 1200 * ms);
        EXPECT_EQ(p.ratios().size(), c.ratios);
        // What is left is matched by the next observation within the window.
        p.observed(-80, 1240 * ms);
        // Gestures left over give 80 / 4 = 20, which is kept. The older one was sent 240 ms
        // before, just inside the 250 ms window.
        EXPECT_EQ(p.ratios().size(), c.ratios + (c.gesturesLeft ? 1 : 0));
    }

    VXScrollPredictor p;
    p.sent(2, 0);
    p.observed(-40, 300 * ms); // older than the 250 ms window
    EXPECT_TRUE(p.ratios().empty());
    p.sent(0.5, 310 * ms);
    p.observed(-40, 320 * ms); // |sum| below 1
    EXPECT_TRUE(p.ratios().empty());
    // Records older than 4 windows, or stamped later, are dropped when the next
    // is sent.
    VXScrollPredictor q;
    q.sent(1, 5000 * ms);
    q.sent(1, 10 * ms);
    // 1020 ms is 1010 ms after the record at 10 ms, just over four windows of 250 ms, and the
    // record at 5000 ms lies in the future. That leaves 30 / 1 = 30.
    q.sent(1, 1000 * ms + 20 * ms);
    q.observed(-30, 1020 * ms);
    ASSERT_EQ(q.ratios().size(), 1u);
    EXPECT_EQ(q.ratios().back(), 30.0) << "only the last record was still held";
}

TEST(VXScrollPredictor, PredictsFromTheNewestEightRatiosWhenTheyAgree) {
    // Steps of a second keep one gesture of 1 unit in each window, so each shift becomes a ratio
    // of the same size.
    const auto with = [](std::vector<int64_t> shifts) {
        VXScrollPredictor p;
        uint64_t t = 0;
        for (int64_t s : shifts) {
            t += 1000 * ms;
            p.sent(1, t);
            p.observed(-s, t + 10 * ms);
        }
        return p;
    };
    EXPECT_EQ(with({10, 10, 10}).predict(1), -10.0);
    EXPECT_EQ(with({10, 10, 10}).predict(-2), 20.0);
    // The spread is the standard deviation over the mean: about 8.16 / 20 for these three.
    EXPECT_EQ(with({10, 20, 30}).predict(1), std::nullopt) << "spread about 0.41";
    EXPECT_EQ(with({10, 10}).predict(1), std::nullopt);
    VXScrollPredictor two = with({10, 10});
    two.minSamples = 2;
    EXPECT_EQ(two.predict(1), -10.0);

    // 20 observations: 16 kept; the prediction sees only the newest 8 (all 48).
    std::vector<int64_t> shifts(12, 5);
    // The 16 kept are eight of 5 and eight of 48; averaging them all would give 26.5 instead of
    // 48.
    shifts.insert(shifts.end(), 8, 48);
    VXScrollPredictor p = with(shifts);
    EXPECT_EQ(p.ratios().size(), 16u);
    EXPECT_EQ(p.predict(1), -48.0);
    p.corrected();
    EXPECT_EQ(p.corrections(), 1);
    // A changed setting, so that reset is seen to restore it along with clearing the ratios and
    // the count.
    p.windowUs = 5;
    p.reset();
    EXPECT_EQ(p.windowUs, 250000u);
    EXPECT_EQ(p.corrections(), 0);
    EXPECT_EQ(p.predict(1), std::nullopt);
}

// Takes fractions of the display and cuts them down to whole units: 0.1 becomes 6553, not 6553.5.
// Expected positions have to be worked out from the stored units.
VXSemanticElement element(uint32_t id, std::string role, double x, double y, double w, double h,
                          bool enabled = true) {
    VXSemanticElement e;
    e.id = id;
    e.role = std::move(role);
    e.rect = {uint16_t(x * 65535), uint16_t(y * 65535), uint16_t(w * 65535), uint16_t(h * 65535)};
    e.state = enabled ? VXSemanticElement::enabled : 0;
    return e;
}

VXSemanticSnapshot snapshot(uint32_t generation, std::vector<VXSemanticElement> elements) {
    return VXSemanticSnapshot{generation, std::move(elements)};
}

TEST(VXSemanticModel, KeepsOnlyNewerGenerations) {
    VXSemanticModel m;
    // Newer is judged across the wrap. From 6, 0x80000006 is exactly 2^31 ahead and refused, while
    // 0x80000005 is one less and taken. From there 3 is 0x7FFFFFFE ahead, so it counts as newer.
    const struct {
        uint32_t generation;
        uint32_t held;
    } steps[] = {{5, 5}, {5, 5}, {4, 5}, {6, 6}, {0x80000006u, 6}, {0x80000005u, 0x80000005u},
                 {3, 3}};
    for (const auto& s : steps) {
        m.received(snapshot(s.generation, {}));
        EXPECT_EQ(m.snapshot()->generation, s.held) << s.generation;
    }
    m.reset();
    // Generation 1 is behind the 3 held before, so it gets in only because reset forgot that.
    m.received(snapshot(1, {}));
    EXPECT_EQ(m.snapshot()->generation, 1u);
}

TEST(VXSemanticModel, FindsTheSmallestActionableElementUnderAPoint) {
    VXSemanticModel m;
    EXPECT_EQ(m.element(0.5, 0.5), std::nullopt);
    m.received(snapshot(1, {element(1, "cell", 0.1, 0.1, 0.6, 0.6),
                            element(2, "button", 0.2, 0.2, 0.2, 0.1),
                            element(3, "static_text", 0.25, 0.22, 0.05, 0.05),
                            element(4, "button", 0.2, 0.2, 0.2, 0.1, false)}));
    EXPECT_EQ(m.element(0.26, 0.23)->id, 2u) << "the button, not the cell or the text";
    EXPECT_EQ(m.element(0.5, 0.5)->id, 1u);
    // Built from the cut-down units so that it hits the stored edge exactly. The cell covers this
    // point too, so getting the button shows that its edge counts as inside.
    const double rightEdge = (double(uint16_t(0.2 * 65535)) + uint16_t(0.2 * 65535)) / 65535;
    EXPECT_EQ(m.element(rightEdge, 0.25)->id, 2u);
    EXPECT_EQ(m.element(0.9, 0.9), std::nullopt);
}

TEST(VXSemanticModel, SnapsToTheNearestEnabledElementUnlessTwoAreAboutAsNear) {
    // Buttons 0.1 wide and high; the point at (0.5, 0.5). Horizontal distances
    // only.
    const struct {
        const char* name;
        std::vector<VXSemanticElement> elements;
        std::optional<uint32_t> id;
    } cases[] = {
        {"a disabled nearest gives the next",
         {element(1, "button", 0.505, 0.45, 0.1, 0.1, false),
          element(2, "link", 0.52, 0.45, 0.1, 0.1)},
         2},
        {"0.010 and 0.015 are ambiguous",
         {element(1, "button", 0.51, 0.45, 0.1, 0.1), element(2, "button", 0.385, 0.45, 0.1, 0.1)},
         std::nullopt},
        {"0.010 and 0.025 are not",
         {element(1, "button", 0.51, 0.45, 0.1, 0.1), element(2, "button", 0.375, 0.45, 0.1, 0.1)},
         1},
        {"inside one always snaps to it",
         {element(1, "tab", 0.45, 0.45, 0.1, 0.1), element(2, "tab", 0.501, 0.45, 0.1, 0.1)},
         1},
        {"static text never", {element(1, "static_text", 0.5, 0.45, 0.1, 0.1)}, std::nullopt},
        {"out of reach", {element(1, "button", 0.6, 0.45, 0.1, 0.1)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VXSemanticModel m;
        m.received(snapshot(1, c.elements));
        // The reach is 0.03 and the aspect 1. In the second case the gaps are 0.51 - 0.5 = 0.010
        // and 0.5 - 0.485 = 0.015, too alike to choose; in the third the other button ends at
        // 0.475, 0.025 away.
        auto s = m.snap(0.5, 0.5, 0.03, 1.0);
        EXPECT_EQ(s ? std::optional(s->id) : std::nullopt, c.id);
        // Only a snap that found an element is counted.
        EXPECT_EQ(m.snaps(), c.id ? 1 : 0);
        if (s) {
            // The identifiers in the cases run from 1 in list order, so id - 1 is the index. The
            // snapped point must be the middle of that element.
            const VXUnitRect& r = c.elements[*c.id - 1].rect;
            EXPECT_DOUBLE_EQ(s->x, r.x / 65535.0 + r.w / 65535.0 * 0.5);
            EXPECT_DOUBLE_EQ(s->y, r.y / 65535.0 + r.h / 65535.0 * 0.5);
        }
    }
    // The aspect stretches vertical distances: 0.02 below counts as 0.04 with
    // aspect 0.5.
    VXSemanticModel m;
    m.received(snapshot(1, {element(1, "button", 0.45, 0.52, 0.1, 0.1)}));
    EXPECT_TRUE(m.snap(0.5, 0.5, 0.03, 1.0));
    EXPECT_FALSE(m.snap(0.5, 0.5, 0.03, 0.5));
}

} // namespace
} // namespace vx
