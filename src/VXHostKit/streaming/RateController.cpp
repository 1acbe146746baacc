/*
 * Steers the video bitrate by the device's receiver reports. Each update takes the differences
 * from the previous report, judges loss, queueing delay and dropped frames as calm, bad or cut,
 * and lowers or slowly raises the target; checkSilence lowers it when reports stop while packets
 * still go out. Both go through change, which moves targetKbps_ and returns a Decision only when
 * the step is worth retuning for, with appliedKbps_ as the last value issued. Time and sent-packet
 * counts come from the caller. There is no locking, so calls must be serialized.
 */
#include "VXHostKit/streaming/RateController.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace vx {
namespace {

/// Increase of a running 32-bit counter; negative when the counter went backwards.
int64_t delta(uint32_t now, uint32_t before) {
    // Wrapping is handled by the cast: from 4294967290 to 5 is +11, while from 10 to 3 is −7.
    return int32_t(uint32_t(now - before));
}

/// How one report reads: calm, cut at once, or bad, which cuts once `after` consecutive reports
/// (this one included) were not calm.
struct Verdict {
    enum Kind : uint8_t { calm, cut, bad } kind = calm;
    int64_t after = 0;
};
constexpr Verdict calm{Verdict::calm};
constexpr Verdict cut{Verdict::cut};
constexpr Verdict bad(int64_t after) {
    return {Verdict::bad, after};
}

} // namespace

// A maximum below the floor pulls the floor down with it. Target and applied value both start at
// the maximum, so the first decision issued can only be a decrease.
RateController::RateController(int64_t maxKbps, double maxPaceMbps, std::optional<int64_t> minKbps,
                               bool enabled)
    : maxKbps_(maxKbps), minKbps_(std::min(minKbps.value_or(defaultMinKbps), maxKbps)),
      maxPaceMbps_(maxPaceMbps), enabled_(enabled), targetKbps_(maxKbps), appliedKbps_(maxKbps) {}

// Keeps the four settings and drops everything learned, including an undrained window; the next
// report is only a baseline again.
void RateController::reset() {
    *this = RateController(maxKbps_, maxPaceMbps_, minKbps_, enabled_);
}

double RateController::pace(int64_t kbps) const {
    // Three times the bitrate, in Mbps: 20,000 kbps give 60. The upper limit is applied last and
    // wins over the lower one.
    return std::min(std::max(minPaceMbps_, double(kbps) * 3 / 1000), maxPaceMbps_);
}

void RateController::holdForOffChannel(uint64_t untilUs) {
    // A hold can only be extended; an earlier deadline does not shorten it.
    offChannelUntilUs_ = std::max(offChannelUntilUs_, untilUs);
}

RateController::Window RateController::drainWindow() {
    return std::exchange(window_, Window{});
}

std::optional<RateController::Decision> RateController::change(int64_t to, bool decreased,
                                                               std::string reason) {
    // When disabled the target never moves, though update still fills the window with statistics.
    if (!enabled_ || to == targetKbps_) return std::nullopt;
    // Moved even if nothing is issued, so small steps add up: with 10,000 applied, 10,200 stays
    // silent and 10,400 is issued.
    targetKbps_ = to;
    if (decreased) window_.decreases += 1;
    // Small increases accumulate silently: the encoder is only retuned for a decrease, a step of
    // at least 3 % or the return to the maximum.
    const bool issue =
        to != appliedKbps_ &&
        (to < appliedKbps_ || double(to) >= double(appliedKbps_) * 1.03 || to == maxKbps_);
    if (!issue) return std::nullopt;
    appliedKbps_ = to;
    return Decision{to, pace(to), decreased, std::move(reason)};
}

void RateController::noteTarget() {
    // Zero marks a fresh window, which the minimum must not take for a real target.
    window_.minTargetKbps =
        window_.minTargetKbps == 0 ? targetKbps_ : std::min(window_.minTargetKbps, targetKbps_);
    window_.maxTargetKbps = std::max(window_.maxTargetKbps, targetKbps_);
}

std::optional<RateController::Decision>
RateController::update(const VXReceiverReport& report, int64_t hostSentPackets, uint64_t nowUs) {
    if (!last_) {
        last_ = report;
        lastSent_ = hostSentPackets;
        lastAtUs_ = nowUs;
        return std::nullopt;
    }
    // The deltas are checked before last_ is replaced, so a report arriving out of order does not
    // displace the newer baseline.
    const int64_t dRecv = delta(report.packetsReceived, last_->packetsReceived);
    const int64_t dLost = delta(report.packetsLost, last_->packetsLost);
    const int64_t dRecovered = delta(report.packetsRecovered, last_->packetsRecovered);
    const int64_t dDropped = delta(report.framesDropped, last_->framesDropped);
    // Out of order, or counters reset: the report says nothing about the last interval.
    if (dRecv < 0 || dLost < 0 || dRecovered < 0 || dDropped < 0) return std::nullopt;

    const int64_t dSent = hostSentPackets - lastSent_;
    const uint64_t intervalUs = nowUs - lastAtUs_;
    last_ = report;
    lastSent_ = hostSentPackets;
    lastAtUs_ = nowUs;

    const int64_t recovered = std::min(dRecovered, dRecv);
    // Recovered packets are taken out of the sum once: 98 received, 4 lost and 2 recovered make
    // 100 expected. The ring smooths over the last recentReports reports.
    recent_[recentNext_] = {dRecv + dLost - recovered, dLost, recovered};
    recentNext_ = (recentNext_ + 1) % recentReports;
    recentCount_ = std::min(recentCount_ + 1, recentReports);
    int64_t expected = 0, missing = 0, repaired = 0;
    for (size_t i = 0; i < recentCount_; ++i) {
        expected += recent_[i].expected;
        missing += recent_[i].missing;
        repaired += recent_[i].recovered;
    }
    // Loss left after repair: 4 missing and 2 repaired of 100 is 0.02. Repairs can outnumber
    // losses within the ring, hence the clamp, and the divisor is at least 1.
    const double residual =
        double(std::max<int64_t>(0, missing - repaired)) / double(std::max<int64_t>(expected, 1));

    const int64_t queueUs = report.queueDelayUs;
    const int64_t prevQueueUs = prevQueueUs_;
    const bool off = nowUs < offChannelUntilUs_;
    // Far more sent than received. The minimum of 40 keeps a handful of packets still under way
    // from looking like loss.
    const bool shortfall = dSent >= 40 && dSent > 2 * dRecv;
    // A queue that fell by up to 10 ms still counts as rising: 72 ms after 80 does, 65 after 80
    // does not.
    const bool rising = queueUs + 10'000 >= prevQueueUs;
    const bool warn = queueUs >= 30'000 || (!off && residual > 0.01);

    Verdict verdict = calm;
    bool graced = false;
    if (off) {
        if (offChannelSinceUs_ == 0) offChannelSinceUs_ = nowUs;
        // The grace runs from the first report seen during the hold. After it the queue rules
        // apply again, but loss is still ignored while off is true.
        if (nowUs - offChannelSinceUs_ < offChannelQueueGraceUs) {
            // A radio away from its channel inflates the queue for a moment: ignore it, but keep
            // its value so the next real report is compared with it.
            prevQueueUs_ = queueUs;
            graced = true;
        }
    } else {
        offChannelSinceUs_ = 0;
    }
    if (!graced) {
        prevQueueUs_ = queueUs;
        // Both the present and the previous queue must be long, so one spike is not enough: 160 ms
        // after 70 is severe, after 50 only high, after 20 neither.
        const bool severe = queueUs > 150'000 && prevQueueUs > 60'000;
        const bool high = !severe && queueUs > 60'000 && prevQueueUs > 30'000;
        // The queue rules decide, or leave it to the frame-drop rules with their "struggling"
        // signal.
        std::optional<bool> struggling;
        if (severe) {
            if (!off && residual > 0.10)
                verdict = cut;
            else if (rising)
                verdict = cut;
            else if (off)
                verdict = calm; // the queue is falling
            else
                struggling = residual > 0.03 || shortfall;
        } else if (high) {
            if (off && rising)
                verdict = bad(2);
            else if (off)
                verdict = calm;
            else if (residual > 0.10)
                verdict = cut;
            else
                struggling = rising || residual > 0.03 || shortfall;
        } else {
            if (off)
                verdict = calm;
            else if (residual > 0.10)
                verdict = cut;
            else
                struggling = residual > 0.03 || shortfall;
        }
        // Tests whether the signal was set, not its value. Unset means the queue rules have
        // already decided, and dropped frames no longer matter.
        if (struggling) {
            const bool s = *struggling;
            if (dDropped >= 2)
                verdict = warn ? cut : bad(s ? 2 : 3);
            else if (dDropped == 1)
                verdict = bad(s || warn ? 2 : 3);
            else
                verdict = s ? bad(2) : calm;
        }
    }
    // A graced report is still calm here and so ends a streak of bad ones.
    if (verdict.kind == Verdict::calm)
        streak_ = 0;
    else
        streak_ += 1;

    window_.reports += 1;
    window_.packetsReceived += dRecv;
    window_.packetsLost += dLost;
    window_.packetsRecovered += recovered;
    window_.framesDropped += dDropped;
    window_.maxQueueDelayUs = std::max(window_.maxQueueDelayUs, queueUs);
    window_.maxJitterUs = std::max<int64_t>(window_.maxJitterUs, report.jitterUs);
    window_.lastBandwidthKbps = report.estimatedBandwidthKbps;
    if (off) window_.offChannelReports += 1;

    std::optional<Decision> decision;
    if (verdict.kind == Verdict::cut ||
        (verdict.kind == Verdict::bad && streak_ >= verdict.after)) {
        // At most one decrease a second. The timers restart even if the target is already at the
        // floor, where change returns nothing.
        if (nowUs - lastDecreaseUs_ >= 1'000'000) {
            // From 10,000 kbps a cut goes to 7500 and a bad streak to 8500.
            const double factor = verdict.kind == Verdict::cut ? 0.75 : 0.85;
            const int64_t old = targetKbps_;
            const int64_t next = std::max(minKbps_, int64_t(double(old) * factor));
            lastDecreaseUs_ = nowUs;
            holdUntilUs_ = nowUs + 2'000'000;
            std::string reason = fmt::format(
                "residual {:.1f}% (bruta {} de {}) · descartes {} · fila {} → {} ms",
                residual * 100, missing, expected, dDropped, prevQueueUs / 1000, queueUs / 1000);
            if (off) reason += " · fora do canal";
            if (shortfall)
                fmt::format_to(std::back_inserter(reason), " · recebeu {} de {}", dRecv,
                               std::max<int64_t>(dSent, 0));
            decision = change(next, next < old, std::move(reason));
        }
    } else if (verdict.kind == Verdict::calm) {
        // Raising asks for more than calm: a short queue, under 1 % residual loss and the 2 s hold
        // after a decrease to have passed. Otherwise the target stays.
        if (queueUs < 30'000 && !off && residual < 0.01 && nowUs >= holdUntilUs_ &&
            targetKbps_ < maxKbps_) {
            // Grows by 8 % a second, at least 250 kbps a second, in proportion to the report
            // interval. At 10,000 kbps and 200 ms the step is 160; at 2000 it is 50. An interval
            // over half a second counts as half, so a late report brings no jump.
            const double base = std::max(double(targetKbps_) * 0.08, 250.0);
            const double share = double(std::min<uint64_t>(intervalUs, 500'000)) / 1'000'000;
            const int64_t step = std::max<int64_t>(int64_t(base * share), 1);
            decision = change(std::min(targetKbps_ + step, maxKbps_), false, "subindo");
        }
    }
    noteTarget();
    return decision;
}

std::optional<RateController::Decision> RateController::checkSilence(int64_t hostSentPackets,
                                                                     uint64_t nowUs) {
    // Without a first report there is no silence to measure.
    if (!last_) return std::nullopt;
    const uint64_t silentUs = nowUs - lastAtUs_;
    // Needs over 600 ms without a report and at least 40 packets sent since the last one, so an
    // idle host is not slowed. lastAtUs_ is left alone, so a lasting silence cuts again each
    // second: 10,000, 7500, 5625.
    if (silentUs <= 600'000 || hostSentPackets - lastSent_ < 40 ||
        nowUs - lastDecreaseUs_ < 1'000'000)
        return std::nullopt;
    lastDecreaseUs_ = nowUs;
    holdUntilUs_ = nowUs + 2'000'000;
    const int64_t next = std::max(minKbps_, int64_t(double(targetKbps_) * 0.75));
    auto decision =
        change(next, true, fmt::format("sem relatório do aparelho há {} ms", silentUs / 1000));
    noteTarget();
    return decision;
}

} // namespace vx
