#pragma once
// The pictures of the focus layer: one region of a display captured on its own X connection
// (MIT-SHM for the pixels, DAMAGE for what changed), scaled so that its longer side is at most
// 1280 pixels, converted to NV12 and handed on with the region it shows. A picture goes out only
// when something in the region changed, and always first after `start` or `move`. The region
// moves without a new connection. The pointer is not drawn.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "VXHostKit/streaming/DomainError.h"
#include "VXWire/session/VXUnitRect.h"
#include "base/DispatchQueue.h"
#include "base/NV12Image.h"
#include "platform/capture/PixelRect.h"

namespace vx {

class FocusCapturer {
public:
    static constexpr int64_t maxSide = 1280;

    struct Frame {
        /// NV12, video range, BT.709. Held, it keeps its picture out of the pool.
        std::shared_ptr<const NV12Image> pixelBuffer;
        uint64_t capturedAtUs = 0; // host time base
        /// The region in force when the picture was delivered.
        VXUnitRect rect;
    };

    struct Size {
        double width = 1, height = 1;
    };
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Rect&, const Rect&) = default;
    };
    struct Geometry {
        Rect source; // in display points
        int64_t width = 0, height = 0;
        friend bool operator==(const Geometry&, const Geometry&) = default;
    };

    /// `displayName` selects the X server (empty: $DISPLAY).
    explicit FocusCapturer(std::string displayName = {});
    ~FocusCapturer();
    FocusCapturer(const FocusCapturer&) = delete;
    FocusCapturer& operator=(const FocusCapturer&) = delete;

    /// Stops any capture, then captures `rect` of the display `displayID` at up to `fps`
    /// pictures a second. A display that is not there leaves the capturer idle without error;
    /// X failures are returned (domain "vx.capture") and leave it idle too.
    std::expected<void, DomainError> start(uint32_t displayID, VXUnitRect rect, int64_t fps);
    /// Captures another region of the same display from the next picture on; nothing while idle.
    /// The region is taken even when the X server refuses it (the capture then ends).
    void move(VXUnitRect to);
    /// No picture is delivered after it returns.
    void stop();

    /// The region being captured; absent while idle, and after the X server went away.
    std::optional<VXUnitRect> rect() const;

    /// Set before `start`; runs on "vx.focus.capture", which may call `stop` or `move`.
    std::function<void(const Frame&)> onFrame;

    /// The source rectangle of `rect` on a display of `displayPoints` (each side raised to 2
    /// points) and the picture size: the longer side brought down to `maxSide`, never up; even
    /// sides of at least 2.
    static Geometry geometry(VXUnitRect rect, Size displayPoints, double pixelsPerPoint);
    /// The root-window pixels mirrored for `rect` of `monitor`: the geometry's source, shifted
    /// back inside the monitor where the 2-point minimum pushed it past an edge.
    static PixelRect sourcePixels(VXUnitRect rect, PixelRect monitor);

private:
    struct Stream;
    std::expected<void, DomainError> startHere(uint32_t displayID, VXUnitRect rect, int64_t fps);
    bool aim(Stream& s, VXUnitRect rect);
    void arm(uint64_t deadlineUs);
    void tick();
    void lose();

    std::string displayName_;
    DispatchQueue queue_{"vx.focus.capture"};
    mutable std::mutex lock_; // guards rect_
    std::optional<VXUnitRect> rect_;
    std::unique_ptr<Stream> stream_; // on the queue only
};

} // namespace vx
