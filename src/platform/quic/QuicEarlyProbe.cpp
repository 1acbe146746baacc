#include "platform/quic/QuicEarlyProbe.h"

namespace vx {

ngtcp2_duration QuicEarlyProbe::heard(ngtcp2_tstamp ts, ngtcp2_tstamp now, bool acknowledged) {
    if (acknowledged) probeTimeouts_ = 0;
    const ngtcp2_duration silence = lastHeard_ ? now - lastHeard_ : 0;
    lastPacketIn_ = ts;
    lastHeard_ = now;
    return silence;
}

void QuicEarlyProbe::expired(bool probeTimeout, bool lossTimerRuns, ngtcp2_tstamp now) {
    if (!lossTimerRuns) {
        probeTimeouts_ = 0;
    } else if (probeTimeout) {
        if (probeTimeouts_++ == 0) probesSince_ = now;
    }
}

// The library's loss timer runs from the newest packet in flight, one probe timeout away, doubled
// by each probe timeout in a row; a loss time set by an acknowledgement comes earlier, but none is
// set while the peer is silent, when this is asked. The library cuts a run of more than two probe
// timeouts to two when only its probes are acknowledged; here any acknowledgement ends the run,
// so for a moment this may fall earlier than the library's: the connection then counts no probe
// before the library's own expiry.
ngtcp2_tstamp QuicEarlyProbe::lossTimer(bool lossTimerRuns, ngtcp2_duration pto) const {
    if (!lossTimerRuns || lastInFlight_ == UINT64_MAX) return UINT64_MAX;
    if (probeTimeouts_ >= 32 || pto > (UINT64_MAX - lastInFlight_) >> probeTimeouts_)
        return UINT64_MAX;
    return lastInFlight_ + (pto << probeTimeouts_);
}

bool QuicEarlyProbe::shows(ngtcp2_tstamp timer, ngtcp2_tstamp now, ngtcp2_duration silence) {
    if (probeTimeouts_ < 2 || timer == UINT64_MAX) {
        waiting_ = false;
        return false;
    }
    // Heard after the first lost probe, unless a jump already waits for its flight to settle.
    return waiting_ || now - probesSince_ <= silence;
}

QuicEarlyProbe::Step QuicEarlyProbe::next(ngtcp2_tstamp clock, ngtcp2_tstamp timer,
                                          ngtcp2_duration pto, ngtcp2_duration idle) {
    const ngtcp2_tstamp settled = lastInFlight_ + 2 * pto;
    if (clock < settled) {
        waiting_ = true;
        return {Step::Kind::wait, settled - clock};
    }
    waiting_ = false;
    // A probe due within one plain probe timeout is left to the timer; a peer whose packets
    // come while ours still do not get through gets at most one early probe per timeout.
    if (timer <= clock + pto || clock < lastEarlyProbe_ + pto) return {};
    // Never so far that the idle timer could run out: it counts from the last packet this
    // connection received, which may be from before the outage.
    if (idle != UINT64_MAX && timer >= lastPacketIn_ + idle / 2) return {};
    return {Step::Kind::probe, timer - clock};
}

} // namespace vx
