#pragma once
// A link profile played back on the relay: each datagram toward the client is dropped or held
// back as VXLinkReplay says for the time it reaches the relay, counted from the first such
// datagram (the profile's own zero: its session began with the server's first packet). The
// other direction passes untouched. Every verdict is kept with its send time, so that a test can
// check that the same times and seed decide the same way again.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "VXProtocol/VXLinkProfile.h"
#include "support/UdpRelay.h"

namespace vx::test {

class LinkReplayJudge {
public:
    struct Verdict {
        /// Microseconds since the first datagram toward the client.
        uint64_t atUs = 0;
        /// The delay it was given; nothing when it was dropped.
        std::optional<uint64_t> delayUs;
        /// Its UDP payload's size.
        size_t size = 0;
        bool operator==(const Verdict&) const = default;
    };

    explicit LinkReplayJudge(VXLinkReplay replay) : replay_(std::move(replay)) {}

    /// The relay's judge; the object must outlive the relay's use of it.
    UdpRelay::Judge judge();

    /// On MonoClock; nothing before the first datagram toward the client.
    std::optional<uint64_t> originUs();
    std::vector<Verdict> verdicts();

private:
    std::mutex mutex_;
    VXLinkReplay replay_;
    std::optional<uint64_t> originUs_;
    std::vector<Verdict> verdicts_;
};

} // namespace vx::test
