#pragma once
// Clock sync over the control stream: the device sends a small JSON ping with its own clock, the
// host answers at once with its clock, and the device keeps the recent round trips and trusts the
// one that took least time. Both messages are plain (not protobuf) rpc frames.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/Bytes.h"

namespace vx {

class VXClockSync {
public:
    /// Larger messages are not parsed for this purpose.
    static constexpr size_t maxMessageBytes = 256;

    struct Sample {
        /// Round-trip time on the device clock.
        uint64_t rttUs = 0;
        /// Host clock minus device clock.
        int64_t offsetUs = 0;
        bool operator==(const Sample&) const = default;
    };

    /// Keeps the last `window` samples; a window of 0 (or less) keeps none.
    explicit VXClockSync(int64_t window);

    /// {"kind":"clock_ping","c0":C0}
    static Bytes ping(uint64_t c0);
    /// Host side: {"kind":"clock_pong","c0":C0,"h":H} for a ping, nothing for anything else.
    static std::optional<Bytes> pong(ByteSpan received, uint64_t hostNowUs);

    /// Device side: adds the sample of a pong received at device time c3; false when the bytes
    /// are not a pong or the pong cannot answer a ping of this clock (c3 before its c0).
    bool receive(ByteSpan pong, uint64_t c3);
    /// One exchange: sent at c0, host read h, answer received at c3 (c3 >= c0).
    void add(uint64_t c0, uint64_t h, uint64_t c3);

    /// The sample with the shortest round trip, the oldest among equals.
    std::optional<Sample> best() const;
    /// Nothing without a sample or when the result is negative or does not fit in signed 64 bits.
    std::optional<uint64_t> toClient(uint64_t hostUs) const;
    std::optional<uint64_t> toHost(uint64_t clientUs) const;

    /// Oldest first.
    const std::deque<Sample>& samples() const { return samples_; }
    int64_t window() const { return window_; }

private:
    int64_t window_;
    std::deque<Sample> samples_;
};

} // namespace vx
