#include "VXHostKit/streaming/FocusCapturer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <asio/steady_timer.hpp>

#include "VXHostKit/streaming/CaptureCadence.h"
#include "base/MonoClock.h"
#include "platform/capture/PixelConvert.h"
#include "platform/capture/X11ScreenGrabber.h"

namespace vx {

namespace {

DomainError captureError(const CaptureFailure& f) {
    return {"vx.capture", f.code, f.message};
}

// Pictures that may be held downstream at once.
constexpr uint32_t kPoolDepth = 3;

} // namespace

struct FocusCapturer::Stream {
    std::unique_ptr<X11ScreenGrabber> grabber;
    PixelRect monitor; // root window pixels
    PixelRect source;  // the mirrored part of the root window
    int32_t width = 0, height = 0;
    bool scaling = false;
    std::vector<uint8_t> scaled; // the source at the picture size, B,G,R,X
    std::unique_ptr<NV12Pool> pool;
    std::unique_ptr<asio::steady_timer> timer;
    CaptureCadence cadence{30, 0};
};

FocusCapturer::FocusCapturer(std::string displayName) : displayName_(std::move(displayName)) {}

FocusCapturer::~FocusCapturer() {
    stop();
    queue_.stop();
}

FocusCapturer::Geometry FocusCapturer::geometry(VXUnitRect rect, Size displayPoints,
                                                double pixelsPerPoint) {
    Rect source{rect.fx() * displayPoints.width, rect.fy() * displayPoints.height,
                std::max(rect.fw() * displayPoints.width, 2.0),
                std::max(rect.fh() * displayPoints.height, 2.0)};
    const double pw = source.width * pixelsPerPoint, ph = source.height * pixelsPerPoint;
    const double m = std::min(double(maxSide) / std::max(pw, ph), 1.0);
    auto side = [m](double v) {
        double r = std::round(v * m);
        // NaN and absurd sizes (a bad scale) end up at the 2-pixel floor.
        int64_t n = r > 0 && r < 0x1p40 ? int64_t(r) & ~int64_t(1) : 0;
        return n < 3 ? int64_t(2) : n;
    };
    return {source, side(pw), side(ph)};
}

PixelRect FocusCapturer::sourcePixels(VXUnitRect rect, PixelRect monitor) {
    const Geometry g = geometry(
        rect, {std::max(1.0, double(monitor.width)), std::max(1.0, double(monitor.height))}, 1.0);
    auto axis = [](double at, double size, int32_t extent) {
        int32_t side = std::clamp<int32_t>(int32_t(std::lround(size)), 1, std::max(extent, 1));
        int32_t origin = std::clamp<int32_t>(int32_t(std::floor(at)), 0, extent - side);
        return std::pair{origin, side};
    };
    auto [x, w] = axis(g.source.x, g.source.width, monitor.width);
    auto [y, h] = axis(g.source.y, g.source.height, monitor.height);
    return {monitor.x + x, monitor.y + y, w, h};
}

std::optional<VXUnitRect> FocusCapturer::rect() const {
    std::lock_guard lock(lock_);
    return rect_;
}

std::expected<void, DomainError> FocusCapturer::start(uint32_t displayID, VXUnitRect rect,
                                                      int64_t fps) {
    auto run = [&] { return startHere(displayID, rect, fps); };
    return queue_.isCurrent() ? run() : queue_.sync(run);
}

std::expected<void, DomainError> FocusCapturer::startHere(uint32_t displayID, VXUnitRect rect,
                                                          int64_t fps) {
    lose();
    auto grabber = X11ScreenGrabber::connect(displayName_);
    if (!grabber) return std::unexpected(captureError(grabber.error()));
    auto monitors = (*grabber)->monitors();
    if (!monitors) return std::unexpected(captureError(monitors.error()));
    auto found = std::find_if(monitors->begin(), monitors->end(),
                              [displayID](const X11Monitor& m) { return m.id == displayID; });
    if (found == monitors->end() || found->bounds.empty()) return {};

    auto s = std::make_unique<Stream>();
    s->grabber = std::move(*grabber);
    s->monitor = found->bounds;
    if (!aim(*s, rect))
        return std::unexpected(DomainError{"vx.capture", CaptureFailure::noDisplay,
                                           "a região de foco está fora da tela"});
    s->timer = std::make_unique<asio::steady_timer>(queue_.context());
    s->cadence = CaptureCadence(std::clamp<int64_t>(fps, 1, 1'000'000), MonoClock::nowUs());
    stream_ = std::move(s);
    {
        std::lock_guard lock(lock_);
        rect_ = rect;
    }
    arm(stream_->cadence.deadlineUs());
    return {};
}

bool FocusCapturer::aim(Stream& s, VXUnitRect rect) {
    const PixelRect source = sourcePixels(rect, s.monitor);
    const Geometry g = geometry(
        rect, {std::max(1.0, double(s.monitor.width)), std::max(1.0, double(s.monitor.height))},
        1.0);
    if (!s.grabber->watch(source)) return false;
    s.source = source;
    // A source one pixel larger than the picture (the picture's sides are even) is cut, not
    // resampled: resampling would soften the whole picture for one column.
    const int32_t w = int32_t(g.width), h = int32_t(g.height);
    s.scaling =
        source.width - w > 1 || source.height - h > 1 || source.width < w || source.height < h;
    if (s.scaling)
        s.scaled.resize(size_t(w) * size_t(h) * 4);
    else
        s.scaled = {};
    if (!s.pool || s.pool->width() != w || s.pool->height() != h)
        s.pool = std::make_unique<NV12Pool>(w, h, kPoolDepth);
    s.width = w;
    s.height = h;
    return true;
}

void FocusCapturer::move(VXUnitRect to) {
    auto run = [this, to] {
        if (!stream_) return;
        // A refused area leaves the mirror empty: the next picture fails and ends the capture.
        aim(*stream_, to);
        std::lock_guard lock(lock_);
        rect_ = to;
    };
    if (queue_.isCurrent())
        run();
    else
        queue_.sync(run);
}

void FocusCapturer::stop() {
    if (queue_.isCurrent())
        lose();
    else
        queue_.sync([this] { lose(); });
}

void FocusCapturer::lose() {
    {
        std::lock_guard lock(lock_);
        rect_.reset();
    }
    stream_.reset(); // cancels the timer and closes the X connection
}

void FocusCapturer::arm(uint64_t deadlineUs) {
    const uint64_t now = MonoClock::nowUs();
    Stream* s = stream_.get();
    s->timer->expires_after(std::chrono::microseconds(deadlineUs > now ? deadlineUs - now : 0));
    s->timer->async_wait([this, s](const std::error_code& ec) {
        if (ec || stream_.get() != s) return;
        tick();
    });
}

void FocusCapturer::tick() {
    Stream* s = stream_.get();
    const uint64_t next = s->cadence.advance(MonoClock::nowUs());
    // Every picture still held downstream: the changes wait in the server for the next tick.
    std::shared_ptr<NV12Image> picture = s->pool->acquire();
    if (picture) {
        const uint64_t capturedUs = MonoClock::nowUs();
        auto changes = s->grabber->update(false);
        if (!changes) {
            // The X server went away or refused the region: idle, as after a stop; the owner
            // sees no region and starts again if it still wants one.
            lose();
            return;
        }
        if (!changes->empty()) {
            const PixelRect whole{0, 0, s->width, s->height};
            const uint8_t* src = s->grabber->pixels();
            size_t stride = s->grabber->stride();
            if (s->scaling) {
                for (const PixelRect& r : *changes) {
                    const PixelRect p =
                        scaledRect(r, s->source.width, s->source.height, s->width, s->height);
                    if (!p.empty())
                        scaleBGRX(src, stride, s->source.width, s->source.height, s->scaled.data(),
                                  size_t(s->width) * 4, s->width, s->height, p);
                }
                src = s->scaled.data();
                stride = size_t(s->width) * 4;
            }
            // Pooled pictures rotate; converting the whole small picture is cheaper than
            // keeping what each one missed.
            convertBGRXToNV12(src, stride, whole, *picture);
            std::optional<VXUnitRect> region = rect();
            if (region && onFrame) {
                Frame frame{std::move(picture), capturedUs, *region};
                onFrame(frame);
            }
        }
    }
    // The callback may have stopped or moved the capture.
    if (stream_.get() == s) arm(next);
}

} // namespace vx
