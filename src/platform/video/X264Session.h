#pragma once
// H.264 in software with x264: NV12 input, no B-frames and no look-ahead when real time, High
// profile with CABAC, BT.709 video-range signalling, average bit rate under a VBV cap that can be
// changed while running, and keyframes on request or, when asked, at a fixed interval of time.
// A picture that says what changed since the one coded before it has the rest skipped unseen.
// A real-time session gets each picture's quantiser from a rate control of its own instead of
// x264's (PictureRateControl), and codes a picture again when it comes out far over its plan.
//
// x264 has no long-term references; they are emulated. Every picture is a reference kept in a
// decoded-picture buffer of the 16 newest (the most H.264 allows), its token is its time stamp,
// and a refresh tells x264 to forget every picture after the newest acknowledged one, so that the
// refresh is predicted from it alone. Once that picture has left the buffer, x264 codes an IDR.

#include <memory>
#include <optional>
#include <vector>

#include "platform/video/PictureRateControl.h"
#include "platform/video/VideoEncoderSession.h"

struct x264_t;

namespace vx {

class X264Session final : public VideoEncoderSession {
public:
    /// A session for pictures of `width` x `height`; `threads` 0 picks a count from the size.
    X264Session(int32_t width, int32_t height, int32_t threads = 0);
    ~X264Session() override;
    X264Session(const X264Session&) = delete;
    X264Session& operator=(const X264Session&) = delete;

    int32_t setProperty(std::string_view key, const EncoderPropertyValue& value) override;
    int32_t prepare() override;
    std::expected<std::optional<EncodedPicture>, int32_t>
    encode(const NV12Image& picture, uint64_t ptsUs, const EncodeOptions& options) override;

    int32_t referenceWindow() const override { return ltr_ ? kReferenceWindow : 0; }
    /// Codes a blank picture that no stream carries, each one taking x264 a picture of its own
    /// until its buffer of references is full; the next real picture is predicted from the real
    /// one before (or, when none was coded, starts the stream as a keyframe). False
    /// once the buffer is full (or without our own rate control, where a new stream takes a new
    /// x264).
    bool warm() override;

    /// The worker threads x264 runs (slices of one picture in parallel).
    int32_t threads() const { return threads_; }

    /// Reference pictures kept with long-term references.
    static constexpr int32_t kReferenceWindow = 16;

private:
    /// Opens x264 with the properties set so far.
    int32_t open();
    int32_t reconfigureRate();
    /// Our rate control afresh, for a stream's first picture.
    void startRate();

    int32_t width_, height_, threads_;
    bool realTime_ = false;
    bool frameReordering_ = true;
    bool speedOverQuality_ = false;
    int64_t averageBitRate_ = 6'000'000;
    std::optional<std::pair<double, double>> dataRateLimit_;
    int64_t expectedFrameRate_ = 60;
    double keyframeIntervalSeconds_ = 0;
    int64_t minQP_ = 1;
    bool ltr_ = false;
    bool sharpFirstPicture_ = true;

    /// Real-time pictures get their quantisers from `rate_`, x264 codes at the one given.
    bool ownRate_ = false;
    PictureRateControl rate_;
    bool pictureSinceOpen_ = false;
    /// Pictures x264 holds at most: its reference buffer and the one being coded.
    int32_t pictureSlots_ = 0;
    /// Blank pictures coded by warm().
    int32_t warmed_ = 0;
    /// A real picture was given: warming is over.
    bool pictureGiven_ = false;
    /// x264's newest pictures are blank ones, from `firstBlankPts_` on.
    bool blankCoded_ = false;
    int64_t firstBlankPts_ = 0;
    std::vector<uint8_t> blank_;

    x264_t* encoder_ = nullptr;
    int64_t lastPts_ = -1;
    std::optional<uint64_t> lastKeyframeUs_;
    int64_t lastIdrPts_ = -1;
    /// With long-term references: the parameter sets, written beside each keyframe.
    std::vector<uint8_t> sps_, pps_;
    /// The newest picture the device acknowledged since the last IDR.
    std::optional<int64_t> ackedPts_;
    /// Macroblocks a picture leaves as they were, told to x264 (which then skips them) when the
    /// picture's changes are relative to the picture it coded last, and x264 codes each picture
    /// within the call that gives it.
    bool hints_ = false;
    std::vector<uint8_t> unchanged_;
    uint64_t lastCapture_ = 0, lastSequence_ = 0;
};

} // namespace vx
