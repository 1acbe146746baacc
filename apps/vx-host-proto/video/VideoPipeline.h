#pragma once
// The way every captured picture takes to the active device: back-pressure in front of the link
// (two media frames in flight, one frame waiting, the newest picture wins), the hand-over to the
// H.264 encoder, and the encoder's output turned into media frames under one wrapping frame
// identifier, with the bookkeeping that keyframe throttling and recovery rely on.
//
// The bookkeeping lives on the daemon's state queue, which is always entered synchronously and
// never from code already running on it; `deliver` is one-at-a-time under its own lock, which
// no code on the state queue takes.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/DeltaSession.h"
#include "VXHostKit/streaming/H264Encoder.h"
#include "VXHostKit/streaming/HostLink.h"
#include "VXHostKit/streaming/KeyframeThrottle.h"
#include "VXHostKit/streaming/RecoveryPolicy.h"
#include "VXHostKit/streaming/ScreenCapturer.h"
#include "VXHostKit/streaming/StageStats.h"
#include "VXHostKit/streaming/TileCacheSession.h"
#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/session/VXPixelRect.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/MediaTime.h"
#include "base/NV12Image.h"
#include "base/TimerClock.h"

namespace vx {

class RefineMode;
class ScrollMode;

class VideoPipeline {
public:
    /// The link as the pipeline uses it.
    class Link {
    public:
        virtual ~Link() = default;
        virtual int64_t mediaInFlight() const = 0;
        virtual std::optional<HostLink::Transport> active() const = 0;
        virtual void sendMedia(Bytes message, bool keyframe, std::function<void()> onDrop,
                               std::function<void()> onSent) = 0;
        /// A new client is being admitted: what is coded now is not its session's.
        virtual bool admitting() const { return false; }
    };

    /// What the pipeline tells the layer that refines its pictures, inside delivery: the grid of
    /// every captured picture, and every H.264 picture, keyframe, delta and scroll copy it sends.
    class Refiner {
    public:
        virtual ~Refiner() = default;
        virtual void observe(const std::shared_ptr<const CellGrid>& grid) = 0;
        virtual void keyframeSent() = 0;
        virtual void h264Sent(int64_t width, int64_t height, int64_t cell) = 0;
        virtual void deltaSent(std::span<const VXPixelRect> rects) = 0;
        virtual void scrollCopied(const VXPixelRect& dst, int64_t shift,
                                  std::span<const VXPixelRect> pixels) = 0;
    };

    /// The encoder as the pipeline uses it; output comes back through `encoderOutput`.
    class Encoder {
    public:
        virtual ~Encoder() = default;
        virtual void encode(std::shared_ptr<const NV12Image> picture, MediaTime pts,
                            uint64_t captureUs) = 0;
        virtual void requestKeyframe() = 0;
        /// A keyframe that starts the stream afresh for a new receiver.
        virtual void requestNewStream() { requestKeyframe(); }
        /// A coarse keyframe at this quantiser floor, for a quick first picture.
        virtual void requestThumbnailKeyframe(int64_t floorQP) {
            (void)floorQP;
            requestKeyframe();
        }
        /// A refresh from a long-term reference the device holds; false when none can be made.
        virtual bool requestLTRRefresh() { return false; }
        virtual bool hasAcknowledgedLTR() const { return false; }
        virtual void acknowledgeLTR(const std::vector<int64_t>& tokens) { (void)tokens; }
        virtual void setBitrate(int64_t kbps) { (void)kbps; }
        /// Whether long-term references are on, and the periodic refreshes and keyframes so far.
        struct Figures {
            bool ltrEnabled = false;
            int64_t periodicRefreshes = 0;
            int64_t periodicKeyframes = 0;
        };
        virtual std::optional<Figures> figures() const { return std::nullopt; }
    };

    /// The daemon's link and a real encoder behind these interfaces.
    static std::shared_ptr<Link> linkOf(std::shared_ptr<HostLink> link);
    static std::shared_ptr<Encoder> encoderOf(std::unique_ptr<H264Encoder> encoder);

    static constexpr int64_t maxMediaInFlight = HostLink::maxMediaInFlight;
    static constexpr size_t maxLtrTokens = 256;
    /// A frame the encoder never returns stops counting as busy after this.
    static constexpr uint64_t h264BusyUs = 200'000;
    static constexpr uint64_t keyframeIntervalUs = 300'000;
    /// A delta still unacknowledged this long after the last one sent is taken as lost.
    static constexpr uint64_t deltaAckWaitUs = 1'000'000;
    static constexpr size_t maxTrackedInEncoder = 64;
    static constexpr size_t maxShadowPending = 256;

    struct Counters {
        int64_t skippedTotal = 0;
        int64_t h264Pending = 0;
        int64_t h264FramesTotal = 0;
        int64_t h264BytesTotal = 0;
        uint32_t frameID = 0;
        size_t ltrTokens = 0;
        bool hasPending = false;
        int64_t deltaFramesTotal = 0;
        int64_t deltaBytesTotal = 0;
        int64_t refreshFramesTotal = 0;
        int64_t refreshBytesTotal = 0;
        /// Shadow mode: frames whose delta was measured while H.264 went, and both sizes; frames
        /// the policy would have skipped, and their H.264 bytes.
        int64_t shadowFrames = 0;
        int64_t shadowDeltaBytes = 0;
        int64_t shadowH264Bytes = 0;
        int64_t shadowSkipFrames = 0;
        int64_t shadowSkipH264Bytes = 0;
        /// The largest right and bottom edges of the capture's dirty rectangles since they were
        /// last cleared, in points.
        double dirtyRectMaxX = 0, dirtyRectMaxY = 0;
    };

    /// What became of one delta frame handed to `sendDelta`.
    struct DeltaSend {
        enum class Kind : uint8_t { sent, overBudget, notBuildable };
        Kind kind = Kind::notBuildable;
        /// The identifier the frame got, when sent.
        uint32_t frameID = 0;
    };

    /// `clock` gives the time and runs the postponed keyframe, off the state queue.
    VideoPipeline(std::shared_ptr<Link> link, DispatchQueue& state,
                  std::shared_ptr<TimerClock> clock, std::shared_ptr<StageStats> stats);
    ~VideoPipeline();
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;

    /// The capturer's frame callback.
    void captured(const ScreenCapturer::Frame& frame);
    void submit(std::shared_ptr<const NV12Image> picture, MediaTime pts, uint64_t captureUs);
    void submitPending();
    /// True while a frame handed to the encoder has not come back, for at most `h264BusyUs`.
    bool h264Busy(uint64_t nowUs);

    /// Replaces the encoder; the old one lives on until its last user lets go. Forgets the LTR
    /// tokens and the recovery in progress, which belonged to the old encoder's stream.
    void setEncoder(std::shared_ptr<Encoder> encoder);
    std::shared_ptr<Encoder> encoder() const;
    /// Region deltas: set once, before the first picture, in mode shadow or on. Without one every
    /// picture goes as H.264.
    void setDeltaSession(std::shared_ptr<DeltaSession> session) { delta_ = std::move(session); }
    const std::shared_ptr<DeltaSession>& deltaSession() const { return delta_; }
    /// The second encoder of delta mode on, whose output only tells the delta session what H.264
    /// would have cost; replaced with the main encoder.
    void setEstimator(std::shared_ptr<Encoder> estimator);
    std::shared_ptr<Encoder> estimator() const;
    /// The device's tile store as the host believes it (delta mode on); set once, before the
    /// first picture, like the layers below.
    void setTileCache(std::shared_ptr<TileCacheSession> cache) { tileCache_ = std::move(cache); }
    const std::shared_ptr<TileCacheSession>& tileCache() const { return tileCache_; }
    /// Lossless refinement of what H.264 left lossy.
    void setRefiner(std::shared_ptr<Refiner> refine) { refine_ = std::move(refine); }
    /// Scrolls sent as a copy of the device's own picture plus the exposed strip.
    void setScrollMode(std::shared_ptr<ScrollMode> scroll) { scroll_ = std::move(scroll); }
    const std::shared_ptr<ScrollMode>& scrollMode() const { return scroll_; }

    /// Builds, numbers and sends one delta frame of `picture`: the copy regions first, then the
    /// pixels of `regions`. A frame the budget refuses consumes no identifier.
    DeltaSend sendDelta(const NV12Image& picture, std::span<const VXPixelRect> regions,
                        uint64_t captureUs, bool chainStart, std::optional<uint32_t> refreshBase,
                        std::vector<VXDeltaRegion> copies);

    /// Forgets the pictures of the previous capture before a new one starts.
    void captureRestarting();

    /// One encoded picture, on the encoder's callback thread. It reaches the link from the state
    /// queue, once the work posted there before it has run.
    void encoderOutput(H264Encoder::Output output);

    /// A keyframe at most every `keyframeIntervalUs`; a request inside the interval is postponed
    /// and then comes with the last picture sent again. True when one was asked for at once.
    bool requestKeyframeThrottled();
    /// Sends the last captured picture again, as captured now; nothing without one.
    void resubmitLast();
    /// Repairs the device's picture with a full frame when the deltas sent so far are not all
    /// acknowledged within `deltaAckWaitUs`.
    void awaitDeltaAck();

    /// With `clearDirtyRectMax` the dirty-rectangle maxima start again from 0 in the same step.
    Counters counters(bool clearDirtyRectMax = false);
    std::optional<int64_t> ltrToken(uint32_t frameID);

    /// The bytes the pacer sends in two frame intervals at `paceMbps`; nothing for a pace that
    /// gives no whole number of bytes.
    static std::optional<int64_t> keyframeBudgetBytes(int64_t fps, double paceMbps);

private:
    friend class KeyframeControl;
    friend class RefineMode;

    /// The number of the frame about to go and that of the one before it.
    std::pair<uint32_t, uint32_t> takeFrameID();
    /// The same for a delta frame of `bytes`, counted as sent (and as a refresh) in the same visit
    /// to the state queue.
    std::pair<uint32_t, uint32_t> takeDeltaFrameID(int64_t bytes, bool refresh);
    /// `h264Busy` on the state queue.
    bool h264BusyOnQueue(uint64_t nowUs) const;
    /// A delta frame as one media message: the video stream's header (one packet), then the
    /// frame.
    static Bytes deltaMessage(const VXDeltaFrame& frame);

    struct Picture {
        std::shared_ptr<const NV12Image> picture;
        MediaTime pts;
        uint64_t captureUs = 0;
    };
    struct State {
        std::optional<Picture> lastPixelBuffer;
        std::optional<Picture> pendingFrame;
        int64_t skippedTotal = 0;
        int64_t h264Pending = 0;
        uint64_t h264PendingSinceUs = 0;
        /// The pictures inside the encoder, oldest first: capture time, and the number the
        /// keyframe throttle gave them once the encoder had them.
        struct InEncoder {
            uint64_t captureUs;
            std::optional<uint64_t> number;
        };
        std::deque<InEncoder> h264InEncoder;
        /// Whether the encoder set last has produced a picture.
        bool encoderOutputSeen = false;
        double dirtyRectMaxX = 0, dirtyRectMaxY = 0;
        uint32_t frameID = 0;
        int64_t h264FramesTotal = 0;
        int64_t h264BytesTotal = 0;
        int64_t deltaFramesTotal = 0;
        int64_t deltaBytesTotal = 0;
        int64_t refreshFramesTotal = 0;
        int64_t refreshBytesTotal = 0;
        int64_t shadowFrames = 0;
        int64_t shadowDeltaBytes = 0;
        int64_t shadowH264Bytes = 0;
        int64_t shadowSkipFrames = 0;
        int64_t shadowSkipH264Bytes = 0;
        /// Shadow deltas measured (capture time to size in bytes) and shadow skips, waiting for
        /// the H.264 size of their pictures.
        std::map<uint64_t, int64_t> shadowPending;
        std::set<uint64_t> shadowSkipPending;
        /// The capture's dirty rectangles of the newest picture, in pixels; none when it gave none.
        std::optional<std::vector<VXPixelRect>> lastSckRects;
        std::map<uint32_t, int64_t> ltrTokens;
        KeyframeThrottle keyframeThrottle{keyframeIntervalUs};
        RecoveryPolicy recovery{2, 1'000'000};
    };

    /// What a picture delivered straight from the capture took from the state queue on its way.
    struct Fresh {
        std::optional<std::vector<VXPixelRect>> sckRects; // its dirty rectangles
        bool h264Busy = false;
    };
    /// On the state queue: `captured` is the newest picture, with the capture's dirty
    /// rectangles and how far they reached.
    void storeCaptured(const Picture& captured, std::optional<std::vector<VXPixelRect>> sckRects,
                       double right, double bottom);
    /// On the state queue: takes the waiting frame that a frame captured at `captureUs` makes
    /// obsolete, if any.
    std::optional<Picture> takeObsoletePending(uint64_t captureUs);
    /// With `fresh`, the picture was captured just now and has been stored as the newest.
    void deliver(const Picture& given, Fresh* fresh = nullptr);
    /// The region-delta branch of `deliver`, with the picture's grid.
    void deliverDelta(const Picture& frame, const DeltaSession::Hashed& hashed,
                      Fresh* fresh = nullptr);
    /// The scroll shortcut of the delta branch: true when the picture went as a copy.
    bool scrollCopy(const Picture& frame, const DeltaSession::Hashed& hashed, uint64_t now);
    /// `counted`: its handedToEncoder is on the state queue already.
    void encodeH264(const Picture& frame, bool counted = false);
    /// On the state queue: the picture captured at `captureUs` is handed to the encoder now.
    void handedToEncoder(uint64_t captureUs, uint64_t nowUs);
    /// Under deliverLock_: the capture time a picture captured at `captureUs` is delivered with,
    /// never older than one delivered before, and now the newest delivered.
    uint64_t laterThanDelivered(uint64_t captureUs);
    void frameLeftFlight();
    /// On the state queue: numbers the encoder's `output` (its bytes already in `message`, after
    /// room for the media header), keeps its records and hands it to the link. `nowUs`: when it
    /// came out.
    void sendEncoded(const H264Encoder::Output& output, Bytes message, uint64_t nowUs);

    const std::shared_ptr<Link> link_;
    DispatchQueue& stateQueue_;
    const std::shared_ptr<TimerClock> clock_;
    const std::shared_ptr<StageStats> stats_;
    State state_; // on stateQueue_ only

    std::mutex deliverLock_;
    uint64_t lastDeliveredUs_ = 0; // the newest capture time delivered; under deliverLock_
    mutable std::mutex encoderLock_;
    std::shared_ptr<Encoder> encoder_;
    std::shared_ptr<Encoder> estimator_;
    std::shared_ptr<DeltaSession> delta_;
    std::shared_ptr<TileCacheSession> tileCache_;
    std::shared_ptr<Refiner> refine_;
    std::shared_ptr<ScrollMode> scroll_;
    std::mutex timerLock_;
    TimerClock::Timer keyframeTimer_;
    TimerClock::Timer deltaAckTimer_;
};

} // namespace vx
