/*
 * Checks the 20-byte wire form of a pointer event and the merging of queued events by vxCoalesce.
 * Parsing must undo encoding and refuse other sizes and unknown kinds. Merging must shorten runs
 * of like events without losing motion, short of saturation, or changing their order.
 */
#include <gtest/gtest.h>

#include "VXWire/input/VXPointerEvent.h"
#include "base/Hex.h"

namespace vx {
namespace {

using Kind = VXPointerEvent::Kind;

VXPointerEvent event(Kind kind, uint32_t seq, int16_t dx = 0, int16_t dy = 0, uint16_t x = 0,
                     uint8_t buttons = 0) {
    return {kind, buttons, 1, seq, seq * 1000, x, 0, dx, dy};
}

TEST(VXPointerEvent, EncodesAndParsesTwentyBytes) {
    // No two bytes of the wider fields from 0x0203 to 0x0E0F are equal, so a swapped field or byte
    // order shows in the hex. Numbers are little-endian: -2 is fe ff and 300 = 0x012C is 2c 01.
    VXPointerEvent e{Kind::scroll, 0x81, 0x0203, 0x04050607, 0x08090A0B, 0x0C0D, 0x0E0F, -2, 300};
    Bytes wire = e.encode();
    EXPECT_EQ(hex(wire), "03810302070605040b0a09080d0c0f0efeff2c01");
    EXPECT_EQ(VXPointerEvent::parse(wire), e);

    for (size_t size : {0, 19, 21}) {
        Bytes b = wire;
        b.resize(size);
        EXPECT_EQ(VXPointerEvent::parse(b), std::nullopt) << size;
    }
    for (uint8_t kind : {0, 4, 0xFF}) {
        wire[0] = kind;
        EXPECT_EQ(VXPointerEvent::parse(wire), std::nullopt) << int(kind);
    }
}

TEST(VXPointerEvent, CoalescesNeighbours) {
    struct Case {
        const char* what;
        std::vector<VXPointerEvent> in;
        std::vector<VXPointerEvent> out;
    };
    // A merged event takes the sequence number and time of the newest one. Relative motion and
    // scrolling add up within int16: 30000 + 10000 stops at 32767, while -5 + 7 gives 2. Absolute
    // moves are not summed, so deltas 5, 6 and 7 leave 7.
    const Case cases[] = {
        {"empty", {}, {}},
        {"relative saturates up",
         {event(Kind::moveRel, 1, 30000, -5), event(Kind::moveRel, 2, 10000, 7)},
         {event(Kind::moveRel, 2, 32767, 2)}},
        {"scroll saturates down",
         {event(Kind::scroll, 1, 0, -30000), event(Kind::scroll, 2, 0, -2768),
          event(Kind::scroll, 3, 0, -1)},
         {event(Kind::scroll, 3, 0, -32768)}},
        {"absolute keeps the newest",
         {event(Kind::moveAbs, 1, 5, 5, 10), event(Kind::moveAbs, 2, 6, 6, 20),
          event(Kind::moveAbs, 3, 7, 7, 30)},
         {event(Kind::moveAbs, 3, 7, 7, 30)}},
        {"buttons start a new run",
         {event(Kind::moveRel, 1, 1), event(Kind::moveRel, 2, 1, 0, 0, 1)},
         {event(Kind::moveRel, 1, 1), event(Kind::moveRel, 2, 1, 0, 0, 1)}},
        {"only neighbours merge",
         {event(Kind::moveRel, 1, 1), event(Kind::scroll, 2, 0, 4), event(Kind::moveRel, 3, 2),
          event(Kind::moveRel, 4, 3)},
         {event(Kind::moveRel, 1, 1), event(Kind::scroll, 2, 0, 4), event(Kind::moveRel, 4, 5)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vxCoalesce(c.in), c.out) << c.what;

    // Same kind and buttons, so only the display keeps these two apart.
    auto other = event(Kind::moveRel, 2, 1);
    other.displayID = 2;
    EXPECT_EQ(vxCoalesce(std::vector{event(Kind::moveRel, 1, 1), other}).size(), 2u);
}

} // namespace
} // namespace vx
