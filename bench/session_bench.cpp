// Whole sessions as a user has them: the daemon of this build on its own 1920x1080 Xvfb with a
// changing screen (text scrolling, a picture window moved every 50 ms), our device in this
// process, and the link impaired by nftables in a private network namespace (loss on arrival,
// both ways; a blackout drops everything). Each row starts a fresh daemon.
//
//   session_bench [--seconds N] [--sessions N] [--connections N] [--rows LIST] [--load N]
//                 [--build [N]]
//
// --load N keeps N cores busy for the whole run (stress-ng --cpu N, at normal priority): the
// computer of a person who is building, playing or in a video call. --build adds a parallel
// build: a C++ file compiled in a loop by N processes (the cores and half as many again by
// default), 30 s before the first row.
// LIST is a comma-separated choice of start, 0, 2, 5, 10, blackout and reconnect (all of them by
// default).
//
// Rows:
// - start: `--sessions` sessions of 5 s at 0 % loss, a fresh daemon each: stall reports and
//   keyframes after the first within those 5 s, the longest gap after the first picture, and the
//   first picture's time in parts: the device's start; the host's, from the capture of the
//   keyframe (or the device's connection, when the screen was captured before it) to its last
//   packet, until the first packet and the sending; the device's decoding (each session's on
//   standard error);
// - 0, 2, 5, 10: that loss in percent each way for `--seconds` of the changing screen;
// - blackout: no loss, everything dropped for 1 s at a third and at two thirds of the row; how
//   long after each return the first picture came;
// - reconnect: a still screen and `--connections` successive connections to one daemon; the luma
//   PSNR of each connection's first picture against the X server's own picture.
// Per row: pictures per second, the longest gap between decoded pictures, gaps over 250 ms and
// 1 s, keyframes after the first, repairs of this device's recovery requests by kind, keyframes
// and recovery pictures that showed an older capture than a picture before them, the host's
// stall reports, and the final picture's luma PSNR against the X server's once the screen was
// still for a while.

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchSupport.h"
#include "BuildLoad.h"
#include "GlyphInk.h"
#include "base/MonoClock.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/VideoDecoder.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/NetLab.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

using namespace vx;
using test::bannerHostKey;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
const std::string kToken = "bench-sessao";
// The scrolling text and the moving picture; the rest is a still background.
constexpr int kTextX = 80, kTextY = 80, kTextW = 1000, kTextH = 600;
constexpr int kLine = 24;
constexpr int kPictureW = 400, kPictureH = 300;

std::string load() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "?";
    return fmt::format("{:.1f} {:.1f} {:.1f}", l[0], l[1], l[2]);
}

/// B,G,R,X rows of the text page, lines from `firstLine` on.
std::vector<uint8_t> textRows(int firstLine, int lines, int width) {
    std::vector<uint8_t> p(size_t(width) * size_t(lines) * kLine * 4);
    for (int y = 0; y < lines * kLine; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t c = glyphInk(uint32_t(x), uint32_t(firstLine * kLine + y), 5);
            uint8_t* px = &p[(size_t(y) * size_t(width) + size_t(x)) * 4];
            px[0] = uint8_t(c);
            px[1] = uint8_t(c >> 8);
            px[2] = uint8_t(c >> 16);
            px[3] = 0;
        }
    return p;
}

/// The screen: a still background, a text window that scrolls by 4 pixels every 16 ms and a
/// picture window moved every 50 ms, while `moving`.
class Scene {
public:
    explicit Scene(const std::string& display) : painter_(display) {
        if (!painter_.ok()) return;
        background_ = painter_.window({0, 0, kWidth, kHeight}, 0x406080);
        painter_.put(background_, {0, 0, kWidth, kHeight}, test::testPattern(kWidth, kHeight, 3));
        text_ = painter_.window({kTextX, kTextY, kTextW, kTextH}, 0xF0F0F0);
        painter_.put(text_, {0, 0, kTextW, kTextH}, textRows(0, kTextH / kLine, kTextW));
        picture_ = painter_.window({1300, 120, kPictureW, kPictureH}, 0x808080);
        painter_.put(picture_, {0, 0, kPictureW, kPictureH},
                     test::testPattern(kPictureW, kPictureH, 11));
        painter_.sync();
        ok_ = true;
    }
    ~Scene() { still(); }
    bool ok() const { return ok_; }

    void moving() {
        if (thread_.joinable()) return;
        run_ = true;
        thread_ = std::thread([this] { animate(); });
    }
    void still() {
        run_ = false;
        if (thread_.joinable()) thread_.join();
        painter_.sync();
    }
    /// Video-range BT.709 luma of the X server's picture.
    std::vector<uint8_t> luma() {
        int w = 0, h = 0;
        const std::vector<uint8_t> bgrx = painter_.grabRoot(w, h);
        std::vector<uint8_t> y(size_t(w) * size_t(h));
        if (bgrx.size() < y.size() * 4) return {};
        for (size_t i = 0; i < y.size(); ++i) {
            const double l =
                0.2126 * bgrx[i * 4 + 2] + 0.7152 * bgrx[i * 4 + 1] + 0.0722 * bgrx[i * 4];
            y[i] = uint8_t(std::lround(16 + l * 219 / 255));
        }
        return y;
    }

private:
    void animate() {
        constexpr int kStep = 4;
        std::vector<uint8_t> strip;
        auto next = std::chrono::steady_clock::now();
        auto nextMove = next;
        while (run_) {
            next += 16'667us;
            // The text moves up by a few rows; the rows that come in are the next ones of the page.
            painter_.copy(text_, {0, kStep, kTextW, kTextH - kStep}, 0, 0);
            const int line = scrolled_ / kLine + kTextH / kLine;
            if (scrolled_ % kLine == 0 || strip.empty()) strip = textRows(line, 1, kTextW);
            std::vector<uint8_t> rows(
                strip.begin() + ptrdiff_t(size_t(scrolled_ % kLine) * kTextW * 4),
                strip.begin() + ptrdiff_t(size_t(scrolled_ % kLine + kStep) * kTextW * 4));
            painter_.put(text_, {0, kTextH - kStep, kTextW, kStep}, rows);
            scrolled_ += kStep;
            if (std::chrono::steady_clock::now() >= nextMove) {
                nextMove += 50ms;
                ++moves_;
                const int x = 1200 + int(std::lround(250 * std::sin(moves_ * 0.07)));
                const int y = 500 + int(std::lround(200 * std::cos(moves_ * 0.05)));
                painter_.move(picture_, x, y);
            }
            painter_.sync();
            std::this_thread::sleep_until(next);
        }
    }

    test::XPainter painter_;
    bool ok_ = false;
    uint32_t background_ = 0, text_ = 0, picture_ = 0;
    std::atomic<bool> run_{false};
    std::thread thread_;
    int scrolled_ = 0;
    int moves_ = 0;
};

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.empty() || a.size() != b.size()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/// The largest p99 of a stage over the daemon's periodic reports ("stage: n=... p99=Nµs"), in
/// milliseconds.
double stageP99Ms(const std::string& out, const std::string& stage) {
    double worst = 0;
    const std::string key = "\n" + stage + ": n=";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        const size_t p = out.find("p99=", at);
        if (p == std::string::npos || p > out.find('\n', at + 1)) continue;
        worst = std::max(worst, std::atof(out.c_str() + p + 4) / 1000);
    }
    return worst;
}

/// The namespace's UDP counters that say a datagram was dropped on this computer rather than by
/// the lab's rules: a receive buffer that was full, a send buffer that was full.
struct UdpDrops {
    int64_t receiveBuffer = 0, sendBuffer = 0;
    static UdpDrops now() {
        std::ifstream in("/proc/net/snmp");
        std::string names, values;
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("Udp: ")) continue;
            if (names.empty())
                names = line;
            else
                values = line;
        }
        std::istringstream n(names), v(values);
        UdpDrops d;
        for (std::string name, value; n >> name && v >> value;) {
            if (name == "RcvbufErrors") d.receiveBuffer = std::atoll(value.c_str());
            if (name == "SndbufErrors") d.sendBuffer = std::atoll(value.c_str());
        }
        return d;
    }
};

/// One decoded picture as the bench keeps it.
struct Shown {
    uint64_t decodedUs = 0;
    uint64_t captureUs = 0;
    /// Its first and last packets arrived.
    uint64_t firstPacketUs = 0;
    uint64_t completedUs = 0;
    uint8_t flags = 0;
    size_t bytes = 0;
};

/// One device connection to a running daemon, its pictures recorded.
class Connection {
public:
    Connection(uint16_t port, const std::string& hostKey, const std::filesystem::path& state)
        : device_(
              options(port, hostKey, state),
              [this](const std::string& line) {
                  if (line.starts_with("✅ conectado")) readyUs_ = MonoClock::nowUs();
              },
              [](const std::string& line) { fmt::print(stderr, "device: {}\n", line); }) {
        device_.onPicture = [this](const device::Picture& p, const device::Device::Arrival& a) {
            std::lock_guard g(lock_);
            if (a.delta) return;
            shown_.push_back(
                {a.decodedUs, a.captureTsUs, a.firstPacketUs, a.completedUs, a.flags, a.bytes});
            if (shown_.size() == 1) firstLuma_ = p.y;
        };
        runner_ = std::thread([this] {
            const auto outcome = device_.run();
            if (!outcome.ok) fmt::print(stderr, "device: {}\n", outcome.reason);
        });
    }
    ~Connection() { stop(); }

    void stop() {
        if (!runner_.joinable()) return;
        device_.stop();
        runner_.join();
    }
    bool waitFirst(std::chrono::milliseconds limit) {
        return test::waitUntil([this] { return pictures() > 0; }, limit);
    }
    size_t pictures() {
        std::lock_guard g(lock_);
        return shown_.size();
    }
    std::vector<Shown> shown() {
        std::lock_guard g(lock_);
        return shown_;
    }
    std::vector<uint8_t> firstLuma() {
        std::lock_guard g(lock_);
        return firstLuma_;
    }
    std::vector<uint8_t> luma() { return device_.picture().y; }
    /// When the link was ready and the device asked for its first picture; 0 before.
    uint64_t readyUs() const { return readyUs_; }
    device::Device::Counters counters() { return device_.counters(); }

private:
    static device::DeviceOptions options(uint16_t port, const std::string& hostKey,
                                         const std::filesystem::path& state) {
        device::DeviceOptions o;
        o.port = port;
        o.token = kToken;
        o.hostKey = hostKey;
        o.stateDir = state;
        o.frames = int64_t(1) << 40;
        o.timeoutSeconds = 3600;
        return o;
    }

    device::Device device_;
    std::mutex lock_;
    std::vector<Shown> shown_;
    std::vector<uint8_t> firstLuma_;
    std::atomic<uint64_t> readyUs_{0};
    std::thread runner_;
};

struct Row {
    std::string name;
    double seconds = 0;
    double picturesPerSecond = 0;
    double longestGapMs = 0;
    int gaps250 = 0, gaps1s = 0;
    int keyframesAfterFirst = 0;
    int64_t repairsReference = 0, repairsKeyframe = 0;
    int olderRepairs = 0;
    int stalls = 0;
    std::vector<double> firstPsnr;
    std::optional<double> finalPsnr;
    std::string note;
    std::string load;
    std::string failed;
};

/// Gap figures over the pictures decoded in [fromUs, toUs], the first gap counted from fromUs.
void gaps(const std::vector<Shown>& shown, uint64_t fromUs, uint64_t toUs, Row& row) {
    uint64_t previous = fromUs;
    int n = 0;
    for (const Shown& s : shown) {
        if (s.decodedUs < fromUs || s.decodedUs > toUs) continue;
        const double gap = double(s.decodedUs - previous) / 1000;
        row.longestGapMs = std::max(row.longestGapMs, gap);
        row.gaps250 += gap > 250;
        row.gaps1s += gap > 1000;
        previous = s.decodedUs;
        ++n;
    }
    const double tail = double(toUs - previous) / 1000;
    row.longestGapMs = std::max(row.longestGapMs, tail);
    row.gaps250 += tail > 250;
    row.gaps1s += tail > 1000;
    row.picturesPerSecond = double(n) / (double(toUs - fromUs) / 1e6);
}

/// Keyframes and recovery pictures that showed an older capture than a picture shown before them.
int olderRepairs(const std::vector<Shown>& shown) {
    int n = 0;
    uint64_t newest = 0;
    for (const Shown& s : shown) {
        if ((s.flags & (VXMediaHeader::keyframe | VXMediaHeader::recovery)) && s.captureUs < newest)
            ++n;
        newest = std::max(newest, s.captureUs);
    }
    return n;
}

int keyframesAfter(const std::vector<Shown>& shown, uint64_t fromUs, uint64_t toUs) {
    int n = 0;
    bool first = true;
    for (const Shown& s : shown) {
        if (s.decodedUs > toUs) break;
        if (!(s.flags & VXMediaHeader::keyframe)) continue;
        if (first) {
            first = false;
            continue;
        }
        n += s.decodedUs >= fromUs;
    }
    return n;
}

struct Daemon {
    std::unique_ptr<test::DaemonProcess> process;
    std::string hostKey;
};

Daemon startDaemon(const std::string& display) {
    test::DaemonProcess::Options options;
    options.display = display;
    options.args = {"--token", kToken};
    Daemon d;
    d.process = std::make_unique<test::DaemonProcess>(VX_DAEMON, options);
    if (auto key = d.process->ok() ? bannerHostKey(*d.process) : std::nullopt) d.hostKey = *key;
    return d;
}

/// Loss in per mille each way for `seconds` of the changing screen; with `blackout`, the link
/// dropped entirely for 1 s at a third and two thirds of the row.
Row lossRow(Scene& scene, test::NetLab& net, const std::string& display, int permille,
            double seconds, bool blackout) {
    Row row;
    row.name = blackout ? "blackout 1 s" : fmt::format("loss {} %", permille / 10.0);
    row.seconds = seconds;
    Daemon d = startDaemon(display);
    if (d.hostKey.empty()) {
        row.failed = "the daemon did not start";
        return row;
    }
    net.loss(d.process->port(), permille, permille);
    test::TempDir state;
    scene.moving();
    const UdpDrops dropsBefore = UdpDrops::now();
    Connection c(d.process->port(), d.hostKey, state.path());
    if (!c.waitFirst(20s)) {
        row.failed = "no picture";
        scene.still();
        return row;
    }
    const uint64_t fromUs = MonoClock::nowUs();
    std::vector<uint64_t> returns;
    const auto start = std::chrono::steady_clock::now();
    const auto length = std::chrono::microseconds(int64_t(seconds * 1e6));
    if (blackout) {
        for (int k = 1; k <= 2; ++k) {
            std::this_thread::sleep_until(start + length * k / 3);
            net.blackout(d.process->port(), true);
            std::this_thread::sleep_for(1s);
            net.blackout(d.process->port(), false);
            returns.push_back(MonoClock::nowUs());
        }
    }
    std::this_thread::sleep_until(start + length);
    const uint64_t toUs = MonoClock::nowUs();
    scene.still();
    // The last changes travel, are repaired, and the screen stays still.
    std::this_thread::sleep_for(2s);
    row.finalPsnr = psnr(c.luma(), scene.luma());
    c.stop();
    net.loss(d.process->port(), 0, 0);
    const auto shown = c.shown();
    const auto counters = c.counters();
    gaps(shown, fromUs, toUs, row);
    row.keyframesAfterFirst = keyframesAfter(shown, 0, toUs);
    row.olderRepairs = olderRepairs(shown);
    // The first keyframe answers the request every connection starts with.
    row.repairsKeyframe = std::max<int64_t>(counters.repairsByKeyframe - 1, 0);
    row.repairsReference = counters.repairsByReference;
    row.stalls = int(count(d.process->out(), "enlace travado"));
    // Why the device asked for repairs on a link that may have lost nothing.
    const UdpDrops drops = UdpDrops::now();
    row.note =
        fmt::format("recovery requests {} (frames given up {}, decoder overrun {}, "
                    "decode errors {}); UDP drops receive/send buffer {} / {}",
                    counters.keyframeRequests, counters.framesGivenUp, counters.framesOverrun,
                    counters.decodeErrors, drops.receiveBuffer - dropsBefore.receiveBuffer,
                    drops.sendBuffer - dropsBefore.sendBuffer);
    for (uint64_t back : returns) {
        double ms = -1;
        for (const Shown& s : shown)
            if (s.decodedUs >= back) {
                ms = double(s.decodedUs - back) / 1000;
                break;
            }
        row.note += fmt::format("; first after return {:.0f} ms", ms);
    }
    row.load = load();
    return row;
}

/// Sessions of 5 s, a fresh daemon each, at 0 % loss on the changing screen.
Row startRow(Scene& scene, const std::string& display, int sessions) {
    Row row;
    row.name = fmt::format("start ×{}", sessions);
    row.seconds = 5;
    int withStalls = 0, withKeyframes = 0;
    double slowest = 0, firstMs = 0, queueLag = 0, inStack = 0;
    // The first picture's way, each part's slowest over the sessions: the device's start (its
    // link ready and its first request sent); the host's part, from the capture of the first
    // keyframe, or from the device's connection when the screen was captured before it, until
    // the keyframe's last packet is here, in two: until its first packet (capture, encoding,
    // packets) and the sending (pacing and loopback); and the device's decoding.
    double deviceStartMs = 0, hostMs = 0, toFirstPacketMs = 0, sendingMs = 0, decodeMs = 0;
    auto ms = [](uint64_t from, uint64_t to) { return (double(to) - double(from)) / 1000; };
    int64_t pictures = 0;
    scene.moving();
    for (int i = 0; i < sessions; ++i) {
        Daemon d = startDaemon(display);
        if (d.hostKey.empty()) {
            row.failed = "the daemon did not start";
            break;
        }
        test::TempDir state;
        const uint64_t connectUs = MonoClock::nowUs();
        Connection c(d.process->port(), d.hostKey, state.path());
        if (!c.waitFirst(20s)) {
            row.failed = "no picture";
            break;
        }
        const auto shown = c.shown();
        const Shown& first = shown.front();
        const uint64_t fromUs = first.decodedUs;
        firstMs = std::max(firstMs, double(fromUs - connectUs) / 1000);
        const uint64_t readyUs = c.readyUs() ? c.readyUs() : connectUs;
        // A still screen's picture may predate the device: the host could not start on it
        // before the device came.
        const uint64_t hostFromUs = std::max(first.captureUs, connectUs);
        deviceStartMs = std::max(deviceStartMs, ms(connectUs, readyUs));
        hostMs = std::max(hostMs, ms(hostFromUs, first.completedUs));
        toFirstPacketMs = std::max(toFirstPacketMs, ms(hostFromUs, first.firstPacketUs));
        sendingMs = std::max(sendingMs, ms(first.firstPacketUs, first.completedUs));
        decodeMs = std::max(decodeMs, ms(first.completedUs, first.decodedUs));
        fmt::print(stderr,
                   "session {}: first picture {:.0f} ms: ready {:.0f}, capture {:+.0f}; host's "
                   "part {:.0f} (first packet {:.0f}, sending {:.0f} of {} KB), decoded {:+.0f} "
                   "(load {})\n",
                   i + 1, ms(connectUs, fromUs), ms(connectUs, readyUs),
                   ms(connectUs, first.captureUs), ms(hostFromUs, first.completedUs),
                   ms(hostFromUs, first.firstPacketUs), ms(first.firstPacketUs, first.completedUs),
                   first.bytes / 1024, ms(first.completedUs, first.decodedUs), load());
        // One periodic report of the daemon falls in the session.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + 5500ms);
        const uint64_t toUs = connectUs + 5'000'000 + (fromUs - connectUs);
        c.stop();
        Row one;
        gaps(c.shown(), fromUs, toUs, one);
        row.longestGapMs = std::max(row.longestGapMs, one.longestGapMs);
        row.gaps250 += one.gaps250;
        row.gaps1s += one.gaps1s;
        pictures += int64_t(std::lround(one.picturesPerSecond * 5));
        slowest = std::max(slowest, one.longestGapMs);
        const int keyframes = keyframesAfter(c.shown(), 0, toUs);
        if (keyframes > 0) {
            std::string when;
            for (const Shown& k : c.shown())
                if ((k.flags & VXMediaHeader::keyframe) && k.decodedUs <= toUs)
                    when += fmt::format(" {:.0f}", ms(connectUs, k.decodedUs));
            fmt::print(stderr, "session {}: keyframes decoded at ms{}; recovery requests {}\n",
                       i + 1, when, c.counters().keyframeRequests);
        }
        row.keyframesAfterFirst += keyframes;
        row.olderRepairs += olderRepairs(c.shown());
        withKeyframes += keyframes > 0;
        const std::string out = d.process->out();
        queueLag = std::max(queueLag, stageP99Ms(out, "server_queue_lag"));
        inStack = std::max(inStack, stageP99Ms(out, "datagram_in_stack"));
        const int stalls = int(count(out, "enlace travado"));
        row.stalls += stalls;
        withStalls += stalls > 0;
        const auto counters = c.counters();
        row.repairsKeyframe += std::max<int64_t>(counters.repairsByKeyframe - 1, 0);
        row.repairsReference += counters.repairsByReference;
    }
    scene.still();
    row.picturesPerSecond = double(pictures) / (5.0 * sessions);
    row.note = fmt::format("sessions with stalls {}, with extra keyframes {}; first picture "
                           "within {:.0f} ms (device's start within {:.0f}, host's part {:.0f}: "
                           "first packet {:.0f}, sending {:.0f}; device's decoding {:.0f}); "
                           "p99 server queue lag {:.0f} ms, datagram in stack {:.0f} ms",
                           withStalls, withKeyframes, firstMs, deviceStartMs, hostMs,
                           toFirstPacketMs, sendingMs, decodeMs, queueLag, inStack);
    row.load = load();
    return row;
}

/// Successive connections to one daemon on a still screen.
Row reconnectRow(Scene& scene, const std::string& display, int connections) {
    Row row;
    row.name = fmt::format("reconnect ×{}", connections);
    scene.still();
    Daemon d = startDaemon(display);
    if (d.hostKey.empty()) {
        row.failed = "the daemon did not start";
        return row;
    }
    std::this_thread::sleep_for(500ms);
    const std::vector<uint8_t> reference = scene.luma();
    std::vector<size_t> bytes;
    for (int i = 0; i < connections; ++i) {
        test::TempDir state;
        Connection c(d.process->port(), d.hostKey, state.path());
        if (!c.waitFirst(20s)) {
            row.failed = "no picture";
            break;
        }
        row.firstPsnr.push_back(psnr(c.firstLuma(), reference));
        bytes.push_back(c.shown().front().bytes);
        if (i + 1 == connections) {
            std::this_thread::sleep_for(1s);
            row.finalPsnr = psnr(c.luma(), reference);
        }
        c.stop();
        // The daemon sees the client go before the next one comes.
        std::this_thread::sleep_for(300ms);
    }
    row.stalls = int(count(d.process->out(), "enlace travado"));
    std::string kb;
    for (size_t b : bytes)
        kb += fmt::format("{}{}", kb.empty() ? "" : " ", (b + 512) / 1024);
    row.note = "first picture KB: " + kb;
    row.load = load();
    return row;
}

void print(const std::vector<Row>& rows) {
    fmt::print("\n| row | s | pictures/s | longest gap ms | gaps >250 ms | >1 s | keyframes after "
               "first | repairs ref / key | older repairs | stall reports | final PSNR dB | load | "
               "notes |\n");
    fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        if (!r.failed.empty()) {
            fmt::print("| {} | | | | | | | | | | | {} | failed: {} |\n", r.name, r.load, r.failed);
            continue;
        }
        std::string notes = r.note;
        if (!r.firstPsnr.empty()) {
            notes += "; first-picture PSNR dB:";
            for (double p : r.firstPsnr)
                notes += fmt::format(" {:.1f}", p);
        }
        fmt::print(
            "| {} | {:.0f} | {:.1f} | {:.0f} | {} | {} | {} | {} / {} | {} | {} | {} | {} | {} |\n",
            r.name, r.seconds, r.picturesPerSecond, r.longestGapMs, r.gaps250, r.gaps1s,
            r.keyframesAfterFirst, r.repairsReference, r.repairsKeyframe, r.olderRepairs, r.stalls,
            r.finalPsnr ? fmt::format("{:.1f}", *r.finalPsnr) : "", r.load, notes);
    }
}

} // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    double seconds = 60;
    int sessions = 10, connections = 8, busy = 0, build = 0;
    std::vector<std::string> wanted = {"start", "0", "2", "5", "10", "blackout", "reconnect"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue) {
            seconds = std::max(5.0, std::atof(argv[++i]));
        } else if (a == "--sessions" && hasValue) {
            sessions = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--connections" && hasValue) {
            connections = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--load" && hasValue) {
            busy = std::clamp(std::atoi(argv[++i]), 0, 256);
        } else if (a == "--build") {
            build = bench::BuildLoad::defaultProcesses();
            if (hasValue && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
                build = std::clamp(std::atoi(argv[++i]), 0, 256);
        } else if (a == "--rows" && hasValue) {
            wanted.clear();
            const std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                wanted.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            fmt::print(stderr,
                       "usage: session_bench [--seconds N] [--sessions N] [--connections N] "
                       "[--rows start,0,2,5,10,blackout,reconnect] [--load N] [--build [N]]\n");
            return 2;
        }
    }
    // Before any thread: the daemons and the device open their sockets in the lab's namespace.
    if (const std::string why = test::NetLab::enter(); !why.empty()) {
        fmt::print(stderr, "session_bench: no network lab: {}\n", why);
        return 1;
    }
    auto net = test::NetLab::open();
    if (!net) {
        fmt::print(stderr, "session_bench: nft cannot make the lab's rules\n");
        return 1;
    }
    test::XvfbServer x(kWidth, kHeight);
    if (!x.ok()) {
        fmt::print(stderr, "session_bench: Xvfb did not start\n");
        return 1;
    }
    Scene scene(x.display());
    if (!scene.ok()) {
        fmt::print(stderr, "session_bench: cannot draw on the X server\n");
        return 1;
    }
    std::optional<test::ChildProcess> stress;
    if (busy > 0) {
        if (!test::haveProgram("stress-ng")) {
            fmt::print(stderr, "session_bench: --load needs stress-ng (scripts/setup)\n");
            return 1;
        }
        stress.emplace("exec stress-ng --cpu " + std::to_string(busy) + " --quiet");
        // Until every worker runs.
        std::this_thread::sleep_for(2s);
    }
    bench::BuildLoad builds(build);
    if (builds.processes() > 0) std::this_thread::sleep_for(30s);
    fmt::print("session_bench: {}x{}, rows of {:.0f} s, load {}, {} busy cores (--load), {} "
               "compiling in a loop (--build)\n",
               kWidth, kHeight, seconds, load(), busy, builds.processes());
    std::vector<Row> rows;
    for (const std::string& w : wanted) {
        fmt::print(stderr, "row {} (load {})\n", w, load());
        if (w == "start")
            rows.push_back(startRow(scene, x.display(), sessions));
        else if (w == "blackout")
            rows.push_back(lossRow(scene, *net, x.display(), 0, seconds, true));
        else if (w == "reconnect")
            rows.push_back(reconnectRow(scene, x.display(), connections));
        else if (!w.empty() && std::all_of(w.begin(), w.end(), ::isdigit))
            rows.push_back(
                lossRow(scene, *net, x.display(), std::atoi(w.c_str()) * 10, seconds, false));
        else
            fmt::print(stderr, "session_bench: unknown row {}\n", w);
    }
    print(rows);
    fmt::print("load at the end: {}\n", load());
    return 0;
}
