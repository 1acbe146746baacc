#pragma once
// The device's half of selective region refresh: when a delta frame cannot be applied, whether
// to ask the host for a few rectangles relative to the frame still on screen (a region NACK), to
// wait for an answer already asked for, or to give up and recover by a full frame. Requests are
// spaced per displayed frame, and after three for the same frame it gives up for good.
//
// A plain value of the device's frame receive path; the caller passes its microsecond clock.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "VXWire/delta/VXDeltaFeedback.h"
#include "VXWire/session/VXPixelRect.h"

namespace vx {

struct VXRefreshAction {
    enum class Kind : uint8_t { nack, wait, fallback };

    Kind kind = Kind::fallback;
    /// For nack: the region NACK to send to the host.
    VXRegionNack request;

    static VXRefreshAction nack(VXRegionNack request) { return {Kind::nack, std::move(request)}; }
    /// A request for this frame went out too recently.
    static VXRefreshAction wait() { return {Kind::wait, {}}; }
    /// Region refresh cannot help; recover by other means.
    static VXRefreshAction fallback() { return {Kind::fallback, {}}; }

    bool operator==(const VXRefreshAction&) const = default;
};

class VXRegionRefreshRequester {
public:
    static constexpr uint64_t minIntervalUs = 20000;
    static constexpr int64_t maxAttempts = 3;

    struct Stats {
        int64_t sent = 0;
        int64_t throttled = 0;
        int64_t fallbacks = 0;

        bool operator==(const Stats&) const = default;
    };

    VXRegionRefreshRequester() = default;

    /// Forgets everything, counters included: the session starts over.
    void reset() { *this = VXRegionRefreshRequester(); }
    /// Every delta frame received says whether the host takes region NACKs now.
    void sawDelta(uint8_t flags);
    /// The picture on screen moved on to a new frame: requests start afresh.
    void screenAdvanced();
    /// A delta frame `failedFrameID` could not be applied on top of `displayed`; `bad` are its
    /// rectangles.
    VXRefreshAction failed(std::optional<uint32_t> displayed, uint32_t failedFrameID,
                           std::span<const VXPixelRect> bad, uint64_t nowUs);

    bool hostAccepts() const { return hostAccepts_; }
    const Stats& stats() const { return stats_; }

private:
    bool hostAccepts_ = false;
    std::optional<uint32_t> base_;
    int64_t attempts_ = 0;
    std::optional<uint64_t> lastSentUs_;
    Stats stats_;
};

} // namespace vx
