#pragma once
// The device's guess of how far the host's content moves for a scroll it sends: it pairs the
// scroll amounts sent with the content shifts later seen in the host's frames, learns pixels per
// scroll unit, and predicts the next shift so the picture can move before the host's frame
// arrives. A plain value of the device's input path; times are the device's microseconds.

#include <cstdint>
#include <deque>
#include <optional>

namespace vx {

class VXScrollPredictor {
public:
    static constexpr size_t maxRatios = 16;
    /// The newest ratios a prediction is made from.
    static constexpr size_t predictionWindow = 8;

    VXScrollPredictor() = default;

    /// A scroll of `dy` units was sent at `atUs`; records older than 4 windows are dropped.
    void sent(double dy, uint64_t atUs);
    /// The content moved by `shiftPx` pixels (against the scroll) as seen at `atUs`.
    void observed(int64_t shiftPx, uint64_t atUs);
    /// The pixel shift a scroll of `dy` should cause; nothing until enough ratios agree.
    std::optional<double> predict(double dy) const;
    void corrected() { ++corrections_; }
    /// Settings back to their defaults, everything learnt forgotten.
    void reset() { *this = VXScrollPredictor(); }

    /// How far back sent scrolls are matched with an observation.
    uint64_t windowUs = 250000;
    /// Ratios needed before predicting.
    int64_t minSamples = 3;
    /// Largest standard deviation over mean of the recent ratios that still predicts.
    double maxSpread = 0.25;

    int64_t corrections() const { return corrections_; }
    const std::deque<double>& ratios() const { return ratios_; }

private:
    struct Gesture {
        uint64_t t;
        double dy;
    };
    std::deque<Gesture> gestures_;
    std::deque<double> ratios_;
    int64_t corrections_ = 0;
};

} // namespace vx
