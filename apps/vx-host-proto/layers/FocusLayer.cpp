// The sharp focus layer: the region it plans, the capture of that region, its paced pictures.

#include "apps/vx-host-proto/layers/FocusLayer.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "VXHostKit/streaming/CursorReader.h"
#include "VXHostKit/streaming/CursorSendPolicy.h"
#include "VXHostKit/streaming/DeltaFrameBuilder.h"
#include "VXWire/media/VXFocusFrame.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/media/VXMediaPacketizer.h"
#include "platform/capture/DisplayConfiguration.h"

namespace vx {

namespace {

// Sends a sharp picture of the region the user is looking at, as whole key pictures and as smaller
// pieces that replace parts of them. A timer plans the region from the pointer and the device's
// hints and starts, moves or stops the capture to match. Captured pictures are compared cell by
// cell with the one before, encoded, checked against the bit rate and sent in datagrams. When a
// picture is lost on the way, the session is asked for a new key. offerLock_ lets one picture
// through at a time and is taken before lock_, which guards the shared state and is not held while
// encoding or calling the capture.
constexpr int64_t cell = 16;
constexpr double keyQuality = 0.5;
constexpr double pieceQuality = 0.7;

/// Keys are HEIC where this system writes HEIC; otherwise JPEG at the pieces' quality, since
/// a device given no key could never place a piece.
FocusEncoder keyEncoder() {
    if (FocusEncoder::canEncode(VXFocusFrame::Codec::heic))
        return FocusEncoder(VXFocusFrame::Codec::heic, keyQuality);
    return FocusEncoder(VXFocusFrame::Codec::jpeg, pieceQuality);
}

} // namespace

// Gives the pointer as fractions of the display's width and height, or nothing when it cannot be
// placed there. The display list and the id are read again on each call, so a display that moves
// or is replaced is followed. Copies of the returned function share one reader.
FocusLayer::PointerSource FocusLayer::pointerOn(std::function<uint32_t()> display) {
    auto reader = std::make_shared<CursorReader>();
    return [reader, display = std::move(display)]() -> std::optional<std::pair<double, double>> {
        const auto at = reader->location();
        const auto displays = DisplayConfiguration::system()->displays();
        if (!at || !displays) return std::nullopt;
        const uint32_t id = display();
        for (const SystemDisplay& d : *displays) {
            if (d.id != id) continue;
            const auto units =
                CursorSendPolicy::fraction(*at, {double(d.bounds.x), double(d.bounds.y),
                                                 double(d.bounds.width), double(d.bounds.height)});
            if (!units) return std::nullopt;
            // Scales 0 to 65535 down to 0 to 1: 65535 becomes 1.0 and 32768 about 0.5.
            return std::pair{units->first / 65535.0, units->second / 65535.0};
        }
        return std::nullopt;
    };
}

std::shared_ptr<FocusLayer> FocusLayer::make(Parts parts) {
    std::shared_ptr<FocusLayer> layer(new FocusLayer(std::move(parts)));
    // No reference of its own: holding one, a picture in flight kept the layer, and the owner's
    // callbacks in `parts`, alive after the owner let go. The destructor stops the capture first,
    // which waits for a picture being handed over.
    FocusLayer* raw = layer.get();
    layer->capturer_.onFrame = [raw](const FocusCapturer::Frame& frame) { raw->captured(frame); };
    return layer;
}

FocusLayer::FocusLayer(Parts parts)
    : p_(std::move(parts)), capturer_(p_.displayName), keyEncoder_(keyEncoder()),
      pieceEncoder_(VXFocusFrame::Codec::jpeg, pieceQuality) {
    if (!p_.post) {
        queue_ = std::make_unique<DispatchQueue>("vx.focus");
        // Holds a bare pointer to the queue, so this function is good only for as long as queue_
        // lives.
        p_.post = [queue = queue_.get()](std::function<void()> work) {
            queue->async(std::move(work));
        };
    }
    if (!p_.clock) p_.clock = TimerClock::system(*queue_);
    if (keyEncoder_.codec() != VXFocusFrame::Codec::heic && p_.warn)
        p_.warn("este sistema não grava HEIC; as imagens-chave do foco vão em JPEG");
}

FocusLayer::~FocusLayer() {
    // The timer goes first, so that no later tick plans a region while the capture is being
    // stopped. queue_ is empty when the owner supplied its own post.
    timer_.cancel();
    capturer_.stop();
    if (queue_) queue_->stop();
}

void FocusLayer::set(bool on) {
    // The posted work holds a weak reference, so a change still waiting in the queue does not keep
    // the layer alive. This needs an object owned by a shared_ptr, which is what make returns.
    p_.post([weak = weak_from_this(), on] {
        if (auto self = weak.lock()) self->apply(on);
    });
}

// The caller holds lock_. Counters, the device's viewport, the thermal permission and the picture
// count outlive a switch off and on; the plan, the session and the comparison picture do not.
void FocusLayer::freshLocked() {
    planner_ = FocusPlanner();
    session_ = FocusSession();
    pacer_ = FocusPacer();
    previous_.reset();
    retry_.reset();
}

void FocusLayer::apply(bool on) {
    {
        std::lock_guard lock(lock_);
        // Setting the same state twice changes nothing, so a repeated "on" does not throw away a
        // running session.
        if (on == active_) return;
        active_ = on;
        freshLocked();
    }
    timer_.cancel();
    if (!on) {
        // Called with lock_ released: stopping waits for a picture being handed over, and captured
        // needs that lock to finish.
        capturer_.stop();
        return;
    }
    timer_ = p_.clock->every(planEvery, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->plan();
    });
    // Plans at once, without waiting for the timer's first tick.
    plan();
}

void FocusLayer::hint(const VXFocusHint& hint) {
    std::lock_guard lock(lock_);
    switch (hint.reason) {
    case VXFocusHint::Reason::clear:
        clientViewport_.reset();
        break;
    case VXFocusHint::Reason::viewport:
    case VXFocusHint::Reason::prefetch:
        clientViewport_ = hint.rect;
        break;
    case VXFocusHint::Reason::touch:
        break;
    }
    // The viewport above is kept even while the layer is off, so clientViewport answers in both
    // states.
    if (!active_) return;
    // The planner keeps only a newer hint; either way the device is told the region afresh.
    planner_.received(hint, p_.clock->nowUs());
    session_.requestKey();
}

void FocusLayer::setThermalAllowed(bool allowed) {
    std::lock_guard lock(lock_);
    thermalAllowed_ = allowed;
}

bool FocusLayer::active() const {
    std::lock_guard lock(lock_);
    return active_;
}

bool FocusLayer::focusActive() const {
    return active() && capturer_.rect().has_value();
}

std::optional<VXUnitRect> FocusLayer::clientViewport() const {
    std::lock_guard lock(lock_);
    return clientViewport_;
}

FocusLayer::Counters FocusLayer::counters() const {
    std::lock_guard lock(lock_);
    return counters_;
}

// Decides the region under lock_, then drives the capture without it, then takes the lock again to
// bring the session into line.
void FocusLayer::plan() {
    const uint64_t now = p_.clock->nowUs();
    const auto cursor = p_.cursor ? p_.cursor() : std::nullopt;
    std::optional<VXUnitRect> rect;
    {
        std::lock_guard lock(lock_);
        if (!active_) return;
        if (cursor) planner_.cursorAt(cursor->first, cursor->second, now);
        rect = planner_.update(now);
        // The planner has been updated all the same, so once the permission returns the region
        // follows from current positions.
        if (!thermalAllowed_) rect.reset();
    }
    retry(rect);
    const std::optional<VXUnitRect> held = capturer_.rect();
    if (held == rect) return;
    if (!rect)
        capturer_.stop();
    else if (!held)
        // A display that is gone leaves the capture idle; the next plan tries again.
        (void)capturer_.start(p_.capturedDisplay ? p_.capturedDisplay() : 0, *rect, captureFps);
    else
        capturer_.move(*rect);
    std::lock_guard lock(lock_);
    // When the capture could not start, later plans come here with a region the session already
    // has. Returning keeps them from clearing its state again.
    if (session_.rect() == rect) return;
    // A new region: its first picture goes whole, and the last one says nothing of it.
    session_.setRect(rect);
    previous_.reset();
    retry_.reset();
}

// Offers a refused picture once more when its wait is over. It runs as part of plan, so the
// picture goes at the first plan after its due time, not exactly at it.
void FocusLayer::retry(const std::optional<VXUnitRect>& planned) {
    std::lock_guard offering(offerLock_);
    std::optional<Retry> retry;
    {
        std::lock_guard lock(lock_);
        // A picture not yet due stays in retry_ for a later plan.
        if (!retry_ || p_.clock->nowUs() < retry_->dueUs) return;
        retry = std::move(retry_);
        retry_.reset();
        // Given up when the layer is off, a newer picture has arrived, or the region has changed
        // since: the old picture would then show the wrong content or place.
        if (!active_ || retry->pictures != pictures_ || planned != retry->frame.rect ||
            session_.rect() != planned)
            return;
    }
    offer(retry->frame);
}

void FocusLayer::captured(const FocusCapturer::Frame& frame) {
    if (!frame.pixelBuffer) return;
    std::lock_guard offering(offerLock_);
    {
        std::lock_guard lock(lock_);
        // A newer picture replaces the one waiting. The count is stored with a retry, which lets
        // retry recognise a picture that is no longer the latest.
        ++pictures_;
        retry_.reset();
    }
    offer(frame);
}

// The caller holds offerLock_, so the encoders, the budget and the order of frame numbers need no
// other protection between the two callers.
void FocusLayer::offer(const FocusCapturer::Frame& frame) {
    const NV12Image& picture = *frame.pixelBuffer;
    // Clears the lowest bit to get even sizes, as NV12 stores colour at half resolution: 1081
    // becomes 1080.
    const int64_t width = picture.width() & ~1, height = picture.height() & ~1;
    std::shared_ptr<const CellGrid> grid = DeltaFrameBuilder::cellGrid(&picture, cell);

    std::optional<FocusSession::Send> send;
    std::optional<VXUnitRect> area;
    {
        std::lock_guard lock(lock_);
        // Pictures still in flight when the layer went off belong to no session.
        if (!active_) return;
        std::vector<FocusSession::DirtyRect> dirty;
        // Without a grid for both pictures the change is unknown, which is passed on as nullopt.
        // An empty list would instead claim that nothing changed.
        const bool known = grid && previous_;
        if (known)
            for (const VXPixelRect& r : grid->diff(previous_.get()).runs())
                dirty.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
        // Replaced before it is known whether this picture gets sent. Any failure below must
        // therefore request a key, or the change would be missing from later comparisons.
        previous_ = std::move(grid);
        session_.setRect(frame.rect);
        send = session_.next(known ? std::optional<std::span<const FocusSession::DirtyRect>>(dirty)
                                   : std::nullopt,
                             width, height, frame.capturedAtUs);
        if (!send) return;
        area = session_.unitRect(*send, width, height);
        if (!area) return;
    }

    const bool key = send->isKey();
    FocusEncoder& encoder = key ? keyEncoder_ : pieceEncoder_;
    std::optional<PixelRect> crop;
    if (!key)
        crop = PixelRect{int32_t(send->x), int32_t(send->y), int32_t(send->w), int32_t(send->h)};
    // Encoding runs without lock_, so hints and the getters do not wait for it.
    std::optional<FocusEncoder::Output> image = encoder.encode(picture, crop);
    if (!image) {
        // Pieces placed on a key the device never got, or a change it never sees: the next
        // picture goes whole.
        std::lock_guard lock(lock_);
        session_.requestKey();
        return;
    }

    const int64_t target = p_.targetKbps ? p_.targetKbps() : 0;
    const int64_t kbps = budget_.split(target, true).focus;
    const int64_t size = int64_t(image->bytes.size());
    uint32_t frameID = 0;
    {
        std::lock_guard lock(lock_);
        const uint64_t now = p_.clock->nowUs();
        const bool admitted = pacer_.admit(size, kbps, now);
        // A refused picture uses up a number too, so the numbers that reach the device can have
        // gaps.
        frameID = ++counters_.frameID;
        if (!admitted) {
            session_.requestKey();
            ++counters_.dropped;
            // With no rate there is no refill to wait for, so only a new picture tries again.
            if (kbps > 0) {
                // Whole this time, when the rate has refilled what it lacked.
                const double perUs = double(kbps) * 1000.0 / 8.0 / 1'000'000.0;
                // At 8000 kbps perUs is 1 byte, so a lack of 20000 bytes waits 20000 µs. The wait
                // is never shorter than one capture interval.
                const double lacking = std::max(double(size) - pacer_.tokens(), 0.0);
                const uint64_t waitUs = std::max<uint64_t>(uint64_t(std::ceil(lacking / perUs)),
                                                           1'000'000 / uint64_t(captureFps));
                retry_ = Retry{frame, pictures_, now + waitUs};
            }
            return;
        }
    }

    VXFocusFrame focus;
    focus.key = key;
    focus.codec = encoder.codec();
    focus.rect = *area;
    focus.image = std::move(image->bytes);
    if (p_.send) {
        auto packets =
            VXMediaPacketizer::packetize(VXMediaHeader::focusStream, frameID, frame.capturedAtUs,
                                         VXMediaHeader::focus, focus.encode(), maxDatagram);
        if (packets) {
            std::vector<Bytes> datagrams;
            datagrams.reserve(packets->size());
            for (size_t i = 0; i < packets->size(); ++i)
                datagrams.emplace_back((*packets)[i].begin(), (*packets)[i].end());
            p_.send(std::move(datagrams));
        }
    }
    {
        std::lock_guard lock(lock_);
        ++(key ? counters_.keys : counters_.pieces);
        // Counts the encoded image without packet headers, the same size the pacer was asked to
        // admit.
        counters_.bytes += size;
    }
    if (p_.stats) {
        p_.stats->record("focus_encode", image->encodeUs);
        p_.stats->record("focus_bytes", uint64_t(size));
    }
}

} // namespace vx
