// The refinement layer inside the video pipeline, against a fake link, a scripted encoder, a real
// delta session and a manual clock: when a pass may send, what it sends first, how a pass over
// the byte budget ends, and the phases of a progressive start.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/media/VXMediaHeader.h"
#include "apps/vx-host-proto/layers/RefinementLayer.h"
#include "apps/vx-host-proto/video/ScrollCopyLayer.h"
#include "hostproto/video/PipelineFakes.h"
#include "support/ManualClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::FakeLink;
using test::ScriptedEncoder;

constexpr int kWidth = 512;
constexpr int kHeight = 256;
constexpr int64_t kCell = 16;

/// Text-like content: a flat ground with dark marks that change from cell to cell.
std::shared_ptr<NV12Image> picture(uint32_t seed) {
    auto p = std::make_shared<NV12Image>(kWidth, kHeight);
    uint32_t x = seed * 2654435761u + 1;
    for (int row = 0; row < kHeight; ++row)
        for (int col = 0; col < kWidth; ++col) {
            x = x * 1664525u + 1013904223u;
            p->y()[size_t(row) * p->yStride() + size_t(col)] = (x >> 28) < 3 ? 20 : 235;
        }
    for (int row = 0; row < kHeight / 2; ++row)
        for (int col = 0; col < kWidth; ++col)
            p->uv()[size_t(row) * p->uvStride() + size_t(col)] = 128;
    return p;
}

/// Rows `top` on of a page of bars of pseudo-random lengths, as a scrolled window shows them.
std::shared_ptr<NV12Image> page(int top) {
    auto p = picture(0);
    for (int row = 0; row < kHeight; ++row) {
        uint32_t x = uint32_t(row + top) * 2654435761u + 7;
        x ^= x >> 13;
        const int length = int(x % uint32_t(kWidth - 16)) + 8;
        for (int col = 0; col < kWidth; ++col)
            p->y()[size_t(row) * p->yStride() + size_t(col)] = col < length ? 40 : 210;
    }
    return p;
}

struct Fixture {
    explicit Fixture(int64_t maxRefineBytes = 1 << 20, bool progressive = false) {
        pipeline.setEncoder(encoder);
        DeltaPolicy::Config policy;
        policy.maxDeltaBytes = 1 << 20;
        delta = std::make_shared<DeltaSession>(DeltaPolicy::Mode::on,
                                               DirtyRegionPlanner(DirtyRegionPlanner::Config{}),
                                               DeltaPolicy(policy), VXDeltaCodec::lz4, false);
        delta->setClientSupportsDelta(true);
        pipeline.setDeltaSession(delta);
        refine = std::make_shared<RefineMode>(RefineMode::Parts{
            .pipeline = pipeline,
            .clock = clock,
            .maxRefineBytes = maxRefineBytes,
            .progressive = progressive,
            .frontmost = nullptr,
            .pointer = [this] { return pointer; },
            .viewportCentre = [this] { return viewport; },
            .targetKbps = [] { return int64_t(12000); },
            .usedKbps = nullptr,
            .extrasAllowed = nullptr,
        });
        pipeline.setRefiner(refine);
    }

    void capture(std::shared_ptr<NV12Image> p) {
        ScreenCapturer::Frame f;
        f.pixelBuffer = std::move(p);
        f.capturedAtUs = clock->nowUs();
        pipeline.captured(f);
    }
    /// The encoder's output for every picture it was given and has not returned.
    void outputAll(bool keyframe = false) {
        while (outputs < encoder->encoded.size()) {
            H264Encoder::Output out;
            out.annexB = {0, 0, 0, 1, 0x65};
            out.keyframe = keyframe;
            out.ptsUs = encoder->encoded[outputs++];
            pipeline.encoderOutput(std::move(out));
        }
        // It goes out from the state queue.
        state.sync([] {});
    }
    void completeAll() {
        for (size_t i = 0; i < link->sent.size(); ++i)
            if (!link->sent[i].done) link->complete(i, true);
    }
    /// Up to `n` ticks 16 ms apart, each frame they send leaving flight before the next tick;
    /// the number of refinement frames sent.
    int ticks(int n, bool stopAtFirst = false) {
        int sent = 0;
        for (int i = 0; i < n; ++i) {
            clock->advance(16ms);
            if (refine->tick()) {
                ++sent;
                if (stopAtFirst) break;
                completeAll();
            }
        }
        return sent;
    }
    /// A picture on screen as H.264, its frame delivered, the device holding it.
    void shown(uint32_t seed = 1) {
        capture(picture(seed));
        outputAll(true);
        completeAll();
    }
    VXDeltaFrame deltaAt(size_t index) const {
        const Bytes& m = link->sent.at(index).message;
        auto parsed = VXDeltaFrame::parse(ByteSpan(m).subspan(VXMediaHeader::length));
        EXPECT_TRUE(parsed.has_value());
        return parsed ? *parsed : VXDeltaFrame{};
    }
    static bool covers(const VXDeltaFrame& f, int64_t col, int64_t row) {
        for (const VXDeltaRegion& r : f.regions)
            if (r.rect.x <= col * kCell && r.rect.y <= row * kCell &&
                r.rect.maxX() >= (col + 1) * kCell && r.rect.maxY() >= (row + 1) * kCell)
                return true;
        return false;
    }

    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<ScriptedEncoder> encoder = std::make_shared<ScriptedEncoder>();
    DispatchQueue state{"vx.state"};
    VideoPipeline pipeline{link, state, clock, std::make_shared<StageStats>()};
    std::shared_ptr<DeltaSession> delta;
    std::shared_ptr<RefineMode> refine;
    std::optional<RefineMode::DisplayPoint> pointer;
    std::optional<RefineMode::DisplayPoint> viewport;
    size_t outputs = 0;
};

TEST(RefinementLayerTest, AStillScreenIsRefinedToExactAsChainedDeltaFrames) {
    Fixture f;
    f.shown();
    ASSERT_EQ(f.link->sent.size(), 1u);
    EXPECT_EQ(f.refine->counters().pendingCells, (kWidth / kCell) * (kHeight / kCell));
    // Every pass while cells stay lossy, then none.
    f.ticks(400);
    const RefineMode::Counters c = f.refine->counters();
    EXPECT_EQ(c.pendingCells, 0);
    ASSERT_GE(c.deltas, 2);
    ASSERT_EQ(f.link->sent.size(), size_t(1 + c.deltas));
    uint32_t id = f.link->header(0).frameID;
    for (size_t i = 1; i < f.link->sent.size(); ++i) {
        const VXMediaHeader h = f.link->header(i);
        EXPECT_EQ(h.flags, VXMediaHeader::delta);
        EXPECT_EQ(h.frameID, id + 1);
        const VXDeltaFrame d = f.deltaAt(i);
        EXPECT_EQ(d.baseFrameID, id);
        EXPECT_EQ(d.flags & VXDeltaFrame::Flag::chainStart, 0);
        id = h.frameID;
    }
    EXPECT_EQ(f.encoder->encoded.size(), 1u);
}

TEST(RefinementLayerTest, WhileAFrameFliesNoPassRunsAndACapturedFrameGoesAtOnce) {
    Fixture f;
    f.capture(picture(1));
    f.outputAll(true);
    // The keyframe stays in flight.
    EXPECT_EQ(f.ticks(200), 0);
    EXPECT_GT(f.refine->counters().pendingCells, 0);
    const size_t before = f.link->sent.size() + f.encoder->encoded.size();
    f.capture(picture(2));
    EXPECT_GT(f.link->sent.size() + f.encoder->encoded.size(), before);
    EXPECT_FALSE(f.pipeline.counters().hasPending);
    f.outputAll();
    f.completeAll();
    EXPECT_GE(f.ticks(200), 1);
}

TEST(RefinementLayerTest, APassOverTheByteBudgetSendsNothingAndHalvesTheNext) {
    // A full batch of these cells is several times the budget; a few fit.
    Fixture f(/*maxRefineBytes=*/4000);
    f.shown();
    ASSERT_EQ(f.ticks(200, true), 1);
    const RefineMode::Counters c = f.refine->counters();
    EXPECT_GE(c.overBudget, 1);
    EXPECT_EQ(c.deltas, 1);
    ASSERT_EQ(f.link->sent.size(), 2u);
    EXPECT_LE(f.link->sent[1].message.size(), 4000u);
    int64_t area = 0;
    for (const VXDeltaRegion& r : f.deltaAt(1).regions)
        area += r.rect.width * r.rect.height;
    // At most half the first batch of 96 cells.
    EXPECT_LE(area, 48 * kCell * kCell);
}

TEST(RefinementLayerTest, NoPassWhileTheEncoderHoldsAPictureForLessThan200ms) {
    // Sharpening waits only a few ticks, so the encoder's busy time is what holds the pass.
    Fixture f(1 << 20, /*progressive=*/true);
    ASSERT_EQ(f.refine->sessionStarted(), 38);
    f.shown();
    f.delta->forceFullFrame();
    f.capture(picture(1)); // handed to the encoder, which keeps it
    const size_t sent = f.link->sent.size();
    EXPECT_EQ(f.ticks(12), 0); // 192 ms
    EXPECT_EQ(f.link->sent.size(), sent);
    EXPECT_GE(f.ticks(20, true), 1);
}

TEST(RefinementLayerTest, ProgressiveStartGoesThumbnailThenSharpeningThenDone) {
    Fixture f(1 << 20, true);
    using Phase = ProgressivePolicy::Phase;
    EXPECT_EQ(f.refine->counters().phase, Phase::idle);
    EXPECT_EQ(f.refine->sessionStarted(), 38);
    EXPECT_EQ(f.refine->counters().phase, Phase::thumbnail);
    f.capture(picture(1));
    f.outputAll(false); // an ordinary picture does not end the thumbnail
    EXPECT_EQ(f.refine->counters().phase, Phase::thumbnail);
    f.completeAll();
    f.delta->forceFullFrame();
    f.capture(picture(1));
    f.outputAll(true);
    f.completeAll();
    EXPECT_EQ(f.refine->counters().phase, Phase::sharpening);
    f.ticks(400);
    EXPECT_EQ(f.refine->counters().pendingCells, 0);
    EXPECT_EQ(f.refine->counters().phase, Phase::done);
}

TEST(RefinementLayerTest, TheFirstCellsRefinedAreThoseNearestThePointOfInterest) {
    struct Case {
        std::string name;
        std::optional<RefineMode::DisplayPoint> pointer, viewport;
        std::pair<int64_t, int64_t> nearCell, farCell;
    };
    const int64_t lastCol = kWidth / kCell - 1, lastRow = kHeight / kCell - 1;
    const Case cases[] = {
        {"pointer at the bottom right",
         RefineMode::DisplayPoint{65535, 65535},
         std::nullopt,
         {lastCol, lastRow},
         {0, 0}},
        {"viewport centred top left, pointer elsewhere",
         RefineMode::DisplayPoint{65535, 65535},
         RefineMode::DisplayPoint{0, 0},
         {0, 0},
         {lastCol, lastRow}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f;
        f.pointer = k.pointer;
        f.viewport = k.viewport;
        f.shown();
        ASSERT_EQ(f.ticks(200, true), 1);
        const VXDeltaFrame first = f.deltaAt(1);
        EXPECT_TRUE(Fixture::covers(first, k.nearCell.first, k.nearCell.second));
        EXPECT_FALSE(Fixture::covers(first, k.farCell.first, k.farCell.second));
    }
}

TEST(RefinementLayerTest, AScrollCopyOfAnH264PictureLeavesTheCopiedCellsLossy) {
    Fixture f;
    auto scroll = std::make_shared<ScrollMode>(nullptr);
    f.pipeline.setScrollMode(scroll);
    scroll->setClientSupports(true);
    scroll->scrolled(f.clock->nowUs());
    // Sent as H.264 while the layer is active: the reference, lossy everywhere on the device.
    f.capture(page(0));
    f.outputAll(true);
    f.completeAll();
    ASSERT_EQ(f.link->sent.size(), 1u);
    const int64_t cells = (kWidth / kCell) * (kHeight / kCell);
    ASSERT_EQ(f.refine->counters().pendingCells, cells);

    f.clock->advance(16ms);
    f.capture(page(48));
    ASSERT_EQ(f.link->sent.size(), 2u);
    const VXDeltaFrame copy = f.deltaAt(1);
    ASSERT_GE(copy.regions.size(), 2u);
    ASSERT_EQ(copy.regions[0].codec, VXDeltaCodec::copy);
    const VXPixelRect dst = copy.regions[0].rect;
    EXPECT_EQ(copy.regions[0].copySource()->y, dst.y + 48);
    EXPECT_EQ(scroll->copies(), 1);
    // The band copied from lossy rows is still lossy; only the exposed strip went exactly.
    const std::vector<int64_t> lossy = f.refine->lossyCells();
    for (int64_t row = dst.y / kCell; row < dst.maxY() / kCell; ++row)
        for (int64_t col = dst.x / kCell; col < dst.maxX() / kCell; ++col)
            EXPECT_TRUE(std::find(lossy.begin(), lossy.end(), row * (kWidth / kCell) + col) !=
                        lossy.end())
                << col << "," << row;
    EXPECT_LT(int64_t(lossy.size()), cells);
}

} // namespace
} // namespace vx
