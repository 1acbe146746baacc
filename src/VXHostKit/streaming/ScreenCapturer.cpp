#include "VXHostKit/streaming/ScreenCapturer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "VXHostKit/streaming/CaptureTrigger.h"
#include "base/MonoClock.h"
#include "base/TimerClock.h"
#include "platform/capture/PixelConvert.h"
#include "platform/capture/X11ScreenGrabber.h"
#include "platform/sched/ThreadPriority.h"

namespace vx {

namespace {

DomainError captureError(const CaptureFailure& f) {
    return {"vx.capture", f.code, f.message};
}

// Past this many separate rectangles a picture's backlog is kept as one bounding box.
constexpr size_t kMaxStaleRects = 32;
// Pixel work on this many pixels or more is done on the converter's thread, not the capture's.
constexpr int64_t kInlinePixels = 256 * 256;

// Numbers the captures of the process, so that a picture's changes name their predecessor.
std::atomic<uint64_t> captureCount{0};

} // namespace

// One running capture: the X connection with its mirror of the display, the pictures, and for
// each picture what changed on screen since it was last filled (pictures rotate, so a reused one
// lags behind by the frames produced while it was held downstream).
struct ScreenCapturer::Stream {
    std::unique_ptr<X11ScreenGrabber> grabber;
    std::unique_ptr<NV12Pool> pool;
    std::vector<std::vector<PixelRect>> stale; // per pool slot, in capture pixels
    std::vector<PixelRect> fresh;              // this tick's changes, in capture pixels
    PixelRect display;                         // in root window pixels
    int32_t width = 0, height = 0;             // capture size
    bool scaling = false;
    std::vector<uint8_t> scaled; // the display scaled to the capture size, B,G,R,X
    std::unique_ptr<CaptureTrigger> trigger;
    std::unique_ptr<asio::posix::stream_descriptor> server; // the X connection, watched
    bool showsCursor = true;
    bool failed = false;
    std::optional<uint64_t> heldSinceUs; // a look found every picture held downstream
    uint64_t id = ++captureCount;
    uint64_t frames = 0; // pictures handed on
    PulseMonitorCapture audio;
};

ScreenCapturer::ScreenCapturer(std::string displayName) : displayName_(std::move(displayName)) {
    ThreadPriority::raise(queue_, ThreadRole::latency);
    ThreadPriority::raise(convertQueue_, ThreadRole::throughput);
}

ScreenCapturer::~ScreenCapturer() {
    // An owner may destroy the capturer from `onStop`, on "vx.capture": the tick that called it
    // must then return without touching the capturer, and the queue ends its own thread.
    alive_->store(false);
    stop();
    queue_.stop();
    convertQueue_.stop();
    holdQueue_.stop();
    audioQueue_.stop();
}

ScreenCapturer::PixelSize ScreenCapturer::pixelSizeFor(int64_t width, int64_t height,
                                                       double scale) {
    auto side = [scale](int64_t v) -> int64_t {
        double scaled = std::trunc(double(v) * scale);
        if (!(scaled > 0)) return 0;
        if (scaled >= 0x1p62) return int64_t(1) << 62;
        return int64_t(scaled) & ~int64_t(1);
    };
    return {side(width), side(height)};
}

uint32_t ScreenCapturer::displayID() const {
    std::lock_guard lock(infoLock_);
    return displayID_;
}

ScreenCapturer::PixelSize ScreenCapturer::pixelSize() const {
    std::lock_guard lock(infoLock_);
    return pixelSize_;
}

ScreenCapturer::Size ScreenCapturer::pointSize() const {
    std::lock_guard lock(infoLock_);
    return pointSize_;
}

PriorityApplied ScreenCapturer::serverPriority() const {
    // A hold being taken is waited for.
    if (!holdQueue_.isCurrent()) holdQueue_.sync([] {});
    std::lock_guard lock(infoLock_);
    return serverPriority_;
}

void ScreenCapturer::setServerRaised(bool raised) {
    holdQueue_.async([this, raised] {
        if (raised == serverRaised_) return;
        serverRaised_ = raised;
        std::unique_ptr<ServerPriorityHold> hold;
        if (raised) hold = holdServer();
        // The hold let go of ends after the lock: its keeper may take a while to answer.
        std::lock_guard lock(infoLock_);
        std::swap(serverHold_, hold);
        if (raised && captureServer_)
            serverPriority_ = serverHold_ ? serverHold_->applied() : PriorityApplied{};
    });
}

std::unique_ptr<ServerPriorityHold> ScreenCapturer::holdServer() {
    if (!captureServer_) return nullptr;
    // The capture may outlive the process it connected to (a forwarder's listener that ended,
    // say) and its pid go to any other process: the raise is never aimed at that one.
    if (!captureServer_->stillRuns()) {
        if (!std::exchange(serverGoneTold_, true))
            std::fprintf(stderr,
                         "aviso: o processo do servidor X (pid %d) terminou; o nice do servidor X "
                         "não é mais aumentado por esta captura\n",
                         int(captureServer_->pid));
        return nullptr;
    }
    return ServerPriorityHold::take(*captureServer_);
}

std::expected<void, DomainError> ScreenCapturer::start(const Config& config,
                                                       std::optional<uint32_t> wanted) {
    auto run = [&]() -> std::expected<void, DomainError> {
        // Setting up is long work too (the screen's shared memory, the pictures, the keeper of
        // the server's nice forked from this large process): done by the converter, in the
        // normal class, while this thread waits.
        auto grabber = convertQueue_.sync([&] { return X11ScreenGrabber::connect(displayName_); });
        if (!grabber) return std::unexpected(captureError(grabber.error()));
        auto monitors = (*grabber)->monitors();
        if (!monitors) return std::unexpected(captureError(monitors.error()));
        if (monitors->empty())
            return std::unexpected(
                DomainError{"vx.capture", CaptureFailure::noDisplay, "nenhum display disponível"});
        // The main display is the primary monitor, which the list puts first.
        const uint32_t id = wanted.value_or(monitors->front().id);
        auto chosen = std::find_if(monitors->begin(), monitors->end(),
                                   [id](const X11Monitor& m) { return m.id == id; });
        const X11Monitor& display = chosen != monitors->end() ? *chosen : monitors->front();
        const PixelSize size =
            pixelSizeFor(display.bounds.width, display.bounds.height, config.scale);
        {
            std::lock_guard lock(infoLock_);
            displayID_ = display.id;
            pixelSize_ = size;
            pointSize_ = {std::max(1.0, double(display.bounds.width)),
                          std::max(1.0, double(display.bounds.height))};
        }
        if (!(config.scale > 0) || !std::isfinite(config.scale) || size.width < 2 ||
            size.height < 2 || size.width > 32766 || size.height > 32766) {
            return std::unexpected(
                DomainError{"vx.capture", CaptureFailure::invalidSize,
                            fmt::format("tamanho de captura inválido: {}x{} (escala {})",
                                        size.width, size.height, config.scale)});
        }
        if (auto ok = (*grabber)->watch(display.bounds); !ok)
            return std::unexpected(captureError(ok.error()));

        auto s = std::make_unique<Stream>();
        s->grabber = std::move(*grabber);
        s->display = display.bounds;
        s->width = int32_t(size.width);
        s->height = int32_t(size.height);
        // At scale 1 an odd display loses its last column or row instead of being resampled.
        s->scaling = config.scale != 1.0;
        const uint32_t depth = uint32_t(std::clamp<int64_t>(config.queueDepth, 1, 64));
        convertQueue_.sync([&] {
            if (s->scaling) s->scaled.resize(size_t(s->width) * size_t(s->height) * 4);
            s->pool = std::make_unique<NV12Pool>(s->width, s->height, depth);
        });
        s->stale.assign(depth, {PixelRect{0, 0, s->width, s->height}});
        s->showsCursor = config.showsCursor;
        Config settled = config;
        settled.fps = std::clamp<int64_t>(config.fps, 1, 1'000'000);
        // A descriptor of our own: the watch closes it, the X connection keeps its own.
        const int fd = dup(s->grabber->descriptor());
        if (fd < 0)
            return std::unexpected(DomainError{"vx.capture", CaptureFailure::connectionLost,
                                               "conexão com o servidor X indisponível"});
        s->server = std::make_unique<asio::posix::stream_descriptor>(queue_.context(), fd);
        if (config.audio) {
            PulseMonitorCapture::Options sound;
            sound.server = config.soundServer;
            auto started = s->audio.start(
                [this](AudioSamples chunk) {
                    audioQueue_.async([this, chunk = std::move(chunk)] {
                        if (onAudio) onAudio(chunk);
                    });
                },
                sound);
            if (!started)
                std::fprintf(stderr, "aviso: captura de som indisponível (%s); o vídeo continua\n",
                             started.error().c_str());
        }
        Stream* raw = s.get();
        s->trigger =
            std::make_unique<CaptureTrigger>(TimerClock::system(queue_), settled.fps, [this, raw] {
                const auto alive = alive_;
                const Produced made = produce(*raw);
                // The callbacks may have destroyed the capturer, or stopped or restarted it.
                if (!alive->load() || stream_.get() != raw) return CaptureTrigger::Outcome::gone;
                if (made == Produced::failed) return CaptureTrigger::Outcome::stop;
                // Replies read during the look may have brought events along.
                if (raw->grabber->hasNews(raw->showsCursor)) raw->trigger->changed();
                switch (made) {
                case Produced::frame:
                    return CaptureTrigger::Outcome::frame;
                case Produced::noPicture:
                    return CaptureTrigger::Outcome::noPicture;
                default:
                    return CaptureTrigger::Outcome::nothing;
                }
            });
        // Beside the capture, which does not wait for a keeper to start: taken before the hold
        // it replaces lets go.
        holdQueue_.async([this, server = s->grabber->serverProcess()] {
            if (server != captureServer_) serverGoneTold_ = false;
            captureServer_ = server;
            // While the computer is calm the server is left as it is: the nice it gets is said
            // when a load takes it.
            if (!serverRaised_) {
                std::unique_ptr<ServerPriorityHold> none;
                std::lock_guard lock(infoLock_);
                std::swap(serverHold_, none);
                return;
            }
            std::unique_ptr<ServerPriorityHold> hold = holdServer();
            const PriorityApplied applied = hold ? hold->applied() : PriorityApplied{};
            std::lock_guard lock(infoLock_);
            std::swap(serverHold_, hold);
            serverPriority_ = applied;
        });
        discard(std::exchange(stream_, std::move(s)));
        streamConfig_ = settled;
        // The pointer moves without an event: while it is drawn, it is looked for each interval.
        raw->trigger->start(raw->showsCursor);
        watchServer(*raw);
        return {};
    };
    return queue_.isCurrent() ? run() : queue_.sync(run);
}

void ScreenCapturer::stop() {
    auto run = [this] {
        if (!stream_) return;
        stream_->audio.stop();
        discard(std::move(stream_));
    };
    if (queue_.isCurrent())
        run();
    else
        queue_.sync(run);
    // Sound chunks already queued are delivered before stop returns, none after.
    if (!audioQueue_.isCurrent()) audioQueue_.sync([] {});
}

void ScreenCapturer::setFrameRate(int64_t fps) {
    auto run = [this, fps] {
        if (!stream_ || !streamConfig_) return;
        const int64_t rate = std::clamp<int64_t>(fps, 1, 1'000'000);
        if (rate == streamConfig_->fps) return;
        streamConfig_->fps = rate;
        stream_->trigger->setRate(rate);
    };
    if (queue_.isCurrent())
        run();
    else
        queue_.sync(run);
}

void ScreenCapturer::setShowsCursor(bool on) {
    auto run = [this, on] {
        if (!stream_ || !streamConfig_ || streamConfig_->showsCursor == on) return;
        streamConfig_->showsCursor = on;
        stream_->showsCursor = on;
        stream_->trigger->setPolling(on);
        // Drawn from now on, or taken away: either way the pointer's place is a change.
        stream_->trigger->changed();
    };
    if (queue_.isCurrent())
        run();
    else
        queue_.sync(run);
}

void ScreenCapturer::discard(std::unique_ptr<Stream> s) {
    if (!s) return;
    // The timer and the watch belong to this thread's loop; the screen's shared memory and the
    // pictures, whose unmapping flushes every core's TLB page by page, go in the normal class.
    s->trigger.reset();
    s->server.reset();
    convertQueue_.sync([&] { s.reset(); });
}

void ScreenCapturer::watchServer(Stream& s) {
    Stream* watched = &s;
    s.server->async_wait(asio::posix::stream_descriptor::wait_read,
                         [this, watched](const std::error_code& ec) {
                             if (ec || stream_.get() != watched || watched->failed) return;
                             if (watched->grabber->hasNews(watched->showsCursor))
                                 watched->trigger->changed();
                             // A broken connection stays readable: the look that follows
                             // reports it.
                             if (!watched->grabber->broken()) watchServer(*watched);
                         });
}

ScreenCapturer::Produced ScreenCapturer::produce(Stream& s) {
    std::shared_ptr<NV12Image> picture = s.pool->acquire();
    if (!picture) { // every picture is still held downstream
        if (!s.heldSinceUs) s.heldSinceUs = MonoClock::nowUs();
        return Produced::noPicture;
    }
    const uint64_t capturedUs = MonoClock::nowUs();
    if (s.heldSinceUs) {
        if (stats) stats->record("capture_picture_wait", capturedUs - *s.heldSinceUs);
        s.heldSinceUs.reset();
    }
    // Past half the picture, one conversion of the whole is cheaper than many small ones.
    const PixelRect whole{0, 0, s.width, s.height};
    auto mostOfPicture = [&](int64_t area) { return area * 2 >= whole.area(); };
    // A whole picture's conversion takes the capture's real-time thread long enough, on a large
    // or scaled screen, for the kernel to demote it (it never blocks meanwhile when the server
    // copies faster than it converts), and the desktop waits for that core all along: the pixel
    // work of a big change goes to the converter, which runs in the normal class, while this
    // thread waits for it, for the server, or for both. Nothing is copied on the way: the converter
    // reads the grabber's mirror and writes the picture, as this thread did.
    NV12Image& target = *picture;
    uint64_t convertUs = 0; // the converter's time on this picture; read once it is done
    bool handedOver = false;
    // When the whole picture is to be converted, each band of rows goes to the converter as soon
    // as the grabber has it, while the server copies the next. -1 while not converting ahead.
    int32_t convertedRows = -1;
    auto convertAhead = [&](const std::vector<PixelRect>& changed, int32_t rows) {
        if (convertedRows < 0) {
            int64_t area = 0;
            for (const PixelRect& r : s.stale[picture->slot()])
                area += r.area();
            for (const PixelRect& r : changed)
                area += r.intersection(whole).area();
            if (!mostOfPicture(area)) return;
            convertedRows = 0;
        }
        const int32_t upTo = std::min(rows, s.height) & ~1;
        if (upTo <= convertedRows) return;
        const PixelRect band{0, convertedRows, s.width, upTo - convertedRows};
        convertQueue_.async([pixels = s.grabber->pixels(), stride = s.grabber->stride(), band,
                             &target, &convertUs] {
            const uint64_t startUs = MonoClock::nowUs();
            convertBGRXToNV12(pixels, stride, band, target);
            convertUs += MonoClock::nowUs() - startUs;
        });
        handedOver = true;
        convertedRows = upTo;
    };
    // By reference: no copy of the lambda's state on the heap each frame.
    auto changes = s.scaling ? s.grabber->update(s.showsCursor)
                             : s.grabber->update(s.showsCursor, std::ref(convertAhead));
    // The converter is done with the picture and the mirror before either is touched again.
    if (handedOver && (!changes || changes->empty())) convertQueue_.sync([] {});
    if (!changes) {
        s.failed = true;
        // A copy: the owner may destroy the capturer, and with it this member, from the call.
        if (auto stopped = onStop) stopped(captureError(changes.error()));
        return Produced::failed;
    }
    if (changes->empty()) return Produced::nothing; // idle screen: no frame
    const uint64_t readUs = MonoClock::nowUs();

    s.fresh.clear();
    int64_t scaledArea = 0;
    for (const PixelRect& r : *changes) {
        PixelRect p = s.scaling
                          ? scaledRect(r, s.display.width, s.display.height, s.width, s.height)
                          : r.intersection(whole);
        if (p.empty()) continue;
        if (s.scaling) scaledArea += p.area();
        s.fresh.push_back(p);
    }
    const uint8_t* source = s.scaling ? s.scaled.data() : s.grabber->pixels();
    const size_t sourceStride = s.scaling ? size_t(s.width) * 4 : s.grabber->stride();

    // Bring this picture up to date: what changed now plus what it missed while held.
    std::vector<PixelRect>& lag = s.stale[picture->slot()];
    lag.insert(lag.end(), s.fresh.begin(), s.fresh.end());
    int64_t area = 0;
    for (const PixelRect& r : lag)
        area += r.area();
    auto fill = [&] {
        const uint64_t startUs = MonoClock::nowUs();
        if (s.scaling)
            for (const PixelRect& p : s.fresh)
                scaleBGRX(s.grabber->pixels(), s.grabber->stride(), s.display.width,
                          s.display.height, s.scaled.data(), size_t(s.width) * 4, s.width, s.height,
                          p);
        if (convertedRows >= 0) {
            if (convertedRows < s.height)
                convertBGRXToNV12(source, sourceStride,
                                  {0, convertedRows, s.width, s.height - convertedRows}, target);
        } else if (mostOfPicture(area)) {
            convertBGRXToNV12(source, sourceStride, whole, target);
        } else {
            for (const PixelRect& r : lag)
                convertBGRXToNV12(source, sourceStride, r, target);
        }
        convertUs += MonoClock::nowUs() - startUs;
    };
    // After the bands handed over (in their order), or when big; a small change, as typing
    // makes, is converted here at once.
    if (handedOver || scaledArea + area >= kInlinePixels)
        convertQueue_.sync(fill);
    else
        fill();
    lag.clear();
    for (uint32_t slot = 0; slot < s.stale.size(); ++slot) {
        if (slot == picture->slot()) continue;
        auto& other = s.stale[slot];
        other.insert(other.end(), s.fresh.begin(), s.fresh.end());
        if (other.size() > kMaxStaleRects) {
            PixelRect box;
            for (const PixelRect& r : other)
                box = box.united(r);
            other.assign(1, box);
        }
    }

    // The picture now shows the screen as it is: it differs from the previous frame's picture
    // where the screen changed since that frame.
    NV12Image::Changes& told = picture->changes();
    told.capture = s.id;
    told.sequence = ++s.frames;
    told.areas.clear();
    for (const PixelRect& r : s.fresh)
        told.areas.push_back({r.x, r.y, r.width, r.height});

    if (stats) {
        // Bands converted while fetching ran beside the read: they count as conversion only.
        stats->record("capture_read", readUs - capturedUs);
        stats->record("capture_convert", convertUs);
    }

    Frame frame;
    frame.pixelBuffer = std::move(picture);
    frame.pts = MediaTime::microseconds(int64_t(capturedUs));
    frame.capturedAtUs = MonoClock::us(frame.pts);
    std::vector<Rect> rects;
    rects.reserve(changes->size());
    for (const PixelRect& r : *changes)
        rects.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
    frame.dirtyRectCount = int64_t(rects.size());
    frame.dirtyRects = std::move(rects);
    frame.dirtyRectSpace = {std::max(1.0, double(s.display.width)),
                            std::max(1.0, double(s.display.height))};
    if (onFrame) onFrame(frame);
    return Produced::frame;
}

} // namespace vx
