/*
 * Runs an InputInjector against a recording sink and a clock set by hand, and checks what reaches
 * the sink. Input comes in two ways: pointer events go through apply, which drops stale ones, and
 * critical events such as keys, buttons and text go through receive, which puts them in sequence
 * order. The two kinds are numbered separately, so a test can give a button 0 and the first move
 * 1. Tests write the sink's displays and pointer to stage the state of the machine, and clear
 * posted when only later events matter. The last test checks the fixed key table.
 */
#include <gtest/gtest.h>

#include <memory>

#include "VXHostKit/streaming/HIDKeymap.h"
#include "VXHostKit/streaming/InputInjector.h"
#include "streaming/RecordingInputSink.h"

namespace vx {
namespace {

using test::RecordingInputSink;
using Type = InputMouseEvent::Type;

struct InjectorTest : ::testing::Test {
    std::shared_ptr<RecordingInputSink> sink = std::make_shared<RecordingInputSink>();
    // The injector reads this through the lambda given in SetUp, so assigning it moves the
    // injector's clock; only the click test needs that.
    uint64_t nowUs = 1'000'000;
    std::unique_ptr<InputInjector> injector;

    void SetUp() override {
        // The two displays differ in origin and size, so a mix-up of local and global coordinates
        // shows. The points of display 7 run from 100 to 899 and from 50 to 649.
        sink->displays[7] = InputRect{100, 50, 800, 600};
        sink->displays[9] = InputRect{900, 0, 1000, 1000};
        sink->pointer = InputPoint{200, 100};
        injector = std::make_unique<InputInjector>(7, sink, [this] { return nowUs; });
    }
    // For a scroll, dx and dy carry the wheel amounts instead of a movement.
    VXPointerEvent pointer(VXPointerEvent::Kind kind, uint32_t seq, uint16_t x = 0, uint16_t y = 0,
                           int16_t dx = 0, int16_t dy = 0) {
        VXPointerEvent e;
        e.kind = kind;
        e.seq = seq;
        e.x = x;
        e.y = y;
        e.dx = dx;
        e.dy = dy;
        return e;
    }
    void key(uint32_t seq, uint32_t usage, bool down, uint32_t modifiers = 0) {
        injector->receive(VXCriticalInput::key(seq, usage, down, modifiers, 0));
    }
    // Zero for both x and y means the button acts in place. One non-zero coordinate is enough to
    // make it a position, so the display's exact origin cannot be asked for this way.
    void button(uint32_t seq, uint32_t b, bool down, uint32_t x = 0, uint32_t y = 0) {
        injector->receive(VXCriticalInput::button(seq, b, down, 0, x, y, 0));
    }
};

TEST_F(InjectorTest, StartsAtThePointerAndReportsItOnTheDisplay) {
    EXPECT_EQ(injector->cursor(), (InputPoint{200, 100}));
    auto c = injector->cursorOnDisplay();
    // The report is relative to the display and scaled to 65535, rounding down: x is 200 - 100 =
    // 100 of 800, giving 8191, and y is 100 - 50 = 50 of 600, giving 5461.
    EXPECT_EQ(c.x, uint32_t(65535.0 * 100 / 800));
    EXPECT_EQ(c.y, uint32_t(65535.0 * 50 / 600));
    EXPECT_EQ(c.widthPt, 800u);
    EXPECT_EQ(c.heightPt, 600u);
}

TEST_F(InjectorTest, StalePointerEventsAreDroppedAcrossTheWrap) {
    using K = VXPointerEvent::Kind;
    EXPECT_TRUE(injector->apply(pointer(K::moveRel, 10, 0, 0, 1, 0)));
    EXPECT_TRUE(injector->apply(pointer(K::moveRel, 12, 0, 0, 1, 0)));
    // Both a late event and a repeat of the newest one are refused, and neither posts anything, so
    // the sink still holds two moves.
    EXPECT_FALSE(injector->apply(pointer(K::moveRel, 11, 0, 0, 1, 0)));
    EXPECT_FALSE(injector->apply(pointer(K::moveRel, 12, 0, 0, 1, 0)));
    EXPECT_EQ(sink->only<InputMouseEvent>().size(), 2u);
    // Without the reset, 0xFFFFFFFF would count as 13 behind 12 and be refused. After it, 0 is the
    // successor of 0xFFFFFFFF, which is stale from then on.
    injector->resetSequences(0);
    EXPECT_TRUE(injector->apply(pointer(K::moveRel, 0xFFFFFFFFu, 0, 0, 1, 0)));
    EXPECT_TRUE(injector->apply(pointer(K::moveRel, 0, 0, 0, 1, 0)));
    EXPECT_FALSE(injector->apply(pointer(K::moveRel, 0xFFFFFFFFu, 0, 0, 1, 0)));
    EXPECT_EQ(sink->only<InputMouseEvent>().size(), 4u);
}

TEST_F(InjectorTest, AbsoluteAndRelativeMovesStayOnTheTargetDisplay) {
    using K = VXPointerEvent::Kind;
    // The order matters, as each relative case starts where the one before left the pointer. Case
    // 6 starts at 100, 50: x becomes 110, while y would be 750 and is held at 649.
    const struct {
        VXPointerEvent event;
        InputPoint expected;
    } cases[] = {
        {pointer(K::moveAbs, 1, 0, 0), {100, 50}},
        // Full scale lands on the last point of the display, not on its neighbour.
        {pointer(K::moveAbs, 2, 65535, 65535), {899, 649}},
        {pointer(K::moveAbs, 3, 32768, 0), {100 + 800.0 * 32768 / 65535, 50}},
        {pointer(K::moveRel, 4, 0, 0, 30000, 0), {899, 50}},
        {pointer(K::moveRel, 5, 0, 0, -30000, -30000), {100, 50}},
        {pointer(K::moveRel, 6, 0, 0, 10, 700), {110, 649}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(injector->apply(c.event));
        auto moves = sink->only<InputMouseEvent>();
        ASSERT_FALSE(moves.empty());
        EXPECT_EQ(moves.back().type, Type::moved);
        EXPECT_NEAR(moves.back().at.x, c.expected.x, 1e-9) << c.event.seq;
        EXPECT_NEAR(moves.back().at.y, c.expected.y, 1e-9) << c.event.seq;
    }
    // The cursor is at y 649, which is 599 of 600 points down, so the report is 65425: the last
    // point does not read as full scale.
    EXPECT_EQ(injector->cursorOnDisplay().y, 65535u * 599 / 600);
}

TEST_F(InjectorTest, RelativeMovesAndButtonsInPlaceFollowThePointerMovedByAnotherHand) {
    using K = VXPointerEvent::Kind;
    sink->pointer = InputPoint{500, 300}; // a local mouse
    // Counted from 500, 300 this ends at 400, 350. Counted from the injector's own last position,
    // 200, 100, it would end at 100, 150.
    ASSERT_TRUE(injector->apply(pointer(K::moveRel, 1, 0, 0, -100, 50)));
    auto last = [&] { return sink->only<InputMouseEvent>().back(); };
    EXPECT_EQ(last().at, (InputPoint{400, 350}));
    EXPECT_EQ(last().by, (InputPoint{-100, 50}));
    // The clamp counts from the real pointer too.
    sink->pointer = InputPoint{880, 60};
    ASSERT_TRUE(injector->apply(pointer(K::moveRel, 2, 0, 0, 100, -100)));
    EXPECT_EQ(last().at, (InputPoint{899, 50}));
    // The reported movement is what is left after the clamp: 880 + 100 stops at 899, so 19, and 60
    // - 100 stops at 50, so -10.
    EXPECT_EQ(last().by, (InputPoint{19, -10}));

    // A button in place acts where the pointer is, and so do the releases of release-all.
    sink->pointer = InputPoint{300, 200};
    button(0, 1, true);
    EXPECT_EQ(last().at, (InputPoint{300, 200}));
    EXPECT_EQ(last().by, (InputPoint{0, 0}));
    sink->pointer = InputPoint{310, 210};
    injector->releaseAll();
    EXPECT_EQ(last().type, Type::up);
    EXPECT_EQ(last().at, (InputPoint{310, 210}));
    EXPECT_EQ(last().by, (InputPoint{0, 0}));
    // A button with a position goes there.
    button(1, 1, true, 0, 0x8000);
    // An empty movement marks an absolute position, whereas a button in place reports a movement
    // of zero.
    EXPECT_EQ(last().by, std::nullopt);
}

TEST_F(InjectorTest, ScrollPostsBothWheelsAndLeavesTheCursor) {
    // The event has -3 in dx and 40 in dy; the sink gets the dy amount first.
    injector->apply(pointer(VXPointerEvent::Kind::scroll, 1, 0, 0, -3, 40));
    EXPECT_EQ(sink->only<RecordingInputSink::Scroll>(),
              (std::vector<RecordingInputSink::Scroll>{{40, -3}}));
    EXPECT_EQ(injector->cursor(), (InputPoint{200, 100}));
}

TEST_F(InjectorTest, AVanishedDisplayGetsNothingAndReportsZeros) {
    injector->switchDisplay(9);
    // Switching posts events of its own, which must go before the check that nothing is posted.
    sink->posted.clear();
    sink->displays.erase(9);
    // The result is still true: it says that the event was fresh in its sequence, not that
    // anything was posted.
    EXPECT_TRUE(injector->apply(pointer(VXPointerEvent::Kind::moveAbs, 1, 10, 10)));
    EXPECT_TRUE(injector->apply(pointer(VXPointerEvent::Kind::scroll, 2, 0, 0, 0, 10)));
    button(0, 1, true, 100, 100);
    EXPECT_TRUE(sink->posted.empty());
    EXPECT_EQ(injector->cursorOnDisplay(), InputInjector::CursorReport{});
}

TEST_F(InjectorTest, CriticalEventsApplyInSequenceOrder) {
    injector->receive(VXCriticalInput::text(2, "c"));
    injector->receive(VXCriticalInput::text(1, "b"));
    EXPECT_TRUE(sink->posted.empty());
    // The acknowledged number is that of the last event applied in order. Before event 0 it is the
    // number just before 0, which wraps to 0xFFFFFFFF.
    EXPECT_EQ(injector->ackSeq(), 0xFFFFFFFFu);
    injector->receive(VXCriticalInput::text(0, "a"));
    EXPECT_EQ(sink->only<RecordingInputSink::Text>(),
              (std::vector<RecordingInputSink::Text>{{u"a"}, {u"b"}, {u"c"}}));
    EXPECT_EQ(injector->ackSeq(), 2u);
    // Old events are ignored.
    injector->receive(VXCriticalInput::text(1, "x"));
    EXPECT_EQ(sink->only<RecordingInputSink::Text>().size(), 3u);
}

TEST_F(InjectorTest, TheGateDecidesButTheSequenceAdvances) {
    std::vector<uint64_t> seen;
    // The gate is asked when an event's turn comes, not when it arrives: 11 arrives first but is
    // seen after 10. Refusing it drops its text yet still uses up number 1, or event 2 would wait
    // for ever.
    auto gate = [&](const VXCriticalEvent& e) {
        seen.push_back(e.clientEventID);
        return e.clientEventID != 11;
    };
    injector->receive(VXCriticalEvent(VXCriticalInput::text(1, "b"), 11), gate);
    injector->receive(VXCriticalEvent(VXCriticalInput::text(0, "a"), 10), gate);
    injector->receive(VXCriticalEvent(VXCriticalInput::text(2, "c"), 12), gate);
    EXPECT_EQ(seen, (std::vector<uint64_t>{10, 11, 12}));
    EXPECT_EQ(sink->only<RecordingInputSink::Text>(),
              (std::vector<RecordingInputSink::Text>{{u"a"}, {u"c"}}));
    EXPECT_EQ(injector->ackSeq(), 2u);
}

TEST_F(InjectorTest, AGapOf256ReleasesEverythingAndResynchronises) {
    key(0, 4, true);
    key(1, 225, true, VXModifiers::shiftBit);
    key(3, 6, true, VXModifiers::shiftBit); // waits for the missing event 2
    sink->posted.clear();
    // Event 2 is the next one due, so 300 is 298 ahead, beyond the limit of 256. The injector
    // stops waiting, lets go of the held keys 4 and 225, discards the waiting event 3 and carries
    // on from 300.
    injector->receive(VXCriticalInput::text(300, "z"));
    auto keys = sink->only<InputKeyEvent>();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].down);
    EXPECT_EQ(keys[0].hidUsage, 4u);
    EXPECT_EQ(keys[1].hidUsage, 225u);
    EXPECT_EQ(sink->only<RecordingInputSink::Text>().size(), 1u);
    EXPECT_EQ(injector->ackSeq(), 300u);
    // The missing events are given up.
    key(2, 6, true);
    EXPECT_EQ(sink->only<InputKeyEvent>().size(), 2u);
}

TEST_F(InjectorTest, KeysCarryFlagsAndRepeatedPressesPostNothing) {
    key(0, 4, true, VXModifiers::shiftBit);
    // The key is held already, so this press reaches the sink as nothing; its number is still used
    // up.
    key(1, 4, true, VXModifiers::shiftBit);
    // Flags come from the modifiers of the event itself, so the release shows command although the
    // press did not.
    key(2, 4, false, VXModifiers::shiftBit | VXModifiers::commandBit);
    key(3, 4, false);
    key(4, 100, true); // unmapped: tracked, nothing posted
    auto keys = sink->only<InputKeyEvent>();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], (InputKeyEvent{4, 0, "AC01", true, InputFlags::shift}));
    EXPECT_EQ(keys[1],
              (InputKeyEvent{4, 0, "AC01", false, InputFlags::shift | InputFlags::command}));
    EXPECT_EQ(injector->modifierFlags(), 0u);
    // Modifiers are taken over even from a usage that has no key. 63 sets the six lowest bits, one
    // for each flag expected below.
    key(5, 0, true, 63);
    EXPECT_EQ(injector->modifierFlags(), InputFlags::shift | InputFlags::control |
                                             InputFlags::option | InputFlags::command |
                                             InputFlags::capsLock | InputFlags::fn);
}

TEST_F(InjectorTest, ClickStatesCountPressesOfOneButton) {
    // Presses of one button 200 ms apart count 1, 2, 3, and the count stays at 3 for the fourth.
    // Button 2 starts at 1 and breaks the run of button 1, and a gap of 350 ms between presses
    // starts again too. A release repeats the count of its press.
    const struct {
        uint32_t button;
        bool down;
        uint64_t atUs;
        int64_t clickState;
    } steps[] = {{1, true, 0, 1},         {1, false, 50'000, 1},   {1, true, 200'000, 2},
                 {1, false, 250'000, 2},  {1, true, 400'000, 3},   {1, false, 410'000, 3},
                 {1, true, 500'000, 3},   {1, false, 510'000, 3},  {2, true, 600'000, 1},
                 {2, false, 610'000, 1},  {1, true, 650'000, 1},   {1, false, 660'000, 1},
                 {1, true, 1'000'000, 1}, {1, false, 1'000'001, 1}};
    uint32_t seq = 0;
    for (const auto& s : steps) {
        nowUs = 1'000'000 + s.atUs;
        // The number has already advanced when the checks print it, so a failure shows the step's
        // index plus one.
        button(seq++, s.button, s.down);
        auto e = sink->only<InputMouseEvent>().back();
        EXPECT_EQ(e.type, s.down ? Type::down : Type::up) << seq;
        EXPECT_EQ(e.button, s.button) << seq;
        EXPECT_EQ(e.clickState, s.clickState) << seq;
    }
}

TEST_F(InjectorTest, ButtonsActAtTheCursorOrTheirOwnPosition) {
    button(0, 1, true);
    EXPECT_EQ(sink->only<InputMouseEvent>().back().at, (InputPoint{200, 100}));
    // The x of 65535 lands on the last point, 899, and the cursor stays there afterwards, so a
    // button with a position also moves the pointer.
    button(1, 1, false, 65535, 0);
    EXPECT_EQ(sink->only<InputMouseEvent>().back().at, (InputPoint{899, 50}));
    EXPECT_EQ(injector->cursor(), (InputPoint{899, 50}));
    // A release of a button that is not held posts nothing.
    sink->posted.clear();
    button(2, 3, false);
    EXPECT_TRUE(sink->posted.empty());
}

TEST_F(InjectorTest, MovesWithHeldButtonsAreDrags) {
    using K = VXPointerEvent::Kind;
    // Button 5 held alone does not turn a move into a drag.
    button(0, 5, true);
    injector->apply(pointer(K::moveRel, 1, 0, 0, 1, 1));
    EXPECT_EQ(sink->only<InputMouseEvent>().back().type, Type::moved);
    button(1, 2, true);
    injector->apply(pointer(K::moveRel, 2, 0, 0, 1, 1));
    EXPECT_EQ(sink->only<InputMouseEvent>().back().type, Type::dragged);
    EXPECT_EQ(sink->only<InputMouseEvent>().back().button, 2u);
    // With several buttons held the drag names button 1, though 2 and 5 went down earlier.
    button(2, 1, true);
    injector->apply(pointer(K::moveRel, 3, 0, 0, 1, 1));
    EXPECT_EQ(sink->only<InputMouseEvent>().back().button, 1u);
}

TEST_F(InjectorTest, TextGoesInRunsOf20UnitsWithoutSplittingPairs) {
    // The limit counts UTF-16 units: 45 of them give runs of 20, 20 and 5.
    injector->receive(VXCriticalInput::text(0, std::string(45, 'x')));
    auto runs = sink->only<RecordingInputSink::Text>();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].run.size(), 20u);
    EXPECT_EQ(runs[1].run.size(), 20u);
    EXPECT_EQ(runs[2].run.size(), 5u);
    sink->posted.clear();
    // 19 units, then a pair that does not fit the first run.
    injector->receive(VXCriticalInput::text(1, std::string(19, 'y') + "😀é"));
    runs = sink->only<RecordingInputSink::Text>();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].run, std::u16string(19, u'y'));
    EXPECT_EQ(runs[1].run, u"😀é");
    EXPECT_TRUE(sink->only<InputKeyEvent>().empty());
    // The sink hears of each whole text before its runs.
    EXPECT_EQ(sink->begun, (std::vector<std::u16string>{std::u16string(45, u'x'),
                                                        std::u16string(19, u'y') + u"😀é"}));
}

TEST_F(InjectorTest, KeysAndTextsTheSinkCouldNotDeliverAreReportedLost) {
    // The sink now refuses everything. Only the first key press and the text are reported: a lost
    // button or a release of everything is not, and the failed press still counts as held, so
    // repeating it has nothing to lose.
    sink->delivers = false;
    std::vector<uint64_t> lost;
    auto receive = [&](VXCriticalInput input, uint64_t id) {
        injector->receive(
            VXCriticalEvent(std::move(input), id), [](const VXCriticalEvent&) { return true; },
            [&](const VXCriticalEvent& e) { lost.push_back(e.clientEventID); });
    };
    receive(VXCriticalInput::button(0, 1, true, 0, 0, 0, 0), 1);
    receive(VXCriticalInput::key(1, 4, true, 0, 0), 2);
    receive(VXCriticalInput::key(2, 4, true, 0, 0), 3); // held already: nothing to deliver
    receive(VXCriticalInput::text(3, "olá"), 4);
    receive(VXCriticalInput::releaseAll(4), 5);
    EXPECT_EQ(lost, (std::vector<uint64_t>{2, 4}));
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfButtonsThenKeysInUsageOrder) {
    button(0, 2, true);
    key(1, 225, true, VXModifiers::shiftBit);
    key(2, 4, true, VXModifiers::shiftBit);
    // Usage 100 has no mapping, so its release adds nothing to the four events counted below.
    key(3, 100, true, VXModifiers::shiftBit);
    sink->posted.clear();
    injector->releaseAll();
    ASSERT_EQ(sink->posted.size(), 4u);
    auto up = std::get<InputMouseEvent>(sink->posted[0]);
    EXPECT_EQ(up.type, Type::up);
    EXPECT_EQ(up.button, 2u);
    // The button goes up while shift still applies; the flags are cleared before the keys go up,
    // so those carry 0. Keys follow in rising usage, 4 before 225, although 225 was pressed first.
    EXPECT_EQ(up.flags, InputFlags::shift);
    EXPECT_EQ(std::get<InputKeyEvent>(sink->posted[1]), (InputKeyEvent{4, 0, "AC01", false, 0}));
    EXPECT_EQ(std::get<InputKeyEvent>(sink->posted[2]), (InputKeyEvent{225, 56, "LFSH", false, 0}));
    EXPECT_TRUE(std::holds_alternative<RecordingInputSink::Released>(sink->posted[3]));
    EXPECT_EQ(injector->modifierFlags(), 0u);
    // Nothing is held any more.
    sink->posted.clear();
    key(4, 4, false);
    button(5, 2, false);
    EXPECT_TRUE(sink->posted.empty());
}

TEST_F(InjectorTest, SwitchingDisplayReleasesAndCentres) {
    button(0, 1, true);
    injector->switchDisplay(9);
    // The button press from before the switch is still recorded at index 0, so its release is at 1
    // and the centring move comes last.
    ASSERT_GE(sink->posted.size(), 3u);
    EXPECT_EQ(std::get<InputMouseEvent>(sink->posted[1]).type, Type::up);
    auto centre = std::get<InputMouseEvent>(sink->posted.back());
    EXPECT_EQ(centre.type, Type::moved);
    // The centre is 900 + 1000 / 2 = 1400 and 0 + 1000 / 2 = 500. On the display that is half of
    // 65535, rounded down to 32767.
    EXPECT_EQ(centre.at, (InputPoint{1400, 500}));
    EXPECT_EQ(injector->displayID(), 9u);
    EXPECT_EQ(injector->cursorOnDisplay(), (InputInjector::CursorReport{32767, 32767, 1000, 1000}));
}

TEST(HIDKeymap, TheFixedTable) {
    EXPECT_EQ(HIDKeymap::table().size(), 82u);
    // An empty value means the usage has no key code. It cannot be written as 0, since 0 is the
    // real code of usage 4.
    const std::pair<uint32_t, std::optional<uint16_t>> cases[] = {
        {4, 0},   {29, 6},   {30, 18},  {39, 29},  {40, 36},  {44, 49},  {49, 42},  {50, {}},
        {53, 50}, {57, 57},  {58, 122}, {69, 111}, {70, {}},  {73, {}},  {76, 117}, {82, 126},
        {83, {}}, {223, {}}, {224, 59}, {227, 55}, {231, 54}, {232, {}}, {0, {}},   {3, {}},
    };
    for (auto [usage, code] : cases)
        EXPECT_EQ(HIDKeymap::macKeyCode(usage), code) << usage;
    EXPECT_EQ(HIDKeymap::entry(28)->xkbName, "AD06");
}

} // namespace
} // namespace vx
