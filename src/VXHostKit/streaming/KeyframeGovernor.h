#pragma once
// The keyframe size governor of the H.264 encoder.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vx {

/// Keeps keyframes near a byte budget with a minimum quantiser: a keyframe over the budget
/// raises the next keyframe's floor one step, one under half the budget lowers it one step.
struct KeyframeGovernor {
    static constexpr std::array<int64_t, 4> steps{0, 26, 29, 32};

    int64_t level = 0; // 0 ... 3; 0 means no floor

    int64_t floorQP() const { return steps[std::size_t(level)]; }

    void observe(int64_t keyframeBytes, int64_t budget) {
        if (keyframeBytes > budget && level <= 2)
            ++level;
        else if (keyframeBytes < budget / 2 && level > 0)
            --level;
    }

    friend bool operator==(const KeyframeGovernor&, const KeyframeGovernor&) = default;
};

} // namespace vx
