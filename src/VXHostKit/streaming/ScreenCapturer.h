#pragma once
// The first stage of the host: one whole display captured at up to `fps` frames a second into
// pooled NV12 pictures, each handed on with the rectangles that changed since the previous one.
// A change is read as soon as the X server reports it (at most one frame an interval); nothing
// changed, no frame. Optionally the system's sound is captured beside it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VXHostKit/streaming/DomainError.h"
#include "VXHostKit/streaming/StageStats.h"
#include "base/DispatchQueue.h"
#include "base/MediaTime.h"
#include "base/NV12Image.h"
#include "platform/capture/PixelRect.h"
#include "platform/capture/PulseMonitorCapture.h"
#include "platform/sched/ServerPriorityHold.h"
#include "platform/sched/ThreadPriority.h"

namespace vx {

class X11ScreenGrabber;

class ScreenCapturer {
public:
    struct Config {
        int64_t fps = 60;        // highest frame rate; frames are at least 1/fps s apart
        bool showsCursor = true; // draw the pointer into the frames
        double scale = 1.0;      // capture size = display pixel size x scale
        int64_t queueDepth = 3;  // pictures that may be held downstream at once
        bool audio = false;      // capture the system's sound too
        std::string soundServer; // the sound server's address; empty: the session's own
    };

    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Rect&, const Rect&) = default;
    };
    struct Size {
        double width = 0, height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };
    struct PixelSize {
        int64_t width = 0, height = 0;
        friend bool operator==(const PixelSize&, const PixelSize&) = default;
    };

    struct Frame {
        /// NV12, video range, of the capture size. Held, it keeps its picture out of the pool.
        std::shared_ptr<const NV12Image> pixelBuffer;
        MediaTime pts;               // on the host clock
        uint64_t capturedAtUs = 0;   // `pts` in the host time base
        int64_t dirtyRectCount = -1; // entries delivered; -1 when the frame carries none
        std::optional<std::vector<Rect>> dirtyRects; // in display points
        Size dirtyRectSpace;                         // the display's size in points at delivery
    };

    /// `displayName` selects the X server (empty: $DISPLAY).
    explicit ScreenCapturer(std::string displayName = {});
    ~ScreenCapturer();
    ScreenCapturer(const ScreenCapturer&) = delete;
    ScreenCapturer& operator=(const ScreenCapturer&) = delete;

    /// Captures `displayID`, or the main display when absent or no longer present (then the
    /// first one). Settles `displayID`, `pixelSize` and `pointSize` even when a later step
    /// fails. Frames begin to arrive on "vx.capture". The caller stops a running capture first.
    /// Errors have domain "vx.capture"; code 1 "nenhum display disponível" when there is none.
    /// A failure of the sound capture only prints a warning: video goes on.
    std::expected<void, DomainError> start(const Config& config,
                                           std::optional<uint32_t> displayID = std::nullopt);
    /// Ends the capture, if any. No frame is delivered after it returns.
    void stop();
    /// On a running capture: frames at most max(fps, 1) a second from now on.
    void setFrameRate(int64_t fps);
    /// On a running capture: whether the pointer is drawn from the next frame on.
    void setShowsCursor(bool on);

    uint32_t displayID() const;
    PixelSize pixelSize() const;
    Size pointSize() const;
    /// What the X server's thread got for the capture since the first start that succeeded; {}
    /// when the server is not a local process this one may raise.
    PriorityApplied serverPriority() const;
    /// Whether the X server's thread holds its raised nice, from now on and for the captures
    /// started after: as the stream's own threads, only while the computer's cores are contended
    /// (on an idle computer the raised server only answered later). Held until told otherwise.
    void setServerRaised(bool raised);

    /// The capture size for a display of `width` x `height` pixels: each side times `scale`,
    /// truncated, then made even by dropping the lowest bit.
    static PixelSize pixelSizeFor(int64_t width, int64_t height, double scale);

    /// Set by the owner before the first `start`. `onFrame` runs on "vx.capture", `onAudio` on
    /// "vx.capture.audio", `onStop` on "vx.capture" when the X server ends the capture; the owner
    /// may destroy the capturer from `onStop`.
    std::function<void(const Frame&)> onFrame;
    std::function<void(const AudioSamples&)> onAudio;
    std::function<void(std::optional<DomainError>)> onStop;
    /// Optional, set before `start`: receives per frame the time spent reading the screen
    /// ("capture_read") and converting it ("capture_convert"), in µs; and, when looks found
    /// every picture held downstream, how long the capture waited for one to come back
    /// ("capture_picture_wait", from the first such look to the next one that had a picture).
    StageStats* stats = nullptr;

private:
    struct Stream;
    enum class Produced { frame, nothing, noPicture, failed };
    void watchServer(Stream& s);
    /// A hold on the latest capture's server, on "vx.capture.hold"; none once that process has
    /// ended, which is said once.
    std::unique_ptr<ServerPriorityHold> holdServer();
    /// Ends a stream that no longer runs.
    void discard(std::unique_ptr<Stream> s);
    Produced produce(Stream& s);

    std::string displayName_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    DispatchQueue queue_{"vx.capture"};
    // Converts pictures for "vx.capture", which waits for it: the pixel work of a whole picture
    // in the normal class at the encoder's nice, the look at the screen in the real-time class.
    DispatchQueue convertQueue_{"vx.convert"};
    // Takes the X server's nice, which starting its keeper makes slow, beside the capture.
    mutable DispatchQueue holdQueue_{"vx.capture.hold"};
    DispatchQueue audioQueue_{"vx.capture.audio"};

    mutable std::mutex infoLock_; // the settled values, read from any thread
    uint32_t displayID_ = 0;
    PixelSize pixelSize_;
    Size pointSize_{1, 1};
    PriorityApplied serverPriority_;
    // Kept from one start to the next, so that a restart on the same server leaves it as it is;
    // replaced on "vx.capture.hold".
    std::unique_ptr<ServerPriorityHold> serverHold_;
    // Touched only on "vx.capture.hold": whether a hold is wanted now, and the server of the
    // latest capture, which a hold let go of while the computer was calm is taken on again.
    bool serverRaised_ = true;
    std::optional<ServerProcess> captureServer_;
    bool serverGoneTold_ = false;

    // Touched only on "vx.capture".
    std::unique_ptr<Stream> stream_;
    std::optional<Config> streamConfig_;
};

} // namespace vx
