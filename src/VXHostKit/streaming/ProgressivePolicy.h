#pragma once
// The progressive start of a session: a quick, coarse keyframe first (the thumbnail), then
// lossless refinement sharpens the picture. It also meters refinement bytes against the bandwidth
// the video leaves free, as a token bucket refilled at a share of that headroom.
//
// A plain value held by the daemon's refinement mode; the caller passes the host time
// (MonoClock µs).

#include <cstdint>
#include <optional>
#include <string_view>

#include "VXWire/session/VXUnitRect.h"

namespace vx {

class ProgressivePolicy {
public:
    enum class Phase : uint8_t { idle, thumbnail, sharpening, done };

    /// A point in display fractions, 0 to 1.
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };

    /// Quantiser floor of the thumbnail keyframe.
    int64_t thumbnailQP = 38;
    /// Quiet frames before refining while sharpening.
    int64_t thumbnailQuietFrames = 6;
    /// Share of the headroom that refills the bucket.
    double headroomShare = 0.5;
    /// Below this share of the target as headroom, nothing is admitted.
    double minHeadroom = 0.2;

    Phase phase() const { return phase_; }

    /// A client became active: back to the thumbnail with an empty bucket.
    void connected();
    /// A keyframe went out: the thumbnail is done and sharpening starts.
    void keyframeSent();
    /// The refiner has nothing left: sharpening is done.
    void sharp();
    /// Quiet frames to wait before refining: fewer while sharpening.
    int64_t quietFrames(int64_t defaultFrames) const;

    /// Whether a background (refinement) send of `bytes` may go now, given the bitrate already
    /// used beside the video target. While sharpening it is admitted whenever there is headroom
    /// at all; otherwise it must fit the bucket, which holds at most a quarter second of refill
    /// (or the request itself, if larger).
    bool admitBackground(int64_t bytes, int64_t usedKbps, int64_t targetKbps, bool extrasAllowed,
                         uint64_t nowUs);

    /// Where refinement should start: the viewport's centre when there is one, else the cursor.
    static std::optional<Point> priority(const std::optional<VXUnitRect>& viewport,
                                         const std::optional<Point>& cursor);

private:
    Phase phase_ = Phase::idle;
    double tokens_ = 0;
    std::optional<uint64_t> lastUs_;
};

/// "idle", "thumbnail", "sharpening", "done".
std::string_view name(ProgressivePolicy::Phase phase);

/// The phase whose text is exactly `text` (case-sensitive); nothing for any other text.
std::optional<ProgressivePolicy::Phase> progressivePhase(std::string_view text);

} // namespace vx
