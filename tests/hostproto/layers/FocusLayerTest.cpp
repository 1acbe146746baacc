// The focus layer on a manual clock, its queue run inline: what hints do to the viewport and the
// plan, switching on and off, the thermal mode's veto, the pacer's refusals and the key after
// them, and a region capture on a test X server down to a one-unit viewport in the corner.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VXWire/media/VXFocusFrame.h"
#include "VXWire/media/VXMediaHeader.h"
#include "apps/vx-host-proto/layers/FocusLayer.h"
#include "platform/capture/X11ScreenGrabber.h"
#include "support/ChildProcess.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

// Debian 12's x265 leaks about 6 KB of its own per encoder it opens, and libheif opens one per
// HEIC picture: not ours to fix here, and it would hide our own leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::XPainter;
using test::XvfbServer;

struct Sent {
    uint32_t frameID = 0;
    VXFocusFrame frame;
};

VXFocusHint hint(VXFocusHint::Reason reason, uint16_t seq, VXUnitRect rect = {}) {
    VXFocusHint h;
    h.reason = reason;
    h.seq = seq;
    h.rect = reason == VXFocusHint::Reason::clear ? VXUnitRect{} : rect;
    return h;
}

/// A picture whose luma changes where `seed` says; 64 x 48.
std::shared_ptr<NV12Image> picture(uint32_t seed) {
    auto p = std::make_shared<NV12Image>(64, 48);
    uint32_t x = seed;
    for (int row = 0; row < 48; ++row)
        for (int col = 0; col < 64; ++col) {
            x = x * 1664525u + 1013904223u;
            p->y()[size_t(row) * p->yStride() + size_t(col)] = uint8_t(16 + (x >> 24) % 200);
        }
    for (int row = 0; row < 24; ++row)
        for (int col = 0; col < 64; ++col)
            p->uv()[size_t(row) * p->uvStride() + size_t(col)] = 128;
    return p;
}

class Fixture {
public:
    explicit Fixture(std::string display = ":99999") {
        FocusLayer::Parts parts;
        // An X server nobody runs, unless the test gives one.
        parts.displayName = std::move(display);
        parts.capturedDisplay = [this] { return displayID; };
        parts.cursor = [this] { return cursor; };
        parts.targetKbps = [this] { return targetKbps; };
        parts.send = [this](std::vector<Bytes> datagrams) {
            std::lock_guard lock(mutex);
            Bytes payload;
            std::optional<VXMediaHeader> first;
            for (const Bytes& d : datagrams) {
                auto h = VXMediaHeader::parse(d);
                ASSERT_TRUE(h);
                EXPECT_EQ(h->streamID, VXMediaHeader::focusStream);
                EXPECT_EQ(h->flags, VXMediaHeader::focus);
                EXPECT_LE(d.size(), 1199u);
                if (!first) first = h;
                payload.insert(payload.end(), d.begin() + VXMediaHeader::length, d.end());
            }
            auto frame = VXFocusFrame::parse(payload);
            ASSERT_TRUE(frame);
            sent.push_back({first->frameID, *frame});
        };
        parts.clock = clock;
        parts.post = [](std::function<void()> work) { work(); };
        layer = FocusLayer::make(std::move(parts));
    }

    /// A picture of `rect` captured now.
    void capture(VXUnitRect rect, uint32_t seed) {
        layer->captured({picture(seed), clock->nowUs(), rect});
    }
    std::vector<Sent> sentFrames() {
        std::lock_guard lock(mutex);
        return sent;
    }

    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    uint32_t displayID = 0;
    std::optional<std::pair<double, double>> cursor;
    int64_t targetKbps = 12'000;
    std::mutex mutex;
    std::vector<Sent> sent;
    std::shared_ptr<FocusLayer> layer;
};

const VXUnitRect kViewport{6'000, 8'000, 20'000, 20'000};

TEST(FocusLayerTest, HintsKeepTheDevicesViewportWhetherOrNotTheLayerIsOn) {
    struct Step {
        VXFocusHint hint;
        std::optional<VXUnitRect> viewport;
    };
    const VXUnitRect other{30'000, 30'000, 10'000, 10'000};
    const Step steps[] = {
        {hint(VXFocusHint::Reason::viewport, 1, kViewport), kViewport},
        {hint(VXFocusHint::Reason::touch, 2, other), kViewport},
        {hint(VXFocusHint::Reason::prefetch, 3, other), other},
        {hint(VXFocusHint::Reason::clear, 4), std::nullopt},
        // A touch after a clear brings no viewport back.
        {hint(VXFocusHint::Reason::touch, 5, kViewport), std::nullopt},
        // Nor is the sequence number weighed for the viewport.
        {hint(VXFocusHint::Reason::viewport, 1, other), other},
    };
    for (bool on : {false, true}) {
        Fixture f;
        f.layer->set(on);
        for (const Step& s : steps) {
            f.layer->hint(s.hint);
            EXPECT_EQ(f.layer->clientViewport(), s.viewport)
                << "on " << on << ", seq " << s.hint.seq;
        }
    }
}

TEST(FocusLayerTest, SwitchingOnTwiceDoesNothingTheSecondTime) {
    Fixture f;
    f.layer->set(true);
    f.layer->hint(hint(VXFocusHint::Reason::viewport, 7, kViewport));
    f.capture(kViewport, 1);
    ASSERT_EQ(f.sentFrames().size(), 1u);
    f.layer->set(true);
    EXPECT_EQ(f.clock->repeating(), 1);
    // The session was not started afresh: an unchanged picture sends nothing, where a fresh
    // session would want a key.
    f.clock->advance(40ms);
    f.capture(kViewport, 1);
    EXPECT_EQ(f.sentFrames().size(), 1u);

    f.layer->set(false);
    EXPECT_EQ(f.clock->repeating(), 0);
    EXPECT_FALSE(f.layer->active());
    // A picture still on its way after the switch-off is not sent.
    f.capture(kViewport, 2);
    EXPECT_EQ(f.sentFrames().size(), 1u);
    // Counters and the frame identifier outlive the switch.
    f.layer->set(true);
    EXPECT_EQ(f.layer->counters().keys, 1);
    f.capture(kViewport, 3);
    ASSERT_EQ(f.sentFrames().size(), 2u);
    EXPECT_EQ(f.sentFrames()[1].frameID, 2u);
    EXPECT_TRUE(f.sentFrames()[1].frame.key);
}

TEST(FocusLayerTest, AnOldHintStillAsksForAKey) {
    Fixture f;
    f.layer->set(true);
    f.layer->hint(hint(VXFocusHint::Reason::viewport, 10, kViewport));
    f.capture(kViewport, 1);
    f.clock->advance(40ms);
    f.capture(kViewport, 1);
    ASSERT_EQ(f.sentFrames().size(), 1u);
    f.layer->hint(hint(VXFocusHint::Reason::viewport, 9, {0, 0, 30'000, 30'000}));
    f.clock->advance(40ms);
    f.capture(kViewport, 1);
    const std::vector<Sent> sent = f.sentFrames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].frame.key);
    // The planner kept the newer hint: the region stays.
    EXPECT_EQ(sent[1].frame.rect, kViewport);
}

TEST(FocusLayerTest, KeysAreWholeAndPiecesCoverOnlyTheChange) {
    Fixture f;
    f.layer->set(true);
    f.capture(kViewport, 1);
    f.clock->advance(40ms);
    // The same picture with one 16-pixel cell changed.
    auto changed = picture(1);
    for (int row = 16; row < 32; ++row)
        for (int col = 32; col < 48; ++col)
            changed->y()[size_t(row) * changed->yStride() + size_t(col)] = 235;
    f.layer->captured({changed, f.clock->nowUs(), kViewport});
    const std::vector<Sent> sent = f.sentFrames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].frame.key);
    EXPECT_EQ(sent[0].frame.rect, kViewport);
    EXPECT_EQ(sent[0].frame.codec, FocusEncoder::canEncode(VXFocusFrame::Codec::heic)
                                       ? VXFocusFrame::Codec::heic
                                       : VXFocusFrame::Codec::jpeg);
    EXPECT_FALSE(sent[1].frame.key);
    EXPECT_EQ(sent[1].frame.codec, VXFocusFrame::Codec::jpeg);
    // Columns 32..48 of 64 and rows 16..32 of 48, in the viewport's units, with at most a
    // pixel or two of margin.
    const VXUnitRect piece = sent[1].frame.rect;
    const double px = 20'000 / 64.0, py = 20'000 / 48.0;
    EXPECT_LE(piece.x, 6'000 + 32 * px + 1);
    EXPECT_GE(piece.x, 6'000 + 30 * px);
    EXPECT_LE(piece.y, 8'000 + 16 * py + 1);
    EXPECT_GE(piece.y, 8'000 + 14 * py);
    EXPECT_GE(piece.x + piece.w, 6'000 + 48 * px - 1);
    EXPECT_LE(piece.x + piece.w, 6'000 + 50 * px + 1);
    EXPECT_GE(piece.y + piece.h, 8'000 + 32 * py - 1);
    EXPECT_LE(piece.y + piece.h, 8'000 + 34 * py + 1);
    const FocusLayer::Counters c = f.layer->counters();
    EXPECT_EQ(c.keys, 1);
    EXPECT_EQ(c.pieces, 1);
    EXPECT_EQ(c.bytes, int64_t(sent[0].frame.image.size() + sent[1].frame.image.size()));
}

TEST(FocusLayerTest, ARefusedImageCountsAsDroppedAndTheNextImageSentIsAKey) {
    Fixture f;
    // 100 kbit/s of focus: the first image goes on credit, the next one finds no room.
    f.targetKbps = 1'600;
    f.layer->set(true);
    f.layer->hint(hint(VXFocusHint::Reason::viewport, 1, kViewport));
    f.capture(kViewport, 1);
    f.clock->advance(40ms);
    f.capture(kViewport, 2);
    FocusLayer::Counters c = f.layer->counters();
    EXPECT_EQ(c.dropped, 1);
    EXPECT_EQ(c.frameID, 2u);
    ASSERT_EQ(f.sentFrames().size(), 1u);

    // A newer picture takes the refused one's place, and is refused too.
    f.clock->advance(40ms);
    f.capture(kViewport, 3);
    c = f.layer->counters();
    EXPECT_EQ(c.dropped, 2);
    EXPECT_EQ(c.frameID, 3u);

    // The region stays still, so no picture comes: the refused one goes whole once the rate
    // has made room for it, and only once.
    f.clock->advance(5s);
    std::vector<Sent> sent = f.sentFrames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].frameID, 4u);
    EXPECT_TRUE(sent[1].frame.key);
    EXPECT_EQ(sent[1].frame.rect, kViewport);
    c = f.layer->counters();
    EXPECT_EQ(c.keys, 2);
    EXPECT_EQ(c.pieces, 0);
    EXPECT_EQ(c.dropped, 2);
}

TEST(FocusLayerTest, ARefusedPictureOfARegionLeftBehindIsNotSent) {
    Fixture f;
    f.targetKbps = 1'600;
    f.layer->set(true);
    f.layer->hint(hint(VXFocusHint::Reason::viewport, 1, kViewport));
    f.capture(kViewport, 1);
    f.clock->advance(40ms);
    f.capture(kViewport, 2);
    ASSERT_EQ(f.layer->counters().dropped, 1);
    // The device now wants another region, which this X server cannot show.
    f.layer->hint(hint(VXFocusHint::Reason::viewport, 2, {0, 0, 10'000, 10'000}));
    f.clock->advance(5s);
    EXPECT_EQ(f.sentFrames().size(), 1u);
}

TEST(FocusLayerTest, WithoutTheMediaServerNothingIsSentButImagesAreCounted) {
    Fixture f;
    FocusLayer::Parts parts;
    parts.displayName = ":99999";
    parts.targetKbps = [] { return int64_t(12'000); };
    parts.clock = f.clock;
    parts.post = [](std::function<void()> work) { work(); };
    auto layer = FocusLayer::make(std::move(parts));
    layer->set(true);
    layer->captured({picture(1), f.clock->nowUs(), kViewport});
    EXPECT_EQ(layer->counters().keys, 1);
    EXPECT_EQ(layer->counters().frameID, 1u);
}

class FocusCaptureTest : public testing::Test {
protected:
    void SetUp() override {
        screen_ = std::make_unique<XvfbServer>(640, 480);
        if (!screen_->ok()) GTEST_SKIP() << "Xvfb did not start";
        painter_ = std::make_unique<XPainter>(screen_->display());
        ASSERT_TRUE(painter_->ok());
        window_ = painter_->window({0, 0, 640, 480}, 0x203040);
        painter_->put(window_, {0, 0, 640, 480}, test::testPattern(640, 480, 3));
        painter_->sync();
        auto grabber = X11ScreenGrabber::connect(screen_->display());
        ASSERT_TRUE(grabber);
        auto monitors = (*grabber)->monitors();
        ASSERT_TRUE(monitors && !monitors->empty());
        displayID_ = monitors->front().id;
    }

    std::unique_ptr<XvfbServer> screen_;
    uint32_t displayID_ = 0;
    std::unique_ptr<XPainter> painter_;
    uint32_t window_ = 0;
};

TEST_F(FocusCaptureTest, TheRegionCaptureFollowsThePlanUntilTheThermalModeForbidsIt) {
    Fixture f(screen_->display());
    f.displayID = displayID_;
    f.layer->set(true);
    EXPECT_EQ(f.layer->capturing(), std::nullopt);
    EXPECT_FALSE(f.layer->focusActive());

    // A one-unit viewport in the bottom-right corner: the capture is raised to 2 pixels and kept
    // on the screen.
    const VXUnitRect corner{65'534, 65'534, 1, 1};
    f.layer->hint(hint(VXFocusHint::Reason::viewport, 1, corner));
    f.clock->advance(33ms);
    ASSERT_TRUE(f.layer->capturing());
    EXPECT_TRUE(f.layer->focusActive());
    ASSERT_TRUE(test::waitUntil([&] { return !f.sentFrames().empty(); }, 10s));
    const Sent first = f.sentFrames()[0];
    EXPECT_TRUE(first.frame.key);
    EXPECT_EQ(first.frame.rect, *f.layer->capturing());
    EXPECT_TRUE(f.layer->capturing().has_value()) << "the X server refused the corner";

    // A touch elsewhere moves the capture.
    f.layer->hint(hint(VXFocusHint::Reason::touch, 2, {20'000, 20'000, 1'000, 1'000}));
    f.clock->advance(33ms);
    ASSERT_TRUE(f.layer->capturing());
    EXPECT_NE(*f.layer->capturing(), first.frame.rect);

    f.layer->setThermalAllowed(false);
    f.clock->advance(33ms);
    EXPECT_EQ(f.layer->capturing(), std::nullopt);
    EXPECT_FALSE(f.layer->focusActive());
    f.layer->setThermalAllowed(true);
    f.clock->advance(33ms);
    EXPECT_TRUE(f.layer->capturing());

    f.layer->set(false);
    EXPECT_EQ(f.layer->capturing(), std::nullopt);
}

TEST_F(FocusCaptureTest, ThePointerPlacesTheRegionUntilItHasBeenStillForTwoSeconds) {
    Fixture f(screen_->display());
    f.displayID = displayID_;
    f.cursor = std::pair{0.5, 0.5};
    f.layer->set(true);
    ASSERT_TRUE(f.layer->capturing());
    const VXUnitRect around = *f.layer->capturing();
    EXPECT_LT(around.x, 32'768);
    EXPECT_GT(around.x + around.w, 32'768);
    f.clock->advance(1'900ms);
    EXPECT_EQ(f.layer->capturing(), around);
    f.clock->advance(200ms);
    EXPECT_EQ(f.layer->capturing(), std::nullopt);
    // The pointer moves again, and so does the region.
    f.cursor = std::pair{0.2, 0.2};
    f.clock->advance(33ms);
    ASSERT_TRUE(f.layer->capturing());
    EXPECT_LT(f.layer->capturing()->x, around.x);
}

} // namespace
} // namespace vx
