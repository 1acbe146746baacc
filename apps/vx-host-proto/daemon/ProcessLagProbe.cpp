// How late the process runs, measured by a 50 ms tick on a queue of its own.

#include "apps/vx-host-proto/daemon/ProcessLagProbe.h"

#include "base/MonoClock.h"

namespace vx {

ProcessLagProbe::~ProcessLagProbe() {
    timer_.cancel();
    queue_.stop();
}

void ProcessLagProbe::start(std::function<void(uint64_t lagUs)> onLag) {
    timer_ = queue_.every(interval, [this, onLag = std::move(onLag)] {
        if (auto lag = tick(MonoClock::nowUs())) onLag(*lag);
    });
}

std::optional<uint64_t> ProcessLagProbe::tick(uint64_t nowUs) {
    std::optional<uint64_t> lag;
    if (previousUs_ && *previousUs_ < nowUs) {
        const uint64_t elapsed = nowUs - *previousUs_;
        const uint64_t expected = uint64_t(std::chrono::microseconds(interval).count());
        lag = elapsed > expected ? elapsed - expected : 0;
    }
    previousUs_ = nowUs;
    return lag;
}

} // namespace vx
