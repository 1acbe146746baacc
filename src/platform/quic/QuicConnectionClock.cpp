#include "platform/quic/QuicConnectionClock.h"

#include <algorithm>
#include <ctime>

namespace vx {

namespace {

// While the connection is quiet its clock gives back one part in this of the time passing, until
// it has no lead left: a timer running meanwhile takes at most twice as long, and never longer by
// more than the lead.
constexpr uint64_t kGiveBackDivisor = 2;

} // namespace

ngtcp2_tstamp QuicConnectionClock::monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ngtcp2_tstamp(ts.tv_sec) * NGTCP2_SECONDS + ngtcp2_tstamp(ts.tv_nsec);
}

// The lead is given back by the clock running slow, as it may not go back; only while the
// connection is quiet, so that no round trip is measured across it: neither one of ours (a packet
// in flight) nor the peer's (the delay of an acknowledgement we owe, which we tell it). Timers
// running meanwhile (idle, keep-alive) take longer by what is given back, as the jump had
// shortened them by as much.
ngtcp2_tstamp QuicConnectionClock::read(ngtcp2_tstamp now, bool quiet) {
    lead_ = leadAt(now, quiet);
    since_ = now;
    last_ = now + lead_;
    return last_;
}

ngtcp2_duration QuicConnectionClock::leadAt(ngtcp2_tstamp now, bool quiet) const {
    if (lead_ == 0 || !quiet) return lead_;
    const ngtcp2_duration back = (now - since_) / kGiveBackDivisor;
    return back >= lead_ ? 0 : lead_ - back;
}

ngtcp2_tstamp QuicConnectionClock::monotonicAt(ngtcp2_tstamp ts, bool quiet) const {
    const ngtcp2_tstamp since = since_ + lead_; // the clock at since_
    if (lead_ == 0 || ts <= since || !quiet) return ts - std::min(ts, lead_);
    // The clock runs slow until it meets the monotonic clock, at since_ + divisor * lead.
    const ngtcp2_tstamp meets = since_ + kGiveBackDivisor * lead_;
    if (ts >= meets) return ts;
    return since_ + (ts - since) * kGiveBackDivisor / (kGiveBackDivisor - 1);
}

bool QuicConnectionClock::jump(ngtcp2_duration ahead) {
    if (lead_ + ahead > ngtcp2_duration(std::chrono::nanoseconds(maxLead).count())) return false;
    lead_ += ahead;
    return true;
}

} // namespace vx
