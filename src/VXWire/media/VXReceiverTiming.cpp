/*
 * Turns packet arrival and capture times into link measurements, and decides from such times and
 * from decoder progress when to reset the decoder, ask for recovery or drop old frames. Delay is
 * arrival minus capture, compared with the smallest value of recent seconds, so the unknown offset
 * between the two clocks cancels out. The later classes are small state machines: events record
 * caller-supplied times, then a check or verdict compares them with limits and starts the next
 * waiting period. Nothing here reads a clock or takes a lock.
 */
#include "VXWire/media/VXReceiverTiming.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vx {
namespace {

constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

// Overflow runs opposite to the sign of b: subtracting a negative b passes the maximum, a positive
// one the minimum. Clamping keeps an extreme delay extreme instead of flipping its sign.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? int64Max : int64Min;
    return r;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

/// The one-way delay of a packet, wrapping: host and device clocks share no origin.
int64_t oneWayDelay(uint64_t arrivalUs, uint64_t captureUs) {
    // The unsigned difference read as signed: arrival 1,000 and capture 5,000 give -4,000. It is
    // meaningful only relative to other delays of the same stream.
    return int64_t(arrivalUs - captureUs);
}

/// Elapsed time since `then`, 0 when `then` lies after `now`.
uint64_t since(uint64_t nowUs, uint64_t thenUs) {
    return thenUs > nowUs ? 0 : nowUs - thenUs;
}

} // namespace

// ---- Jitter ----

void VXJitterEstimator::observe(uint64_t arrivalUs, uint64_t captureUs) {
    if (last_) {
        // Arrival spacing minus capture spacing. Packets captured 10,000 us apart but arriving
        // 26,000 us apart give d = 16,000, which lifts a jitter of 0 to 1,000; a following d of 0
        // lowers it to 937.5.
        const int64_t d =
            int64_t((arrivalUs - last_->first) - (captureUs - last_->second)); // wrapping
        jitterUs_ += (std::abs(double(d)) - jitterUs_) / 16;
    }
    last_ = {arrivalUs, captureUs};
}

// ---- Minimum one-way delay ----

int64_t VXMinOwdWindow::observe(uint64_t arrivalUs, int64_t owd) {
    constexpr uint64_t bucketUs = 1'000'000;
    constexpr uint64_t windowUs = 10'000'000;
    // A bucket starts at its first packet's arrival, not on a whole second, and keeps just the
    // minimum, so the window stays short at any packet rate.
    if (!buckets_.empty() && arrivalUs - buckets_.back().startUs < bucketUs) {
        buckets_.back().minOwd = std::min(buckets_.back().minOwd, owd);
    } else {
        buckets_.push_back({arrivalUs, owd});
        // Old buckets go only when a new one opens, and two always stay. After a long silence the
        // previous minimum therefore survives, and the first late packet is not taken as its own
        // baseline.
        while (buckets_.size() > 2 && arrivalUs - buckets_.front().startUs > windowUs)
            buckets_.erase(buckets_.begin());
    }
    return *minimum();
}

std::optional<int64_t> VXMinOwdWindow::minimum() const {
    if (buckets_.empty()) return std::nullopt;
    int64_t m = buckets_.front().minOwd;
    for (const Bucket& b : buckets_)
        m = std::min(m, b.minOwd);
    return m;
}

// ---- Arrival gaps ----

void VXArrivalGapTracker::observe(uint64_t arrivalUs, uint64_t captureUs, uint32_t frameID) {
    const int64_t owd = oneWayDelay(arrivalUs, captureUs);
    const int64_t base = owdBase_.observe(arrivalUs, owd);
    // The baseline already includes this packet, so a new fastest packet has an excess of 0.
    const int64_t excess = saturatingSub(owd, base);
    if (lastArrivalUs_) {
        const uint64_t gap = arrivalUs - *lastArrivalUs_;
        // Only a gap that the closing packet's own delay explains is the link's doing.
        if (gap >= histogramEdgesMs[0] * 1000 && excess >= int64_t(gap / 2)) {
            // Finds the last edge not above the gap; the final bucket takes everything longer.
            size_t bucket = 0;
            while (bucket + 1 < histogramEdgesMs.size() &&
                   histogramEdgesMs[bucket + 1] * 1000 <= gap)
                ++bucket;
            ++snap_.histogram[bucket];
        }
        // Judged apart from the histogram, with its own limits. The event list is capped, while
        // the count, maximum and phase sums go on.
        if (gap > thresholdUs_ && excess >= heldUs_) {
            ++snap_.count;
            snap_.maxGapUs = std::max(snap_.maxGapUs, gap);
            if (snap_.events.size() < size_t(maxEvents))
                snap_.events.push_back({*lastArrivalUs_, gap, frameID});
            // Places the arrival on a circle one beaconUs long. Arrivals at the same phase add up
            // in the cosine and sine sums, while those half a period apart cancel, so the length
            // of the sum shows clustering.
            const double angle =
                2 * std::numbers::pi * double(arrivalUs % uint64_t(beaconUs)) / beaconUs;
            snap_.phaseCos += std::cos(angle);
            snap_.phaseSin += std::sin(angle);
            ++snap_.phaseN;
        }
    }
    lastArrivalUs_ = arrivalUs;
}

// The baseline and last arrival stay, so a gap that spans a drain is still counted, in the next
// snapshot.
VXArrivalGapTracker::Snapshot VXArrivalGapTracker::drain() {
    return std::exchange(snap_, Snapshot{});
}

// ---- Queueing delay ----

int64_t VXQueueDelayTracker::observe(uint64_t arrivalUs, uint64_t captureUs) {
    const int64_t owd = oneWayDelay(arrivalUs, captureUs);
    const int64_t q = saturatingSub(owd, owdBase_.observe(arrivalUs, owd));
    // The minimum is optional because 0 is a real measurement and could not mark an empty
    // interval.
    intervalMin_ = intervalMin_ ? std::min(*intervalMin_, q) : q;
    intervalMax_ = std::max(intervalMax_, q);
    secondMax_ = std::max(secondMax_, q);
    return q;
}

int64_t VXQueueDelayTracker::peek(uint64_t arrivalUs, uint64_t captureUs) const {
    const int64_t owd = oneWayDelay(arrivalUs, captureUs);
    // Records nothing. Without a baseline the result is 0, and a packet faster than the baseline
    // gives a negative value, which observe() does not.
    return saturatingSub(owd, owdBase_.minimum().value_or(owd));
}

std::pair<int64_t, int64_t> VXQueueDelayTracker::drainInterval() {
    const std::pair<int64_t, int64_t> r{intervalMin_.value_or(0), intervalMax_};
    intervalMin_.reset();
    intervalMax_ = 0;
    return r;
}

int64_t VXQueueDelayTracker::drainSecondPeak() {
    return std::exchange(secondMax_, 0);
}

// ---- Video liveness ----

void VXVideoLiveness::start(uint64_t nowUs) {
    started_ = true;
    // Zero means "not running" for the since-times, which is why the setters below store at least
    // 1. Counting lastRequestUs_ from now delays the first request by a full repeat period.
    packetSinceUs_ = submittedSinceUs_ = lastPacketUs_ = lastSubmittedUs_ = busySinceUs_ = 0;
    silentAttempts_ = 0;
    lastRequestUs_ = nowUs;
}

void VXVideoLiveness::packet(uint64_t atUs) {
    // Keeps the first packet since the last decoded picture; later ones move only lastPacketUs_.
    // decoded() clears it, so a quiet link after a good picture is no stall.
    if (packetSinceUs_ == 0) packetSinceUs_ = std::max<uint64_t>(atUs, 1);
    lastPacketUs_ = std::max(lastPacketUs_, atUs);
}

void VXVideoLiveness::frameSubmitted(uint64_t atUs) {
    if (submittedSinceUs_ == 0) submittedSinceUs_ = std::max<uint64_t>(atUs, 1);
    lastSubmittedUs_ = std::max(lastSubmittedUs_, atUs);
}

void VXVideoLiveness::decoded(uint64_t) {
    busySinceUs_ = 0;
    silentAttempts_ = 0;
    packetSinceUs_ = 0;
    submittedSinceUs_ = 0;
}

void VXVideoLiveness::requestSent(uint64_t atUs) {
    lastRequestUs_ = std::max(lastRequestUs_, atUs);
}

void VXVideoLiveness::decoderHolding(int frames, uint64_t atUs) {
    if (frames < stuckFrames_)
        busySinceUs_ = 0;
    else if (busySinceUs_ == 0)
        busySinceUs_ = std::max<uint64_t>(atUs, 1);
}

uint64_t VXVideoLiveness::stalledUs(uint64_t nowUs) const {
    if (!started_ || packetSinceUs_ == 0 || packetSinceUs_ >= nowUs) return 0;
    return nowUs - packetSinceUs_;
}

VXVideoLiveness::Action VXVideoLiveness::check(uint64_t nowUs) {
    if (!started_) return Action::none;

    if (busySinceUs_ != 0 && busySinceUs_ <= nowUs && nowUs - busySinceUs_ >= decoderStuckUs_) {
        // A decoder reset too recently is not reset again here, but the checks below still run.
        const bool recentReset =
            lastResetUs_ != 0 && lastResetUs_ <= nowUs && nowUs - lastResetUs_ < repeatUs_;
        if (!recentReset) {
            lastResetUs_ = lastRequestUs_ = nowUs;
            busySinceUs_ = 0;
            ++decoderResets_;
            return Action::resetDecoder;
        }
    }

    // Escalation needs frames still going in with nothing coming out; once submissions stop, it
    // pauses.
    const bool submitting =
        lastSubmittedUs_ <= nowUs && nowUs - lastSubmittedUs_ < decoderSilentUs_;
    if (submitting && submittedSinceUs_ != 0 && submittedSinceUs_ <= nowUs &&
        nowUs - submittedSinceUs_ >= decoderSilentUs_ &&
        since(nowUs, lastRequestUs_) >= repeatUs_) {
        lastRequestUs_ = nowUs;
        // Unanswered attempts climb from recovery frame to IDR to decoder reset, at least
        // repeatUs_ apart. From the third on each one is a reset, until decoded() or start()
        // zeroes the count.
        ++silentAttempts_;
        if (silentAttempts_ == 1) {
            ++recoveryRequests_;
            return Action::requestRecovery;
        }
        if (silentAttempts_ == 2) {
            ++idrRequests_;
            return Action::requestIDR;
        }
        lastResetUs_ = nowUs;
        busySinceUs_ = 0;
        ++decoderResets_;
        return Action::resetDecoder;
    }

    // Catches packets that arrive without leading to a picture, even when no frame reaches the
    // decoder.
    const bool arriving = lastPacketUs_ <= nowUs && nowUs - lastPacketUs_ < decoderSilentUs_;
    if (arriving && packetSinceUs_ != 0 && packetSinceUs_ <= nowUs &&
        nowUs - packetSinceUs_ >= backstopUs_ &&
        since(nowUs, lastRequestUs_) >= backstopRepeatUs_) {
        lastRequestUs_ = nowUs;
        ++backstopRequests_;
        return Action::requestRecovery;
    }
    return Action::none;
}

// ---- Stale frames ----

void VXStaleFrameGuard::packet(uint64_t atUs) {
    if (lastPacketUs_ && atUs - *lastPacketUs_ >= stallUs_) {
        ++stalls_;
        windowUntilUs_ = saturatingAdd(atUs, windowUs_);
    }
    lastPacketUs_ = atUs;
}

VXStaleFrameGuard::Verdict VXStaleFrameGuard::frame(uint64_t firstPacketUs, int64_t queueDelayUs,
                                                    std::optional<int64_t> ageUs, bool resync) {
    // With no window open, a sudden rise in queueing delay opens one too. If staleUs_ were
    // 100,000, a step from 20,000 to 150,000 would do it, but a slow climb in steps of 50,000
    // would not.
    if (firstPacketUs >= windowUntilUs_ && queueDelayUs > staleUs_ && lastQueueDelayUs_ &&
        saturatingSub(queueDelayUs, *lastQueueDelayUs_) > staleUs_) {
        ++jumps_;
        windowUntilUs_ = saturatingAdd(firstPacketUs, windowUs_);
    }
    const int64_t age = ageUs && *ageUs > queueDelayUs ? *ageUs : queueDelayUs;
    if (firstPacketUs < windowUntilUs_) {
        if (age > staleUs_) {
            lastQueueDelayUs_ = queueDelayUs;
            // A stale resync frame that is not too old is shown anyway and ends the episode, since
            // decoding can restart from it.
            if (resync && age <= maxResyncAgeUs_) {
                windowUntilUs_ = 0;
                dropping_ = false;
                return Verdict::show();
            }
            ++droppedStale_;
            dropping_ = true;
            return Verdict::drop(true);
        }
        // The first fresh frame closes the window, but if frames were dropped, later ones still
        // wait below for a resync frame.
        windowUntilUs_ = 0;
    }
    lastQueueDelayUs_ = queueDelayUs;
    if (dropping_) {
        if (!resync) {
            ++droppedWaiting_;
            return Verdict::drop(false);
        }
        dropping_ = false;
    }
    return Verdict::show();
}

// ---- Recovery requests ----

uint64_t VXRecoveryRequester::repeatRttUs(std::optional<uint64_t> clockRttUs,
                                          int64_t queueDelayUs) {
    // An unknown round trip counts as 50,000 us; a queueing delay of 30,000 makes it 80,000,
    // before the cap.
    const uint64_t rtt =
        saturatingAdd(clockRttUs.value_or(50'000), uint64_t(std::max<int64_t>(queueDelayUs, 0)));
    return std::min(rtt, maxRepeatRttUs);
}

bool VXRecoveryRequester::need(uint64_t nowUs, uint64_t rttUs) {
    // While a request could still be answered, further needs are only counted. Once the round trip
    // plus margin has passed, the same call sends again and restarts the wait.
    if (pendingSinceUs_ && nowUs - *pendingSinceUs_ < saturatingAdd(rttUs, marginUs_)) {
        ++suppressed_;
        return false;
    }
    pendingSinceUs_ = nowUs;
    ++requests_;
    return true;
}

void VXRecoveryRequester::force(uint64_t nowUs) {
    pendingSinceUs_ = nowUs;
    ++requests_;
}

bool VXRecoveryRequester::overdue(uint64_t nowUs, uint64_t rttUs) const {
    // False when nothing is pending; otherwise true exactly when need() would let a repeat
    // through.
    return pendingSinceUs_ && nowUs - *pendingSinceUs_ >= saturatingAdd(rttUs, marginUs_);
}

void VXRecoveryRequester::progress(uint64_t nowUs) {
    // Signs of an answer restart the wait, putting off the repeat, but never create a pending
    // request.
    if (pendingSinceUs_) pendingSinceUs_ = nowUs;
}

} // namespace vx
