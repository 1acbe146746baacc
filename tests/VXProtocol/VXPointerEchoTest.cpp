/*
 * Checks the local prediction of a pointer position while moves are still waiting for an echo.
 * Moves are sent with a sequence number and kept pending; the prediction replays them over the
 * last confirmed position. An echo confirms a position, drops the moves it covers and returns how
 * far the prediction was off, in points.
 */
#include <gtest/gtest.h>

#include "VXProtocol/VXPointerEcho.h"

namespace vx {
namespace {

TEST(VXPointerEcho, PredictionNeedsAConfirmedPositionOrAnAbsoluteMove) {
    VXPointerEcho echo;
    echo.sent(1, 10, 10);
    EXPECT_EQ(echo.predicted(), std::nullopt);
    echo.sentAbsolute(2, 0.25, 0.75);
    EXPECT_EQ(echo.predicted(), (VXPointerEcho::Point{0.25, 0.75}));
    // Without a display size relative moves cannot be placed.
    echo.sent(3, 10, 10);
    EXPECT_EQ(echo.predicted(), (VXPointerEcho::Point{0.25, 0.75}));
}

TEST(VXPointerEcho, RelativeMovesInPointsClampToTheDisplay) {
    VXPointerEcho echo;
    echo.sync(0.5, 0.5, 1000, 500);
    // Points are divided by the display size: 100 / 1000 adds 0.1 to x and -50 / 500 takes 0.1
    // from y. The next move would reach 1.6 and is held at 1.0.
    echo.sent(1, 100, -50);
    auto p = echo.predicted();
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->x, 0.6);
    EXPECT_DOUBLE_EQ(p->y, 0.4);
    echo.sent(2, 1000, 0);
    EXPECT_DOUBLE_EQ(echo.predicted()->x, 1.0);
}

TEST(VXPointerEcho, EchoRemovesAcknowledgedMovesAcrossTheWrap) {
    VXPointerEcho echo;
    echo.sync(0.5, 0.5, 1000, 1000);
    // The numbers wrap past 0xFFFFFFFF, so a plain "less or equal 0" would acknowledge one move
    // instead of three.
    const uint32_t seqs[] = {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1, 2};
    for (uint32_t s : seqs)
        echo.sent(s, 10, 0);
    // Acknowledges up to 0: three of the five moves, 30 points in all.
    double correction = echo.acked(0, 0.53, 0.5, 0, 0);
    // The two remaining moves give 0.53 + 20 / 1000 = 0.55, the same as before the echo, hence no
    // correction. The echo's 0 by 0 size leaves the synced one in use.
    EXPECT_NEAR(correction, 0, 1e-9);
    EXPECT_EQ(echo.pendingCount(), 2u);
    EXPECT_NEAR(echo.predicted()->x, 0.55, 1e-12);
    EXPECT_EQ(echo.stats().acks, 1);
}

TEST(VXPointerEcho, OnlyNoticeableCorrectionsCount) {
    VXPointerEcho echo;
    echo.sync(0.5, 0.5, 1000, 1000);
    echo.sent(5, 0, 0);
    // The shift is 0.0015 * 1000 = 1.5 points, returned but not counted. The next is (0.5045 -
    // 0.5015) * 1000 = 3 points, which counts.
    EXPECT_NEAR(echo.acked(5, 0.5015, 0.5, 1000, 1000), 1.5, 1e-9);
    EXPECT_EQ(echo.stats().corrections, 0);
    echo.sent(6, 0, 0);
    EXPECT_NEAR(echo.acked(6, 0.5045, 0.5, 1000, 1000), 3.0, 1e-9);
    EXPECT_EQ(echo.stats().acks, 2);
    EXPECT_EQ(echo.stats().corrections, 1);
    EXPECT_NEAR(echo.stats().correctionMaxPt, 3.0, 1e-9);
    auto drained = echo.drainCorrections();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_NEAR(drained[0], 3.0, 1e-9);
    EXPECT_TRUE(echo.recentCorrectionsPt().empty());
}

TEST(VXPointerEcho, FirstEchoHasNothingToCorrect) {
    VXPointerEcho echo;
    echo.sent(1, 50, 50);
    EXPECT_EQ(echo.acked(1, 0.2, 0.2, 800, 600), 0);
    EXPECT_EQ(echo.confirmed(), (VXPointerEcho::Point{0.2, 0.2}));
    EXPECT_EQ(echo.displayPt(), (VXPointerEcho::Size{800, 600}));
}

TEST(VXPointerEcho, The513thPendingMovePushesOutTheOldest) {
    VXPointerEcho echo;
    echo.sync(0, 0, 10000, 10000);
    echo.sentAbsolute(0, 0.9, 0.9);
    for (uint32_t s = 1; s <= 512; ++s)
        echo.sent(s, 1, 0);
    EXPECT_EQ(echo.pendingCount(), 512u);
    // The absolute move was dropped: prediction starts from the confirmed (0, 0).
    EXPECT_NEAR(echo.predicted()->x, 512.0 / 10000, 1e-12);
}

} // namespace
} // namespace vx
