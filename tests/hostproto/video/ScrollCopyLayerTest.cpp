// The scroll-copy layer on its own: when it looks for a scroll at all, which picture it compares
// with, and what a reset forgets. Pictures are bars of pseudo-random lengths on a flat ground,
// rows that tell themselves apart, moved by whole rows as a scrolled window moves.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "apps/vx-host-proto/video/ScrollCopyLayer.h"

namespace vx {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

/// The content from row `top` of an endless page of bars.
std::shared_ptr<NV12Image> page(int top) {
    auto p = std::make_shared<NV12Image>(kWidth, kHeight);
    for (int row = 0; row < kHeight; ++row) {
        uint32_t x = uint32_t(row + top) * 2654435761u + 7;
        x ^= x >> 13;
        const int length = int(x % uint32_t(kWidth - 16)) + 8;
        for (int col = 0; col < kWidth; ++col)
            p->y()[size_t(row) * p->yStride() + size_t(col)] = col < length ? 40 : 210;
    }
    for (int row = 0; row < kHeight / 2; ++row)
        for (int col = 0; col < kWidth; ++col)
            p->uv()[size_t(row) * p->uvStride() + size_t(col)] = 128;
    return p;
}

struct Step {
    std::shared_ptr<NV12Image> picture;
    std::shared_ptr<const CellGrid> grid;
};

Step at(int top) {
    Step s{page(top), nullptr};
    s.grid = DeltaFrameBuilder::cellGrid(s.picture.get(), 16);
    return s;
}

struct Fixture {
    std::optional<ScrollMode::Detection> detect(const Step& s) {
        return scroll.detect(*s.picture, s.grid, now);
    }
    std::shared_ptr<StageStats> stats = std::make_shared<StageStats>();
    ScrollMode scroll{stats};
    uint64_t now = 10'000'000;
};

struct Case {
    std::string name;
    std::function<void(Fixture&)> run;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"TheFirstPictureOnlyBecomesTheReferenceOnceSentAndTheNextIsMatched",
     [](Fixture& f) {
         f.scroll.setClientSupports(true);
         f.scroll.scrolled(f.now);
         const Step first = at(0), second = at(48);
         EXPECT_FALSE(f.detect(first));
         // Not sent yet: there is nothing to compare with.
         EXPECT_FALSE(f.detect(second));
         f.scroll.sent(second.grid);
         const Step third = at(96);
         auto found = f.detect(third);
         ASSERT_TRUE(found);
         EXPECT_EQ(found->result.shift, 48);
         EXPECT_EQ(found->result.srcY, found->result.dst.y + 48);
         ASSERT_FALSE(found->result.pixels.empty());
         EXPECT_EQ(found->result.pixels.back().height, 48);
         f.scroll.copied(third.grid, found->strips);
         EXPECT_EQ(f.scroll.copies(), 1);
         // The copy's picture is the next reference, without hashing it again.
         auto next = f.detect(at(48));
         ASSERT_TRUE(next);
         EXPECT_EQ(next->result.shift, -48);
     }},
    {"WithoutAScrollInTheLast300msNoStripsAreComputedAndNothingIsFound",
     [](Fixture& f) {
         f.scroll.setClientSupports(true);
         f.scroll.scrolled(f.now - ScrollMode::activeUs - 1);
         const Step first = at(0);
         EXPECT_FALSE(f.detect(first));
         // Had it hashed the picture, sending it would have made it the reference.
         f.scroll.sent(first.grid);
         f.scroll.scrolled(f.now);
         EXPECT_FALSE(f.detect(at(48)));
         EXPECT_EQ(f.stats->drain().count("scroll_detect"), 0u);
     }},
    {"ASkippedFrameKeepsTheReference",
     [](Fixture& f) {
         f.scroll.setClientSupports(true);
         f.scroll.scrolled(f.now);
         const Step first = at(0);
         EXPECT_FALSE(f.detect(first));
         f.scroll.sent(first.grid);
         // Detected against, but never sent: the device still holds the first picture.
         EXPECT_TRUE(f.detect(at(200)));
         auto found = f.detect(at(48));
         ASSERT_TRUE(found);
         EXPECT_EQ(found->result.shift, 48);
     }},
    {"AfterAResetNothingIsDetectedUntilTheDeviceAnnouncesCopiesAgain",
     [](Fixture& f) {
         f.scroll.setClientSupports(true);
         f.scroll.scrolled(f.now);
         const Step first = at(0);
         EXPECT_FALSE(f.detect(first));
         f.scroll.sent(first.grid);
         f.scroll.reset();
         EXPECT_FALSE(f.scroll.clientSupports());
         EXPECT_FALSE(f.detect(at(48)));
         f.scroll.setClientSupports(true);
         // The reference went with the reset: the next picture sent becomes it.
         const Step again = at(48);
         EXPECT_FALSE(f.detect(again));
         f.scroll.sent(again.grid);
         auto found = f.detect(at(96));
         ASSERT_TRUE(found);
         EXPECT_EQ(found->result.shift, 48);
     }},
    {"AFrameSentWithAnotherPictureThanTheCandidateLeavesNoReference",
     [](Fixture& f) {
         f.scroll.setClientSupports(true);
         f.scroll.scrolled(f.now);
         const Step first = at(0);
         EXPECT_FALSE(f.detect(first));
         f.scroll.sent(at(100).grid);
         EXPECT_FALSE(f.detect(at(48)));
     }},
};

class ScrollCopyLayerTest : public testing::TestWithParam<Case> {};

TEST_P(ScrollCopyLayerTest, Runs) {
    Fixture f;
    GetParam().run(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScrollCopyLayerTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace vx
