// Input injection on a private X server: how long from the injector's call until a window sees
// the event, for a pointer move, a key on the keyboard map and a character that needs a spare
// key, beside the bare round trip to the same server; how many characters a second typed text
// reaches; and how many decisions a second the host's input ledger makes.
//
//   input_bench [samples per case]

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "VXHostKit/streaming/InputInjector.h"
#include "VXProtocol/VXHostInputLedger.h"
#include "base/MonoClock.h"
#include "base/Text.h"
#include "platform/input/X11InputSink.h"
#include "support/XInputRecorder.h"
#include "support/XvfbServer.h"

using namespace vx;
using Type = test::XInputRecorder::Event::Type;

namespace {

void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double p) { return us[size_t(p * double(us.size() - 1))]; };
    fmt::print("{:<34} median {:8.1f} µs   p95 {:8.1f} µs   max {:8.1f} µs   ({} samples)\n", what,
               at(0.5), at(0.95), us.back(), us.size());
}

} // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    test::XvfbServer server(1024, 768);
    if (!server.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    test::XInputRecorder recorder(server.display());
    auto connected = X11InputSink::connect(server.display());
    if (!recorder.ok() || !connected) {
        std::fprintf(stderr, "no X input: %s\n",
                     connected ? "recorder" : connected.error().c_str());
        return 1;
    }
    std::shared_ptr<X11InputSink> sink = std::move(*connected);
    InputInjector injector(sink->displayIDs().front(), sink);
    uint32_t critical = 0, pointerSeq = 0;

    // The bare round trip: a request and its reply on a connection of its own.
    {
        xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
        std::vector<double> us;
        for (int i = 0; i < samples; ++i) {
            const uint64_t t0 = MonoClock::nowUs();
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            us.push_back(double(MonoClock::nowUs() - t0));
        }
        xcb_disconnect(c);
        report("bare X round trip", us);
    }

    auto measure = [&](const char* what, Type type, auto&& post) {
        std::vector<double> us;
        for (int i = 0; i < samples; ++i) {
            recorder.clear();
            const uint64_t t0 = MonoClock::nowUs();
            post(i);
            if (!recorder.waitForCount(type, 1, std::chrono::seconds(5))) {
                std::fprintf(stderr, "%s: nothing arrived\n", what);
                std::exit(1);
            }
            us.push_back(double(MonoClock::nowUs() - t0));
            recorder.waitFor([](const auto&) { return false; }, std::chrono::milliseconds(0));
        }
        report(what, us);
    };

    measure("pointer move", Type::motion, [&](int i) {
        VXPointerEvent e;
        e.kind = VXPointerEvent::Kind::moveRel;
        e.seq = ++pointerSeq;
        e.dx = int16_t(i % 2 ? 3 : -3);
        injector.apply(e);
    });
    measure("key on the map (press)", Type::keyPress, [&](int i) {
        injector.receive(VXCriticalInput::key(critical++, 4 + uint32_t(i % 26), true, 0, 0));
        injector.receive(VXCriticalInput::key(critical++, 4 + uint32_t(i % 26), false, 0, 0));
    });
    // Characters from a block the keyboard map does not have: each one binds a spare key.
    measure("character off the map", Type::keyPress, [&](int i) {
        std::string t;
        text::appendUtf8(t, char32_t(0x0410 + i % 64)); // Cyrillic
        injector.receive(VXCriticalInput::text(critical++, t));
    });

    // 1,000 mixed characters: letters, digits, punctuation, accented letters and emoji.
    {
        const std::u32string pieces = U"abcXYZ019 ,.;-=ãéíõçñß€£¥😀🎉αβγ\n";
        std::string mixed;
        for (size_t i = 0; i < 1000; ++i)
            text::appendUtf8(mixed, pieces[(i * 7) % pieces.size()]);
        injector.releaseAll();
        // The keys the case above borrowed are lent again only once their hold is over: a
        // pause here keeps that wait, a second at most, out of the typing figure.
        std::this_thread::sleep_for(std::chrono::microseconds(X11InputSink::borrowHoldUs));
        sink->flush();
        recorder.clear();
        const uint64_t t0 = MonoClock::nowUs();
        injector.receive(VXCriticalInput::text(critical++, mixed));
        auto typedCount = [&] {
            size_t n = 0;
            for (const auto& e : recorder.events())
                n += e.type == Type::keyPress && !e.text.empty();
            return n;
        };
        if (!recorder.waitFor([&](const auto&) { return typedCount() >= 1000; },
                              std::chrono::seconds(60))) {
            std::fprintf(stderr, "typed text did not all arrive (%zu)\n", typedCount());
            return 1;
        }
        const double seconds = double(MonoClock::nowUs() - t0) / 1e6;
        fmt::print("{:<34} {:8.0f} characters/s   (1000 characters in {:.3f} s)\n", "typed text",
                   1000 / seconds, seconds);
    }
    injector.releaseAll();

    // The ledger on its own: fresh identifiers and duplicates half and half.
    {
        VXHostInputLedger ledger;
        const uint64_t n = 4'000'000;
        uint64_t applied = 0;
        const uint64_t t0 = MonoClock::nowUs();
        for (uint64_t i = 1; i <= n; ++i) {
            const uint64_t id = i % 2 ? i : i - 1;
            applied +=
                ledger.decide(id, VXInputEventKind::press, 0, 1, true) == VXInputAckStatus::applied;
        }
        const double seconds = double(MonoClock::nowUs() - t0) / 1e6;
        fmt::print("{:<34} {:8.1f} million decisions/s ({} applied)\n", "input ledger",
                   double(n) / seconds / 1e6, applied);
    }
    return 0;
}
