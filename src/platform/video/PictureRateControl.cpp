#include "platform/video/PictureRateControl.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vx {

namespace {
// Quantiser steps that halve a keyframe of text (grain halves in fewer).
constexpr double kKeyframeHalving = 12;
// ...and a predicted picture of the same content coded at that many steps apart.
constexpr double kPredictedHalving = 6;
// Below this share of the screen changed, a picture leaves the screen as its reference had it.
constexpr double kLargeChange = 0.3;
// A stream's first picture plans this share of its second's cap (the rate and the bucket): with
// the cap at one and a half times the rate, three fifths of a second's rate, which codes a page
// of text at 1080p and 12 Mbit/s near 45 dB.
constexpr double kFirstShare = 0.4;
// A keyframe plans this share of what the bucket can take; a stream's first picture leaves as
// much in the bucket, and repays the rest of its bytes beyond the rate within its second.
constexpr double kKeyframeShare = 0.6;
// The most of the rate's share a picture repays of the loan: the rest codes the screen.
constexpr double kMostRepaid = 0.7;

// The quantiser step between two codings of one picture, from their bytes.
double halvingBetween(int32_t qpA, double bytesA, int32_t qpB, double bytesB, double fallback,
                      double most) {
    if (qpA < 0 || qpA == qpB || bytesA <= 0 || bytesB <= 0 || bytesA == bytesB) return fallback;
    return std::clamp(double(qpB - qpA) / std::log2(bytesA / bytesB), 3.0, most);
}
} // namespace

PictureRateControl::PictureRateControl(double pixels, bool sharpFirst)
    : sharpFirst_(sharpFirst), keyframeScale_(1.5 * pixels) {}

void PictureRateControl::configure(double bytesPerSecond, double bucketBytes, double fps) {
    fps = std::max(fps, 1.0);
    perFrame_ = std::max(bytesPerSecond / fps, 1.0);
    perSecond_ = perFrame_ * fps;
    // What is owed keeps its share of the bucket.
    const double bucket = std::max(bucketBytes, perFrame_);
    debt_ *= bucket / bucket_;
    bucket_ = bucket;
}

double PictureRateControl::drain() const {
    if (loanPictures_ <= 0) return perFrame_;
    return perFrame_ - std::min(loan_ / double(loanPictures_), kMostRepaid * perFrame_);
}

int32_t PictureRateControl::plan(bool keyframe, int32_t floorQP) {
    int32_t qp;
    if (keyframe) {
        // The finest quantiser whose prediction fits three fifths of what the bucket can take;
        // the stream's first picture a share of its whole second.
        plannedBytes_ = std::max(kKeyframeShare * credit(), perFrame_);
        if (sharpFirst_ && !started_)
            plannedBytes_ = std::max(plannedBytes_, kFirstShare * (perSecond_ + bucket_));
        qp = int32_t(std::ceil(kKeyframeHalving * std::log2(keyframeScale_ / plannedBytes_)));
        qp = std::max(qp, floorQP);
        floorQP_ = floorQP;
    } else {
        // A step at a time towards the rate, less what was sent beyond it lately (paid back over
        // two seconds, so that one large picture makes the next ones a little coarser, not a
        // few much coarser). A picture's bytes depend most on how much finer than its reference
        // it is coded: a step finer costs a burst that a faster loop would answer with a step
        // back. Coarser costs no burst, so that goes at once.
        const double share = drain();
        plannedBytes_ =
            std::clamp(share - overspend_ / (2 * perSecond_ / perFrame_), 0.3 * share, 2 * share);
        const double ratio = recentBytes_ / plannedBytes_;
        int32_t step = 0;
        if (ratio > 1.25)
            step = std::clamp(
                int32_t(std::lround(kPredictedHalving * std::log2(lastBytes_ / plannedBytes_))), 1,
                6);
        else if (ratio < 0.5)
            step = -2;
        else if (ratio < 0.8)
            step = -1;
        // The bucket's cap holds whatever the average does, and finer pictures wait for a
        // bucket that could still take a new screen.
        const double owed = debt_ / bucket_;
        if (owed > 0.85)
            step = std::max(step, 2);
        else if (owed > 0.3)
            step = std::max(step, 0);
        // No coarser while the pictures already take less than planned (a debt being paid),
        // no finer while they take far more.
        if (step > 0 && lastBytes_ < plannedBytes_) step = 0;
        if (step < 0 && lastBytes_ > 2 * plannedBytes_) step = 0;
        qp = lastQP_ + step;
        // A picture that changes little refines everything it leaves: one step at a time.
        if (step < 0) qp = std::max(qp, screenQP_ - 1);
    }
    return std::clamp(qp, 1, kMaxQP);
}

std::optional<int32_t> PictureRateControl::judge(bool keyframe, int32_t qp, size_t bytes,
                                                 int32_t attempt) {
    if (attempt == 1) tried_ = {};
    if (attempt >= 3) return std::nullopt;
    const double b = double(bytes);
    int32_t next;
    if (keyframe) {
        const bool over = b > 1.3 * plannedBytes_ && qp < kMaxQP;
        // A keyframe far under its plan leaves a still screen coarse until the bucket refills.
        const bool under = b < 0.8 * plannedBytes_ && qp > 1;
        if (!over && !under) return std::nullopt;
        // How fast bytes fall depends on the picture: from its two codings when there are two.
        const double halving = halvingBetween(tried_.qp, tried_.bytes, qp, b, kKeyframeHalving, 24);
        next = qp + int32_t(std::lround(halving * std::log2(b / plannedBytes_)));
        next = over ? std::max(next, qp + 1) : std::max(std::min(next, qp - 1), floorQP_);
    } else {
        // A predicted picture is coded again only when it would take most of what the bucket
        // has left: new content where the screen was being refined finely. It may have much
        // of it, as a keyframe would.
        const double room = std::max(credit(), 0.0);
        if (qp >= kMaxQP || b <= std::max(0.85 * room, 4 * perFrame_)) return std::nullopt;
        const double aim = std::max(0.7 * room, 2 * perFrame_);
        // New content costs like a keyframe's; bytes fall faster at the coarse end of the
        // scale, where x264 leaves ever more out, so a long jump would land far under.
        const double halving =
            halvingBetween(tried_.qp, tried_.bytes, qp, b, kKeyframeHalving, kKeyframeHalving);
        next = qp + std::clamp(int32_t(std::ceil(halving * std::log2(b / aim))), 1, 10);
    }
    next = std::clamp(next, 1, kMaxQP);
    if (next == qp || next == tried_.qp) return std::nullopt;
    tried_ = {qp, b};
    return next;
}

void PictureRateControl::commit(bool keyframe, int32_t qp, size_t bytes, double changed) {
    const double b = double(bytes);
    const double share = drain();
    if (loanPictures_ > 0) {
        loan_ -= perFrame_ - share;
        // Whatever the second left unpaid (the rate cut meanwhile) is the bucket's again.
        if (--loanPictures_ == 0) debt_ += std::exchange(loan_, 0.0);
    }
    debt_ = std::max(debt_ + b - share, 0.0);
    // Savings count for a second's worth at most.
    overspend_ = std::max(overspend_ + b - share, -perSecond_);
    if (sharpFirst_ && !started_ && keyframe) {
        // Beyond what a keyframe leaves in the bucket, the first picture is repaid by the
        // pictures of its second; the loop and the bucket see the rest.
        loan_ = std::max(debt_ - kKeyframeShare * bucket_, 0.0);
        loanPictures_ = loan_ > 0 ? int32_t(std::lround(perSecond_ / perFrame_)) - 1 : 0;
        if (loanPictures_ <= 0) loan_ = 0;
        debt_ -= loan_;
        overspend_ -= loan_;
    }
    started_ = true;
    if (keyframe) {
        keyframeScale_ = b * std::exp2(qp / kKeyframeHalving);
        // The predicted pictures after it start a little coarser: a keyframe's bytes go further.
        lastQP_ = qp + 2;
        // One large picture is paid for by the bucket, not by the loop.
        lastBytes_ = recentBytes_ = perFrame_;
    } else {
        lastQP_ = qp;
        lastBytes_ = b;
        recentBytes_ = 0.7 * recentBytes_ + 0.3 * std::min(b, 3 * perFrame_);
    }
    screenQP_ = keyframe || changed >= kLargeChange ? qp : std::min(screenQP_, qp);
}

} // namespace vx
