#pragma once
// The device's side of receiver reports for policy tests: running counters that wrap at 2^32,
// advanced by per-interval increases (a negative increase makes a counter go backwards).

#include <cstdint>

#include "VXWire/media/VXMediaFeedback.h"

namespace vx::test {

struct Interval {
    int64_t received = 0;
    int64_t lost = 0;
    int64_t recovered = 0;
    int64_t dropped = 0;
    int64_t delayed = 0;
    uint32_t queueDelayUs = 0;
    uint32_t jitterUs = 0;
};

struct ReceiverCounters {
    VXReceiverReport report;

    /// Counters may start anywhere, e.g. just below the wrap.
    explicit ReceiverCounters(uint32_t start = 0) {
        report.packetsReceived = report.packetsLost = report.packetsRecovered = start;
        report.framesDropped = report.packetsDelayed = start;
    }

    const VXReceiverReport& next(const Interval& i) {
        report.packetsReceived += uint32_t(i.received);
        report.packetsLost += uint32_t(i.lost);
        report.packetsRecovered += uint32_t(i.recovered);
        report.framesDropped += uint32_t(i.dropped);
        report.packetsDelayed += uint32_t(i.delayed);
        report.queueDelayUs = i.queueDelayUs;
        report.jitterUs = i.jitterUs;
        return report;
    }
};

} // namespace vx::test
