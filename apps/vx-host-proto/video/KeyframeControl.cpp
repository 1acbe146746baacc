// The daemon's answers to loss: throttled keyframes, LTR refreshes, stalls and rate decisions.

#include "apps/vx-host-proto/video/KeyframeControl.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "VXHostKit/streaming/FocusPacer.h"

namespace vx {

KeyframeControl::KeyframeControl(VideoPipeline& pipeline, std::shared_ptr<TimerClock> clock,
                                 int64_t bitrateKbps, Event event, Line line)
    : pipeline_(pipeline), clock_(std::move(clock)), bitrateKbps_(bitrateKbps),
      event_(std::move(event)), line_(std::move(line)) {}

bool KeyframeControl::sessionStarted(bool canReuse, const std::function<void()>& admit) {
    const uint64_t now = clock_->nowUs();
    return pipeline_.stateQueue_.sync([&] {
        VideoPipeline::State& s = pipeline_.state_;
        if (admit) admit();
        s.ltrTokens.clear();
        s.recovery.reset();
        // The device asks for a keyframe as its video starts: the session's own one answers it.
        s.recovery.awaitKeyframe(now);
        // A fresh encoder codes its first picture as a keyframe.
        const bool reuse = canReuse && !s.encoderOutputSeen && !s.h264InEncoder.empty() &&
                           s.h264InEncoder.front().number;
        s.keyframeThrottle.sessionStarted(now,
                                          reuse ? s.h264InEncoder.front().number : std::nullopt);
        counters_.clientDeltaApplied = 0;
        counters_.clientDeltaBaseMisses = 0;
        counters_.clientDeltaLast = 0;
        return reuse;
    });
}

bool KeyframeControl::requestKeyframeThrottled() {
    return pipeline_.requestKeyframeThrottled();
}

bool KeyframeControl::requestRecovery() {
    const auto encoder = pipeline_.encoder();
    const bool ltrAvailable = encoder && encoder->hasAcknowledgedLTR();
    const uint64_t now = clock_->nowUs();
    const RecoveryPolicy::Action action = pipeline_.stateQueue_.sync(
        [&] { return pipeline_.state_.recovery.request(now, ltrAvailable); });
    switch (action) {
    case RecoveryPolicy::Action::ltr:
        if (encoder && encoder->requestLTRRefresh()) {
            pipeline_.stateQueue_.sync([&] { ++counters_.recoveriesLTR; });
            return true;
        }
        pipeline_.stateQueue_.sync([&] {
            pipeline_.state_.recovery.fellBackToKeyframe();
            ++counters_.recoveriesKeyframe;
        });
        return requestKeyframeThrottled();
    case RecoveryPolicy::Action::keyframe:
        pipeline_.stateQueue_.sync([&] { ++counters_.recoveriesKeyframe; });
        return requestKeyframeThrottled();
    case RecoveryPolicy::Action::ignore:
        pipeline_.stateQueue_.sync([&] { ++counters_.recoveriesIgnored; });
        return false;
    }
    return false;
}

void KeyframeControl::keyframeRequested() {
    if (const auto& delta = pipeline_.deltaSession()) delta->forceFullFrame();
    requestRecovery();
    // The screen may be still: without a picture nothing would carry the repair.
    pipeline_.resubmitLast();
}

void KeyframeControl::keyframeIDRRequested() {
    const uint64_t now = clock_->nowUs();
    // A keyframe still on its way answers it: the device asked before any of it could arrive.
    // On a busy computer a session's first keyframe can take longer to start arriving than the
    // device waits before asking again, and that repeat, taken as loss, became a second keyframe
    // at the throttle's interval. A device that got a keyframe's packets asks again only after
    // its margin without any (100 ms): a request sooner after the last one went out crossed it.
    constexpr uint64_t kCrossingUs = 100'000;
    const bool onItsWay = pipeline_.stateQueue_.sync([&] {
        VideoPipeline::State& s = pipeline_.state_;
        if (s.recovery.keyframeOnItsWay(now, kCrossingUs)) {
            s.keyframeThrottle.coveredElsewhere();
            ++counters_.recoveriesIgnored;
            return true;
        }
        s.recovery.reset();
        ++counters_.recoveriesForcedIDR;
        ++counters_.recoveriesKeyframe;
        return false;
    });
    if (const auto& delta = pipeline_.deltaSession()) delta->forceFullFrame();
    if (!onItsWay) requestKeyframeThrottled();
    // A still screen gives the encoder no other picture to carry a keyframe it holds armed.
    pipeline_.resubmitLast();
}

void KeyframeControl::handleStall(bool stalled, int64_t stallMs) {
    if (stalled) {
        line_("⏸️  enlace travado: vídeo em pausa até o aparelho voltar");
        event_("stall_begin", nlohmann::json::object());
        return;
    }
    line_(fmt::format("▶️  enlace voltou depois de {} ms: quadro de recuperação novo",
                      stallMs));
    event_("stall_end", {{"stall_ms", stallMs}});
    pipeline_.stateQueue_.sync([&] { pipeline_.state_.recovery.abandonAfterStall(); });
    if (const auto& delta = pipeline_.deltaSession()) delta->forceFullFrame();
    if (!requestRecovery()) return;
    auto picture = pipeline_.stateQueue_.sync([&] {
        VideoPipeline::State& s = pipeline_.state_;
        auto taken = std::exchange(s.pendingFrame, std::nullopt);
        return taken ? taken : s.lastPixelBuffer;
    });
    if (picture) pipeline_.submit(std::move(picture->picture), picture->pts, clock_->nowUs());
}

void KeyframeControl::ltrAcknowledged(const std::vector<uint32_t>& frameIDs) {
    std::vector<int64_t> tokens;
    tokens.reserve(frameIDs.size());
    pipeline_.stateQueue_.sync([&] {
        VideoPipeline::State& s = pipeline_.state_;
        s.recovery.acknowledged(frameIDs);
        for (uint32_t id : frameIDs) {
            const auto it = s.ltrTokens.find(id);
            if (it == s.ltrTokens.end()) continue;
            tokens.push_back(it->second);
            s.ltrTokens.erase(it);
        }
    });
    // Handed on even when empty: the encoder learns that the device is still acknowledging.
    if (auto encoder = pipeline_.encoder()) encoder->acknowledgeLTR(tokens);
}

void KeyframeControl::deltaAcknowledged(const VXDeltaAck& ack) {
    const uint32_t increase = pipeline_.stateQueue_.sync([&] {
        counters_.clientDeltaApplied = ack.applied;
        counters_.clientDeltaLast = ack.lastFrameID;
        const uint32_t grew = ack.baseMisses - counters_.clientDeltaBaseMisses;
        counters_.clientDeltaBaseMisses = ack.baseMisses;
        return grew;
    });
    if (const auto& cache = pipeline_.tileCache()) cache->acked(ack.lastFrameID);
    const auto& delta = pipeline_.deltaSession();
    if (!delta) return;
    delta->clientAcked(ack.lastFrameID);
    if (ack.baseMiss) {
        delta->forceFullFrame();
        // A still screen brings no picture that would carry the full frame.
        resendForRepair();
    }
    if (increase != 0 && ack.baseMisses >= deltaFuseBaseMisses && delta->clientSupportsDelta()) {
        delta->setClientSupportsDelta(false);
        line_(fmt::format("⚠️  delta desligado nesta conexão: {} quadros sem base no cliente",
                          ack.baseMisses));
        event_("delta_fuse", {{"base_misses", ack.baseMisses}});
    }
}

void KeyframeControl::cacheMiss(const VXCacheMiss& miss) {
    if (const auto& cache = pipeline_.tileCache()) cache->miss(miss);
    event_("tile_cache_miss", {{"frame", miss.frameID}, {"keys", miss.keys.size()}});
}

void KeyframeControl::regionNack(const VXRegionNack& nack) {
    const auto& delta = pipeline_.deltaSession();
    if (!delta) return;
    const bool refresh = delta->requestRefresh(nack);
    event_("region_nack", {{"displayed", nack.displayedFrameID},
                           {"failed", nack.failedFrameID},
                           {"rects", nack.rects.size()},
                           {"no_base", nack.noBase},
                           {"refresh", refresh}});
    resendForRepair();
}

void KeyframeControl::resendForRepair() {
    const uint64_t now = clock_->nowUs();
    auto picture = pipeline_.stateQueue_.sync([&]() -> std::optional<VideoPipeline::Picture> {
        if (lastRegionNackResendUs_ && now - *lastRegionNackResendUs_ < regionNackResendUs)
            return std::nullopt;
        lastRegionNackResendUs_ = now;
        return pipeline_.state_.lastPixelBuffer;
    });
    if (picture) pipeline_.submit(std::move(picture->picture), picture->pts, now);
}

void KeyframeControl::rateDecision(const RateController::Decision& decision) {
    if (auto encoder = pipeline_.encoder()) encoder->setBitrate(cappedBase(decision.targetKbps));
    if (auto estimator = pipeline_.estimator()) estimator->setBitrate(decision.targetKbps);
    if (!decision.decreased) return;
    const double pace = std::isfinite(decision.paceMbps) ? std::trunc(decision.paceMbps) : 0;
    line_(fmt::format("📉 meta {} kbps, pacing {:.0f} Mbps ({})", decision.targetKbps, pace,
                      decision.reason));
    event_("rate_decrease", {{"target_kbps", decision.targetKbps},
                             {"pace_mbps", decision.paceMbps},
                             {"reason", decision.reason}});
}

int64_t KeyframeControl::cappedBase(int64_t targetKbps) const {
    const int64_t base = FocusBudget{}.split(targetKbps, focusActive && focusActive()).base;
    const double factor = thermalFactor ? thermalFactor() : 1.0;
    const int64_t cap = factor >= 1.0 ? bitrateKbps_ : int64_t(double(bitrateKbps_) * factor);
    return std::min(base, cap);
}

KeyframeControl::Counters KeyframeControl::counters() {
    return pipeline_.stateQueue_.sync([&] { return counters_; });
}

} // namespace vx
