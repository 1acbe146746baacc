// How long a small change on the screen takes to reach a viewer's decoded picture, and how many
// bytes it costs: our daemon read by our device over QUIC, against X0tigervnc (the X screen
// scraper) read by our RFB viewer, in one run on one Xvfb, one server at a time.
//
//   latency_bench [--changes N] [--delta-codec lz4|lzfse] [--load N] [--build [N]]
//
// --load N keeps N cores busy (as many processes spinning) for the whole run, to see the tails
// on a machine that has other work. --build adds the work a user's computer has: a C++ file
// compiled in a loop by N processes (the cores and half as many again by default), started
// 30 s before the first row so that the load average has risen when it is reported.
//
// The change: a window of ours toggles a 64x64 patch between two text-like patterns; t0 is when
// the X server has carried out the draw (a round trip after it). A change is seen when the
// viewer's picture of the patch is the new pattern: exactly for RFB, the closer of the old and
// the new for our decoded picture. Changes come 200 ms apart plus 0-17 ms at random, so that they
// do not lock to a capture tick. Rows: a quiet screen, and a busy one (a window scrolling text over
// 1920x600 every 16 ms); ours as H.264 and in delta mode; on the quiet screen also a 200x100
// repaint of new text beside the patch (the patch's two patterns recur, which a compressor with
// a history of earlier updates can point back to; new text cannot be); the floor is the same
// change polled with GetImage on the X server. A session's first changes on the quiet screen
// are a row apart (a new stream's first pictures take fresh memory).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BenchSupport.h"
#include "BuildLoad.h"
#include "GlyphInk.h"
#include "VXWire/session/VXCapabilities.h"
#include "base/MonoClock.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/VideoDecoder.h"
#include "hostproto/endtoend/XPixmapWindow.h"
#include "platform/capture/PixelConvert.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/RfbClient.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

using namespace vx;
using bench::loadAverage;
using test::bannerHostKey;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
/// Where a change happens, below the busy area: the 64x64 patch, toggled between two patterns,
/// and a 200x100 repaint beside it with new text every time (nothing a compressor's history of
/// earlier updates can point back to).
struct Spot {
    int x, y, w, h;
};
constexpr Spot kSpots[] = {{928, 800, 64, 64}, {1040, 800, 200, 100}};
constexpr int kPatch = 0, kRepaint = 1;
constexpr int kBusyHeight = 600;
constexpr int kTextX = 240, kTextY = 660, kTextW = 640, kTextH = 360;
const std::string kToken = "bench-latencia";
/// A session's first changes on the quiet screen are a row of their own, before the rows of the
/// quiet screen: each of a new stream's first 16 pictures takes fresh memory (the encoder's
/// reference picture, the decoder's tables for it), and on a virtual machine that hands freed
/// memory back to its host a fresh page costs some 15 µs, 10 ms a picture in all. The rows after
/// them show what a change costs in a session under way.
constexpr int kFirstChanges = 20;
/// The region coder of the delta rows (--delta-codec).
std::string deltaCodec = "lz4";

/// B,G,R,X rows of a text-like picture.
std::vector<uint8_t> textPicture(int w, int h, uint32_t seed, int rowOffset = 0) {
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = glyphInk(uint32_t(x), uint32_t(y + rowOffset), seed);
            uint8_t* o = &p[(size_t(y) * size_t(w) + size_t(x)) * 4];
            o[0] = uint8_t(c);
            o[1] = uint8_t(c >> 8);
            o[2] = uint8_t(c >> 16);
            o[3] = 0;
        }
    return p;
}

/// Runs in its own process: a window over the top 1920x600 whose text scrolls up 8 rows every
/// 16 ms, a new strip entering at the bottom.
int scroll(const char* display) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t win = xcb_generate_id(c);
    const uint32_t values[] = {0xF0F0F0, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, kWidth, kBusyHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    const uint32_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    constexpr int kStrip = 8;
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0;; ++frame) {
        const auto strip = textPicture(kWidth, kStrip, 3, frame * kStrip);
        xcb_copy_area(c, win, win, gc, 0, kStrip, 0, 0, kWidth, kBusyHeight - kStrip);
        for (int y = 0; y < kStrip; y += 2)
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, kWidth, 2, 0,
                          int16_t(kBusyHeight - kStrip + y), 0, 24, uint32_t(kWidth * 2 * 4),
                          &strip[size_t(y) * kWidth * 4]);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 0;
        next += 16ms;
        std::this_thread::sleep_until(next);
    }
}

/// Runs in its own process: one core kept busy until the bench ends.
int spin() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    volatile uint64_t n = 0;
    for (;;)
        n = n + 1;
}

/// The screen as the X server has it, 0x00RRGGBB.
std::vector<uint32_t> screenshot(xcb_connection_t* c, xcb_window_t root, int x, int y, int w,
                                 int h) {
    std::vector<uint32_t> out;
    auto* r = xcb_get_image_reply(c,
                                  xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(x),
                                                int16_t(y), uint16_t(w), uint16_t(h), ~0u),
                                  nullptr);
    if (!r) return out;
    const auto* d = reinterpret_cast<const uint32_t*>(xcb_get_image_data(r));
    if (size_t(xcb_get_image_data_length(r)) >= size_t(w) * size_t(h) * 4) {
        out.assign(d, d + size_t(w) * size_t(h));
        for (uint32_t& p : out)
            p &= 0xFFFFFF;
    }
    free(r);
    return out;
}

double luma(uint32_t rgb) {
    return 0.2126 * double(rgb >> 16 & 255) + 0.7152 * double(rgb >> 8 & 255) +
           0.0722 * double(rgb & 255);
}

// ---------------------------------------------------------------------------------------------
// One row: the changes, when each was seen, what it cost.

struct Sample {
    double ms = 0;
    uint64_t bytes = 0;
    /// Stages, in ms, in the order of the row's stage names.
    std::vector<double> stages;
};

struct Row {
    std::string name;
    std::vector<std::string> stageNames;
    std::vector<Sample> samples;
    int missed = 0;
    std::string dropped; // why the row has no figures
    std::string note;    // printed under the row
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
    return v[i];
}

/// What a viewer under test offers the change loop.
struct Watch {
    /// Arms the watch for a change at `spot` from `before` to `after` (0x00RRGGBB), just before it
    /// is drawn.
    std::function<void(int spot, const std::vector<uint32_t>& before,
                       const std::vector<uint32_t>& after)>
        arm;
    /// Waits up to `limit` for the armed picture; the stages (absolute MonoClock µs) or nothing.
    std::function<std::optional<std::vector<uint64_t>>(std::chrono::milliseconds limit)> wait;
    /// Bytes received so far.
    std::function<uint64_t()> bytes;
};

class Screen {
public:
    Screen() : x_(kWidth, kHeight) {
        if (!x_.ok()) return;
        painter_ = std::make_unique<test::XPainter>(x_.display());
        if (!painter_->ok()) return;
        background_ = painter_->window({0, 0, kWidth, kHeight}, 0xF0F0F0);
        // A page of text beside the patch on a plain desktop.
        painter_->put(background_, {kTextX, kTextY, kTextW, kTextH},
                      textPicture(kTextW, kTextH, 1));
        for (int k : {kPatch, kRepaint}) {
            const Spot& s = kSpots[k];
            windows_[k] = painter_->window({s.x, s.y, s.w, s.h}, 0xF0F0F0);
            shown_[k] = textPicture(s.w, s.h, uint32_t(11 + 10 * k));
            painter_->put(windows_[k], {0, 0, s.w, s.h}, shown_[k]);
        }
        other_ = textPicture(kSpots[kPatch].w, kSpots[kPatch].h, 12);
        painter_->movePointer(kWidth - 1, kHeight - 1);
        painter_->sync();
        conn_ = xcb_connect(x_.display().c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    ~Screen() {
        if (conn_) xcb_disconnect(conn_);
    }

    bool ok() const { return painter_ && painter_->ok() && !xcb_connection_has_error(conn_); }
    const std::string& display() const { return x_.display(); }
    pid_t serverPid() const { return x_.pid(); }

    /// What `spot` shows now, as 0x00RRGGBB.
    std::vector<uint32_t> shown(int spot) const { return rgb(shown_[spot]); }

    /// Makes the next picture of `spot` (the patch's other pattern, or new text for the repaint);
    /// returns it as 0x00RRGGBB.
    std::vector<uint32_t> prepare(int spot) {
        const Spot& s = kSpots[spot];
        next_ = spot == kPatch ? other_ : textPicture(s.w, s.h, seed_++);
        return rgb(next_);
    }

    /// Draws the prepared picture at `spot`; returns when the X server has done it.
    uint64_t draw(int spot) {
        painter_->put(windows_[spot], {0, 0, kSpots[spot].w, kSpots[spot].h}, next_);
        painter_->sync();
        const uint64_t t = MonoClock::nowUs();
        if (spot == kPatch) std::swap(other_, shown_[spot]);
        shown_[spot] = std::move(next_);
        return t;
    }

    std::vector<uint32_t> grab(int x, int y, int w, int h) {
        return screenshot(conn_, root_, x, y, w, h);
    }

    void movePointer(int x, int y) {
        painter_->movePointer(x, y);
        painter_->sync();
    }

private:
    test::XvfbServer x_;
    std::unique_ptr<test::XPainter> painter_;
    static std::vector<uint32_t> rgb(const std::vector<uint8_t>& bgrx) {
        std::vector<uint32_t> out(bgrx.size() / 4);
        for (size_t k = 0; k < out.size(); ++k)
            out[k] = uint32_t(bgrx[k * 4]) | uint32_t(bgrx[k * 4 + 1]) << 8 |
                     uint32_t(bgrx[k * 4 + 2]) << 16;
        return out;
    }

    uint32_t background_ = 0, windows_[2] = {};
    /// B,G,R,X of each spot's picture; the patch's other pattern; the picture about to be drawn.
    std::vector<uint8_t> shown_[2], other_, next_;
    uint32_t seed_ = 100;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
};

/// The changes of one row at `spot`: `count` of them, each waited for; stage times relative to t0.
void measure(Screen& screen, Watch& watch, int spot, int count, Row& row) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> extra(0, 17);
    for (int i = 0; i < count; ++i) {
        const std::vector<uint32_t> before = screen.shown(spot), after = screen.prepare(spot);
        const uint64_t bytesBefore = watch.bytes();
        watch.arm(spot, before, after);
        const uint64_t t0 = screen.draw(spot);
        auto seen = watch.wait(2s);
        std::this_thread::sleep_until(
            std::chrono::steady_clock::now() +
            std::chrono::microseconds(int64_t(t0 + 200'000 + uint64_t(extra(random)) * 1000) -
                                      int64_t(MonoClock::nowUs())));
        if (!seen) {
            ++row.missed;
            continue;
        }
        Sample s;
        s.ms = (double(seen->back()) - double(t0)) / 1000;
        s.bytes = watch.bytes() - bytesBefore;
        uint64_t from = t0;
        for (uint64_t at : *seen) {
            s.stages.push_back((double(at) - double(from)) / 1000);
            from = at;
        }
        row.samples.push_back(std::move(s));
    }
}

// ---------------------------------------------------------------------------------------------
// Ours: the daemon of this build, our device in this process.

// How many times the capture waited for a picture held downstream to come back, summed over the
// daemon's periodic reports ("capture_picture_wait: n=...").
int64_t pictureWaits(const std::string& out) {
    int64_t n = 0;
    const std::string key = "capture_picture_wait: n=";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
        n += std::atoll(out.c_str() + at + key.size());
    return n;
}

// The daemon's delta decisions so far, from the newest window record of its metrics log: "delta"
// for the deltas, each reason of a full frame by its name, and "n" for how many such records the
// log holds.
std::map<std::string, double> deltaDecisions(const std::string& out) {
    std::map<std::string, double> found;
    const std::string key = "\n   métricas: ";
    const size_t at = out.find(key);
    if (at == std::string::npos) return found;
    const std::string path = out.substr(at + key.size(), out.find('\n', at + 1) - at - key.size());
    std::ifstream in(path);
    std::string line;
    double records = 0;
    while (std::getline(in, line)) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || !record.contains("delta_policy_deltas_total") ||
            !record["delta_policy_deltas_total"].is_number())
            continue;
        found.clear();
        found["n"] = ++records;
        found["delta"] = record["delta_policy_deltas_total"].get<double>();
        for (const auto& [name, value] : record.items()) {
            const std::string prefix = "delta_full_", suffix = "_total";
            if (name.starts_with(prefix) && name.ends_with(suffix) && value.is_number())
                found[name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())] =
                    value.get<double>();
        }
    }
    return found;
}

/// What the delta session decided between two readings, as a note.
std::string decisionsNote(const std::map<std::string, double>& before,
                          const std::map<std::string, double>& after) {
    if (after.empty()) return "the daemon's metrics log gave no delta decisions";
    auto count = [&](const std::string& k) {
        const auto a = after.find(k), b = before.find(k);
        return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
    };
    std::string note = fmt::format("delta session's decisions during the row: {:.0f} deltas; "
                                   "full frames by rule:",
                                   count("delta"));
    for (const auto& [k, v] : after)
        if (k != "n" && k != "delta" && count(k) > 0)
            note += fmt::format(" {} {:.0f}", k, count(k));
    return note;
}

struct OurViewer {
    std::mutex lock;
    std::condition_variable changed;
    /// Video-range BT.709 luma, as the decoder hands it out, of the spot before and after.
    std::vector<double> targetLuma[2];
    int armedSpot = kPatch;
    bool armed = false;
    std::optional<std::vector<uint64_t>> seen;
    /// Changes seen through a delta rather than a decoded H.264 frame.
    int seenByDelta = 0;
    /// The media frame (H.264 access unit or delta frame) that showed each change, in bytes.
    std::vector<double> frameBytes;
    bool keepLatest = false;
    std::optional<device::Picture> latest;

    // On the device's queue.
    void picture(const device::Picture& p, const device::Device::Arrival& a) {
        std::lock_guard g(lock);
        if (keepLatest) latest = p;
        const Spot& s = kSpots[armedSpot];
        if (!armed || p.width < s.x + s.w || p.height < s.y + s.h) return;
        double distance[2] = {0, 0};
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                const double v = p.y[size_t(s.y + y) * size_t(p.width) + size_t(s.x + x)];
                for (int k = 0; k < 2; ++k)
                    distance[k] += std::abs(v - targetLuma[k][size_t(y * s.w + x)]);
            }
        if (distance[1] < distance[0]) {
            seen =
                std::vector<uint64_t>{a.captureTsUs, a.firstPacketUs, a.completedUs, a.decodedUs};
            seenByDelta += a.delta ? 1 : 0;
            frameBytes.push_back(double(a.bytes));
            armed = false;
            changed.notify_all();
        }
    }

    void arm(int spot, const std::vector<uint32_t>& before, const std::vector<uint32_t>& after) {
        std::lock_guard g(lock);
        seen.reset();
        armedSpot = spot;
        for (int k = 0; k < 2; ++k) {
            targetLuma[k].clear();
            for (uint32_t rgb : k == 0 ? before : after)
                targetLuma[k].push_back(16 + luma(rgb) * 219 / 255);
        }
        armed = true;
    }
};

/// Rows of the 64x64 patch keep the names they had before the repaint was measured.
std::string rowName(const std::string& server, bool busy, int spot) {
    return server + (busy ? ", busy" : ", quiet") + (spot == kPatch ? " screen" : ", 200x100");
}
std::string firstRowName(const std::string& server) {
    return fmt::format("{}, quiet, first {}", server, kFirstChanges);
}

/// Our daemon in H.264 mode, or in delta mode (`--delta on`, the device announcing deltas).
void runOurs(Screen& screen, bool delta, bool busy, int changes, std::vector<Row>& rows,
             const std::function<std::unique_ptr<test::ChildProcess>()>& startBusy) {
    const std::vector<std::string> stages = {"change→capture", "capture→1st packet",
                                             "1st→last packet",
                                             delta ? "last packet→shown" : "last packet→decoded"};
    const std::string server = delta ? "ours delta" : "ours H.264";
    // The repaint is measured on the quiet screen only.
    const std::vector<int> spots =
        busy ? std::vector<int>{kPatch} : std::vector<int>{kPatch, kRepaint};
    std::vector<Row> out;
    for (int spot : spots)
        out.push_back(Row{rowName(server, busy, spot), stages, {}, 0, {}, {}});
    const Row& row = out[0];
    auto drop = [&](const std::string& why) {
        for (Row& r : out) {
            r.dropped = why;
            rows.push_back(r);
        }
    };
    test::DaemonProcess::Options options;
    options.display = screen.display();
    options.args = {"--token", kToken};
    if (delta)
        options.args.insert(options.args.end(), {"--delta", "on", "--delta-codec", deltaCodec});
    test::DaemonProcess daemon(VX_DAEMON, options);
    const auto hostKey = daemon.ok() ? bannerHostKey(daemon) : std::nullopt;
    if (!hostKey) return drop("the daemon did not start: " + daemon.err());
    test::TempDir state;
    device::DeviceOptions o;
    o.port = daemon.port();
    o.token = kToken;
    o.hostKey = *hostKey;
    o.stateDir = state.path();
    o.frames = int64_t(1) << 40;
    o.timeoutSeconds = 600;
    if (delta) o.capabilities = {std::string(VXCapabilities::mediaDeltaV1)};
    OurViewer viewer;
    viewer.keepLatest = true;
    device::Device dev(
        o, [](const std::string&) {},
        [](const std::string& line) { fmt::print(stderr, "device: {}\n", line); });
    dev.onPicture = [&](const device::Picture& p, const device::Device::Arrival& a) {
        viewer.picture(p, a);
    };
    std::thread runner([&] {
        auto outcome = dev.run();
        if (!outcome.ok) fmt::print(stderr, "device: {}\n", outcome.reason);
    });
    // The check: once the stream has settled, the decoded picture against the X server's.
    std::this_thread::sleep_for(2500ms);
    const auto reference = screen.grab(0, 0, kWidth, kHeight);
    std::optional<double> psnr;
    {
        std::lock_guard g(viewer.lock);
        viewer.keepLatest = false;
        if (viewer.latest && viewer.latest->width == kWidth && viewer.latest->height == kHeight) {
            const auto rgb = device::toRGB(*viewer.latest);
            double sum = 0;
            for (size_t i = 0; i < reference.size(); ++i) {
                const double d = luma(uint32_t(rgb[i * 3]) << 16 | uint32_t(rgb[i * 3 + 1]) << 8 |
                                      rgb[i * 3 + 2]) -
                                 luma(reference[i]);
                sum += d * d;
            }
            const double mse = sum / double(reference.size());
            psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
        }
        viewer.latest.reset();
    }
    if (!psnr || *psnr < 35) {
        dev.stop();
        runner.join();
        return drop(
            psnr ? fmt::format("decoded picture at {:.1f} dB luma PSNR of the screen (< 35)", *psnr)
                 : std::string("no decoded picture"));
    }
    fmt::print("  {}: picture checked, luma PSNR {:.1f} dB\n", row.name, *psnr);
    {
        auto animation = busy ? startBusy() : nullptr;
        if (busy) std::this_thread::sleep_for(500ms);
        Watch watch;
        watch.arm = [&](int spot, const std::vector<uint32_t>& before,
                        const std::vector<uint32_t>& after) { viewer.arm(spot, before, after); };
        watch.wait = [&](std::chrono::milliseconds limit) {
            std::unique_lock g(viewer.lock);
            viewer.changed.wait_for(g, limit, [&] { return viewer.seen.has_value(); });
            viewer.armed = false;
            return viewer.seen;
        };
        watch.bytes = [&] { return dev.counters().bytesReceived; };
        // Where each row's time went, thread by thread, as the kernel counted it.
        std::pair<bench::ThreadTimes, bench::ThreadTimes> timesBefore;
        auto startTimes = [&] {
            timesBefore = {bench::ThreadTimes::read(daemon.pid()),
                           bench::ThreadTimes::read(screen.serverPid())};
        };
        auto timesNote = [&](int changes) {
            return fmt::format(
                "per change, run/wait ms and runs of each thread: {}; X server: {}",
                bench::ThreadTimes::read(daemon.pid()).since(timesBefore.first, changes),
                bench::ThreadTimes::read(screen.serverPid()).since(timesBefore.second, changes));
        };
        if (!busy) {
            Row first{firstRowName(server), stages, {}, 0, {}, {}};
            startTimes();
            measure(screen, watch, kPatch, kFirstChanges, first);
            first.note = timesNote(kFirstChanges);
            rows.push_back(std::move(first));
        }
        for (size_t i = 0; i < spots.size(); ++i) {
            {
                std::lock_guard g(viewer.lock);
                viewer.seenByDelta = 0;
                viewer.frameBytes.clear();
            }
            const auto decisionsBefore =
                delta ? deltaDecisions(daemon.out()) : std::map<std::string, double>();
            startTimes();
            measure(screen, watch, spots[i], changes, out[i]);
            const std::string times = timesNote(changes);
            std::string decisions;
            if (delta) {
                // The daemon writes its counters every 5 s: wait for a record after the row.
                auto records = [](const std::map<std::string, double>& m) {
                    const auto it = m.find("n");
                    return it == m.end() ? 0.0 : it->second;
                };
                auto after = deltaDecisions(daemon.out());
                for (int k = 0; k < 70 && records(after) <= records(decisionsBefore); ++k) {
                    std::this_thread::sleep_for(100ms);
                    after = deltaDecisions(daemon.out());
                }
                decisions = decisionsNote(decisionsBefore, after);
            }
            std::lock_guard g(viewer.lock);
            // What the frame itself weighs, beside the bytes on the wire.
            out[i].note = fmt::format("frame showing the change: {:.0f} bytes (median)",
                                      percentile(viewer.frameBytes, .5));
            if (delta)
                out[i].note += fmt::format("; {} of {} changes seen through a delta\n      {}",
                                           viewer.seenByDelta, out[i].samples.size(), decisions);
            out[i].note += "\n      " + times;
        }
        fmt::print(
            "  {}: times the capture waited for a free picture (daemon's reports so far): {}\n",
            server, pictureWaits(daemon.out()));
    }
    dev.stop();
    runner.join();
    rows.insert(rows.end(), out.begin(), out.end());
}

// ---------------------------------------------------------------------------------------------
// VNC: X0tigervnc read by our RFB viewer.

const char* kVncProgram = "X0tigervnc";

std::vector<std::string> vncArgs(const std::string& display, uint16_t port) {
    return {kVncProgram,          "-display",   display,          "-rfbport",
            std::to_string(port), "-localhost", "-SecurityTypes", "None"};
}

void runVnc(Screen& screen, bool busy, int changes, std::vector<Row>& rows,
            const std::function<std::unique_ptr<test::ChildProcess>()>& startBusy) {
    const std::vector<std::string> stages = {"change→1st byte", "1st→last byte",
                                             "last byte→decoded"};
    const std::vector<int> spots =
        busy ? std::vector<int>{kPatch} : std::vector<int>{kPatch, kRepaint};
    std::vector<Row> out;
    for (int spot : spots)
        out.push_back(Row{rowName("X0tigervnc", busy, spot), stages, {}, 0, {}, {}});
    const Row& row = out[0];
    test::TempDir home;
    const uint16_t port = test::freeUdpAndTcpPort();
    test::SpawnRequest request;
    request.argv = vncArgs(screen.display(), port);
    request.env = {{"HOME", home.path().string()}};
    request.quietErrors = true;
    const pid_t pid = test::spawnProcess(request);
    struct Ender {
        pid_t pid;
        ~Ender() {
            if (pid > 0) test::endProcess(pid);
        }
    } ender{pid};
    test::RfbConnection rfb;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> target;
    int armedSpot = kPatch;
    bool armed = false;
    std::optional<std::vector<uint64_t>> seen;
    rfb.onUpdate = [&](const test::RfbSession& s, const test::RfbConnection::Update& u) {
        std::lock_guard g(lock);
        if (!armed) return;
        const auto& fb = s.framebuffer();
        const Spot& at = kSpots[armedSpot];
        if (s.width() < at.x + at.w || s.height() < at.y + at.h) return;
        for (int y = 0; y < at.h; ++y)
            if (!std::equal(&fb[size_t(at.y + y) * size_t(s.width()) + size_t(at.x)],
                            &fb[size_t(at.y + y) * size_t(s.width()) + size_t(at.x + at.w)],
                            &target[size_t(y * at.w)]))
                return;
        seen = std::vector<uint64_t>{u.firstByteUs, u.lastByteUs, u.decodedUs};
        armed = false;
        changed.notify_all();
    };
    std::string failure;
    for (auto until = std::chrono::steady_clock::now() + 10s;;) {
        auto started = rfb.start(port, 5000);
        if (started) break;
        rfb.stop();
        if (pid <= 0 || test::hasExited(pid) || std::chrono::steady_clock::now() > until) {
            failure = "no RFB session: " + started.error();
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (failure.empty()) {
        // The check: the framebuffer must be the X server's screen, but for the pointer's corner.
        std::this_thread::sleep_for(1000ms);
        const auto reference = screen.grab(0, 0, kWidth, kHeight);
        size_t differ = 0;
        const std::vector<uint32_t> copy = rfb.framebufferCopy();
        for (int y = 0; y < kHeight && copy.size() == reference.size(); ++y)
            for (int x = 0; x < kWidth; ++x)
                if ((x < kWidth - 64 || y < kHeight - 64) &&
                    copy[size_t(y) * kWidth + size_t(x)] !=
                        reference[size_t(y) * kWidth + size_t(x)])
                    ++differ;
        if (copy.size() != reference.size())
            failure = "RFB framebuffer of another size than the screen";
        else if (differ > 0)
            failure = fmt::format("RFB framebuffer differs from the screen in {} pixels", differ);
        else
            fmt::print("  {}: framebuffer checked, equal to the screen\n", row.name);
    }
    if (!failure.empty()) {
        for (Row& r : out)
            r.dropped = failure;
    } else {
        auto animation = busy ? startBusy() : nullptr;
        if (busy) std::this_thread::sleep_for(500ms);
        Watch watch;
        watch.arm = [&](int spot, const std::vector<uint32_t>&,
                        const std::vector<uint32_t>& after) {
            std::lock_guard g(lock);
            seen.reset();
            armedSpot = spot;
            target = after;
            armed = true;
        };
        watch.wait = [&](std::chrono::milliseconds limit) {
            std::unique_lock g(lock);
            changed.wait_for(g, limit, [&] { return seen.has_value(); });
            armed = false;
            return seen;
        };
        watch.bytes = [&] { return rfb.bytesReceived(); };
        if (!busy) {
            Row first{firstRowName("X0tigervnc"), stages, {}, 0, {}, {}};
            measure(screen, watch, kPatch, kFirstChanges, first);
            if (!rfb.error().empty()) first.dropped = "RFB: " + rfb.error();
            rows.push_back(std::move(first));
        }
        for (size_t i = 0; i < spots.size(); ++i) {
            measure(screen, watch, spots[i], changes, out[i]);
            if (!rfb.error().empty()) out[i].dropped = "RFB: " + rfb.error();
        }
    }
    rfb.stop();
    rows.insert(rows.end(), out.begin(), out.end());
}

// ---------------------------------------------------------------------------------------------
// The floor: the X server itself, polled.

void runFloor(Screen& screen, int changes, std::vector<Row>& rows) {
    Row row{"floor: GetImage on the X server", {"change→read"}, {}, 0, {}, {}};
    const Spot& at = kSpots[kPatch];
    std::vector<uint32_t> target;
    Watch watch;
    watch.arm = [&](int, const std::vector<uint32_t>&, const std::vector<uint32_t>& after) {
        target = after;
    };
    watch.wait = [&](std::chrono::milliseconds limit) -> std::optional<std::vector<uint64_t>> {
        const uint64_t until = MonoClock::nowUs() + uint64_t(limit.count()) * 1000;
        while (MonoClock::nowUs() < until)
            if (screen.grab(at.x, at.y, at.w, at.h) == target)
                return std::vector<uint64_t>{MonoClock::nowUs()};
        return std::nullopt;
    };
    watch.bytes = [] { return uint64_t(0); };
    measure(screen, watch, kPatch, changes, row);
    rows.push_back(row);
}

void print(const Row& r, bool bytes) {
    if (!r.dropped.empty()) {
        fmt::print("  {:<34} no figures: {}\n", r.name, r.dropped);
        return;
    }
    std::vector<double> ms, b;
    for (const Sample& s : r.samples) {
        ms.push_back(s.ms);
        b.push_back(double(s.bytes));
    }
    fmt::print("  {:<34} {:>4} {:>4} {:7.2f} {:7.2f} {:7.2f} {:>12}\n", r.name, r.samples.size(),
               r.missed, percentile(ms, .5), percentile(ms, .9), percentile(ms, .99),
               bytes ? fmt::format("{:.0f}", percentile(b, .5)) : std::string("-"));
    for (size_t k = 0; k < r.stageNames.size() && r.stageNames.size() > 1; ++k) {
        std::vector<double> v;
        for (const Sample& s : r.samples)
            v.push_back(s.stages[k]);
        fmt::print("      {:<30} {:7.2f} {:7.2f} {:7.2f}\n", r.stageNames[k], percentile(v, .5),
                   percentile(v, .9), percentile(v, .99));
    }
    if (!r.note.empty()) fmt::print("      {}\n", r.note);
}

// ---------------------------------------------------------------------------------------------
// The delta layers: held content re-shown with the tile cache on and off and as H.264, the
// seconds and bytes from a settled picture to an exact one, and scroll steps over an xterm.

/// A device of this process on a daemon of this build, and what it has seen.
struct LayerRun {
    std::unique_ptr<test::DaemonProcess> daemon;
    test::TempDir state;
    std::unique_ptr<device::Device> dev;
    std::thread runner;

    LayerRun(const std::string& display, std::vector<std::string> args,
             std::vector<std::string> capabilities, const std::filesystem::path& stateDir = {}) {
        test::DaemonProcess::Options options;
        options.display = display;
        options.args = {"--token", kToken};
        options.args.insert(options.args.end(), args.begin(), args.end());
        daemon = std::make_unique<test::DaemonProcess>(VX_DAEMON, options);
        const auto hostKey = daemon->ok() ? bannerHostKey(*daemon) : std::nullopt;
        if (!hostKey) return;
        device::DeviceOptions o;
        o.port = daemon->port();
        o.token = kToken;
        o.hostKey = *hostKey;
        o.stateDir = stateDir.empty() ? state.path() : stateDir;
        o.capabilities = std::move(capabilities);
        o.frames = int64_t(1) << 40;
        o.timeoutSeconds = 600;
        dev = std::make_unique<device::Device>(
            o, [](const std::string&) {},
            [](const std::string& line) { fmt::print(stderr, "device: {}\n", line); });
        runner = std::thread([this] { (void)dev->run(); });
    }
    ~LayerRun() {
        if (dev) dev->stop();
        if (runner.joinable()) runner.join();
    }
    bool ok() const { return dev != nullptr; }
};

/// The screen in NV12 as the daemon converts it.
NV12Image screenNV12(Screen& screen) {
    const std::vector<uint32_t> rgb = screen.grab(0, 0, kWidth, kHeight);
    NV12Image out(kWidth, kHeight);
    if (rgb.size() == size_t(kWidth) * kHeight)
        convertBGRXToNV12(reinterpret_cast<const uint8_t*>(rgb.data()), size_t(kWidth) * 4,
                          {0, 0, kWidth, kHeight}, out);
    return out;
}

/// Luma PSNR of the device's picture against the screen and whether it is exact (luma and
/// chroma), the pointer's corner left out.
std::pair<double, bool> compare(const device::Picture& p, const NV12Image& screen) {
    constexpr int corner = 48;
    if (p.width != kWidth || p.height != kHeight) return {0, false};
    double sum = 0;
    int64_t n = 0;
    bool exact = true;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            if (x >= kWidth - corner && y >= kHeight - corner) continue;
            const double d = double(p.y[size_t(y) * kWidth + size_t(x)]) -
                             double(screen.y()[size_t(y) * screen.yStride() + size_t(x)]);
            sum += d * d;
            ++n;
        }
    for (int y = 0; y < kHeight / 2 && exact; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            if (x >= (kWidth - corner) / 2 && y >= (kHeight - corner) / 2) continue;
            const uint8_t* uv = screen.uv() + size_t(y) * screen.uvStride() + size_t(x) * 2;
            const size_t at = size_t(y) * size_t(p.chromaWidth()) + size_t(x);
            if (p.cb[at] != uv[0] || p.cr[at] != uv[1]) {
                exact = false;
                break;
            }
        }
    exact = exact && sum == 0;
    return {sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n))), exact};
}

/// 20 wheel clicks back over the window under the pointer, with copies, deltas and H.264.
void runScrollSteps(Screen& screen) {
    const std::string delta(VXCapabilities::mediaDeltaV1);
    const std::string copyRect(VXCapabilities::mediaCopyRectV1);
    struct Scroll {
        std::string name;
        std::vector<std::string> args, capabilities;
    };
    const Scroll scrolls[] = {
        {"copy-rect on", {"--delta", "on", "--copy-rect", "on"}, {delta, copyRect}},
        {"copy-rect off (deltas)", {"--delta", "on"}, {delta}},
        {"--delta off (H.264)", {}, {}},
    };
    for (const Scroll& k : scrolls) {
        LayerRun run(screen.display(), k.args, k.capabilities);
        if (!run.ok()) {
            fmt::print("  {:<26} did not start\n", k.name);
            continue;
        }
        std::this_thread::sleep_for(2500ms);
        std::vector<double> bytes, ms;
        const int64_t copiesBefore = run.dev->counters().copiesApplied;
        for (int i = 0; i < 20; ++i) {
            const device::Device::Counters before = run.dev->counters();
            const auto t0 = std::chrono::steady_clock::now();
            run.dev->scroll(40);
            std::optional<double> seen;
            while (std::chrono::steady_clock::now() < t0 + 150ms) {
                const device::Device::Counters now = run.dev->counters();
                if (!seen && (now.deltasApplied > before.deltasApplied ||
                              now.framesDecoded > before.framesDecoded))
                    seen = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - t0)
                               .count();
                std::this_thread::sleep_for(1ms);
            }
            bytes.push_back(double(run.dev->counters().bytesReceived - before.bytesReceived));
            if (seen) ms.push_back(*seen);
        }
        fmt::print("  {:<26} bytes p50 {:>8.0f}, ms p50 {:>6.1f} p90 {:>6.1f} (seen {} of 20), "
                   "copies {}\n",
                   k.name, percentile(bytes, .5), percentile(ms, .5), percentile(ms, .9), ms.size(),
                   run.dev->counters().copiesApplied - copiesBefore);
    }
}

void runLayers(Screen& screen, const std::string& font) {
    const std::string delta(VXCapabilities::mediaDeltaV1);
    const std::string tileCache(VXCapabilities::mediaTileCacheV1);

    // Held content: a 256x256 window on the tile grid alternates two pages of text every 300 ms;
    // the bytes of each return to the first page from its third showing on.
    fmt::print("\n  held content: a 256x256 window at (1280, 704) alternating two pages of text "
               "every 300 ms; bytes per return to the first page, its 3rd to 8th showing\n");
    struct Held {
        std::string name;
        std::vector<std::string> args, capabilities;
    };
    const Held held[] = {
        {"tile cache on", {"--delta", "on", "--tile-cache", "on"}, {delta, tileCache}},
        {"tile cache off (deltas)", {"--delta", "on"}, {delta}},
        {"--delta off (H.264)", {}, {}},
    };
    for (const Held& h : held) {
        test::XPixmapWindow window(screen.display(), {1280, 704, 256, 256},
                                   {textPicture(256, 256, 21), textPicture(256, 256, 22)});
        LayerRun run(screen.display(), h.args, h.capabilities);
        if (!run.ok() || !window.ok()) {
            fmt::print("  {:<26} did not start\n", h.name);
            continue;
        }
        std::this_thread::sleep_for(2500ms);
        std::vector<double> bytes;
        for (int showing = 1; showing <= 8; ++showing) {
            window.show(1);
            std::this_thread::sleep_for(300ms);
            const uint64_t before = run.dev->counters().bytesReceived;
            window.show(0);
            std::this_thread::sleep_for(300ms);
            if (showing >= 3) bytes.push_back(double(run.dev->counters().bytesReceived - before));
        }
        fmt::print("  {:<26} p50 {:>8.0f} bytes, max {:>8.0f}\n", h.name, percentile(bytes, .5),
                   percentile(bytes, 1));
    }

    // Settle to exact: the text page and the patch, refinement on.
    fmt::print("\n  settle to exact (--delta on --refine on), the whole picture but the pointer's "
               "corner:\n");
    {
        LayerRun run(screen.display(), {"--delta", "on", "--refine", "on"}, {delta});
        if (run.ok()) {
            double psnr = 0;
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            while (std::chrono::steady_clock::now() < deadline) {
                psnr = compare(run.dev->picture(), screenNV12(screen)).first;
                if (psnr >= 35) break;
                std::this_thread::sleep_for(20ms);
            }
            const auto t0 = std::chrono::steady_clock::now();
            const uint64_t b0 = run.dev->counters().bytesReceived;
            bool exact = false;
            while (!exact && std::chrono::steady_clock::now() < t0 + 20s) {
                exact = compare(run.dev->picture(), screenNV12(screen)).second;
                if (!exact) std::this_thread::sleep_for(20ms);
            }
            fmt::print("  settled at {:.1f} dB; {} after {:.2f} s and {} bytes\n", psnr,
                       exact ? "exact" : "not exact",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                       run.dev->counters().bytesReceived - b0);
        }
    }

    // Scroll steps: xterm full of numbered lines, scrolled back one wheel click (five lines) at a
    // time. A copy moves whole chroma rows, so only a font of even height can scroll as copies:
    // fixed is 13 rows a line, 65 a click; 7x14 gives 70. Two kinds of text: short lines, as a
    // shell's output mostly is, and screen-wide lines of random words, whose exposed strip alone
    // costs more than an H.264 frame of the whole step.
    struct Text {
        std::string name;
        int maxWords;
    };
    const Text texts[] = {{"numbered lines of 0-7 random words", 8},
                          {"screen-wide lines of random words", 0}};
    for (const Text& text : texts) {
        fmt::print("\n  scroll: xterm -fn {} -sl 5000 over the screen, full of {}, 20 wheel "
                   "clicks back 150 ms apart; per step: bytes, ms to the first change seen\n",
                   font, text.name);
        // Words per line: 0 to maxWords - 1, or 8 to 47 (screen-wide) when maxWords is 0.
        const std::string words = text.maxWords > 0 ? fmt::format("int(rand() * {})", text.maxWords)
                                                    : std::string("8 + int(rand() * 40)");
        test::ChildProcess xterm("DISPLAY=" + screen.display() + " exec xterm -fn " +
                                 test::shellQuote(font) +
                                 " -sl 5000 -geometry 318x82+0+0 -e sh -c "
                                 "'awk \"BEGIN { srand(1); for (i = 1; i <= 4000; i++) { s = i; "
                                 "n = " +
                                 words +
                                 "; for (j = 0; j < n; j++) { s = s \\\" \\\"; "
                                 "m = 2 + int(rand() * 8); for (k = 0; k < m; k++) s = s "
                                 "sprintf(\\\"%c\\\", 97 + int(rand() * 26)) } print s } }\"; "
                                 "sleep 600'");
        std::this_thread::sleep_for(2s);
        // The wheel goes to the window under the pointer.
        screen.movePointer(kWidth / 2, kHeight / 2);
        runScrollSteps(screen);
        screen.movePointer(kWidth - 1, kHeight - 1);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--scroll") return scroll(argv[2]);
    if (argc == 2 && std::string(argv[1]) == "--spin") return spin();
    int changes = 100;
    int load = 0;
    int build = 0;
    bool layers = false;
    std::string xtermFont = "7x14";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--changes" && i + 1 < argc) {
            changes = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--load" && i + 1 < argc) {
            load = std::clamp(std::atoi(argv[++i]), 0, 256);
        } else if (a == "--build") {
            build = bench::BuildLoad::defaultProcesses();
            if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                build = std::clamp(std::atoi(argv[++i]), 0, 256);
        } else if (a == "--layers") {
            layers = true;
        } else if (a == "--xterm-font" && i + 1 < argc) {
            xtermFont = argv[++i];
        } else if (a == "--delta-codec" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "lz4" || std::string(argv[i + 1]) == "lzfse")) {
            deltaCodec = argv[++i];
        } else {
            fmt::print(stderr, "usage: latency_bench [--changes N] [--delta-codec lz4|lzfse] "
                               "[--load N] [--build [N]] [--layers [--xterm-font F]]\n");
            return 2;
        }
    }
    Screen screen;
    if (!screen.ok()) {
        fmt::print(stderr, "Xvfb did not start\n");
        return 1;
    }
    if (layers) {
        fmt::print("latency_bench --layers: Xvfb {} {}x{}x24, ours only\n", screen.display(),
                   kWidth, kHeight);
        runLayers(screen, xtermFont);
        return 0;
    }
    std::vector<std::unique_ptr<test::ChildProcess>> spinners;
    for (int i = 0; i < load; ++i)
        spinners.push_back(std::make_unique<test::ChildProcess>(
            "exec /proc/" + std::to_string(::getpid()) + "/exe --spin"));
    bench::BuildLoad builds(build);
    if (builds.processes() > 0) std::this_thread::sleep_for(30s);
    const std::string loadBefore = loadAverage();
    const bool haveVnc = test::haveProgram(kVncProgram);
    const Spot &patch = kSpots[kPatch], &repaint = kSpots[kRepaint];
    fmt::print("latency_bench: Xvfb {} {}x{}x24, a {}x{} change at ({}, {}) and, on the quiet "
               "screen, a {}x{} repaint of new text at ({}, {}); {} changes a row, 200 ms + 0-17 "
               "ms apart\n",
               screen.display(), kWidth, kHeight, patch.w, patch.h, patch.x, patch.y, repaint.w,
               repaint.h, repaint.x, repaint.y, changes);
    fmt::print(
        "  ours: {} --token … (default 60 fps, 12000 kbit/s), the device in this process "
        "(QUIC, token, host key pinned); delta rows: --delta on --delta-codec {}, the device "
        "announcing {}\n",
        VX_DAEMON, deltaCodec, VXCapabilities::mediaDeltaV1);
    fmt::print("  machine: {} cores, load average {} at the start; {} busy processes of this "
               "bench (--load); {} compiling in a loop (--build)\n",
               std::thread::hardware_concurrency(), loadBefore, load, builds.processes());
    if (haveVnc) {
        std::string line;
        for (const std::string& a : vncArgs(screen.display(), 0))
            line += (line.empty() ? "" : " ") + (a == "0" ? std::string("P") : a);
        fmt::print("  VNC: {} (its defaults: FrameRate 60, CompareFB 2, XDamage); our RFB 3.8 "
                   "viewer: ZRLE, CopyRect, Raw, shared\n",
                   line);
    } else {
        fmt::print("  VNC: {} is not installed (package tigervnc-scraping-server); only ours is "
                   "measured\n",
                   kVncProgram);
    }
    std::fflush(stdout);

    auto startBusy = [&] {
        return std::make_unique<test::ChildProcess>("exec /proc/" + std::to_string(::getpid()) +
                                                    "/exe --scroll " + screen.display());
    };
    std::vector<Row> rows;
    for (bool busy : {false, true}) {
        runOurs(screen, false, busy, changes, rows, startBusy);
        if (haveVnc) runVnc(screen, busy, changes, rows, startBusy);
        runOurs(screen, true, busy, changes, rows, startBusy);
    }
    runFloor(screen, changes, rows);

    fmt::print("\n  load average at the end: {}\n", loadAverage());
    fmt::print("\n  {:<34} {:>4} {:>4} {:>7} {:>7} {:>7} {:>12}\n", "change → decoded (ms)", "n",
               "lost", "p50", "p90", "p99", "bytes/change");
    for (const Row& r : rows)
        print(r, r.name.find("quiet") != std::string::npos);

    auto find = [&](const std::string& name) -> const Row* {
        for (const Row& r : rows)
            if (r.name == name && r.dropped.empty() && !r.samples.empty()) return &r;
        return nullptr;
    };
    for (const char* server : {"ours H.264", "ours delta"})
        for (const std::string& screenKind :
             {fmt::format("quiet, first {}", kFirstChanges), std::string("quiet screen"),
              std::string("quiet, 200x100"), std::string("busy screen")}) {
            const std::string kind = ", " + screenKind;
            const Row* ours = find(server + kind);
            const Row* vnc = find("X0tigervnc" + kind);
            if (!ours || !vnc) continue;
            auto col = [](const Row& r, bool bytes) {
                std::vector<double> v;
                for (const Sample& s : r.samples)
                    v.push_back(bytes ? double(s.bytes) : s.ms);
                return v;
            };
            fmt::print("  {}/VNC, {}: p50 {:.2f}, p90 {:.2f}", server, screenKind,
                       percentile(col(*ours, false), .5) / percentile(col(*vnc, false), .5),
                       percentile(col(*ours, false), .9) / percentile(col(*vnc, false), .9));
            if (kind.find("quiet") != std::string::npos)
                fmt::print(", bytes {:.2f}",
                           percentile(col(*ours, true), .5) / percentile(col(*vnc, true), .5));
            fmt::print("\n");
        }
    return 0;
}
