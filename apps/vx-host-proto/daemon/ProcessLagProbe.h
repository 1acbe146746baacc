#pragma once
// How late the process runs: a timer that should tick every 50 ms on a queue of its own measures
// by how much each tick came later than that. A stopped or starved process shows as one long lag.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/DispatchQueue.h"

namespace vx {

class ProcessLagProbe {
public:
    static constexpr std::chrono::milliseconds interval{50};
    /// A lag at least this long is worth an event of its own.
    static constexpr uint64_t eventLagUs = 200'000;

    ProcessLagProbe() = default;
    /// Stops ticking.
    ~ProcessLagProbe();
    ProcessLagProbe(const ProcessLagProbe&) = delete;
    ProcessLagProbe& operator=(const ProcessLagProbe&) = delete;

    /// Starts ticking; `onLag` runs on "vx.lag-probe" with the lag of every tick after the first.
    void start(std::function<void(uint64_t lagUs)> onLag);

    /// One tick at `nowUs` (monotonic µs): the lag since the previous tick, nothing for the first
    /// one or a clock that did not move forward.
    std::optional<uint64_t> tick(uint64_t nowUs);

private:
    std::optional<uint64_t> previousUs_;
    DispatchQueue queue_{"vx.lag-probe"};
    DispatchTimer timer_;
};

} // namespace vx
