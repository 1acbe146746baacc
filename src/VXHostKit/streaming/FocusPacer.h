#pragma once
// Admission of encoded focus images: a byte budget (a token bucket filled at the focus share of
// the link's rate) and a frame-rate cap. The very first image always goes, so a region shows up
// even when its key is larger than the bucket; the debt is paid back before the next one.
// A plain value; the caller passes its microsecond clock.

#include <cstdint>
#include <optional>

namespace vx {

class FocusPacer {
public:
    FocusPacer() = default;

    /// Whether an image of `bytes` may be sent at `nowUs` with `kbps` of focus rate; an admitted
    /// image is taken from the bucket.
    bool admit(int64_t bytes, int64_t kbps, uint64_t nowUs);

    int64_t maxFps() const { return maxFps_; }
    void setMaxFps(int64_t fps) { maxFps_ = fps; }
    double tokens() const { return tokens_; }

private:
    int64_t maxFps_ = 30;
    double tokens_ = 0;
    std::optional<uint64_t> lastUs_;
    std::optional<uint64_t> lastSentUs_;
};

/// How the link's target rate is shared between the main stream and the focus images: the main
/// stream keeps at least `baseFloorKbps`.
struct FocusBudget {
    double focusShare = 0.4;
    int64_t baseFloorKbps = 1500;

    struct Split {
        int64_t base = 0;
        int64_t focus = 0;
        friend bool operator==(const Split&, const Split&) = default;
    };
    Split split(int64_t targetKbps, bool focusActive) const;

    friend bool operator==(const FocusBudget&, const FocusBudget&) = default;
};

} // namespace vx
