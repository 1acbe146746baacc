// The video pipeline's region-delta half: each picture as a delta, a scroll copy or H.264.
//
// Each hashed picture goes to the delta session, whose decision sends a delta frame, hands the
// picture to the H.264 encoder, or drops it; in shadow mode the deltas are only measured and
// every picture still goes as H.264.

#include <cstring>
#include <utility>

#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXWire/media/VXMediaHeader.h"
#include "apps/vx-host-proto/video/ScrollCopyLayer.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"

namespace vx {

namespace {

uint64_t since(uint64_t t0, uint64_t t1) {
    return t1 >= t0 ? t1 - t0 : 0;
}

} // namespace

void VideoPipeline::deliverDelta(const Picture& frame, const DeltaSession::Hashed& hashed,
                                 Fresh* fresh) {
    DeltaSession& session = *delta_;
    const bool on = session.mode() == DeltaPolicy::Mode::on;
    const uint64_t now = clock_->nowUs();
    // One visit to the state queue for all that this picture's decisions need from it, or none
    // for a fresh picture, which brought it along: each visit wakes its thread and then this one,
    // tens of microseconds of a small change's latency.
    std::optional<std::vector<VXPixelRect>> sckRects;
    bool busy = false;
    if (fresh) {
        sckRects = std::move(fresh->sckRects);
        busy = fresh->h264Busy;
    } else {
        busy = stateQueue_.sync([&] {
            sckRects = state_.lastSckRects;
            return h264BusyOnQueue(now);
        });
    }

    // What H.264 would have cost this picture only informs the decisions to come (the estimate
    // comes back from the encoder's own thread), so the estimator gets the picture once it has
    // gone: waking the encoder's threads first held the delta back by about half a millisecond.
    struct Estimate {
        std::shared_ptr<Encoder> estimator;
        const Picture& frame;
        ~Estimate() {
            if (estimator) estimator->encode(frame.picture, frame.pts, frame.captureUs);
        }
    } estimate{nullptr, frame};
    if (on) {
        std::lock_guard lock(encoderLock_);
        estimate.estimator = estimator_;
    }
    if (refine_) refine_->observe(hashed.grid);
    if (on && scroll_ && session.clientSupportsDelta() && !busy && scrollCopy(frame, hashed, now))
        return;

    std::optional<std::span<const VXPixelRect>> rects;
    if (sckRects) rects = std::span<const VXPixelRect>(*sckRects);
    DeltaSession::Outcome outcome = session.decide(*hashed.grid, hashed.us, rects, now, busy);
    // A picture that changed nothing (the screen sent again for a keyframe or a repair) costs
    // H.264 next to nothing: learnt as the typical cost, it would make the next real change look
    // too dear as a delta, and a busy start, where the device asks for repairs, would send it
    // lossy. The estimator's reference is the same picture either way.
    if (outcome.plan.dirtyArea <= 0) estimate.estimator = nullptr;

    stats_->record("cell_hash", outcome.hashUs);
    if (const int64_t dirty = outcome.plan.dirtyArea; dirty != 0) {
        const int64_t area = hashed.grid->width * hashed.grid->height;
        stats_->record("dirty_area_permille",
                       area > 0 ? uint64_t(std::max<int64_t>(dirty * 1000 / area, 0)) : 0);
        stats_->record("dirty_regions", uint64_t(outcome.plan.regions.size()));
    }
    if (outcome.tileHitPermille)
        stats_->record("tile_hit_permille",
                       uint64_t(std::max<int64_t>(*outcome.tileHitPermille, 0)));

    using Kind = DeltaPolicy::Decision::Kind;
    using Reason = DeltaPolicy::Reason;
    const DeltaPolicy::Decision& decision = outcome.decision;
    switch (decision.kind) {
    case Kind::fullFrame:
        session.commit(decision, hashed.grid, now, std::nullopt, frame.captureUs, std::nullopt);
        if (scroll_) scroll_->sent(hashed.grid);
        return encodeH264(frame);
    case Kind::skip:
        // The device keeps the picture it had: so does the scroll reference.
        session.commit(decision, hashed.grid, now, std::nullopt, std::nullopt, std::nullopt);
        if (!on) {
            stateQueue_.sync([&] {
                auto& pending = state_.shadowSkipPending;
                pending.insert(frame.captureUs);
                if (pending.size() > maxShadowPending) pending.clear();
            });
            encodeH264(frame);
        }
        return;
    case Kind::delta:
        break;
    }
    if (scroll_) scroll_->sent(hashed.grid);

    if (on) {
        const DeltaSend sent = sendDelta(*frame.picture, decision.regions, frame.captureUs,
                                         session.chainLength() == 0, outcome.refreshBase, {});
        switch (sent.kind) {
        case DeltaSend::Kind::sent:
            session.commit(decision, hashed.grid, now, sent.frameID, std::nullopt,
                           outcome.refreshBase);
            if (refine_) refine_->deltaSent(decision.regions);
            return;
        case DeltaSend::Kind::overBudget:
            session.commit(DeltaPolicy::Decision::fullFrame(Reason::bytes), hashed.grid, now,
                           std::nullopt, frame.captureUs, std::nullopt);
            return encodeH264(frame);
        case DeltaSend::Kind::notBuildable:
            session.commit(DeltaPolicy::Decision::fullFrame(Reason::forced), hashed.grid, now,
                           std::nullopt, frame.captureUs, std::nullopt);
            return encodeH264(frame);
        }
        return;
    }

    // Shadow: what the delta would have cost, while H.264 carries the picture.
    const uint64_t t0 = clock_->nowUs();
    auto built = DeltaFrameBuilder::regions(frame.picture.get(), decision.regions, session.codec());
    if (!built) {
        session.commit(DeltaPolicy::Decision::fullFrame(Reason::forced), hashed.grid, now,
                       std::nullopt, std::nullopt, std::nullopt);
        return encodeH264(frame);
    }
    VXDeltaFrame measured;
    measured.captureTsUs = frame.captureUs;
    measured.width = built->width;
    measured.height = built->height;
    measured.tileSize = session.planner().config().cell;
    measured.regions = std::move(built->regions);
    const int64_t size = int64_t(measured.encodedLength() + VXMediaHeader::length);
    stats_->record("delta_build", since(t0, clock_->nowUs()));
    if (session.budget(size, now)) {
        stats_->record("delta_bytes", uint64_t(size));
        session.commit(decision, hashed.grid, now, std::nullopt, std::nullopt, std::nullopt);
        stateQueue_.sync([&] {
            auto& pending = state_.shadowPending;
            pending[frame.captureUs] = size;
            // Pictures the encoder never returns would otherwise stay for good.
            if (pending.size() > maxShadowPending) pending.clear();
        });
    } else {
        session.commit(DeltaPolicy::Decision::fullFrame(Reason::bytes), hashed.grid, now,
                       std::nullopt, std::nullopt, std::nullopt);
    }
    encodeH264(frame);
}

bool VideoPipeline::scrollCopy(const Picture& frame, const DeltaSession::Hashed& hashed,
                               uint64_t now) {
    auto found = scroll_->detect(*frame.picture, hashed.grid, now);
    if (!found) return false;
    const ScrollDetector::Result& scroll = found->result;
    std::vector<VXDeltaRegion> copy{VXDeltaRegion::copy(scroll.dst, scroll.dst.x, scroll.srcY)};
    const DeltaSend sent = sendDelta(*frame.picture, scroll.pixels, frame.captureUs, false,
                                     std::nullopt, std::move(copy));
    if (sent.kind != DeltaSend::Kind::sent) return false;
    std::vector<VXPixelRect> rects;
    rects.reserve(scroll.pixels.size() + 1);
    rects.push_back(scroll.dst);
    rects.insert(rects.end(), scroll.pixels.begin(), scroll.pixels.end());
    delta_->commit(DeltaPolicy::Decision::delta(std::move(rects)), hashed.grid, now, sent.frameID,
                   std::nullopt, std::nullopt);
    // The copied band holds the device's earlier pixels, lossy where they were: only the strip
    // goes exactly.
    if (refine_) refine_->scrollCopied(scroll.dst, scroll.shift, scroll.pixels);
    scroll_->copied(hashed.grid, std::move(found->strips));
    return true;
}

std::pair<uint32_t, uint32_t> VideoPipeline::takeFrameID() {
    return stateQueue_.sync([&] {
        const uint32_t before = state_.frameID;
        state_.frameID = before + 1;
        return std::pair<uint32_t, uint32_t>(state_.frameID, before);
    });
}

std::pair<uint32_t, uint32_t> VideoPipeline::takeDeltaFrameID(int64_t bytes, bool refresh) {
    return stateQueue_.sync([&] {
        ++state_.deltaFramesTotal;
        state_.deltaBytesTotal += bytes;
        if (refresh) {
            ++state_.refreshFramesTotal;
            state_.refreshBytesTotal += bytes;
        }
        const uint32_t before = state_.frameID;
        state_.frameID = before + 1;
        return std::pair<uint32_t, uint32_t>(state_.frameID, before);
    });
}

Bytes VideoPipeline::deltaMessage(const VXDeltaFrame& frame) {
    VXMediaHeader header;
    header.streamID = VXMediaHeader::videoStream;
    header.flags = VXMediaHeader::delta;
    header.packetIndex = 0;
    header.packetCount = 1;
    header.frameID = frame.frameID;
    header.captureTsUs = frame.captureTsUs;
    const Bytes body = frame.encode();
    Bytes message(VXMediaHeader::length + body.size());
    header.write(message.data());
    std::memcpy(message.data() + VXMediaHeader::length, body.data(), body.size());
    return message;
}

VideoPipeline::DeltaSend VideoPipeline::sendDelta(const NV12Image& picture,
                                                  std::span<const VXPixelRect> regions,
                                                  uint64_t captureUs, bool chainStart,
                                                  std::optional<uint32_t> refreshBase,
                                                  std::vector<VXDeltaRegion> copies) {
    DeltaSession& session = *delta_;
    const uint64_t t0 = clock_->nowUs();

    VXDeltaFrame delta;
    std::optional<DeltaFrameBuilder::CachedRegions> cached;
    const bool copying = !copies.empty();
    delta.regions = std::move(copies);
    if (!copying && tileCache_ && tileCache_->active())
        cached = DeltaFrameBuilder::regions(&picture, regions, session.codec(), *tileCache_);
    if (cached) {
        delta.width = cached->width;
        delta.height = cached->height;
        delta.regions = std::move(cached->regions);
    } else if (copying && regions.empty()) {
        delta.width = picture.width() & ~int64_t(1);
        delta.height = picture.height() & ~int64_t(1);
    } else {
        auto built = DeltaFrameBuilder::regions(&picture, regions, session.codec());
        if (!built) return {DeltaSend::Kind::notBuildable, 0};
        delta.width = built->width;
        delta.height = built->height;
        delta.regions.reserve(delta.regions.size() + built->regions.size());
        for (VXDeltaRegion& r : built->regions)
            delta.regions.push_back(std::move(r));
    }
    delta.captureTsUs = captureUs;
    delta.tileSize = session.planner().config().cell;
    const size_t size = delta.encodedLength() + VXMediaHeader::length;
    if (!session.budget(int64_t(size), clock_->nowUs())) {
        stats_->record("delta_build", since(t0, clock_->nowUs()));
        return {DeltaSend::Kind::overBudget, 0};
    }

    const auto [id, previous] = takeDeltaFrameID(int64_t(size), refreshBase.has_value());
    delta.flags = chainStart ? VXDeltaFrame::Flag::chainStart : 0;
    if (session.acceptsRegionNack()) delta.flags |= VXDeltaFrame::Flag::regionNack;
    delta.frameID = id;
    delta.baseFrameID = refreshBase.value_or(previous);

    Bytes message = deltaMessage(delta);
    const uint64_t bytes = message.size();
    stats_->record("delta_build", since(t0, clock_->nowUs()));
    stats_->record("delta_bytes", bytes);
    if (cached) tileCache_->sent(id, cached->stored, cached->refs);

    const uint64_t handedOverUs = clock_->nowUs();
    link_->sendMedia(
        std::move(message), false, [this] { submitPending(); },
        [this, captureUs, handedOverUs] {
            const uint64_t sentUs = clock_->nowUs();
            stats_->record("send_to_kernel", since(handedOverUs, sentUs));
            stats_->record("capture_to_sent", since(captureUs, sentUs));
            submitPending();
        });
    awaitDeltaAck();
    return {DeltaSend::Kind::sent, id};
}

} // namespace vx
