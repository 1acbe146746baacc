#pragma once
// When a QUIC connection sends a probe before its loss timer says, after an outage.
//
// After an outage (a blackout, a tunnel) the loss timer is backed off: each lost probe doubled
// the wait for the next, so a second without a path leaves the next probe most of a second
// away, while the peer is heard again and the full window holds everything else back. With two
// probes or more unanswered, a packet from the peer that acknowledged nothing new, or the owner
// hearing the peer on another connection, shows the path back: the probe goes now. Only when
// the peer was silent since before the first of those probes, though: a peer heard while our
// probes were being lost (an outage of our direction alone) says nothing of our path, and each
// probe sent early into it would only double the wait for the one that gets through. The
// library's loss timer cannot be fired early, so the connection's clock jumps forward to the
// timer's time (QuicConnectionClock).
//
// A packet sent before such a jump and acknowledged after it would give a round trip longer by
// the whole jump, and the smoothed round trip, the loss delay and the pacing rate would follow
// it. So the jump waits until every packet still in flight was sent two probe timeouts ago: one
// not acknowledged by then is lost, and what is acknowledged after the jump left after it. One
// timeout is not enough: it allows for the peer's acknowledgement delay and little more, and a
// lone probe's acknowledgement takes all of that delay, so a busy peer or host answers later. The
// clock's lead grows only by outages the peer was silent through, each jump at most half an idle
// timeout, and is given back while the connection is quiet, so that a long series of outages
// finds it as small as the first did. Never beyond the clock's largest lead, though: a connection
// never quiet that gets there has its probes from the library's own timer, as it would without
// any of this, until it has given some back.
//
// This keeps the record the decision needs (the probe timeouts in a row, the newest packet in
// flight, when the peer was last heard) and takes every time as an argument: the connection's
// clock for what the library sees, the monotonic clock for the silence. The connection carries
// the decision out.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace vx {

class QuicEarlyProbe {
public:
    /// What to do now that the peer is heard again.
    struct Step {
        enum class Kind {
            none,  // nothing early: the library's own timer sends the probe
            wait,  // ask again after `by`: the flight before the jump has not settled yet
            probe, // jump the clock `by` forward, to the loss timer, and let it fire
        };
        Kind kind = Kind::none;
        ngtcp2_duration by = 0;
    };

    /// A packet that counts in flight left at `ts` (the connection's clock).
    void sentInFlight(ngtcp2_tstamp ts) { lastInFlight_ = ts; }
    /// A packet from the peer was read at `ts` (the connection's clock), `now` on the monotonic
    /// clock; `acknowledged` when it acknowledged some of ours, or left nothing for the loss timer
    /// to watch, which ends a run of probe timeouts. The silence before it, 0 for the first.
    ngtcp2_duration heard(ngtcp2_tstamp ts, ngtcp2_tstamp now, bool acknowledged);
    /// The library's timers fired at the monotonic time `now`: `probeTimeout` when that was the
    /// probe timeout (a probe left), `lossTimerRuns` whether anything is still watched after it.
    void expired(bool probeTimeout, bool lossTimerRuns, ngtcp2_tstamp now);

    /// When the library's loss timer fires, on the connection's clock, with `pto` its plain probe
    /// timeout; UINT64_MAX when it does not run. ngtcp2 1.x keeps this to itself.
    ngtcp2_tstamp lossTimer(bool lossTimerRuns, ngtcp2_duration pto) const;
    /// Probe timeouts in a row, nothing acknowledged since.
    size_t probeTimeouts() const { return probeTimeouts_; }
    /// A jump waits for the flight before it to settle (Step::Kind::wait).
    bool waiting() const { return waiting_; }

    /// The peer was heard after `silence` at the monotonic time `now`, with the loss timer at
    /// `timer`: false when that shows nothing of our path, or no probe was lost for it to bring.
    bool shows(ngtcp2_tstamp timer, ngtcp2_tstamp now, ngtcp2_duration silence);
    /// What to do at `clock` (the connection's clock), the loss timer at `timer`, the plain probe
    /// timeout `pto` and the idle timeout `idle` (UINT64_MAX for none); after shows().
    Step next(ngtcp2_tstamp clock, ngtcp2_tstamp timer, ngtcp2_duration pto, ngtcp2_duration idle);
    /// The clock jumped to `timer` for a probe (Step::Kind::probe).
    void probed(ngtcp2_tstamp timer) { lastEarlyProbe_ = timer; }

private:
    size_t probeTimeouts_ = 0;                // in a row, nothing acknowledged since
    ngtcp2_tstamp probesSince_ = 0;           // monotonic: the first of those probes
    ngtcp2_tstamp lastInFlight_ = UINT64_MAX; // clock: the newest packet that counts in flight
    ngtcp2_tstamp lastPacketIn_ = 0;          // clock
    ngtcp2_tstamp lastHeard_ = 0;             // monotonic, the same moment
    ngtcp2_tstamp lastEarlyProbe_ = 0;        // clock
    bool waiting_ = false;
};

} // namespace vx
