// The pipeline's back-pressure, its hand-over to H.264 and the encoder's output as media frames.

#include "apps/vx-host-proto/video/VideoPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "VXWire/media/VXMediaHeader.h"

namespace vx {

namespace {

class HostLinkAdapter final : public VideoPipeline::Link {
public:
    explicit HostLinkAdapter(std::shared_ptr<HostLink> link) : link_(std::move(link)) {}
    int64_t mediaInFlight() const override { return link_->mediaInFlight(); }
    std::optional<HostLink::Transport> active() const override { return link_->active(); }
    void sendMedia(Bytes message, bool keyframe, std::function<void()> onDrop,
                   std::function<void()> onSent) override {
        link_->sendMedia(std::move(message), keyframe, std::move(onDrop), std::move(onSent));
    }
    bool admitting() const override { return link_->admitting(); }

private:
    const std::shared_ptr<HostLink> link_;
};

class H264EncoderAdapter final : public VideoPipeline::Encoder {
public:
    explicit H264EncoderAdapter(std::unique_ptr<H264Encoder> encoder)
        : encoder_(std::move(encoder)) {}
    void encode(std::shared_ptr<const NV12Image> picture, MediaTime pts,
                uint64_t captureUs) override {
        encoder_->encode(std::move(picture), pts, captureUs);
    }
    void requestKeyframe() override { encoder_->requestKeyframe(); }
    void requestNewStream() override { encoder_->requestNewStream(); }
    void requestThumbnailKeyframe(int64_t floorQP) override {
        encoder_->requestThumbnailKeyframe(floorQP);
    }
    bool requestLTRRefresh() override { return encoder_->requestLTRRefresh(); }
    bool hasAcknowledgedLTR() const override { return encoder_->hasAcknowledgedLTR(); }
    void acknowledgeLTR(const std::vector<int64_t>& tokens) override {
        encoder_->acknowledgeLTR(tokens);
    }
    void setBitrate(int64_t kbps) override { encoder_->setBitrate(kbps); }
    std::optional<Figures> figures() const override {
        return Figures{encoder_->ltrEnabled(), encoder_->periodicRefreshes(),
                       encoder_->periodicKeyframes()};
    }

private:
    const std::unique_ptr<H264Encoder> encoder_;
};

} // namespace

std::shared_ptr<VideoPipeline::Link> VideoPipeline::linkOf(std::shared_ptr<HostLink> link) {
    return std::make_shared<HostLinkAdapter>(std::move(link));
}

std::shared_ptr<VideoPipeline::Encoder>
VideoPipeline::encoderOf(std::unique_ptr<H264Encoder> encoder) {
    return std::make_shared<H264EncoderAdapter>(std::move(encoder));
}

VideoPipeline::VideoPipeline(std::shared_ptr<Link> link, DispatchQueue& state,
                             std::shared_ptr<TimerClock> clock, std::shared_ptr<StageStats> stats)
    : link_(std::move(link)), stateQueue_(state), clock_(std::move(clock)),
      stats_(std::move(stats)) {}

VideoPipeline::~VideoPipeline() {
    // The encoders end first: one still coding would leave its output on the state queue after
    // the flush below.
    std::shared_ptr<Encoder> encoder, estimator;
    {
        std::lock_guard lock(encoderLock_);
        std::swap(encoder_, encoder);
        std::swap(estimator_, estimator);
    }
    encoder.reset();
    estimator.reset();
    // What a picture left on the state queue refers to this pipeline: it runs before it goes.
    try {
        if (!stateQueue_.isCurrent()) stateQueue_.sync([] {});
    } catch (const std::exception&) {
        // The queue stopped: nothing of it runs any more.
    }
}

void VideoPipeline::storeCaptured(const Picture& captured,
                                  std::optional<std::vector<VXPixelRect>> sckRects, double right,
                                  double bottom) {
    state_.lastPixelBuffer = captured;
    state_.lastSckRects = std::move(sckRects);
    state_.dirtyRectMaxX = std::max(state_.dirtyRectMaxX, right);
    state_.dirtyRectMaxY = std::max(state_.dirtyRectMaxY, bottom);
}

void VideoPipeline::captured(const ScreenCapturer::Frame& frame) {
    const uint64_t now = clock_->nowUs();
    if (now >= frame.capturedAtUs)
        stats_->record("pts_to_callback", now - frame.capturedAtUs);
    else
        stats_->record("pts_ahead_of_callback", frame.capturedAtUs - now);
    const uint64_t captureUs = std::min(now, frame.capturedAtUs);
    // Worked out here, not on the state queue, which every picture's path visits.
    std::optional<std::vector<VXPixelRect>> sckRects;
    double right = 0, bottom = 0;
    if (frame.dirtyRects) {
        if (delta_ && frame.pixelBuffer)
            sckRects = DirtyRegionPlanner::normalize(*frame.dirtyRects, frame.dirtyRectSpace,
                                                     frame.pixelBuffer->width(),
                                                     frame.pixelBuffer->height());
        for (const ScreenCapturer::Rect& r : *frame.dirtyRects) {
            right = std::max(right, r.x + r.width);
            bottom = std::max(bottom, r.y + r.height);
        }
    }
    // A picture that can go at once takes from the state queue, in this one visit, all that its
    // delivery needs there: each visit wakes the queue's thread and then this one again, tens of
    // microseconds apiece of a small change's latency on a busy computer.
    // Nobody watching, a picture coded now would only be work: a device that connects gets its
    // session's own keyframe of the last capture. And it would end a fresh encoder's warming, so
    // that the memory of a stream's first pictures would be taken while a device watches them.
    const bool watched = link_->active().has_value();
    const bool goesNow = watched && link_->mediaInFlight() < maxMediaInFlight;
    if (frame.dirtyRectCount >= 0) stats_->record("dirty_rects", uint64_t(frame.dirtyRectCount));
    const Picture captured{frame.pixelBuffer, frame.pts, captureUs};
    if (goesNow && !delta_) {
        // Straight to the encoder, with nothing to wait for from the state queue: the visit is
        // left to the queue, which takes it before the encoder's output for this picture (on the
        // same queue, later). Waited for, it cost a small change two thread wake-ups before its
        // coding began, a quarter of a millisecond while every core is taken.
        std::lock_guard lock(deliverLock_);
        Picture picture = captured;
        picture.captureUs = laterThanDelivered(captureUs);
        stateQueue_.async([this, captured, sckRects = std::move(sckRects), right, bottom,
                           handedUs = picture.captureUs]() mutable {
            storeCaptured(captured, std::move(sckRects), right, bottom);
            // Given back to its pool here: nothing waits for this visit.
            takeObsoletePending(captured.captureUs);
            handedToEncoder(handedUs, clock_->nowUs());
        });
        return encodeH264(picture, true);
    }
    Fresh fresh;
    std::optional<Picture> released; // given back to its pool outside the queue
    stateQueue_.sync([&] {
        storeCaptured(captured, sckRects, right, bottom);
        if (!goesNow) return;
        released = takeObsoletePending(captureUs);
        if (delta_) fresh.h264Busy = h264BusyOnQueue(clock_->nowUs());
    });
    if (!watched) return;
    if (!goesNow) return submit(frame.pixelBuffer, frame.pts, captureUs);
    fresh.sckRects = std::move(sckRects);
    deliver(Picture{frame.pixelBuffer, frame.pts, captureUs}, &fresh);
}

std::optional<VideoPipeline::Picture> VideoPipeline::takeObsoletePending(uint64_t captureUs) {
    // A frame sent now makes an older waiting one obsolete: sent later by a completion, it
    // would leave the device on old content for as long as the screen stays still.
    if (!state_.pendingFrame || state_.pendingFrame->captureUs > captureUs) return std::nullopt;
    ++state_.skippedTotal;
    return std::exchange(state_.pendingFrame, std::nullopt);
}

void VideoPipeline::submit(std::shared_ptr<const NV12Image> picture, MediaTime pts,
                           uint64_t captureUs) {
    Picture frame{std::move(picture), pts, captureUs};
    std::optional<Picture> released;
    if (link_->mediaInFlight() < maxMediaInFlight) {
        stateQueue_.sync([&] { released = takeObsoletePending(captureUs); });
        deliver(frame);
        return;
    }
    stateQueue_.sync([&] {
        if (state_.pendingFrame) ++state_.skippedTotal;
        released = std::exchange(state_.pendingFrame, std::move(frame));
    });
    // The frame in flight may have completed between the first look and storing this one, and
    // then no completion would come to send it.
    if (link_->mediaInFlight() < maxMediaInFlight) {
        auto taken =
            stateQueue_.sync([&] { return std::exchange(state_.pendingFrame, std::nullopt); });
        if (taken) deliver(*taken);
    }
}

void VideoPipeline::submitPending() {
    auto taken = stateQueue_.sync([&] { return std::exchange(state_.pendingFrame, std::nullopt); });
    if (taken) submit(std::move(taken->picture), taken->pts, taken->captureUs);
}

void VideoPipeline::deliver(const Picture& given, Fresh* fresh) {
    std::lock_guard lock(deliverLock_);
    // A picture resubmitted for a keyframe or a repair was read before a newer capture may have
    // gone out: sent after it, the older picture would stay on the device for as long as the
    // screen is still. Whatever is delivered is the newest capture. A fresh one is: only the
    // capture thread, which is delivering it, stores a newer one.
    Picture frame = given;
    if (!fresh)
        stateQueue_.sync([&] {
            const auto& last = state_.lastPixelBuffer;
            if (!last || !last->picture || last->picture == frame.picture) return;
            frame.picture = last->picture;
            frame.pts = last->pts;
            frame.captureUs = std::max(frame.captureUs, last->captureUs);
        });
    // Nor does a capture time go back: a picture re-sent as captured now, followed by one handed
    // over with its own, slightly earlier capture time, would reach the device as an older
    // picture than the one it already shows (and a repair made of it as a stale one).
    frame.captureUs = laterThanDelivered(frame.captureUs);
    // Deltas in mode on need datagrams and the device's acknowledgements: only over QUIC.
    if (!delta_ ||
        (delta_->mode() == DeltaPolicy::Mode::on && link_->active() != HostLink::Transport::quic))
        return encodeH264(frame);
    auto hashed = delta_->grid(frame.picture.get());
    if (!hashed) return encodeH264(frame);
    deliverDelta(frame, *hashed, fresh);
}

uint64_t VideoPipeline::laterThanDelivered(uint64_t captureUs) {
    lastDeliveredUs_ = std::max(captureUs, lastDeliveredUs_);
    return lastDeliveredUs_;
}

void VideoPipeline::handedToEncoder(uint64_t captureUs, uint64_t nowUs) {
    if (state_.h264Pending == 0) state_.h264PendingSinceUs = nowUs;
    ++state_.h264Pending;
    state_.h264InEncoder.push_back({captureUs, std::nullopt});
    if (state_.h264InEncoder.size() > maxTrackedInEncoder) state_.h264InEncoder.pop_front();
}

void VideoPipeline::encodeH264(const Picture& frame, bool counted) {
    // Every cell the device shows is lossy again once this picture arrives.
    if (refine_ && frame.picture && delta_)
        refine_->h264Sent(frame.picture->width() & ~int64_t(1),
                          frame.picture->height() & ~int64_t(1), delta_->planner().config().cell);
    if (!counted) {
        const uint64_t now = clock_->nowUs();
        stateQueue_.sync([&] { handedToEncoder(frame.captureUs, now); });
    }
    const auto current = encoder();
    if (!current) return;
    current->encode(frame.picture, frame.pts, frame.captureUs);
    // Numbered once the encoder has it: a keyframe forced before this point cannot be this
    // picture's unless the number says it may (the encoder takes a request at the next picture
    // handed to it, and the throttle marks its pending keyframe by the next number). Numbered
    // before, a picture handed over just after a request would carry the keyframe under a number
    // the throttle takes for an older picture's, and leave the keyframe pending for good.
    stateQueue_.sync([&] {
        const uint64_t number = state_.keyframeThrottle.frameHandedOver();
        auto& inEncoder = state_.h264InEncoder;
        for (auto it = inEncoder.rbegin(); it != inEncoder.rend(); ++it)
            if (it->captureUs == frame.captureUs && !it->number) {
                it->number = number;
                break;
            }
    });
}

bool VideoPipeline::h264Busy(uint64_t nowUs) {
    return stateQueue_.sync([&] { return h264BusyOnQueue(nowUs); });
}

bool VideoPipeline::h264BusyOnQueue(uint64_t nowUs) const {
    return state_.h264Pending > 0 && nowUs - state_.h264PendingSinceUs < h264BusyUs;
}

void VideoPipeline::setEncoder(std::shared_ptr<Encoder> encoder) {
    {
        std::lock_guard lock(encoderLock_);
        std::swap(encoder_, encoder);
    }
    stateQueue_.sync([&] {
        state_.ltrTokens.clear();
        state_.recovery.reset();
        state_.encoderOutputSeen = false;
    });
    // The previous encoder, if this was its last user, ends here, outside both locks.
}

void VideoPipeline::setEstimator(std::shared_ptr<Encoder> estimator) {
    std::lock_guard lock(encoderLock_);
    std::swap(estimator_, estimator);
}

std::shared_ptr<VideoPipeline::Encoder> VideoPipeline::estimator() const {
    std::lock_guard lock(encoderLock_);
    return estimator_;
}

std::shared_ptr<VideoPipeline::Encoder> VideoPipeline::encoder() const {
    std::lock_guard lock(encoderLock_);
    return encoder_;
}

void VideoPipeline::captureRestarting() {
    std::optional<Picture> last, pending;
    stateQueue_.sync([&] {
        last = std::exchange(state_.lastPixelBuffer, std::nullopt);
        pending = std::exchange(state_.pendingFrame, std::nullopt);
        state_.h264Pending = 0;
        state_.h264InEncoder.clear();
    });
}

void VideoPipeline::encoderOutput(H264Encoder::Output output) {
    const uint64_t bytes = output.annexB.size();
    stats_->record("encode", output.encodeEndUs >= output.encodeBeginUs
                                 ? output.encodeEndUs - output.encodeBeginUs
                                 : 0);
    stats_->record("frame_bytes", bytes);
    if (output.keyframe) {
        if (refine_) refine_->keyframeSent();
        stats_->record("keyframe_bytes", bytes);
        stats_->record("keyframe_floor_qp", uint64_t(std::max<int64_t>(output.floorQP, 0)));
    }
    const uint64_t now = clock_->nowUs();
    // The message is made here, where the encoder's bytes are, and everything after goes on the
    // state queue in one visit the encoder does not wait for: the picture is numbered, decided
    // on and handed to the link there, in the state's own order. Waiting would cost the picture
    // the encoder thread's own wake-up as well, on a computer whose cores are all taken.
    Bytes message(VXMediaHeader::length + output.annexB.size());
    if (!output.annexB.empty())
        std::memcpy(message.data() + VXMediaHeader::length, output.annexB.data(),
                    output.annexB.size());
    output.annexB = {};
    stateQueue_.async([this, output = std::move(output), message = std::move(message),
                       now]() mutable { sendEncoded(output, std::move(message), now); });
}

void VideoPipeline::sendEncoded(const H264Encoder::Output& output, Bytes message, uint64_t now) {
    const uint64_t bytes = message.size() - VXMediaHeader::length;
    // Decided with the state, where a new client's admission happens (a session start): a
    // picture that came out before it is not the new session's, even when the link would let
    // it through by the time it is handed over. Nor is one that came out before the client
    // connected at all: sent, it reached the device as a keyframe its session then made again.
    const bool held = link_->admitting() || !link_->active();
    const uint32_t id = [&] {
        State& s = state_;
        // The encoder returns pictures in order and may return none for one: those handed over
        // before this one will not come back, and counting them would keep the encoder busy for
        // good once one went missing.
        int64_t done = 1;
        std::optional<uint64_t> number;
        const auto it =
            std::find_if(s.h264InEncoder.begin(), s.h264InEncoder.end(),
                         [&](const State::InEncoder& e) { return e.captureUs == output.ptsUs; });
        if (it != s.h264InEncoder.end()) {
            done = int64_t(it - s.h264InEncoder.begin()) + 1;
            number = it->number;
            s.h264InEncoder.erase(s.h264InEncoder.begin(), it + 1);
        }
        if (s.h264Pending <= done) {
            s.h264Pending = 0;
        } else {
            s.h264Pending -= done;
            s.h264PendingSinceUs = now;
        }
        ++s.h264FramesTotal;
        s.h264BytesTotal += int64_t(bytes);
        s.encoderOutputSeen = true;
        if (const auto shadow = s.shadowPending.find(output.ptsUs);
            shadow != s.shadowPending.end()) {
            ++s.shadowFrames;
            s.shadowDeltaBytes += shadow->second;
            s.shadowH264Bytes += int64_t(bytes);
            s.shadowPending.erase(shadow);
        }
        if (s.shadowSkipPending.erase(output.ptsUs) != 0) {
            ++s.shadowSkipFrames;
            s.shadowSkipH264Bytes += int64_t(bytes);
        }
        const uint32_t frameID = ++s.frameID;
        if (output.keyframe) {
            s.keyframeThrottle.keyframeEncoded(number, now);
            s.ltrTokens.clear();
            s.recovery.resyncFrameEncoded(frameID);
        } else if (output.recovery) {
            s.recovery.resyncFrameEncoded(frameID);
        }
        if (output.ltrToken) {
            s.ltrTokens[frameID] = *output.ltrToken;
            if (s.ltrTokens.size() > maxLtrTokens) {
                // The oldest is the one furthest behind the current identifier, across wraps.
                auto oldest = s.ltrTokens.begin();
                for (auto it = s.ltrTokens.begin(); it != s.ltrTokens.end(); ++it)
                    if (uint32_t(frameID - it->first) > uint32_t(frameID - oldest->first))
                        oldest = it;
                s.ltrTokens.erase(oldest);
            }
        }
        return frameID;
    }();
    if (delta_) {
        // In mode on the estimator reports what H.264 costs.
        if (delta_->mode() == DeltaPolicy::Mode::shadow)
            delta_->observeH264(int64_t(bytes), output.keyframe);
        delta_->h264Sent(output.ptsUs, id);
    }
    VXMediaHeader header;
    header.streamID = VXMediaHeader::videoStream;
    if (output.keyframe) header.flags |= VXMediaHeader::keyframe | VXMediaHeader::parameterSets;
    if (output.ltrToken) header.flags |= VXMediaHeader::ltr;
    if (output.recovery) header.flags |= VXMediaHeader::recovery;
    header.packetIndex = 0;
    header.packetCount = 1;
    header.frameID = id;
    header.captureTsUs = output.ptsUs;
    header.write(message.data());

    const bool keyframe = output.keyframe;
    const bool resync = output.keyframe || output.recovery;
    const uint64_t captureUs = output.ptsUs;
    // Dropped as the link drops media while a client is admitted: no callback.
    if (held) return;
    link_->sendMedia(
        std::move(message), keyframe,
        [this] {
            // Over TCP a lost frame breaks the stream until the next keyframe; the frames
            // behind it wait for that rather than decode into garbage.
            if (link_->active() != HostLink::Transport::quic)
                requestKeyframeThrottled();
            else
                submitPending();
        },
        [this, id, resync, captureUs, handedOverUs = clock_->nowUs()] {
            const uint64_t sentUs = clock_->nowUs();
            if (resync) stateQueue_.sync([&] { state_.recovery.frameSent(id, sentUs); });
            stats_->record("send_to_kernel", sentUs >= handedOverUs ? sentUs - handedOverUs : 0);
            stats_->record("capture_to_sent", sentUs >= captureUs ? sentUs - captureUs : 0);
            submitPending();
        });
}

bool VideoPipeline::requestKeyframeThrottled() {
    const uint64_t now = clock_->nowUs();
    const KeyframeThrottle::Decision decision =
        stateQueue_.sync([&] { return state_.keyframeThrottle.request(now); });
    switch (decision.kind) {
    case KeyframeThrottle::Decision::Kind::now:
        if (auto current = encoder()) current->requestKeyframe();
        return true;
    case KeyframeThrottle::Decision::Kind::at: {
        const auto delay = std::chrono::microseconds(decision.atUs > now ? decision.atUs - now : 0);
        std::lock_guard lock(timerLock_);
        keyframeTimer_.cancel();
        keyframeTimer_ = clock_->after(delay, [this] {
            const uint64_t firedUs = clock_->nowUs();
            if (!stateQueue_.sync([&] { return state_.keyframeThrottle.fire(firedUs); })) return;
            if (auto current = encoder()) current->requestKeyframe();
            // On a still screen nothing else would carry the keyframe.
            resubmitLast();
        });
        return false;
    }
    case KeyframeThrottle::Decision::Kind::covered:
        return false;
    }
    return false;
}

void VideoPipeline::awaitDeltaAck() {
    // The device learns that a delta was lost only when a later one misses its base. The last of
    // a burst has none after it, and a still screen brings no decision that would notice it
    // unconfirmed: the device would keep a stale picture.
    std::lock_guard lock(timerLock_);
    deltaAckTimer_.cancel();
    deltaAckTimer_ = clock_->after(std::chrono::microseconds(deltaAckWaitUs), [this] {
        if (!delta_ || delta_->unconfirmedDeltas() == 0) return;
        delta_->forceFullFrame();
        resubmitLast();
    });
}

void VideoPipeline::resubmitLast() {
    auto last = stateQueue_.sync([&] { return state_.lastPixelBuffer; });
    if (last) submit(std::move(last->picture), last->pts, clock_->nowUs());
}

VideoPipeline::Counters VideoPipeline::counters(bool clearDirtyRectMax) {
    return stateQueue_.sync([&] {
        Counters c{state_.skippedTotal,
                   state_.h264Pending,
                   state_.h264FramesTotal,
                   state_.h264BytesTotal,
                   state_.frameID,
                   state_.ltrTokens.size(),
                   state_.pendingFrame.has_value(),
                   state_.deltaFramesTotal,
                   state_.deltaBytesTotal,
                   state_.refreshFramesTotal,
                   state_.refreshBytesTotal,
                   state_.shadowFrames,
                   state_.shadowDeltaBytes,
                   state_.shadowH264Bytes,
                   state_.shadowSkipFrames,
                   state_.shadowSkipH264Bytes,
                   state_.dirtyRectMaxX,
                   state_.dirtyRectMaxY};
        if (clearDirtyRectMax) state_.dirtyRectMaxX = state_.dirtyRectMaxY = 0;
        return c;
    });
}

std::optional<int64_t> VideoPipeline::ltrToken(uint32_t frameID) {
    return stateQueue_.sync([&]() -> std::optional<int64_t> {
        const auto it = state_.ltrTokens.find(frameID);
        if (it == state_.ltrTokens.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<int64_t> VideoPipeline::keyframeBudgetBytes(int64_t fps, double paceMbps) {
    const double bytes = 2'000'000.0 / double(std::max<int64_t>(fps, 1)) * paceMbps * 0.125;
    if (!std::isfinite(bytes) || bytes < 0 || bytes >= 9.2e18) return std::nullopt;
    return int64_t(bytes);
}

} // namespace vx
