/*
 * Drives HostInputAcks through connections, input events and pointer moves, and checks the
 * acknowledgements it sends. The fixture parses each message back into a VXInputAck and keeps it
 * in a list, which the tests read once their synchronous call on the queue has returned. Events
 * are first decided one by one into a list of verdicts, and confirming that list sends them
 * together. Time comes from a manual clock, so deadlines and the spacing of pointer
 * acknowledgements are exact. Connecting, deciding and confirming belong on the input queue, and
 * the last test shows that a call from elsewhere aborts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "VXHostKit/streaming/HostInputAcks.h"
#include "base/DispatchQueue.h"
#include "support/ManualClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using S = VXInputAckStatus;

struct AcksTest : ::testing::Test {
    DispatchQueue queue{"vx.input"};
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(10'000'000);
    std::shared_ptr<HostInputAcks> acks;
    std::vector<VXInputAck> sent; // touched on the queue only

    void SetUp() override {
        acks = HostInputAcks::make(queue, clock);
        // Runs on the queue, inside the calls the tests make there. A message that does not parse
        // fails the test and is not recorded, as ASSERT returns from the lambda.
        acks->send = [this](Bytes b) {
            auto ack = VXInputAck::parse(b);
            ASSERT_TRUE(ack);
            sent.push_back(*ack);
        };
        acks->cursor = [] { return HostInputAcks::Cursor{100, 200, 1280, 800}; };
    }
    void TearDown() override {
        // Waits for work still on the queue before the fixture goes, because the send callback
        // holds a pointer to it.
        queue.sync([] {});
    }
    template <typename F> auto on(F&& f) { return queue.sync(std::forward<F>(f)); }

    // A deadline of 0 means none: the clock starts at 10'000'000, and events made with the default
    // are still applied.
    static VXCriticalEvent press(uint64_t id, uint64_t deadline = 0) {
        return VXCriticalEvent(VXCriticalInput::key(0, 4, true, 0, 0), id, deadline);
    }
    static VXCriticalEvent release(uint64_t id, uint64_t deadline = 0) {
        return VXCriticalEvent(VXCriticalInput::key(0, 4, false, 0, 0), id, deadline);
    }
    /// Decides the events as one batch and confirms it; returns the gate's answers.
    std::vector<bool> batch(const std::vector<VXCriticalEvent>& events, bool allowed = true) {
        return on([&] {
            std::vector<VXInputAck::Event> out;
            std::vector<bool> applied;
            for (const auto& e : events)
                applied.push_back(acks->decide(e, allowed, out));
            // The 41 is an arbitrary sequence number that the tests find again in the
            // acknowledgement. The call is made even when no verdict was added.
            acks->confirm(out, 41);
            return applied;
        });
    }
};

TEST_F(AcksTest, AnnouncedClientGetsAHelloWithTheCursor) {
    on([&] {
        acks->clientConnected(std::nullopt, "token");
        // This capability alone neither sends a hello nor switches acknowledgements on;
        // input.ack.v2 below does both.
        acks->clientAnnounced({"media.delta.v1"});
    });
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(acks->enabled());
    on([&] { acks->clientAnnounced({"input.ack.v2"}); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].pointerX, 100u);
    EXPECT_EQ(sent[0].displayWidthPt, 1280u);
    EXPECT_EQ(sent[0].tHostUs, 10'000'000u);
    EXPECT_TRUE(sent[0].events.empty());
    // A display change sends the hello again, which makes two.
    on([&] { acks->displayChanged(); });
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(acks->snapshot().hellos, 2);
}

TEST_F(AcksTest, VerdictsOfABatchGoOutInOneAcknowledgement) {
    on([&] { acks->clientConnected(7, "token"); });
    const uint64_t now = clock->nowUs();
    // The second press(1) repeats a number, and press(2) is 1 µs past its deadline. release(3) is
    // just as late but is applied all the same: a deadline does not hold back a release. The late
    // text has number 0, so it is refused without a verdict being sent.
    auto applied = batch({press(1, now + 10), press(1), press(2, now - 1), release(3, now - 1),
                          VXCriticalEvent(VXCriticalInput::text(0, "a"), 0, now - 1)});
    EXPECT_EQ(applied, (std::vector<bool>{true, false, false, true, false}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].highestContiguousSeq, 41u);
    ASSERT_EQ(sent[0].events.size(), 4u);
    EXPECT_EQ(sent[0].events[0], (VXInputAck::Event{1, S::applied, now}));
    EXPECT_EQ(sent[0].events[1].status, S::duplicate);
    EXPECT_EQ(sent[0].events[2].status, S::expired);
    EXPECT_EQ(sent[0].events[3].status, S::applied);
    EXPECT_EQ(sent[0].pointerY, 200u);
    auto s = acks->snapshot();
    EXPECT_EQ(s.eventAcks, 4);
    // Two expired here against one in the acknowledgement: the ledger also counts the text without
    // a number.
    EXPECT_EQ(s.ledger, (VXHostInputLedger::Stats{.applied = 2, .duplicates = 1, .expired = 2}));
}

// A key or text let through that did not reach a window that read it is no delivery: the device
// hears it expired, and so does a resend of it after a reconnection.
TEST_F(AcksTest, AnEventThatDidNotReachAWindowIsAcknowledgedExpired) {
    on([&] { acks->clientConnected(7, "token"); });
    on([&] {
        std::vector<VXInputAck::Event> out;
        EXPECT_TRUE(acks->decide(press(1), true, out));
        EXPECT_TRUE(acks->decide(press(2), true, out));
        // Has to come between decide and confirm: it changes the verdict already in the list to
        // expired instead of adding a third one.
        acks->lost(press(2), out);
        acks->confirm(out, 1);
    });
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].events.size(), 2u);
    EXPECT_EQ(sent[0].events[0].status, S::applied);
    EXPECT_EQ(sent[0].events[1].status, S::expired);
    EXPECT_EQ(batch({press(2)}), (std::vector<bool>{false}));
    EXPECT_EQ(sent.back().events[0].status, S::expired);
    // The lost event moved from applied to expired, and its resend counts as expired again, not as
    // a duplicate.
    EXPECT_EQ(acks->snapshot().ledger, (VXHostInputLedger::Stats{.applied = 1, .expired = 2}));
}

// Number 0 marks an event as unnumbered. It is let through but leaves no verdict, so the
// confirmation is empty and acknowledgements stay off.
TEST_F(AcksTest, UnnumberedEventsAreDecidedButNeverAcknowledged) {
    on([&] { acks->clientConnected(std::nullopt, "token"); });
    EXPECT_EQ(batch({press(0)}), (std::vector<bool>{true}));
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(acks->enabled());
}

TEST_F(AcksTest, ANotAllowedClientGetsDenied) {
    on([&] { acks->clientConnected(std::nullopt, "token"); });
    // Permission comes before the rule for releases: even a release is refused here.
    EXPECT_EQ(batch({press(1), release(2)}, false), (std::vector<bool>{false, false}));
    ASSERT_EQ(sent.size(), 1u);
    for (const auto& e : sent[0].events)
        EXPECT_EQ(e.status, S::denied);
}

TEST_F(AcksTest, PointerAcknowledgementsAreSpacedBy16Ms) {
    on([&] {
        acks->clientConnected(std::nullopt, "token");
        acks->clientAnnounced({"input.ack.v2"});
        acks->pointerApplied(1); // at least 16 ms since the last (none): at once
    });
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].pointerSeq, 1u);
    const uint64_t t0 = clock->nowUs();
    on([&] {
        clock->advance(5ms);
        acks->pointerApplied(2);
        clock->advance(5ms);
        acks->pointerApplied(3);
        clock->advance(5ms);
        acks->pointerApplied(4);
    });
    EXPECT_EQ(sent.size(), 2u);
    // The first wait was set 5 ms after the last acknowledgement, so 16 - 5 = 11 ms remained.
    // Moves 3 and 4 came while it was pending and asked for no further one.
    EXPECT_EQ(clock->requested(), (std::vector<std::chrono::microseconds>{11ms}));
    on([&] { clock->advance(1ms); });
    ASSERT_EQ(sent.size(), 3u);
    // Only the newest position is acknowledged, so 4 stands for 2 and 3 too.
    EXPECT_EQ(sent[2].pointerSeq, 4u);
    EXPECT_EQ(sent[2].tHostUs, t0 + 16'000);
    EXPECT_EQ(acks->snapshot().pointerAcks, 2);
}

TEST_F(AcksTest, ADisconnectDropsTheScheduledPointerAcknowledgement) {
    on([&] {
        acks->clientConnected(std::nullopt, "token");
        acks->clientAnnounced({"input.ack.v2"});
        acks->pointerApplied(1);
        clock->advance(1ms);
        acks->pointerApplied(2);
        acks->clientDisconnected();
        // Move 2 was due 15 ms after it came, so 100 ms would have sent it had the disconnect not
        // dropped it. The two messages are the hello and move 1.
        clock->advance(100ms);
    });
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_FALSE(acks->enabled());
}

TEST_F(AcksTest, NumberedEventsSwitchAcknowledgementsOn) {
    on([&] { acks->clientConnected(std::nullopt, "token"); });
    // The client announced nothing; the number on the event is enough, and no hello is sent.
    batch({press(5)});
    ASSERT_EQ(sent.size(), 1u);
    // Goes out at once although the clock has not moved since the event's acknowledgement: the 16
    // ms count between pointer acknowledgements only.
    on([&] { acks->pointerApplied(9); });
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].pointerSeq, 9u);
    EXPECT_TRUE(sent[1].events.empty());
}

TEST_F(AcksTest, TheSameDeviceAndSessionContinueTheLedger) {
    EXPECT_FALSE(on([&] { return acks->clientConnected(77, "device-1"); }));
    batch({press(1)});
    on([&] { acks->clientDisconnected(); });
    // True means that the ledger was kept, so press(1) is still known after the reconnection.
    // Another token, or no session number, starts afresh, as the two calls below show.
    EXPECT_TRUE(on([&] { return acks->clientConnected(77, "device-1"); }));
    batch({press(1)});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].events[0].status, S::duplicate);
    EXPECT_FALSE(on([&] { return acks->clientConnected(77, "device-2"); }));
    EXPECT_FALSE(on([&] { return acks->clientConnected(std::nullopt, "device-2"); }));
    EXPECT_EQ(acks->snapshot().sessionsContinued, 1);
    // The session number is XORed into a value for the token, so the key depends on both.
    EXPECT_EQ(HostInputAcks::sessionKey(0x1234, "token"), 0x26c4b17d50b3c152ull ^ 0x1234);
}

TEST_F(AcksTest, EmptyConfirmationsSendNothing) {
    on([&] {
        acks->clientConnected(std::nullopt, "token");
        acks->clientAnnounced({"input.ack.v2"});
        acks->confirm({}, 3);
    });
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(AcksTest, WithoutCallbacksTheCountersStillMove) {
    on([&] {
        acks->send = nullptr;
        acks->cursor = nullptr;
        acks->clientConnected(std::nullopt, "token");
        acks->clientAnnounced({"input.ack.v2"});
        std::vector<VXInputAck::Event> out;
        // Without a send callback nothing leaves, yet the hello and the verdict are still counted.
        acks->decide(press(1), true, out);
        acks->confirm(out, 0);
    });
    auto s = acks->snapshot();
    EXPECT_EQ(s.hellos, 1);
    EXPECT_EQ(s.eventAcks, 1);
}

TEST(HostInputAcksDeathTest, OffTheQueueAborts) {
    // The threadsafe style starts the test program anew for the child instead of only forking a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DispatchQueue queue("vx.input");
            auto acks = HostInputAcks::make(queue);
            acks->clientDisconnected();
        },
        "vx.input");
}

} // namespace
} // namespace vx
