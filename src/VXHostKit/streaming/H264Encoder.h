#pragma once
// Captured NV12 frames into H.264 access units in start-code form. The encoder owns what keeps a
// lossy real-time stream repairable: the first frame, and the frame after every keyframe
// request, is a keyframe; with long-term references, periodic or requested resynchronisation is
// a refresh against a reference the device acknowledged instead; keyframe size is held near a
// budget by a quantiser floor.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "VXHostKit/streaming/DomainError.h"
#include "VXHostKit/streaming/KeyframeGovernor.h"
#include "base/DispatchQueue.h"
#include "base/MediaTime.h"
#include "base/NV12Image.h"
#include "platform/video/VideoEncoderSession.h"

namespace vx {

class H264Encoder {
public:
    struct Config {
        Config(int64_t width, int64_t height) : width(width), height(height) {}
        int64_t width;
        int64_t height;
        int64_t fps = 60;
        int64_t bitrateKbps = 12000;
        int64_t keyframeIntervalSeconds = 10;
        bool enableLTR = true;
        /// The stream's first picture sharper, paid for within its second (a stream no one sees
        /// needs none).
        bool sharpFirstPicture = true;
        /// Nobody receives the stream yet: blank pictures coded between the real ones, one at a
        /// time until the reference window is full, take the memory that a stream's first
        /// pictures would otherwise take fresh, one by one, while they are awaited. A stream
        /// started meanwhile does not end them; it leaves them out.
        bool warm = false;
    };

    struct Output {
        /// For a keyframe: every parameter set first, then the frame's NAL units; each after a
        /// 4-byte start code.
        std::vector<uint8_t> annexB;
        bool keyframe = false;
        uint64_t ptsUs = 0;         // the capture time given to `encode`
        uint64_t encodeBeginUs = 0; // when the frame was handed to the encoder
        uint64_t encodeEndUs = 0;   // when it came back encoded
        std::optional<int64_t> ltrToken;
        bool recovery = false; // an LTR refresh that did not come out as a keyframe
        int64_t floorQP = 0;   // the minimum quantiser forced on this frame, 0 for none
    };

    /// An encoder on x264. Fails with domain "vx.encode" and the session's status as code.
    static std::expected<std::unique_ptr<H264Encoder>, DomainError> create(const Config& config);
    /// The same on a given session (tests drive the encoder logic through a scripted one).
    static std::expected<std::unique_ptr<H264Encoder>, DomainError>
    create(const Config& config, std::unique_ptr<VideoEncoderSession> session);

    /// Frames still queued are dropped; a frame being encoded delivers nothing.
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    /// Takes one frame and returns at once; it is encoded in order on the encoder's own queue
    /// and its output goes to `onOutput` there. `captureUs` absent means `MonoClock::us(pts)`.
    /// Waits up to `limit` for the blank pictures of an encoder made with `warm` to be coded;
    /// whether they are (at once for an encoder that does not warm).
    bool waitWarm(std::chrono::milliseconds limit);

    void encode(std::shared_ptr<const NV12Image> picture, MediaTime pts,
                std::optional<uint64_t> captureUs = std::nullopt);

    void requestKeyframe();
    /// The next frame starts the stream afresh for a new receiver: a keyframe from an encoder
    /// whose rate control, references and keyframe governor owe nothing to earlier receivers.
    void requestNewStream();
    /// The next frame is a keyframe with at least this quantiser.
    void requestThumbnailKeyframe(int64_t floorQP);
    /// Asks for an LTR refresh; false (and nothing asked) unless an LTR frame was acknowledged
    /// since the last keyframe and the encoder can still refer to it when the refresh is coded
    /// (counting the frames queued before it). The caller then asks for a keyframe.
    bool requestLTRRefresh();
    void acknowledgeLTR(const std::vector<int64_t>& tokens);
    /// Whether a refresh asked now could be coded against an acknowledged frame.
    bool hasAcknowledgedLTR() const;

    void setBitrate(int64_t kbps);

    std::optional<int64_t> keyframeBudgetBytes() const;
    void setKeyframeBudgetBytes(std::optional<int64_t> bytes);
    int64_t keyframeFloorQP() const;
    int64_t periodicRefreshes() const;
    int64_t periodicKeyframes() const;
    const Config& config() const { return config_; }
    bool ltrEnabled() const { return ltrEnabled_; }

    /// Set before the first frame; runs on the encoder's queue.
    std::function<void(Output)> onOutput;

    /// The start-code form of a coded picture: the parameter sets carried beside it, then its
    /// units. Nothing when the picture has no data.
    static std::optional<std::vector<uint8_t>> toAnnexB(const EncodedPicture& picture);

private:
    H264Encoder(const Config& config, std::unique_ptr<VideoEncoderSession> session);
    int32_t setWarned(std::string_view key, const EncoderPropertyValue& value);

    struct Job {
        std::shared_ptr<const NV12Image> picture;
        uint64_t captureUs = 0;
        uint64_t encodeBeginUs = 0;
        bool keyframe = false;
        bool newStream = false;
        bool refresh = false;
        std::vector<int64_t> tokens;
        int64_t floorQP = 0;
        bool resetFloor = false;
    };
    void run(Job& job);
    /// Warms the session one step at a time on the queue, yielding to any picture given.
    void warm();
    /// On the queue, after a step that coded a blank picture: it takes a place in the
    /// reference window as a frame the device never got.
    void blankCoded();
    /// Under the lock: the newest acknowledged frame will still be within the session's
    /// reference window when the next frame submitted is coded.
    bool refreshReachable() const;
    void finished(const Job& job, const EncodedPicture* picture, size_t bytes);

    const Config config_;
    std::unique_ptr<VideoEncoderSession> session_; // used only on `queue_`
    bool ltrEnabled_ = false;

    mutable std::mutex lock_;
    int64_t periodicRefreshes_ = 0;
    int64_t periodicKeyframes_ = 0;
    std::optional<uint64_t> lastResyncUs_;
    bool forceKeyframe_ = true;
    bool newStream_ = false;
    bool forceRefresh_ = false;
    std::vector<int64_t> pendingAcks_;
    bool anyAcked_ = false;
    KeyframeGovernor governor_;
    std::optional<int64_t> keyframeBudgetBytes_;
    bool floorSet_ = false;
    bool floorOutputSeen_ = false;
    std::optional<int64_t> thumbnailFloorQP_;
    // Where acknowledged frames stand: the tokens of the newest outputs since the last keyframe
    // with their output numbers (a ring of the session's window), the number of the newest one
    // acknowledged, and the frames submitted but not yet back.
    struct Recent {
        int64_t token = 0;
        uint64_t number = 0;
    };
    /// A blank picture's place: no acknowledgement names it.
    static constexpr int64_t kNoToken = INT64_MIN;
    std::vector<Recent> recent_;
    size_t recentCount_ = 0;
    uint64_t outputsSeen_ = 0;
    std::optional<uint64_t> ackedNumber_;
    int64_t inFlight_ = 0;
    int64_t keyframesInFlight_ = 0;
    int32_t window_ = 0;

    /// Under the lock: a warming step may be coded before the next frame submitted.
    bool warming_ = false;
    std::condition_variable warmed_;

    std::atomic<bool> closing_{false};
    /// The queue's thread and x264's, in the real-time class while the computer is contended.
    std::vector<pid_t> realtimeThreads_;
    DispatchQueue queue_{"vx.encode"};
};

} // namespace vx
