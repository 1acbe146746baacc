// How soon the device learns where the pointer went, in one run on one Xvfb: with the cursor
// overlay on, from an XTEST pointer move to the cursor state that carries it; with the overlay
// off (the same device announcing again without it), from the same kind of move to the decoded
// picture that shows the pointer there. Also the cursor datagrams a second with the pointer still
// and moved every 4 ms.
//
//   cursor_bench [--moves N]
//
// t0 is when the X server has carried out the move (a round trip after it). Moves come 60 ms
// apart plus 0-17 ms at random, between two places on a plain background.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchSupport.h"
#include "VXWire/media/VXCursorState.h"
#include "base/MonoClock.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/VideoDecoder.h"
#include "platform/input/X11InputSink.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

using namespace vx;
using test::bannerHostKey;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr const char* kToken = "cursor-bench";
/// The two places the pointer goes between.
constexpr int kPlaces[2][2] = {{400, 300}, {880, 420}};

struct Summary {
    size_t n = 0;
    double median = 0, p95 = 0, max = 0;
};

Summary summarise(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p95 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))];
    s.max = v.back();
    return s;
}

/// What the device saw, fed from its queue.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<uint64_t, VXCursorState>> states;
    /// The place (0 or 1) whose pointer the decoded picture shows, with its decode time.
    std::optional<int> armedPlace;
    std::optional<uint64_t> shownAtUs;
    int background = -1;

    void line(const std::string& text) {
        unsigned long long at = 0;
        unsigned seq = 0, visible = 0, x = 0, y = 0, shape = 0;
        if (std::sscanf(text.c_str(), "cursor %llu %u %u %u %u %u", &at, &seq, &visible, &x, &y,
                        &shape) != 6)
            return;
        VXCursorState s;
        s.seq = uint16_t(seq);
        s.visible = visible != 0;
        s.x = uint16_t(x);
        s.y = uint16_t(y);
        s.shapeID = shape;
        std::lock_guard g(lock);
        states.emplace_back(at, s);
        changed.notify_all();
    }

    /// Whether the pointer is drawn just right of and below `place` in the picture.
    static bool drawnAt(const device::Picture& p, int place, int background) {
        int differing = 0;
        for (int y = kPlaces[place][1] + 2; y < kPlaces[place][1] + 14; ++y)
            for (int x = kPlaces[place][0] + 1; x < kPlaces[place][0] + 9; ++x)
                differing +=
                    std::abs(int(p.y[size_t(y) * size_t(p.width) + size_t(x)]) - background) > 40;
        return differing > 8;
    }

    void picture(const device::Picture& p, const device::Device::Arrival& a) {
        if (p.width != kWidth || p.height != kHeight) return;
        std::lock_guard g(lock);
        background = p.y[10 * size_t(p.width) + 10];
        if (!armedPlace || shownAtUs) return;
        if (drawnAt(p, *armedPlace, background) && !drawnAt(p, 1 - *armedPlace, background)) {
            shownAtUs = a.decodedUs;
            changed.notify_all();
        }
    }
};

void printRow(const char* name, const Summary& s) {
    fmt::print("  {:<34} n={:<4} median {:6.2f} ms  p95 {:6.2f} ms  max {:6.2f} ms\n", name, s.n,
               s.median, s.p95, s.max);
}

} // namespace

int main(int argc, char** argv) {
    int moves = 100;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--moves") moves = std::max(1, std::atoi(argv[++i]));

    test::XvfbServer x(kWidth, kHeight);
    if (!x.ok()) {
        fmt::print(stderr, "Xvfb did not start\n");
        return 1;
    }
    test::XPainter painter(x.display());
    painter.window({0, 0, kWidth, kHeight}, 0x3060A0);
    painter.sync();
    auto sink = X11InputSink::connect(x.display());
    if (!sink) {
        fmt::print(stderr, "XTEST: {}\n", sink.error());
        return 1;
    }
    auto moveTo = [&](int px, int py) {
        InputMouseEvent e;
        e.at = {double(px), double(py)};
        (*sink)->postMouse(e);
        (*sink)->flush();
        painter.sync();
        return MonoClock::nowUs();
    };
    moveTo(10, 10);

    test::DaemonProcess::Options options;
    options.display = x.display();
    options.args = {"--token", kToken, "--cursor-overlay", "on"};
    test::DaemonProcess daemon(VX_DAEMON, options);
    const auto hostKey = daemon.ok() ? bannerHostKey(daemon) : std::nullopt;
    if (!hostKey) {
        fmt::print(stderr, "the daemon did not start: {}\n", daemon.err());
        return 1;
    }
    test::TempDir state;
    device::DeviceOptions o;
    o.port = daemon.port();
    o.token = kToken;
    o.hostKey = *hostKey;
    o.stateDir = state.path();
    o.frames = int64_t(1) << 40;
    o.timeoutSeconds = 600;
    o.capabilities = {"cursor.overlay.v1"};
    o.cursorLog = true;
    Seen seen;
    device::Device dev(
        o, [&](const std::string& line) { seen.line(line); },
        [](const std::string& line) { fmt::print(stderr, "device: {}\n", line); });
    dev.onPicture = [&](const device::Picture& p, const device::Device::Arrival& a) {
        seen.picture(p, a);
    };
    std::thread runner([&] {
        auto outcome = dev.run();
        if (!outcome.ok) fmt::print(stderr, "device: {}\n", outcome.reason);
    });
    std::this_thread::sleep_for(1500ms);

    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter(0, 17);
    auto nextGap = [&] { return std::chrono::milliseconds(60 + jitter(random)); };

    // Overlay on: the move to the cursor state that carries it.
    std::vector<double> toState;
    for (int i = 0; i < moves; ++i) {
        const int place = i % 2;
        const uint16_t ux = VXCursorState::unit(kPlaces[place][0] / double(kWidth));
        const uint16_t uy = VXCursorState::unit(kPlaces[place][1] / double(kHeight));
        const uint64_t t0 = moveTo(kPlaces[place][0], kPlaces[place][1]);
        std::unique_lock g(seen.lock);
        std::optional<uint64_t> at;
        seen.changed.wait_for(g, 1s, [&] {
            for (const auto& [when, s] : seen.states)
                if (when >= t0 && s.visible && std::abs(int(s.x) - ux) <= 1 &&
                    std::abs(int(s.y) - uy) <= 1) {
                    at = when;
                    return true;
                }
            return false;
        });
        if (at) toState.push_back(double(*at - t0) / 1000.0);
        g.unlock();
        std::this_thread::sleep_for(nextGap());
    }

    // Datagrams a second: still for 3 s, then moved every 4 ms for 2 s.
    auto countBetween = [&](uint64_t from, uint64_t to) {
        std::lock_guard g(seen.lock);
        return std::count_if(seen.states.begin(), seen.states.end(),
                             [&](const auto& e) { return e.first >= from && e.first < to; });
    };
    const uint64_t stillFrom = MonoClock::nowUs() + 300'000;
    std::this_thread::sleep_for(3300ms);
    const double stillRate = double(countBetween(stillFrom, stillFrom + 3'000'000)) / 3.0;
    const uint64_t movingFrom = MonoClock::nowUs();
    for (int i = 0; MonoClock::nowUs() < movingFrom + 2'000'000; ++i) {
        moveTo(300 + i % 400, 300 + i % 3);
        std::this_thread::sleep_for(4ms);
    }
    std::this_thread::sleep_for(100ms);
    const double movingRate = double(countBetween(movingFrom, movingFrom + 2'000'000)) / 2.0;

    // Overlay off: the same device announces without it; the pointer is drawn into the video.
    device::InputCommand plain;
    plain.kind = device::InputCommand::Kind::announce;
    dev.command(plain);
    std::this_thread::sleep_for(500ms);
    std::vector<double> toPicture;
    for (int i = 0; i < moves; ++i) {
        const int place = i % 2;
        {
            std::lock_guard g(seen.lock);
            seen.armedPlace = place;
            seen.shownAtUs.reset();
        }
        const uint64_t t0 = moveTo(kPlaces[place][0], kPlaces[place][1]);
        std::unique_lock g(seen.lock);
        seen.changed.wait_for(g, 1s, [&] { return seen.shownAtUs.has_value(); });
        if (seen.shownAtUs && *seen.shownAtUs >= t0)
            toPicture.push_back(double(*seen.shownAtUs - t0) / 1000.0);
        seen.armedPlace.reset();
        g.unlock();
        std::this_thread::sleep_for(nextGap());
    }
    dev.stop();
    runner.join();

    fmt::print("cursor_bench: {}x{} Xvfb, {} moves each way\n", kWidth, kHeight, moves);
    printRow("move → cursor state (overlay on)", summarise(toState));
    printRow("move → decoded frame (overlay off)", summarise(toPicture));
    fmt::print("  cursor datagrams a second: still {:.1f}, moved every 4 ms {:.1f}\n", stillRate,
               movingRate);
    return 0;
}
