#include "VXHostKit/streaming/H264Encoder.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "VXWire/media/AnnexB.h"
#include "base/MonoClock.h"
#include "platform/sched/ThreadPriority.h"
#include "platform/video/X264Session.h"

namespace vx {

namespace P = EncoderProperty;

namespace {
constexpr int64_t kMaxKbps = std::numeric_limits<int64_t>::max() / 1000;

std::pair<double, double> dataRateLimit(int64_t kbps) {
    // One and a half times the average rate in any one second.
    return {double(kbps) * 1000 * 0.125 * 1.5, 1.0};
}
} // namespace

std::expected<std::unique_ptr<H264Encoder>, DomainError> H264Encoder::create(const Config& config) {
    if (config.width <= 0 || config.height <= 0 || config.width > INT32_MAX ||
        config.height > INT32_MAX)
        return std::unexpected(DomainError{"vx.encode", EncoderStatus::invalid, ""});
    return create(config,
                  std::make_unique<X264Session>(int32_t(config.width), int32_t(config.height)));
}

std::expected<std::unique_ptr<H264Encoder>, DomainError>
H264Encoder::create(const Config& config, std::unique_ptr<VideoEncoderSession> session) {
    std::unique_ptr<H264Encoder> encoder(new H264Encoder(config, std::move(session)));
    VideoEncoderSession& s = *encoder->session_;
    const int64_t kbps = std::clamp<int64_t>(config.bitrateKbps, 1, kMaxKbps);
    encoder->setWarned(P::realTime, true);
    encoder->setWarned(P::profile, std::string("high"));
    encoder->setWarned(P::frameReordering, false);
    encoder->setWarned(P::averageBitRate, kbps * 1000);
    encoder->setWarned(P::dataRateLimit, dataRateLimit(kbps));
    encoder->setWarned(P::expectedFrameRate, config.fps);
    encoder->setWarned(P::speedOverQuality, true);
    if (!config.sharpFirstPicture) encoder->setWarned(P::sharpFirstPicture, false);
    if (config.enableLTR) {
        int32_t status = s.setProperty(P::longTermReferences, true);
        encoder->ltrEnabled_ = status == 0;
        if (status != 0)
            std::fprintf(stderr, "aviso: LTR indisponível no encoder (%d); perda = keyframe\n",
                         status);
    }
    // With long-term references the encoder makes no keyframes of its own: resynchronisation is
    // decided frame by frame here.
    encoder->setWarned(P::maxKeyframeInterval,
                       encoder->ltrEnabled_ ? int64_t(0) : config.keyframeIntervalSeconds);
    // x264 starts its own threads when it opens, and they inherit the scheduling of the thread
    // that opens it: the encoder's queue, raised first. A nice from RealtimeKit is not inherited:
    // those threads are raised one by one.
    const PriorityApplied priority = ThreadPriority::raise(encoder->queue_, ThreadRole::throughput);
    if (int32_t status = encoder->queue_.sync([&s] { return s.prepare(); }); status != 0)
        return std::unexpected(DomainError{"vx.encode", status, ""});
    ThreadPriority::raiseStarted(encoder->queue_, priority);
    // x264 starts its threads once, when it opens: they live as long as the session.
    encoder->realtimeThreads_ = ThreadPriority::enroll(encoder->queue_);
    if (encoder->ltrEnabled_) {
        encoder->window_ = std::max(s.referenceWindow(), 0);
        encoder->recent_.resize(size_t(encoder->window_));
    }
    if (config.warm) {
        {
            std::lock_guard lock(encoder->lock_);
            encoder->warming_ = true;
        }
        encoder->warm();
    }
    return encoder;
}

void H264Encoder::warm() {
    // One step at a time, behind any picture given meanwhile. A stream that starts meanwhile ends
    // it (the session codes no blank picture after a real one): the blank pictures before the
    // stream's keyframe are left out of the stream.
    queue_.async([this] {
        const bool coded = !closing_ && session_->warm();
        if (coded) blankCoded();
        if (coded && !closing_) return warm();
        {
            std::lock_guard lock(lock_);
            warming_ = false;
        }
        warmed_.notify_all();
    });
}

bool H264Encoder::waitWarm(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    return warmed_.wait_for(lock, limit, [this] { return !warming_; });
}

void H264Encoder::blankCoded() {
    std::lock_guard lock(lock_);
    if (window_ <= 0) return;
    // It pushes the oldest picture out of the window like any other: a refresh must not count on
    // a picture that left it.
    recent_[outputsSeen_ % recent_.size()] = {kNoToken, outputsSeen_};
    recentCount_ = std::min(recentCount_ + 1, recent_.size());
    ++outputsSeen_;
}

H264Encoder::H264Encoder(const Config& config, std::unique_ptr<VideoEncoderSession> session)
    : config_(config), session_(std::move(session)) {}

H264Encoder::~H264Encoder() {
    // Before x264's threads end and their ids go to other threads.
    ThreadPriority::release(realtimeThreads_);
    closing_ = true;
    queue_.stop();
}

int32_t H264Encoder::setWarned(std::string_view key, const EncoderPropertyValue& value) {
    int32_t status = session_->setProperty(key, value);
    if (status != 0)
        std::fprintf(stderr, "aviso: VT propriedade %.*s falhou (%d)\n", int(key.size()),
                     key.data(), status);
    return status;
}

void H264Encoder::encode(std::shared_ptr<const NV12Image> picture, MediaTime pts,
                         std::optional<uint64_t> captureUs) {
    if (!session_ || !picture) return;
    Job job;
    job.picture = std::move(picture);
    job.captureUs = captureUs.value_or(MonoClock::us(pts));
    {
        std::lock_guard lock(lock_);
        const bool k = forceKeyframe_, r = forceRefresh_;
        job.refresh = r && !k; // a keyframe request wins over a refresh request
        if (k || r) {
            lastResyncUs_ = job.captureUs;
            job.keyframe = k;
        } else if (ltrEnabled_) {
            if (!lastResyncUs_) {
                lastResyncUs_ = job.captureUs;
            } else {
                const uint64_t seconds = uint64_t(
                    std::clamp<int64_t>(config_.keyframeIntervalSeconds, 1, 1'000'000'000));
                // Modulo 2^64: a capture time before the last point counts as elapsed.
                if (job.captureUs - *lastResyncUs_ >= seconds * 1'000'000) {
                    if (anyAcked_ && refreshReachable()) {
                        job.refresh = true;
                        ++periodicRefreshes_;
                    } else {
                        job.keyframe = true;
                        ++periodicKeyframes_;
                    }
                    lastResyncUs_ = job.captureUs;
                }
            }
        } else if (!lastResyncUs_) {
            lastResyncUs_ = job.captureUs;
        }
        if (std::exchange(newStream_, false)) {
            job.newStream = job.keyframe = true;
            job.refresh = false;
            governor_ = KeyframeGovernor{};
        }
        job.tokens = std::exchange(pendingAcks_, {});
        forceKeyframe_ = forceRefresh_ = false;
        if (job.keyframe) {
            anyAcked_ = false;
            job.floorQP = keyframeBudgetBytes_ ? governor_.floorQP() : 0;
            if (thumbnailFloorQP_) {
                job.floorQP = std::max(job.floorQP, *thumbnailFloorQP_);
                thumbnailFloorQP_.reset();
            }
        }
        if (job.floorQP > 0) {
            floorSet_ = true;
            floorOutputSeen_ = false;
        } else if (floorSet_ && (floorOutputSeen_ || job.newStream)) {
            floorSet_ = false;
            job.resetFloor = true;
        }
        ++inFlight_;
        if (job.keyframe) ++keyframesInFlight_;
    }
    job.encodeBeginUs = MonoClock::nowUs();
    queue_.async([this, job = std::move(job)]() mutable { run(job); });
}

void H264Encoder::run(Job& job) {
    if (closing_) return;
    VideoEncoderSession& s = *session_;
    // The floor stays on the session for every frame until the floored keyframe has come back
    // and a frame without floor follows; statuses do not matter here.
    if (job.floorQP > 0)
        s.setProperty(P::minQP, job.floorQP);
    else if (job.resetFloor)
        s.setProperty(P::minQP, int64_t(1));
    EncodeOptions options;
    options.forceKeyframe = job.keyframe;
    options.newStream = job.newStream;
    options.forceLTRRefresh = job.refresh;
    options.acknowledgedLTRTokens = std::move(job.tokens);
    auto coded = s.encode(*job.picture, job.captureUs, options);
    job.picture.reset(); // back to the capture pool as soon as possible
    std::optional<std::vector<uint8_t>> annexB;
    if (coded && *coded) annexB = toAnnexB(**coded);
    finished(job, annexB ? &**coded : nullptr, annexB ? annexB->size() : 0);
    if (!annexB) return;
    const EncodedPicture& picture = **coded;
    if (!onOutput || closing_) return;
    Output out;
    out.annexB = std::move(*annexB);
    out.keyframe = picture.keyframe;
    out.ptsUs = job.captureUs;
    out.encodeBeginUs = job.encodeBeginUs;
    out.encodeEndUs = MonoClock::nowUs();
    out.ltrToken = picture.ltrToken;
    out.recovery = job.refresh && !picture.keyframe;
    out.floorQP = job.floorQP;
    onOutput(std::move(out));
}

void H264Encoder::finished(const Job& job, const EncodedPicture* picture, size_t bytes) {
    std::lock_guard lock(lock_);
    --inFlight_;
    if (job.keyframe) --keyframesInFlight_;
    if (!picture) {
        // A keyframe that produced nothing would leave the device waiting for one: ask again.
        if (job.keyframe) forceKeyframe_ = true;
        return;
    }
    if (picture->keyframe) {
        if (keyframeBudgetBytes_) governor_.observe(int64_t(bytes), *keyframeBudgetBytes_);
        if (job.floorQP > 0) floorOutputSeen_ = true;
        anyAcked_ = false;
        pendingAcks_.clear();
        // Nothing before a keyframe can be referred to again.
        recentCount_ = 0;
        ackedNumber_.reset();
    }
    if (picture->ltrToken && window_ > 0) {
        recent_[outputsSeen_ % recent_.size()] = {*picture->ltrToken, outputsSeen_};
        recentCount_ = std::min(recentCount_ + 1, recent_.size());
        ++outputsSeen_;
    }
}

bool H264Encoder::refreshReachable() const {
    if (!ackedNumber_ || keyframesInFlight_ > 0) return false;
    // Frames coded after the acknowledged one by the time the next submitted frame is coded
    // (a blank picture of the warming may come before it).
    const uint64_t after =
        outputsSeen_ - 1 - *ackedNumber_ + uint64_t(inFlight_) + (warming_ ? 1u : 0u);
    return after < uint64_t(window_);
}

std::optional<std::vector<uint8_t>> H264Encoder::toAnnexB(const EncodedPicture& picture) {
    if (picture.units.empty()) return std::nullopt;
    std::vector<uint8_t> out;
    // Parameter sets in the stream itself (as x264 writes them) need no prefix: one copy.
    if (!picture.keyframe || picture.parameterSets.empty()) {
        AnnexB::fromAVCC(picture.units, picture.lengthSize, out);
        return out;
    }
    for (auto ps : picture.parameterSets) {
        out.insert(out.end(), AnnexB::startCode.begin(), AnnexB::startCode.end());
        out.insert(out.end(), ps.begin(), ps.end());
    }
    Bytes units = AnnexB::fromAVCC(picture.units, picture.lengthSize);
    out.insert(out.end(), units.begin(), units.end());
    return out;
}

void H264Encoder::requestKeyframe() {
    std::lock_guard lock(lock_);
    forceKeyframe_ = true;
}

void H264Encoder::requestNewStream() {
    std::lock_guard lock(lock_);
    newStream_ = true;
    forceKeyframe_ = true;
}

void H264Encoder::requestThumbnailKeyframe(int64_t floorQP) {
    std::lock_guard lock(lock_);
    thumbnailFloorQP_ = floorQP;
    forceKeyframe_ = true;
}

bool H264Encoder::requestLTRRefresh() {
    std::lock_guard lock(lock_);
    if (!ltrEnabled_ || !anyAcked_ || !refreshReachable()) return false;
    forceRefresh_ = true;
    return true;
}

void H264Encoder::acknowledgeLTR(const std::vector<int64_t>& tokens) {
    if (!ltrEnabled_ || tokens.empty()) return;
    std::lock_guard lock(lock_);
    pendingAcks_.insert(pendingAcks_.end(), tokens.begin(), tokens.end());
    anyAcked_ = true;
    // Tokens of frames no longer among the newest (or from before a keyframe) are not found.
    for (int64_t token : tokens)
        for (size_t i = 0; i < recentCount_; ++i) {
            const Recent& r = recent_[(outputsSeen_ - 1 - i) % recent_.size()];
            if (r.token != token || token == kNoToken) continue;
            if (!ackedNumber_ || r.number > *ackedNumber_) ackedNumber_ = r.number;
            break;
        }
}

bool H264Encoder::hasAcknowledgedLTR() const {
    std::lock_guard lock(lock_);
    return ltrEnabled_ && anyAcked_ && refreshReachable();
}

void H264Encoder::setBitrate(int64_t kbps) {
    if (!session_) return;
    const int64_t rate = std::clamp<int64_t>(kbps, 1, kMaxKbps);
    // On the encoder's queue, in order with the frames; statuses do not matter.
    queue_.async([this, rate] {
        if (closing_) return;
        session_->setProperty(P::averageBitRate, rate * 1000);
        session_->setProperty(P::dataRateLimit, dataRateLimit(rate));
    });
}

std::optional<int64_t> H264Encoder::keyframeBudgetBytes() const {
    std::lock_guard lock(lock_);
    return keyframeBudgetBytes_;
}

void H264Encoder::setKeyframeBudgetBytes(std::optional<int64_t> bytes) {
    std::lock_guard lock(lock_);
    keyframeBudgetBytes_ = bytes;
}

int64_t H264Encoder::keyframeFloorQP() const {
    std::lock_guard lock(lock_);
    return governor_.floorQP();
}

int64_t H264Encoder::periodicRefreshes() const {
    std::lock_guard lock(lock_);
    return periodicRefreshes_;
}

int64_t H264Encoder::periodicKeyframes() const {
    std::lock_guard lock(lock_);
    return periodicKeyframes_;
}

} // namespace vx
