#pragma once
// Quantisers for a real-time stream that x264 codes at the quantiser given each picture: an
// average rate under a leaky bucket, as x264's own average-rate mode keeps it, without the
// half-size copy and motion search x264 makes of every picture for that mode (a quarter of the
// encoder's time on a scrolling 1080p screen, and a millisecond of its latency).
//
// Predicted pictures step towards the rate from the pictures before them; keyframes are sized
// from the keyframes before them. A picture far over its plan is coded again, coarser: the
// session can drop a predicted picture as the device would have lost it, so a screen replaced
// while being refined costs one more coding instead of a stall while the bucket drains.
//
// A stream's first picture may be sharper than the bucket alone allows: on a still screen it is
// the only picture the receiver gets. What it takes beyond a keyframe's share is a loan that the
// pictures of its own second repay, each draining the bucket by that much less, so that the
// second as a whole, and every second after it, stays within the cap.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vx {

class PictureRateControl {
public:
    static constexpr int32_t kMaxQP = 69; // x264's scale: above 51 it leaves ever more out

    /// For pictures of `pixels` pixels; with `sharpFirst` the stream's first picture is planned
    /// from its whole second's cap rather than from the bucket.
    explicit PictureRateControl(double pixels = 1920.0 * 1080.0, bool sharpFirst = false);

    /// `bytesPerSecond` on average, at most `bucketBytes` beyond it at any time.
    void configure(double bytesPerSecond, double bucketBytes, double fps);

    /// The quantiser to code a picture at. `floorQP` bounds a keyframe from below.
    int32_t plan(bool keyframe, int32_t floorQP = 0);

    /// After coding at `qp`: another quantiser to code the picture at again, or none to keep
    /// it. `attempt` counts the codings of this picture so far, from 1.
    std::optional<int32_t> judge(bool keyframe, int32_t qp, size_t bytes, int32_t attempt);

    /// The coding kept, of a picture of which `changed` (0 to 1) differs from the one before.
    void commit(bool keyframe, int32_t qp, size_t bytes, double changed);

    /// What the bucket can still take; negative while a picture larger than it is paid off.
    double credit() const { return bucket_ - debt_; }

private:
    /// What the next picture drains from the bucket: the rate's share, less the loan's.
    double drain() const;

    double perFrame_ = 25'000, perSecond_ = 1'500'000, bucket_ = 750'000;
    double debt_ = 0;      // bytes sent beyond the drain
    double overspend_ = 0; // bytes sent beyond the rate, less savings
    bool sharpFirst_;
    bool started_ = false; // a picture was kept
    // What the stream's first picture took beyond a keyframe's share, still to repay, and the
    // pictures of its second left to repay it.
    double loan_ = 0;
    int32_t loanPictures_ = 0;
    // A keyframe's bytes: keyframeScale_ * 2^(-qp / kKeyframeHalving).
    double keyframeScale_;
    int32_t lastQP_ = 30;
    double lastBytes_ = 0, recentBytes_ = 0;
    int32_t screenQP_ = 30; // the finest the screen as a whole was coded at lately
    double plannedBytes_ = 0;
    int32_t floorQP_ = 0; // the planned keyframe's
    struct Coding {
        int32_t qp = -1;
        double bytes = 0;
    } tried_; // the picture's coding before the one being judged
};

} // namespace vx
