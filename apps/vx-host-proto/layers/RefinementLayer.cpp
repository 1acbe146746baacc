// The lossless refinement layer: its passes, and what the pipeline tells it of what it sent.

#include "apps/vx-host-proto/layers/RefinementLayer.h"

#include <algorithm>

#include "VXHostKit/streaming/CursorReader.h"
#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXWire/media/VXMediaHeader.h"
#include "base/MonoClock.h"
#include "platform/capture/DisplayConfiguration.h"

namespace vx {

// The pipeline's calls keep two records up to date under `lock_`: how the cells change from grid
// to grid, and which cells the device still shows lossy. A tick turns them into one small exact
// frame: it picks cells, makes sure the link, the encoder and delivery are idle, builds regions
// from the pipeline's last picture, applies the byte limits, and only then takes a frame number
// and sends. `lock_` is held in short stretches and released around the supplied callbacks and the
// pipeline's own calls. Where both locks are held, the delivery lock is taken first.
RefineMode::RefineMode(Parts parts) : p_(std::move(parts)) {
    if (p_.progressive) progressive_.emplace();
}

// Both timer callbacks use a bare `this`, so they are cancelled before the members go. The start
// timer comes first because its callback is what assigns `tickTimer_`.
RefineMode::~RefineMode() {
    startTimer_.cancel();
    tickTimer_.cancel();
}

std::function<std::optional<RefineMode::DisplayPoint>()>
RefineMode::pointerReader(std::function<uint32_t()> capturedDisplay) {
    struct Reader {
        CursorReader cursor;
        std::optional<uint32_t> display;
        std::optional<CursorSendPolicy::Rect> bounds;
        uint64_t lookedUpUs = 0;
    };
    // A std::function must be copyable, so the state sits behind a shared pointer. Copies of the
    // returned function share one reader and one bounds cache without a lock, so their calls must
    // not overlap.
    auto reader = std::make_shared<Reader>();
    return [reader, capturedDisplay = std::move(capturedDisplay)]() -> std::optional<DisplayPoint> {
        const uint32_t id = capturedDisplay();
        const uint64_t now = MonoClock::nowUs();
        if (reader->display != id || now - reader->lookedUpUs >= 1'000'000) {
            // The time is noted before the lookup and whatever its result, so a display that is
            // not found is looked for again after a second, not on every call. The first call
            // always looks, since an empty `display` differs from any id.
            reader->display = id;
            reader->lookedUpUs = now;
            reader->bounds.reset();
            if (auto displays = DisplayConfiguration::system()->displays())
                for (const SystemDisplay& d : *displays)
                    if (d.id == id)
                        reader->bounds =
                            CursorSendPolicy::Rect{double(d.bounds.x), double(d.bounds.y),
                                                   double(d.bounds.width), double(d.bounds.height)};
        }
        if (!reader->bounds) return std::nullopt;
        const auto at = reader->cursor.location();
        if (!at) return std::nullopt;
        return CursorSendPolicy::fraction(*at, *reader->bounds);
    };
}

// `queue` is kept by reference until the first tick, so it must outlive that wait. The first pass
// runs directly, and the repeating timer is created after it.
void RefineMode::start(DispatchQueue& queue) {
    startTimer_ = queue.after(firstTick, [this, &queue] {
        tick();
        tickTimer_ = queue.every(tickInterval, [this] { tick(); });
    });
}

// A missing grid leaves the last one in place. The comparison has to come before `previous_` is
// replaced, or the grid would be compared with itself.
void RefineMode::observe(const std::shared_ptr<const CellGrid>& grid) {
    if (!grid) return;
    std::lock_guard lock(lock_);
    classifier_.observe(grid->diff(previous_.get()));
    previous_ = grid;
}

void RefineMode::keyframeSent() {
    std::lock_guard lock(lock_);
    if (progressive_) progressive_->keyframeSent();
}

std::optional<int64_t> RefineMode::sessionStarted() {
    std::lock_guard lock(lock_);
    if (!progressive_) return std::nullopt;
    progressive_->connected();
    return progressive_->thumbnailQP;
}

void RefineMode::h264Sent(int64_t width, int64_t height, int64_t cell) {
    std::lock_guard lock(lock_);
    refiner_.h264Sent(width, height, cell);
}

void RefineMode::deltaSent(std::span<const VXPixelRect> rects) {
    std::lock_guard lock(lock_);
    refiner_.deltaSent(rects);
}

void RefineMode::scrollCopied(const VXPixelRect& dst, int64_t shift,
                              std::span<const VXPixelRect> pixels) {
    std::lock_guard lock(lock_);
    refiner_.scrollCopied(dst, shift, pixels);
}

// The viewport's centre wins over the pointer, which is not even asked for when a centre exists.
// Multiplying before dividing keeps the position: with 30 columns, 32768 gives 983040 / 65535,
// column 15.
std::optional<LossyRefiner::CellPlace> RefineMode::priorityCell(const CellGrid& grid) const {
    std::optional<DisplayPoint> point;
    if (p_.viewportCentre) point = p_.viewportCentre();
    if (!point && p_.pointer) point = p_.pointer();
    if (!point) return std::nullopt;
    return LossyRefiner::CellPlace{grid.cols * int64_t(point->first) / 65535,
                                   grid.rows * int64_t(point->second) / 65535};
}

bool RefineMode::tick() {
    VideoPipeline& pipeline = p_.pipeline;
    // Read before the lock: the reader drains the display connection's events.
    const std::optional<std::string> frontmost =
        p_.frontmost ? p_.frontmost() : std::optional<std::string>();
    const bool textApp = frontmost && RegionClassifier::isTextApp(*frontmost);

    std::shared_ptr<const CellGrid> previous;
    bool wanted = false;
    {
        std::lock_guard lock(lock_);
        refiner_.tick();
        // A tick counts as one unchanged frame.
        if (previous_)
            classifier_.observe(CellMask(previous_->width, previous_->height, previous_->cell));
        classifier_.textApp = textApp;
        previous = previous_;
        wanted = previous && refiner_.pending() >= 1;
    }
    if (!wanted) return false;
    // The pointer costs a round trip to the display: only when there is something to refine.
    const std::optional<LossyRefiner::CellPlace> near = priorityCell(*previous);
    std::vector<int64_t> cells;
    {
        std::lock_guard lock(lock_);
        // Left empty without progressive start, so that the refiner uses its own quiet wait.
        std::optional<int64_t> waitOverride;
        if (progressive_) waitOverride = progressive_->quietFrames(refiner_.quietWait);
        // Asked again because the lock was released for the pointer, and a delta reported
        // meanwhile may have cleared the last lossy cells.
        if (refiner_.pending() >= 1) cells = refiner_.next(classifier_, near, waitOverride);
    }
    const std::shared_ptr<DeltaSession>& delta = pipeline.delta_;
    if (cells.empty() || !delta || !delta->clientSupportsDelta() ||
        pipeline.link_->active() != HostLink::Transport::quic)
        return false;
    if (pipeline.link_->mediaInFlight() != 0) return false;
    if (pipeline.h264Busy(p_.clock->nowUs())) return false;

    // Kept until the function returns, so that a delivery holding this lock cannot come between
    // reading the last picture, taking the frame number and sending.
    std::unique_lock deliver(pipeline.deliverLock_, std::try_to_lock);
    if (!deliver) return false;
    const auto last = pipeline.stateQueue_.sync([&] { return pipeline.state_.lastPixelBuffer; });
    if (!last || !last->picture) return false;

    CellMask mask;
    {
        std::lock_guard lock(lock_);
        mask = refiner_.mask(cells, previous->width, previous->height);
    }
    const DirtyRegionPlanner::Plan plan = delta->planner().plan(mask);
    if (plan.regions.empty()) return false;

    VXDeltaFrame frame;
    std::vector<VXTileKey> stored, refs;
    bool cached = false;
    const std::shared_ptr<TileCacheSession>& cache = pipeline.tileCache_;
    // If the cached build fails, the plain build below takes over. `stored` and `refs` then stay
    // empty, and the cache is not told of the frame.
    if (cache && cache->active()) {
        if (auto built = DeltaFrameBuilder::regions(last->picture.get(), plan.regions,
                                                    delta->codec(), *cache)) {
            frame.width = built->width;
            frame.height = built->height;
            frame.regions = std::move(built->regions);
            stored = std::move(built->stored);
            refs = std::move(built->refs);
            cached = true;
        }
    }
    if (!cached) {
        auto built = DeltaFrameBuilder::regions(last->picture.get(), plan.regions, delta->codec());
        if (!built) return false;
        frame.width = built->width;
        frame.height = built->height;
        frame.regions = std::move(built->regions);
    }
    frame.tileSize = delta->planner().config().cell;
    // Both limits are tested on the computed length, before a frame number is taken, so a refused
    // frame leaves no gap in the numbering.
    const int64_t size = int64_t(frame.encodedLength() + VXMediaHeader::length);

    const uint64_t now = p_.clock->nowUs();
    if (progressive_) {
        // Without the callbacks the policy sees a target and a use of 0, with extras allowed. They
        // are called before `lock_` is taken.
        const int64_t target = p_.targetKbps ? p_.targetKbps() : 0;
        const int64_t used = p_.usedKbps ? p_.usedKbps(target) : 0;
        const bool extras = p_.extrasAllowed ? p_.extrasAllowed() : true;
        std::lock_guard lock(lock_);
        if (!progressive_->admitBackground(size, used, target, extras, now)) return false;
    }
    // The limit itself still passes: by default 8192 bytes go out and 8193 are refused. The
    // refiner is told of a refusal, and the counter records it.
    if (size > p_.maxRefineBytes) {
        std::lock_guard lock(lock_);
        refiner_.overBudget();
        ++overBudget_;
        return false;
    }

    // The previous number becomes this frame's base, which ties it to its place in the sequence.
    const auto [id, previousID] = pipeline.takeFrameID();
    frame.flags = delta->acceptsRegionNack() ? VXDeltaFrame::Flag::regionNack : 0;
    frame.frameID = id;
    frame.baseFrameID = previousID;
    frame.captureTsUs = now;

    Bytes message = VideoPipeline::deltaMessage(frame);
    // Measured here because the message is moved away in the next call.
    const int64_t bytes = int64_t(message.size());
    // Refinement frames never release the waiting picture: only the frames of the video do.
    pipeline.link_->sendMedia(
        std::move(message), false, [] {}, [] {});

    delta->refineSent(id);
    if (cached) cache->sent(id, stored, refs);
    std::lock_guard lock(lock_);
    // The planned regions are reported, not the picked cells, because those are the pixels that
    // went out. This must precede the `pending()` test below, so that the pass that clears the
    // last lossy cell also reports the screen sharp.
    refiner_.deltaSent(plan.regions);
    refiner_.refined(int64_t(cells.size()));
    ++deltas_;
    bytes_ += bytes;
    if (progressive_ && refiner_.pending() == 0) progressive_->sharp();
    return true;
}

// One lock covers all the figures, so they belong to the same moment.
RefineMode::Counters RefineMode::counters() const {
    std::lock_guard lock(lock_);
    Counters c;
    c.deltas = deltas_;
    c.bytes = bytes_;
    c.overBudget = overBudget_;
    c.pendingCells = refiner_.pending();
    if (progressive_) c.phase = progressive_->phase();
    c.regions = classifier_.summary();
    return c;
}

// Cells are numbered from 0 to columns times rows less one, so a 30 by 17 grid gives 0 to 509. A
// grid without cells gives an empty list.
std::vector<int64_t> RefineMode::lossyCells() const {
    std::lock_guard lock(lock_);
    std::vector<int64_t> out;
    for (int64_t i = 0; i < refiner_.cols() * refiner_.rows(); ++i)
        if (refiner_.isLossy(i)) out.push_back(i);
    return out;
}

} // namespace vx
