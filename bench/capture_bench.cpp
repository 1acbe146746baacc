// The first two stages of the host on a changing screen: our X11 capture, NV12 conversion and
// x264 encoding, against ffmpeg's X11 grabber with libx264 on the same screen at the same frame
// rate. Each size gets its own Xvfb; a second process keeps the whole screen scrolling.
//
//   capture_bench [seconds per run]
//   capture_bench --convert      only the conversion times
//   capture_bench --ours [s]     only our 1080p run at 60 fps (for a profiler)
//
// Printed per size: our per-frame read, conversion and encode times (median and 95th
// percentile), frames per second and CPU time per frame, at 60 frames a second and as fast as
// possible; ffmpeg's frames per second and CPU time per frame for the same two runs, with the
// default preset and with ultrafast.

#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <libyuv/convert_from_argb.h>

#include "BenchSupport.h"
#include "VXHostKit/streaming/H264Encoder.h"
#include "VXHostKit/streaming/ScreenCapturer.h"
#include "VXHostKit/streaming/StageStats.h"
#include "base/MonoClock.h"
#include "base/NV12Image.h"
#include "platform/capture/PixelConvert.h"
#include "support/ChildProcess.h"
#include "support/XvfbServer.h"

using namespace vx;
using bench::loadAverage;
using namespace std::chrono_literals;

namespace {

// Runs in its own process: a full-screen window whose contents scroll up by 8 rows as often
// as the X server keeps up, with a new strip of glyph-like marks entering at the bottom, so
// every grab sees the whole screen changed.
int animate(const char* display) {
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = s->width_in_pixels, h = s->height_in_pixels;
    uint32_t win = xcb_generate_id(c);
    const uint32_t values[] = {0xF0F0F0, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    uint32_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    constexpr int kStrip = 8;
    std::vector<uint32_t> strip(size_t(w) * kStrip);
    for (uint32_t frame = 0;; ++frame) {
        for (int y = 0; y < kStrip; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t glyph = (uint32_t(x) / 9 * 2654435761u + frame * 40503u) >> 28;
                bool ink = glyph < 6 && (x % 9) < 6 && ((frame * kStrip + y) % 24) < 14;
                strip[size_t(y) * size_t(w) + size_t(x)] =
                    ink ? (glyph == 0 ? 0x2050C0 : 0x202020) : 0xF0F0F0;
            }
        xcb_copy_area(c, win, win, gc, 0, kStrip, 0, 0, uint16_t(w), uint16_t(h - kStrip));
        for (int y = 0; y < kStrip; y += 2)
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, uint16_t(w), 2, 0,
                          int16_t(h - kStrip + y), 0, 24, uint32_t(w * 2 * 4),
                          reinterpret_cast<const uint8_t*>(&strip[size_t(y) * size_t(w)]));
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 0;
    }
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Ours {
    size_t frames = 0;
    double fps = 0;
    double cpuMsPerFrame = 0;
    std::map<std::string, StageSummary> stages;
};

Ours runOurs(const std::string& display, int w, int h, int fps, double seconds) {
    StageStats stats;
    ScreenCapturer capturer(display);
    capturer.stats = &stats;
    H264Encoder::Config config(w, h);
    config.fps = std::min(fps, 60);
    auto encoder = H264Encoder::create(config);
    if (!encoder) {
        fmt::print(stderr, "encoder: {}\n", encoder.error().code);
        std::exit(1);
    }
    std::atomic<size_t> frames{0};
    (*encoder)->onOutput = [&](H264Encoder::Output o) {
        stats.record("encode", o.encodeEndUs - o.encodeBeginUs);
        stats.record("capture_to_output", o.encodeEndUs - o.ptsUs);
        stats.record("frame_bytes", o.annexB.size());
        frames++;
    };
    capturer.onFrame = [&](const ScreenCapturer::Frame& f) {
        (*encoder)->encode(f.pixelBuffer, f.pts, f.capturedAtUs);
    };
    ScreenCapturer::Config cc;
    cc.fps = fps;
    if (auto ok = capturer.start(cc); !ok) {
        fmt::print(stderr, "capture: {}\n", ok.error().description);
        std::exit(1);
    }
    std::this_thread::sleep_for(500ms); // past the first keyframe
    stats.drain();
    const size_t startFrames = frames;
    const double startCpu = cpuSeconds();
    const uint64_t startUs = MonoClock::nowUs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Ours r;
    r.frames = frames - startFrames;
    const double elapsed = double(MonoClock::nowUs() - startUs) / 1e6;
    r.cpuMsPerFrame = (cpuSeconds() - startCpu) * 1000 / double(std::max<size_t>(r.frames, 1));
    r.fps = double(r.frames) / elapsed;
    r.stages = stats.drain();
    capturer.stop();
    return r;
}

struct Reference {
    bool ok = false;
    double fps = 0;
    double cpuMsPerFrame = 0;
};

Reference runFfmpeg(const std::string& display, int w, int h, int fps, double seconds,
                    const std::string& preset) {
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -benchmark -f x11grab -framerate {} -video_size {}x{} -i {} -t {} "
        "-c:v libx264 {} -tune zerolatency -b:v 12M -f null - 2>&1",
        fps, w, h, display, seconds, preset.empty() ? "" : "-preset " + preset);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    // The last progress line's frame count and the -benchmark line.
    const size_t at = out.rfind("frame=");
    const size_t bench = out.find("bench: utime=");
    double count = 0, user = 0, system = 0, real = 0;
    if (at == std::string::npos || bench == std::string::npos ||
        std::sscanf(out.c_str() + at, "frame= %lf", &count) != 1 ||
        std::sscanf(out.c_str() + bench, "bench: utime=%lfs stime=%lfs rtime=%lfs", &user, &system,
                    &real) != 3 ||
        real <= 0)
        return {};
    Reference r;
    r.ok = true;
    r.fps = count / real;
    r.cpuMsPerFrame = (user + system) * 1000 / std::max(count, 1.0);
    return r;
}

// Whole-picture BGRX to NV12: ours against libyuv's ARGBToNV12 (the same byte order, BT.601
// where ours is BT.709: the arithmetic is the same), median of `runs`, with the source warm
// (one buffer) and cold (eight buffers in turn, 66 MB at 1080p). Timed in the thread's CPU time,
// which other work on a loaded machine leaves alone.
uint64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

struct ConvertTimes {
    double oursWarm, oursCold, libyuvWarm, libyuvCold;
};

ConvertTimes timeConversion(int w, int h) {
    constexpr int kBuffers = 8, kRuns = 200;
    const size_t stride = size_t(w) * 4;
    std::vector<std::vector<uint8_t>> sources(kBuffers, std::vector<uint8_t>(stride * size_t(h)));
    uint32_t seed = 12345;
    for (auto& src : sources)
        for (auto& b : src)
            b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    NV12Image picture(w, h);
    auto ours = [&](const uint8_t* src) { convertBGRXToNV12(src, stride, {0, 0, w, h}, picture); };
    auto theirs = [&](const uint8_t* src) {
        libyuv::ARGBToNV12(src, int(stride), picture.y(), int(picture.yStride()), picture.uv(),
                           int(picture.uvStride()), w, h);
    };
    // The two take turns, so that whatever else the machine does weighs on both alike.
    auto medians = [&](bool cold) {
        std::vector<uint64_t> a, b;
        for (int i = 0; i < kRuns; ++i) {
            const uint8_t* src = sources[cold ? size_t(i % kBuffers) : 0].data();
            uint64_t start = threadCpuNs();
            ours(src);
            a.push_back(threadCpuNs() - start);
            src = sources[cold ? size_t((i + kBuffers / 2) % kBuffers) : 0].data();
            start = threadCpuNs();
            theirs(src);
            b.push_back(threadCpuNs() - start);
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        return std::pair{double(a[a.size() / 2]) / 1e6, double(b[b.size() / 2]) / 1e6};
    };
    ConvertTimes r;
    std::tie(r.oursWarm, r.libyuvWarm) = medians(false);
    std::tie(r.oursCold, r.libyuvCold) = medians(true);
    return r;
}

// The machine's load average over the last minute.
std::string ms(const std::map<std::string, StageSummary>& s, const char* stage) {
    auto it = s.find(stage);
    if (it == s.end()) return "    -    /    -   ";
    return fmt::format("{:6.2f} / {:6.2f}", double(it->second.p50) / 1000,
                       double(it->second.p95) / 1000);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--animate") return animate(argv[2]);
    if (argc == 2 && std::string(argv[1]) == "--convert") {
        // A strip of 128 rows stays in the cache: arithmetic alone.
        for (auto [w, h] : {std::pair{1920, 128}, std::pair{1920, 1080}, std::pair{2880, 1800}}) {
            const ConvertTimes c = timeConversion(w, h);
            fmt::print(
                "{}x{} BGRX to NV12, median CPU ms, source warm / cold: ours {:.3f} / {:.3f}, "
                "libyuv ARGBToNV12 {:.3f} / {:.3f} (ours / libyuv {:.2f} / {:.2f})\n",
                w, h, c.oursWarm, c.oursCold, c.libyuvWarm, c.libyuvCold, c.oursWarm / c.libyuvWarm,
                c.oursCold / c.libyuvCold);
        }
        return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "--ours") {
        vx::test::XvfbServer xvfb(1920, 1080);
        if (!xvfb.ok()) return 1;
        vx::test::SpawnRequest animation;
        animation.argv = {"/proc/self/exe", "--animate", xvfb.display()};
        const pid_t animator = vx::test::spawnProcess(animation);
        std::this_thread::sleep_for(300ms);
        Ours o = runOurs(xvfb.display(), 1920, 1080, 60, argc > 2 ? std::atof(argv[2]) : 4.0);
        vx::test::endProcess(animator);
        fmt::print("ours, 1080p 60 fps: read {} convert {} encode {} capture->output {} ms, "
                   "{:.1f} fps, {:.2f} ms CPU a frame\n",
                   ms(o.stages, "capture_read"), ms(o.stages, "capture_convert"),
                   ms(o.stages, "encode"), ms(o.stages, "capture_to_output"), o.fps,
                   o.cpuMsPerFrame);
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    const std::pair<int, int> sizes[] = {{1920, 1080}, {2880, 1800}};
    fmt::print("capture_bench: {:.1f} s per run; times in ms as median / 95th percentile; load "
               "average {} on {} cores\n",
               seconds, loadAverage(), std::thread::hardware_concurrency());
    for (auto [w, h] : sizes) {
        vx::test::XvfbServer xvfb(w, h);
        if (!xvfb.ok()) {
            fmt::print(stderr, "Xvfb did not start\n");
            return 1;
        }
        const auto display = std::optional<std::string>(xvfb.display());
        vx::test::SpawnRequest animation;
        animation.argv = {"/proc/self/exe", "--animate", *display};
        const pid_t animator = vx::test::spawnProcess(animation);
        struct Ender {
            pid_t pid;
            ~Ender() { vx::test::endProcess(pid); }
        } endAnimator{animator};
        std::this_thread::sleep_for(300ms);
        const ConvertTimes c = timeConversion(w, h);
        fmt::print("\n{}x{} BGRX to NV12, median CPU ms, source warm / cold: ours {:.3f} / {:.3f}, "
                   "libyuv ARGBToNV12 {:.3f} / {:.3f} (ours / libyuv {:.2f} / {:.2f})\n",
                   w, h, c.oursWarm, c.oursCold, c.libyuvWarm, c.libyuvCold,
                   c.oursWarm / c.libyuvWarm, c.oursCold / c.libyuvCold);
        fmt::print("{}x{}, whole screen scrolling\n", w, h);
        fmt::print("  {:<42} {:>17} {:>17} {:>17} {:>17} {:>7} {:>9}\n", "", "read", "convert",
                   "encode", "capture->output", "fps", "cpu/frame");
        for (int fps : {60, 1000}) {
            Ours o = runOurs(*display, w, h, fps, seconds);
            fmt::print("  {:<42} {:>17} {:>17} {:>17} {:>17} {:7.1f} {:7.2f}ms\n",
                       fmt::format("ours, {}", fps == 60 ? "60 fps" : "as fast as it goes"),
                       ms(o.stages, "capture_read"), ms(o.stages, "capture_convert"),
                       ms(o.stages, "encode"), ms(o.stages, "capture_to_output"), o.fps,
                       o.cpuMsPerFrame);
            for (const std::string preset : {"", "ultrafast"}) {
                Reference r = runFfmpeg(*display, w, h, fps, seconds, preset);
                std::string name = fmt::format("ffmpeg x11grab+libx264 {}, {}",
                                               preset.empty() ? "(default)" : preset,
                                               fps == 60 ? "60 fps" : "max");
                if (!r.ok)
                    fmt::print("  {:<42} failed\n", name);
                else
                    fmt::print("  {:<42} {:>17} {:>17} {:>17} {:>17} {:7.1f} {:7.2f}ms\n", name, "",
                               "", "", "", r.fps, r.cpuMsPerFrame);
                if (r.ok && preset == "ultrafast")
                    fmt::print("  {:<42} CPU a frame, ours / ffmpeg ultrafast: {:.2f}\n", "",
                               o.cpuMsPerFrame / r.cpuMsPerFrame);
            }
        }
    }
    fmt::print("\nload average at the end: {}\n", loadAverage());
    return 0;
}
