/*
 * Supplies the relay with a callback that asks the replay for each client-bound datagram's fate
 * and records it. The relay's calls and the test's readers share the state under one mutex.
 */
#include "support/LinkReplayJudge.h"

#include "base/MonoClock.h"

namespace vx::test {

UdpRelay::Judge LinkReplayJudge::judge() {
    return [this](UdpRelay::Direction direction, size_t size, uint64_t) -> UdpRelay::Verdict {
        if (direction != UdpRelay::Direction::toClient) return std::chrono::microseconds(0);
        const uint64_t now = MonoClock::nowUs();
        std::lock_guard lock(mutex_);
        if (!originUs_) originUs_ = now;
        // The first datagram sets the zero: with an origin of 5000000, one seen at 5000250 is
        // judged at 250.
        const uint64_t at = now - *originUs_;
        const std::optional<uint64_t> delay = replay_.deliver(at);
        verdicts_.push_back({at, delay, size});
        if (!delay) return std::nullopt;
        return std::chrono::microseconds(*delay);
    };
}

std::optional<uint64_t> LinkReplayJudge::originUs() {
    std::lock_guard lock(mutex_);
    return originUs_;
}

std::vector<LinkReplayJudge::Verdict> LinkReplayJudge::verdicts() {
    std::lock_guard lock(mutex_);
    return verdicts_;
}

} // namespace vx::test
