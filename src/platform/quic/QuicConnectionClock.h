#pragma once
// The time a QUIC connection gives the library: the monotonic clock plus a lead. ngtcp2 has no
// call that fires its loss timer early and its clock may not go back, so a probe sent before the
// timer says (QuicEarlyProbe) moves this clock forward to the timer's time, and it stays that far
// ahead of the monotonic clock until it has given the lead back.

#include <ngtcp2/ngtcp2.h>

#include <chrono>

namespace vx {

class QuicConnectionClock {
public:
    /// The most the clock may run ahead of the monotonic clock (jumps not yet given back).
    static constexpr std::chrono::seconds maxLead{60};

    /// CLOCK_MONOTONIC in nanoseconds, the time base of every connection.
    static ngtcp2_tstamp monotonicNow();

    /// The clock at the monotonic time `now`, the lead after what a connection `quiet` since the
    /// last reading gave back. The library's state changes only in calls that take this reading,
    /// so whether it is quiet now says whether it was since.
    ngtcp2_tstamp read(ngtcp2_tstamp now, bool quiet);
    /// The lead at the monotonic time `now`, without taking a reading.
    ngtcp2_duration leadAt(ngtcp2_tstamp now, bool quiet) const;
    /// The monotonic time at which the clock reads `ts`, for a timer armed now.
    ngtcp2_tstamp monotonicAt(ngtcp2_tstamp ts, bool quiet) const;
    /// Moves the clock `ahead` further forward; false, and no move, when that would take the lead
    /// past `maxLead`.
    bool jump(ngtcp2_duration ahead);

    /// Some lead is left to give back: only then does being quiet matter.
    bool leads() const { return lead_ != 0; }
    /// The last reading.
    ngtcp2_tstamp last() const { return last_; }

private:
    ngtcp2_duration lead_ = 0; // at since_
    ngtcp2_tstamp since_ = 0;  // the monotonic time of the last reading
    ngtcp2_tstamp last_ = 0;   // the last reading
};

} // namespace vx
