// The loss a session trace records is told from arrival order, not from what the receiver gave
// up waiting for: however long a tail took, it is not lost if it came before anything sent
// after it; a packet overtaken is.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/LinkLoss.h"

namespace vx::device {
namespace {

struct Arrival {
    uint32_t frame;
    uint16_t index;
    uint16_t count;
};

struct Case {
    std::string name;
    std::vector<Arrival> arrivals;
    uint32_t lost;
};

TEST(LinkLossTest, CountsWhatLaterPacketsOvertook) {
    const Case cases[] = {
        {"everything in order",
         {{1, 0, 2}, {1, 1, 2}, {2, 0, 1}, {3, 0, 3}, {3, 1, 3}, {3, 2, 3}},
         0},
        {"two inside a frame", {{1, 0, 5}, {1, 3, 5}, {1, 4, 5}}, 2},
        {"a frame's tail, seen from the next frame", {{1, 0, 4}, {1, 1, 4}, {2, 0, 1}}, 2},
        {"the head of the next frame", {{1, 0, 1}, {2, 2, 3}}, 2},
        {"a frame never seen counts one", {{1, 0, 1}, {3, 0, 1}}, 1},
        {"copies and repairs of what came before count nothing",
         {{1, 0, 3}, {1, 2, 3}, {1, 1, 3}, {1, 1, 3}, {2, 0, 1}, {1, 1, 3}, {2, 0, 1}},
         1},
        {"the first packet seen starts the count", {{7, 4, 6}, {7, 5, 6}, {8, 0, 1}}, 0},
        {"frame numbers wrap", {{0xFFFFFFFF, 0, 1}, {0, 0, 1}, {2, 0, 1}}, 1},
        {"a jump of more than a thousand frames is a new stream",
         {{1, 0, 1}, {1 + LinkLoss::maxFramesSkipped + 1, 0, 1}},
         0},
    };
    for (const Case& c : cases) {
        LinkLoss loss;
        uint32_t lost = 0;
        for (const Arrival& a : c.arrivals)
            lost += loss.arrived(a.frame, a.index, a.count);
        EXPECT_EQ(lost, c.lost) << c.name;
    }
}

} // namespace
} // namespace vx::device
