/*
 * Carries each captured frame from hash to send decision and records what became of it. A caller
 * takes a grid of the picture, passes it to decide, then commits the outcome, which makes that
 * grid the reference for the next comparison unless the frame was skipped. Full frames wait in
 * pendingH264_ until h264Sent names them; the history then lets requestRefresh find the grid a
 * device still shows, and decide tries that repair ahead of the ordinary plan. Hashing runs under
 * gridLock_ and the other mutable state under lock_, so a long hash does not hold up the feedback
 * calls.
 */
#include "VXHostKit/streaming/DeltaSession.h"

#include <algorithm>

#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "base/MonoClock.h"

namespace vx {

using Mode = DeltaPolicy::Mode;
using Decision = DeltaPolicy::Decision;

DeltaSession::DeltaSession(Mode mode, DirtyRegionPlanner planner, DeltaPolicy policy,
                           VXDeltaCodec codec, bool regionRefresh)
    : mode_(mode), planner_(planner), codec_(codec), regionRefresh_(regionRefresh),
      policy_(std::move(policy)) {}

bool DeltaSession::clientSupportsDelta() const {
    std::lock_guard l(lock_);
    return clientSupports_;
}

void DeltaSession::setClientSupportsDelta(bool on) {
    std::lock_guard l(lock_);
    clientSupports_ = on;
}

bool DeltaSession::clientSupportsRegionRefresh() const {
    std::lock_guard l(lock_);
    return clientRefresh_;
}

void DeltaSession::setClientSupportsRegionRefresh(bool on) {
    std::lock_guard l(lock_);
    clientRefresh_ = on;
}

bool DeltaSession::acceptsRegionNack() const {
    std::lock_guard l(lock_);
    return regionRefresh_ && mode_ == Mode::on && clientSupports_ && clientRefresh_;
}

DeltaSession::RefreshCounters DeltaSession::refreshCounters() const {
    std::lock_guard l(lock_);
    return refresh_;
}

DeltaPolicy::Counters DeltaSession::counters() const {
    std::lock_guard l(lock_);
    return policy_.counters();
}

int64_t DeltaSession::chainLength() const {
    std::lock_guard l(lock_);
    return policy_.chainFrames();
}

bool DeltaSession::inMotion() const {
    std::lock_guard l(lock_);
    return policy_.inMotion();
}

int64_t DeltaSession::unconfirmedDeltas() const {
    std::lock_guard l(lock_);
    return policy_.unconfirmedFrames();
}

std::optional<DeltaSession::Hashed> DeltaSession::grid(const NV12Image* picture) const {
    const uint64_t startUs = MonoClock::nowUs();
    std::lock_guard l(gridLock_);
    Grid g;
    const NV12Image::Changes* changes = picture ? &picture->changes() : nullptr;
    // A capture number of 0 never matches, so such a picture is always hashed whole.
    const bool sameCapture =
        changes && changes->capture != 0 && changes->capture == lastGrid_.capture && lastGrid_.grid;
    if (sameCapture && changes->sequence == lastGrid_.sequence) {
        g = lastGrid_.grid; // the same picture again (a repair resends the last one)
    } else if (sameCapture && changes->sequence == lastGrid_.sequence + 1) {
        // The changed areas are applied only to the direct predecessor's grid: with sequence 7
        // cached, 8 builds on it, while 9 would miss what changed in 8 and is hashed whole below.
        g = DeltaFrameBuilder::cellGrid(picture, *lastGrid_.grid, changes->areas);
    }
    if (!g) g = DeltaFrameBuilder::cellGrid(picture, planner_.config().cell);
    const uint64_t endUs = MonoClock::nowUs();
    if (!g) {
        lastGrid_ = {};
        return std::nullopt;
    }
    lastGrid_ = changes ? LastGrid{changes->capture, changes->sequence, g} : LastGrid{};
    return Hashed{std::move(g), endUs - startUs};
}

// Runs with lock_ held and refreshFrom_ set. An empty result sends decide on to the ordinary
// policy for the same frame. On success the request stays pending until commit settles it, so a
// refresh delta that is not sent in the end is not forgotten.
std::optional<DeltaSession::Outcome>
DeltaSession::refreshOutcome(const CellGrid& grid, uint64_t hashUs, bool h264InFlight) {
    if (h264InFlight) {
        // The frame in flight replaces the device's picture anyway.
        refreshFrom_.reset();
        return std::nullopt;
    }
    const PendingRefresh& r = *refreshFrom_;
    if (grid.width == r.grid->width && grid.height == r.grid->height && grid.cell == r.grid->cell) {
        // The cells changed since the frame the device shows, and those it could not apply.
        CellMask mask = grid.diff(r.grid.get());
        for (const VXPixelRect& bad : r.bad)
            mask.mark(bad);
        // With no cell changed and none reported bad the plan would be empty and end in a forced
        // full frame below; one marked cell gives a small delta to send instead.
        if (mask.cols > 0 && mask.rows > 0 && mask.dirtyCells() == 0) mask.set(0, 0, true);
        DirtyRegionPlanner::Plan plan = planner_.plan(mask);
        // The policy is not asked about a refresh, so its motion and chain tests do not apply
        // here; commit still reports the delta to it.
        if (!plan.fullFrame && !plan.regions.empty()) {
            Decision decision = Decision::delta(plan.regions);
            return Outcome{std::move(decision), std::move(plan), hashUs, std::nullopt, r.base};
        }
    }
    // The grids differ in shape, or the repair is too large for a delta. The force takes effect at
    // once, because decide asks the policy next.
    refreshFrom_.reset();
    ++refresh_.fullFrames;
    policy_.forceFullFrame();
    return std::nullopt;
}

// Counts the cells under the capture's rectangles and how many of them also changed by hash: 6
// changed out of 8 named gives 6 * 1000 / 8 = 750. There is no figure without rectangles, a
// reference or a named cell, which also avoids a division by zero.
std::optional<int64_t>
DeltaSession::tileHit(const CellMask& changed,
                      std::optional<std::span<const VXPixelRect>> captureRects) const {
    if (!captureRects || !reference_) return std::nullopt;
    const CellMask named = planner_.mask(*captureRects, changed.width, changed.height);
    // Both masks are read with one index below, so their shapes must match.
    if (named.cols != changed.cols || named.rows != changed.rows) return std::nullopt;
    int64_t expected = 0, confirmed = 0;
    for (size_t i = 0; i < named.bits.size(); ++i)
        if (named.bits[i]) {
            ++expected;
            confirmed += changed.bits[i];
        }
    if (expected == 0) return std::nullopt;
    return confirmed * 1000 / expected;
}

DeltaSession::Outcome DeltaSession::decide(const CellGrid& grid, uint64_t hashUs,
                                           std::optional<std::span<const VXPixelRect>> captureRects,
                                           uint64_t nowUs, bool h264InFlight) {
    std::lock_guard l(lock_);
    if (refreshFrom_ && mode_ == Mode::on && clientSupports_)
        if (auto outcome = refreshOutcome(grid, hashUs, h264InFlight)) return std::move(*outcome);

    const CellMask changed = grid.diff(reference_.get());
    Outcome out;
    out.plan = planner_.plan(changed);
    out.hashUs = hashUs;
    out.tileHitPermille = tileHit(changed, captureRects);
    // Shadow mode plans as if the device took deltas and nothing were in flight. H.264 goes out
    // for every frame there, so the real flag could turn the deltas to be measured into full
    // frames.
    out.decision = policy_.decide(out.plan, nowUs, mode_, mode_ == Mode::shadow || clientSupports_,
                                  mode_ == Mode::on && h264InFlight);
    return out;
}

bool DeltaSession::budget(int64_t bytes, uint64_t nowUs) {
    std::lock_guard l(lock_);
    return policy_.budget(bytes, nowUs);
}

void DeltaSession::commit(const Decision& decision, Grid grid, uint64_t nowUs,
                          std::optional<uint32_t> frameID, std::optional<uint64_t> captureUs,
                          std::optional<uint32_t> refreshBase) {
    std::lock_guard l(lock_);
    policy_.sent(decision, nowUs, frameID);
    // No acknowledgement comes for a shadow delta; left alone, the count would reach the policy's
    // limit and distort the measurement.
    if (decision.isDelta() && mode_ == Mode::shadow) policy_.unconfirmedReset();
    // A skip leaves the reference alone, so the next comparison is still made against what was
    // last sent.
    if (decision.kind == Decision::Kind::skip) return;

    // A refresh asked for while this frame was on its way (between its decision and now) is
    // still owed: a plain delta built against the old reference does not repair the device,
    // which cannot apply it either. The refresh's own frame and a full frame settle it.
    if (refreshBase || !decision.isDelta()) refreshFrom_.reset();
    if (decision.isDelta()) {
        if (frameID) {
            history_.push(*frameID, grid);
            if (refreshBase) ++refresh_.refreshes;
        }
    } else if (captureUs && regionRefresh_) {
        // The encoder has not numbered this frame yet, so its capture time is the key. A ninth
        // waiting entry pushes out the oldest, whose later h264Sent then finds nothing and adds no
        // history.
        pendingH264_.push_back({*captureUs, grid});
        if (pendingH264_.size() > maxPendingH264) pendingH264_.pop_front();
    }
    reference_ = std::move(grid);
}

void DeltaSession::h264Sent(uint64_t captureUs, uint32_t frameID) {
    std::lock_guard l(lock_);
    auto it = std::find_if(pendingH264_.begin(), pendingH264_.end(),
                           [captureUs](const PendingH264& p) { return p.captureUs == captureUs; });
    if (it == pendingH264_.end()) return;
    history_.push(frameID, it->grid);
    // Entries older than the match go too: with 100, 200 and 300 waiting, a call for 200 leaves
    // only 300. Identifiers are thus expected in capture order.
    pendingH264_.erase(pendingH264_.begin(), it + 1);
}

void DeltaSession::refineSent(uint32_t frameID) {
    std::lock_guard l(lock_);
    if (reference_) history_.push(frameID, reference_);
}

bool DeltaSession::requestRefresh(const VXRegionNack& nack) {
    std::lock_guard l(lock_);
    ++refresh_.nacks;
    // Repeats the test of acceptsRegionNack, which cannot be called here because it takes the same
    // non-recursive mutex. The history must still hold the displayed frame; otherwise a full frame
    // is forced.
    if (regionRefresh_ && mode_ == Mode::on && clientSupports_ && clientRefresh_ && !nack.noBase)
        if (auto g = history_.get(nack.displayedFrameID); g && *g) {
            refreshFrom_ = PendingRefresh{nack.displayedFrameID, std::move(*g), nack.rects};
            return true;
        }
    ++refresh_.fullFrames;
    policy_.forceFullFrame();
    return false;
}

void DeltaSession::observeH264(int64_t bytes, bool keyframe) {
    std::lock_guard l(lock_);
    policy_.observeH264(bytes, keyframe);
}

void DeltaSession::clientAcked(uint32_t lastFrameID) {
    std::lock_guard l(lock_);
    policy_.confirmed(lastFrameID);
}

void DeltaSession::forceFullFrame() {
    std::lock_guard l(lock_);
    policy_.forceFullFrame();
}

// The cached lastGrid_ survives, since it describes the capture and not what the device has.
void DeltaSession::reset(bool clientChanged) {
    std::lock_guard l(lock_);
    policy_.reset();
    reference_.reset();
    history_.clear();
    pendingH264_.clear();
    refreshFrom_.reset();
    if (clientChanged) {
        clientSupports_ = false;
        clientRefresh_ = false;
    }
}

} // namespace vx
