// The daemon and a device together under a test X server: what a device sees when it connects,
// what becomes of its input and requests, and what the operator and the metrics log are told.
// The device is vx-device's library, or its link alone where a test speaks the protocol itself.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXLink/VXClientCredential.h"
#include "VXLink/VXDenial.h"
#include "VXLink/VXDeviceKey.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"
#include "VXWire/input/VXPointerEvent.h"
#include "VXWire/media/VXCursorShape.h"
#include "VXWire/media/VXCursorState.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/records/VXHostRouteList.h"
#include "VXWire/records/VXWake.h"
#include "VXWire/rendezvous/VXAgentProtocol.h"
#include "VXWire/session/VXCapabilities.h"
#include "VXWire/session/VXClockSync.h"
#include "base/Hex.h"
#include "base/MonoClock.h"
#include "device/Device.h"
#include "device/DeviceLink.h"
#include "device/DeviceOptions.h"
#include "device/VideoDecoder.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XInputRecorder.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::Device;
using device::DeviceLink;
using device::DeviceOptions;
using device::InputCommand;
using device::Picture;

// VX_BINARY_DIR is a string literal set by the build and joined to the path at compile time, so
// the daemon and vx-device must have been built in that tree before these tests run.
const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
const std::string kDeviceProgram = VX_BINARY_DIR "/tools/vx-device";
// The closing newline is part of the text: tests put the next expected line straight after this
// one to check that the two are neighbours, and count its occurrences to learn how many clients
// have gone.
const std::string kDisconnected = "❌ cliente desconectou — soltando teclas/botões\n";

// What one run of Device leaves behind. Each line carries the time it was printed, so a test can
// measure the time between two events, such as the link being ready and the picture being saved.
struct DeviceRun {
    Device::Outcome outcome;
    struct Line {
        std::string text;
        uint64_t atUs = 0;
    };
    std::vector<Line> lines;

    // Matches by prefix, so the opening symbol of a line is enough to find it. The first match
    // wins when several lines start alike, and a line that was not printed gives nothing.
    std::optional<uint64_t> at(std::string_view prefix) const {
        for (const Line& l : lines)
            if (l.text.starts_with(prefix)) return l.atUs;
        return std::nullopt;
    }
    std::string text() const {
        std::string all;
        for (const Line& l : lines)
            all += l.text + "\n";
        return all;
    }
};

/// The text between the first `before` and the next `after` that follows it; nothing when either
/// is missing.
std::optional<std::string> between(const std::string& text, const std::string& before,
                                   const std::string& after) {
    const size_t start = text.find(before);
    if (start == std::string::npos) return std::nullopt;
    // The search for `after` begins where `before` ends, so an `after` earlier in the text does
    // not count: in "a) (b) c" with "(" and ")" the result is "b". When the two touch, the result
    // is an empty string, which is not the same as nothing.
    const size_t from = start + before.size();
    const size_t end = text.find(after, from);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(from, end - from);
}

// Checks the exact length as well as the alphabet: a capital letter, a shorter number or a "0x"
// prefix fails.
bool lowerHex(const std::string& text, size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

/// The daemon's output without the pairing service's notices, which its own timer prints at any
/// moment, between the lines of one handler too.
std::string consoleOf(const DaemonProcess& d) {
    std::string out;
    const std::string all = d.out();
    for (size_t at = 0; at < all.size();) {
        // A last line without a newline makes find return npos; the minimum then gives size - 1
        // and the sum gives size, so the loop takes the rest and ends. With "ab\ncd" the pieces
        // end at 3 and then at 5. An empty text does not enter the loop, so size - 1 cannot wrap
        // around.
        const size_t end = std::min(all.find('\n', at), all.size() - 1) + 1;
        // The five bytes are the lock symbol's four in UTF-8 and the space after it. A piece cut
        // shorter by the end of the text compares unequal and is kept.
        if (all.compare(at, 5, "🔐 ") != 0) out.append(all, at, end - at);
        at = end;
    }
    return out;
}

/// Waits until the output holds `text`, pairing notices aside.
bool waitForLines(const DaemonProcess& d, const std::string& text) {
    // The output is filtered afresh at each poll, so `text` may span several lines and still match
    // when a pairing notice was printed between them. A search of the raw output would miss it.
    return waitUntil([&] { return consoleOf(d).find(text) != std::string::npos; }, 20s);
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    // The search goes on one byte after each hit, so overlapping hits count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

/// A device that speaks the protocol itself over vx-device's link: every frame it receives is
/// kept, and it sends what the test says.
class RawClient {
public:
    /// A QUIC client presents `session` (a new one when absent) at epoch `epoch`.
    RawClient(const DaemonProcess& d, DeviceOptions::Transport transport,
              std::optional<VXClientCredential> credential = std::nullopt,
              std::optional<uint64_t> session = std::nullopt, uint32_t epoch = 1) {
        // Over TCP the link takes the token alone; `credential`, `session` and `epoch` have no
        // effect there.
        if (transport == DeviceOptions::Transport::tcp) {
            link_ = DeviceLink::tcp("127.0.0.1", d.port(), "tok", queue_);
        } else {
            std::random_device random;
            // Two 32-bit draws make one 64-bit identifier. It has to differ between clients,
            // because the daemon takes a known identifier for a returning session and then
            // remembers the input events it has already seen.
            const uint64_t id = session.value_or((uint64_t(random()) << 32) | random());
            link_ = DeviceLink::quic(NetEndpoint::hostPort("127.0.0.1", d.port()),
                                     credential.value_or(VXClientCredential::token("tok")), queue_,
                                     VXSessionIdentity(id, epoch), [](ByteSpan) { return true; });
        }
        // The callbacks are set before the link starts, or the first frames could arrive with
        // nobody to take them. They share state with the test's own thread, hence the atomic flag
        // and the lock.
        link_->onReady = [this](const std::string&) { ready_ = true; };
        link_->onEnded = [this](const DeviceLink::Ended& e) {
            std::lock_guard lock(lock_);
            ended_ = e;
        };
        link_->onFrame = [this](const VXFrame& f, uint64_t) {
            std::lock_guard lock(lock_);
            // A frame and its arrival time are added under one lock, so the same index in both
            // lists speaks of the same frame.
            frames_.push_back(f);
            arrivals_.push_back(MonoClock::nowUs());
        };
        link_->onMediaDatagram = [](ByteSpan, uint64_t) {};
        link_->onRealtimeDatagram = [this](ByteSpan d, uint64_t) {
            // Realtime datagrams that are not cursor states are dropped here. Each state kept is
            // stamped with its arrival time, which the tests on pace and on order rely on.
            if (auto state = VXCursorState::parse(d)) {
                std::lock_guard lock(lock_);
                cursor_.push_back({*state, MonoClock::nowUs()});
            }
        };
        queue_.sync([this] { link_->start(); });
    }
    ~RawClient() {
        // Stopping on the link's own queue, and waiting for it, means no callback is half way
        // through when the members it uses are destroyed.
        queue_.sync([this] { link_->stop(); });
    }

    // Gives false after 20 s. Tests assert on it before they send, so that a failed connection
    // shows up here and not as a missing answer later.
    bool waitReady() {
        return waitUntil([this] { return ready_.load(); }, 20s);
    }
    void send(VXChannel channel, Bytes payload, uint16_t flags = VXFrameFlags::protobuf) {
        // Capturing by reference is sound because sync returns after the block has run; `payload`
        // is still alive when it is moved into the link.
        queue_.sync([&] { link_->send(channel, std::move(payload), flags); });
    }
    void announce(std::vector<std::string> capabilities) {
        // The closing 1 and 0 are the wire version, which the daemon prints as "wire 1.0". An
        // empty list is a valid announcement and is reported as "sem capabilities".
        send(VXChannel::rpc, VXRpc::clientCapabilities(nextRequest_++, capabilities, 1, 0));
    }
    /// A key press or release with a client event identifier of its own; returns it.
    uint64_t key(uint32_t hidUsage, bool down) {
        // Identifiers start at 1 in each new RawClient. The reconnect test depends on that: a
        // second client in the same session sends identifier 1 again and must be told that it is a
        // duplicate.
        const uint64_t id = nextEvent_++;
        const VXCriticalEvent event(
            VXCriticalInput::key(nextSeq_++, hidUsage, down, 0, MonoClock::nowUs()), id);
        send(VXChannel::inputCritical, event.encode());
        return id;
    }
    void sendDatagram(VXChannel channel, Bytes payload) {
        queue_.sync([&] { link_->sendDatagram(channel, std::move(payload)); });
    }
    void stop() {
        // Ends the link but keeps what was received, so frames can still be read afterwards. The
        // destructor stops the link once more, so a second stop has to be harmless.
        queue_.sync([this] { link_->stop(); });
    }

    /// Waits for a received frame that `match` accepts; the first such frame.
    std::optional<VXFrame> waitFrame(const std::function<bool(const VXFrame&)>& match,
                                     std::chrono::milliseconds limit = 10s) {
        // Each poll looks from the first frame on, so a frame that came before the call counts as
        // well. `match` runs with lock_ held: it must not call frames() or another method that
        // takes the lock, since std::mutex cannot be locked twice by one thread. At the time limit
        // the result is empty.
        std::optional<VXFrame> found;
        waitUntil(
            [&] {
                std::lock_guard lock(lock_);
                for (const VXFrame& f : frames_)
                    if (match(f)) {
                        found = f;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    std::vector<VXFrame> frames() {
        std::lock_guard lock(lock_);
        // A copy, so the caller can go through it at leisure while new frames keep coming in.
        return frames_;
    }
    /// When each frame arrived (MonoClock µs).
    std::vector<uint64_t> arrivals() {
        // Taken apart from frames(), with its own lock. Call frames() first and this second: both
        // lists only grow, so there is then a time for each frame in hand.
        std::lock_guard lock(lock_);
        return arrivals_;
    }
    std::optional<DeviceLink::Ended> waitEnded(std::chrono::milliseconds limit = 20s) {
        std::optional<DeviceLink::Ended> seen;
        waitUntil(
            [&] {
                std::lock_guard lock(lock_);
                // Copied under the lock on each poll. The result is empty if the link was still up
                // when the limit ran out, which lets a test tell a link that ended from one that
                // did not.
                seen = ended_;
                return seen.has_value();
            },
            limit);
        return seen;
    }
    // Takes from the same counter as announce(), so a request numbered by a test does not share
    // its identifier with the announcement, and answers can be matched by number.
    uint64_t nextRequestID() { return nextRequest_++; }

    struct CursorArrival {
        VXCursorState state;
        uint64_t atUs = 0;
    };
    std::vector<CursorArrival> cursorStates() {
        std::lock_guard lock(lock_);
        return cursor_;
    }
    /// Waits for a cursor state that `match` accepts, arrived after `afterUs`.
    std::optional<CursorArrival> waitCursor(const std::function<bool(const VXCursorState&)>& match,
                                            uint64_t afterUs = 0,
                                            std::chrono::milliseconds limit = 10s) {
        // The comparison with `afterUs` is strict, and the default 0 lets earlier states in.
        // Passing the present time asks for a fresh state; passing a time in the future makes the
        // call wait until a state arrives after it, which tests use to let a measuring window fill
        // up.
        std::optional<CursorArrival> found;
        waitUntil(
            [&] {
                std::lock_guard lock(lock_);
                for (const CursorArrival& a : cursor_)
                    if (a.atUs > afterUs && match(a.state)) {
                        found = a;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    /// The cursor images received, in order.
    std::vector<VXCursorShape> shapes() {
        // Cursor images share the rpc channel with the other answers, so each frame there is tried
        // as an image and skipped if it is none. frames() has already copied the list, so the lock
        // is not needed here.
        std::vector<VXCursorShape> found;
        for (const VXFrame& f : frames())
            if (f.channel == VXChannel::rpc)
                if (auto shape = VXCursorShape::parse(f.payload)) found.push_back(*shape);
        return found;
    }

private:
    // Declared before link_, so it is destroyed after it: the link holds on to this queue and must
    // not outlive it.
    DispatchQueue queue_{"vx.test.raw"};
    std::shared_ptr<DeviceLink> link_;
    std::atomic<bool> ready_{false};
    std::mutex lock_;
    std::vector<VXFrame> frames_;
    std::vector<uint64_t> arrivals_;
    std::optional<DeviceLink::Ended> ended_;
    std::vector<CursorArrival> cursor_;
    // The three counters belong to the thread that runs the test. The link's callbacks do not use
    // them, which is why they need no lock.
    uint64_t nextRequest_ = 1;
    uint64_t nextEvent_ = 1;
    uint32_t nextSeq_ = 0;
};

/// A square running across a window that covers the screen, a new place every 20 ms, until the
/// object ends.
class MovingPicture {
public:
    explicit MovingPicture(const std::string& display) : painter_(display) {
        // Without a connection to the display no thread is started, and ok() then reports false
        // because there is nothing to join.
        if (!painter_.ok()) return;
        const uint32_t window = painter_.window({0, 0, 640, 480}, 0x202020);
        // The window exists and is painted before the thread starts. From here on the thread alone
        // uses painter_, until the destructor has joined it.
        painter_.sync();
        thread_ = std::thread([this, window] {
            for (uint32_t i = 0; running_; ++i) {
                // The left edge moves 16 pixels a step and wraps at 600: step 37 gives 592, step
                // 38 gives 608 - 600 = 8. With its 40 pixels the square stays inside the 640 of
                // the screen. Nothing wipes the earlier squares, so the colour changes with each
                // step to keep the picture changing once the strip has been painted over.
                painter_.fill(window, {int32_t(i * 16 % 600), 100, 40, 40},
                              0x10000 * (i % 255) + 0x80);
                painter_.sync();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~MovingPicture() {
        // The flag goes down first and the thread is joined before painter_ is destroyed. Joining
        // a thread that was not started would throw, hence the check.
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return thread_.joinable(); }

private:
    XPainter painter_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Also true of the opening hello, an acknowledgement without events. A test that wants the result
// of an input must check that `events` is not empty as well.
bool isAck(const VXFrame& f) {
    return f.channel == VXChannel::inputCritical && VXInputAck::parse(f.payload).has_value();
}

std::optional<std::vector<VXDisplay>> displayList(const VXFrame& f) {
    // The flag is checked first because plain JSON messages, such as the clock ping's answer,
    // travel on the same channel. Other protobuf messages are left to the parser to turn down.
    if (f.channel != VXChannel::rpc || !(f.flags & VXFrameFlags::protobuf)) return std::nullopt;
    return VXRpc::parseListDisplays(f.payload);
}

class DeviceSessionTest : public testing::Test {
protected:
    void SetUp() override {
        // By default an X server resets itself when its last client leaves; "-noreset" prevents
        // that, so monitors set by a short xrandr run are still there afterwards. The coordinates
        // expected in the tests assume 640x480.
        screen_ = std::make_unique<XvfbServer>(640, 480, 24, std::vector<std::string>{"-noreset"});
        if (!screen_->ok()) GTEST_SKIP() << "Xvfb did not start";
    }

    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args = {},
                                         std::optional<fs::path> home = std::nullopt) {
        DaemonProcess::Options options;
        options.display = screen_->display();
        if (home) options.home = *home;
        // The rate of 30 also shows in the thermal test, whose limits are 30 for a normal device
        // and half of that for a reduced one. The token is the one RawClient and options()
        // present.
        options.args = {"--fps", "30", "--token", "tok"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        // The daemon is taken as started once this line of its opening output is there. EXPECT is
        // used because an ASSERT cannot stand in a function that returns a value; the test goes on
        // and fails with the output shown.
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    static nlohmann::json ask(const DaemonProcess& d, const nlohmann::json& request) {
        // Parsing without exceptions: a reply that is not JSON becomes a discarded value instead
        // of throwing at this point.
        return nlohmann::json::parse(d.request(request.dump()), nullptr, false);
    }

    DeviceOptions options(const DaemonProcess& d, DeviceOptions::Transport transport,
                          const fs::path& state) {
        DeviceOptions o;
        o.host = "127.0.0.1";
        o.port = d.port();
        o.transport = transport;
        o.token = "tok";
        // The QUIC device must know the host's key, so its fingerprint is asked of the running
        // daemon. This makes one request on the daemon's control channel, so the daemon has to be
        // up before options() is called.
        if (transport == DeviceOptions::Transport::quic)
            o.hostKey = ask(d, {{"cmd", "status"}}).value("fingerprint", "");
        o.stateDir = state;
        // One picture and the run is over. The path is the same for each run of a test, so a test
        // that examines the file has to remove the old one first.
        o.png = dir_ / "screen.png";
        o.frames = 1;
        o.timeoutSeconds = 10;
        return o;
    }

    static DeviceRun runDevice(DeviceOptions o) {
        DeviceRun r;
        std::mutex m;
        // Both of the device's outputs go through this one function, so the lines stay in the
        // order in which they came. The lock keeps the list whole should two threads print at
        // once.
        auto line = [&](const std::string& s) {
            std::lock_guard l(m);
            r.lines.push_back({s, MonoClock::nowUs()});
        };
        Device device(std::move(o), line, line);
        // Blocks until the device has finished or timed out. Someone who must act meanwhile, as
        // pair() does, has to run this on another thread.
        r.outcome = device.run();
        return r;
    }

    /// Pairs vx-device's state folder `state` as `name`, by code or by the QR text (through
    /// 127.0.0.1); the device's short identifier.
    std::string pair(const DaemonProcess& d, const fs::path& state, const std::string& name,
                     DeviceOptions::Pairing by = DeviceOptions::Pairing::code,
                     int64_t accessSeconds = 0) {
        DeviceOptions o;
        o.host = "127.0.0.1";
        o.port = d.port();
        o.pairing = by;
        o.confirm = true;
        o.name = name;
        o.stateDir = state;
        // No picture is wanted, so the run ends with the pairing itself.
        o.frames = 0;
        o.timeoutSeconds = 20;
        if (by == DeviceOptions::Pairing::qr) {
            // The text comes from the daemon and is handed to the device as if it had scanned the
            // code. For pairing by code the daemon must be opened for pairing before the device
            // asks, hence the other branch.
            const auto qr = ask(d, {{"cmd", "pair.qr"}});
            o.qrText = qr.value("qr", "");
            EXPECT_FALSE(o.qrText.empty()) << qr.dump();
        } else {
            EXPECT_TRUE(ask(d, {{"cmd", "pair.open"}}).value("ok", false));
        }
        DeviceRun paired;
        // The device waits for the owner while this thread plays the owner, so the two must run
        // side by side.
        std::thread device([&] { paired = runDevice(o); });
        // The QR code's own token stands for the owner's approval; a code waits for it.
        if (by == DeviceOptions::Pairing::code) {
            std::string code;
            EXPECT_TRUE(waitUntil(
                [&] {
                    const auto reply = ask(d, {{"cmd", "pair.status"}});
                    // The empty objects as defaults let the lookup run before a request is
                    // pending: the code is then "" and the wait goes on. Approval waits until the
                    // device has confirmed as well, not merely until a code exists.
                    const auto pending = reply.value("pairing", nlohmann::json::object())
                                             .value("pending", nlohmann::json::object());
                    code = pending.value("code", "");
                    return !code.empty() && pending.value("device_confirmed", false);
                },
                20s))
                << d.out();
            nlohmann::json approve{{"cmd", "pair.approve"}, {"code", code}};
            // Zero leaves the field out, so the approval names no time limit.
            if (accessSeconds) approve["access_seconds"] = accessSeconds;
            EXPECT_TRUE(ask(d, approve).value("ok", false));
        }
        // `paired` is written by the other thread and may be read only after the join.
        device.join();
        EXPECT_TRUE(paired.outcome.ok) << paired.outcome.reason << paired.text() << d.out();
        // The short identifier is read from the line the daemon prints for the new device, the
        // first one with this name, so names must differ within one daemon. A missing line gives
        // an empty string, which the callers check.
        return between(d.out(), "✅ " + name + " (", ") pareado").value_or("");
    }

    /// A paired device's options: its own key, the host key learned by pairing.
    DeviceOptions pairedOptions(const DaemonProcess& d, const fs::path& state) {
        // Starts from options() and takes back the token and the host key, so the connection can
        // succeed only with what pairing stored in `state`.
        DeviceOptions o = options(d, DeviceOptions::Transport::quic, state);
        o.token.reset();
        o.hostKey.reset();
        return o;
    }

    /// The events named `name` in the metrics log, once there are at least `atLeast` of them
    /// (the log is written behind the console).
    static std::vector<nlohmann::json> events(const DaemonProcess& d, std::string_view name,
                                              size_t atLeast = 0) {
        // The log is read anew on each poll and whatever was found last is returned, even if it is
        // too little; callers assert the size before indexing. With `atLeast` 0 the first reading
        // is enough. A larger count than asked for shows too, so an event logged twice is noticed.
        std::vector<nlohmann::json> found;
        waitUntil([&] {
            found = eventsNow(d, name);
            return found.size() >= atLeast;
        });
        return found;
    }
    static std::vector<nlohmann::json> eventsNow(const DaemonProcess& d, std::string_view name) {
        std::vector<nlohmann::json> found;
        for (const std::string& line : d.metricsLines()) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            // Both fields must match, since the log also holds records that are not events.
            if (record.value("kind", "") == "event" && record.value("event", "") == name)
                found.push_back(std::move(record));
        }
        return found;
    }

    // Members outlive the body of the test, where the daemon lives. The daemon therefore ends
    // before its screen and before the folder with the test's files is removed.
    std::unique_ptr<XvfbServer> screen_;
    TempDir dir_;
};

TEST_F(DeviceSessionTest, OnAStillScreenTheFirstPictureArrivesSoonAfterTheLinkIsReady) {
    struct Case {
        DeviceOptions::Transport transport;
        /// The connected line up to its session part, which the record gives.
        std::string connectedLine;
        nlohmann::json record;
    };
    // The order matters: checks further down take index 0 for QUIC and expect the TCP client to
    // connect right after the QUIC one has gone.
    const std::vector<Case> cases{
        {DeviceOptions::Transport::quic,
         "✅ cliente conectado por QUIC (loopback:lo): token de laboratório (local)",
         {{"transport", "quic"}, {"path", "loopback:lo"}, {"auth", "token"}, {"epoch", 1}}},
        {DeviceOptions::Transport::tcp,
         "✅ cliente conectado por TCP (tcp): token de laboratório (TCP)",
         {{"transport", "tcp"}, {"path", "tcp"}, {"auth", "token"}}},
    };
    auto d = start();
    // The daemon's own description of the monitor, taken from its opening lines. The device must
    // later print the same text for the display list it received.
    const auto monitor = between(d->out(), "   telas: ", " (transmitindo)");
    ASSERT_TRUE(monitor) << d->out();
    // Nothing moves on this screen: the picture captured at start is the only one there is.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.connectedLine);
        // Without this the second pass could read the first pass's picture and succeed although
        // none had arrived.
        fs::remove(dir_ / "screen.png");
        // Measured in the filtered output because the position is used on the filtered output
        // below. Notices make the raw text longer, so a position taken there would point
        // elsewhere.
        const size_t before = consoleOf(*d).size();
        const DeviceRun r = runDevice(options(*d, c.transport, dir_ / "state"));
        ASSERT_TRUE(r.outcome.ok) << r.outcome.reason << "\n" << r.text() << d->out();
        const auto ready = r.at("✅ conectado");
        const auto saved = r.at("🖼  ");
        ASSERT_TRUE(ready && saved) << r.text();
        // The picture made for the session comes at once (a starved machine took 1.08 s); one
        // that waited for a change or the encoder's periodic keyframe would take 10 s or never
        // come.
        EXPECT_LT(*saved - *ready, 3'000'000u) << r.text();
        EXPECT_TRUE(r.at("🖥  telas: " + *monitor + " (")) << r.text();
        int w = 0, h = 0;
        EXPECT_TRUE(device::readPNG(dir_ / "screen.png", w, h));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);

        EXPECT_TRUE(d->waitForOutput("ℹ️  cliente: wire 1.0, input.ack.v2\n")) << d->out();
        // The log keeps the records of earlier passes, so pass i waits for i + 1 of them and looks
        // at the last.
        const auto connected = events(*d, "connected", i + 1);
        ASSERT_EQ(connected.size(), i + 1);
        const nlohmann::json& record = connected[i];
        for (const auto& [key, value] : c.record.items())
            EXPECT_EQ(record[key], value) << key << " in " << record.dump();
        std::string line = c.connectedLine;
        if (c.transport == DeviceOptions::Transport::quic) {
            // The record has the full 16 digits and the console the first 8 of them, so the
            // expected line is built from the record.
            const std::string session = record.value("session", "");
            EXPECT_TRUE(lowerHex(session, 16)) << record.dump();
            EXPECT_EQ(record["session_continued"], false);
            line += " · sessão " + session.substr(0, 8) + " época 1";
        } else {
            // A TCP client has neither a session nor an identity. The fields must be absent from
            // its record, not merely empty.
            for (const char* key : {"session", "epoch", "session_continued", "device"})
                EXPECT_FALSE(record.contains(key)) << record.dump();
        }
        EXPECT_TRUE(consoleOf(*d).substr(before).starts_with(
            line + "\n☕️ computador acordado enquanto o aparelho estiver conectado\n"))
            << consoleOf(*d).substr(before);
        // The device has ended; the next one would otherwise race its close and replace it
        // silently.
        ASSERT_TRUE(waitUntil([&] { return occurrences(d->out(), kDisconnected) == i + 1; }))
            << d->out();
    }
    EXPECT_TRUE(waitForLines(*d, kDisconnected + "✅ cliente conectado por TCP")) << d->out();

    const auto announced = events(*d, "client_capabilities", cases.size());
    ASSERT_EQ(announced.size(), cases.size());
    EXPECT_EQ(announced[0]["capabilities"], nlohmann::json({"input.ack.v2"}));
    EXPECT_EQ(announced[0]["wire"], "1.0");
}

// A link stopped on its queue passes nothing more on, whatever its client had already read: a
// device stopped from a frame's own callback, as one that has what it came for, gets none of the
// frames read along with it.
TEST_F(DeviceSessionTest, AStoppedLinkPassesNothingMoreOn) {
    auto d = start();
    for (auto transport : {DeviceOptions::Transport::quic, DeviceOptions::Transport::tcp}) {
        SCOPED_TRACE(transport == DeviceOptions::Transport::quic ? "QUIC" : "TCP");
        DispatchQueue queue{"vx.test.stop"};
        // Both links run on a queue that belongs to the test, because the test has to hold that
        // queue still while answers arrive.
        std::shared_ptr<DeviceLink> link =
            transport == DeviceOptions::Transport::quic
                ? DeviceLink::quic(NetEndpoint::hostPort("127.0.0.1", d->port()),
                                   VXClientCredential::token("tok"), queue,
                                   VXSessionIdentity(0x5709, 1), [](ByteSpan) { return true; })
                : DeviceLink::tcp("127.0.0.1", d->port(), "tok", queue);
        std::atomic<bool> ready{false}, armed{false}, stopped{false};
        std::atomic<int> afterStop{0};
        link->onReady = [&](const std::string&) { ready = true; };
        link->onFrame = [&](const VXFrame&, uint64_t) {
            // Frames before this point belong to the connection's opening and must not trigger the
            // stop.
            if (!armed) return;
            // exchange returns the old value: the first armed frame gets false and stops the link
            // from inside its own callback. A frame delivered after that gets true and is counted
            // as a failure.
            if (stopped.exchange(true))
                ++afterStop;
            else
                link->stop();
        };
        link->onMediaDatagram = [&](ByteSpan, uint64_t) {
            if (stopped) ++afterStop;
        };
        link->onRealtimeDatagram = [&](ByteSpan, uint64_t) {
            if (stopped) ++afterStop;
        };
        queue.sync([&] { link->start(); });
        ASSERT_TRUE(waitUntil([&] { return ready.load(); }, 20s)) << d->out();
        std::this_thread::sleep_for(300ms); // the host's opening frames
        // Five questions, whose answers arrive while the queue is held: read together.
        queue.sync([&] {
            for (uint64_t id = 1; id <= 5; ++id)
                link->send(VXChannel::rpc, VXRpc::listDisplays(100 + id), VXFrameFlags::protobuf);
        });
        // Arming on the queue means no frame is passed on between the flag and the pause. The
        // queue is then held for 300 ms while the five answers come in. Once it is free, the first
        // answer stops the link and the rest, already read, must be dropped.
        queue.sync([&] {
            armed = true;
            std::this_thread::sleep_for(300ms);
        });
        ASSERT_TRUE(waitUntil([&] { return stopped.load(); }, 10s));
        // Gives a frame that slipped past the stop time to show up; checking at once could pass
        // too early.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(afterStop, 0);
        // The callbacks refer to variables of this pass, so the link is let go on its queue before
        // they go out of scope.
        queue.sync([&] { link.reset(); });
    }
}

TEST_F(DeviceSessionTest, APairedDeviceIsNamedByItsFingerprintAndItsLastUseOutlivesTheDaemon) {
    auto d = start();
    struct Case {
        DeviceOptions::Pairing by;
        std::string name;
        std::string shortID;
    };
    std::vector<Case> cases{{DeviceOptions::Pairing::code, "iPad de Teste", ""},
                            {DeviceOptions::Pairing::qr, "iPhone do QR", ""}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One state folder for each device. A shared one would make both cases the same device,
        // and the registry would not hold two entries at the end.
        const fs::path state = dir_ / c.name;
        c.shortID = pair(*d, state, c.name, c.by);
        ASSERT_FALSE(c.shortID.empty()) << d->out();
        const DeviceRun r = runDevice(pairedOptions(*d, state));
        ASSERT_TRUE(r.outcome.ok) << r.outcome.reason << "\n" << r.text() << d->out();
        const std::string line = "✅ cliente conectado por QUIC (loopback:lo): " + c.name + " (" +
                                 c.shortID + ") · sessão ";
        EXPECT_TRUE(d->waitForOutput(line)) << d->out();
        const auto after = consoleOf(*d).substr(consoleOf(*d).find(line));
        // The session identifier is random, so the check is only that some text stands between the
        // device's name and the line that must follow directly.
        EXPECT_TRUE(between(after, line,
                            "\n☕️ computador acordado enquanto o aparelho estiver conectado\n"))
            << after;
    }
    // The last use is written by the registry's writer later; the exit must not lose it.
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);

    const auto connected = events(*d, "connected", cases.size());
    ASSERT_EQ(connected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(connected[i]["auth"], "device");
        EXPECT_EQ(connected[i]["device"], cases[i].shortID);
    }
    // Read from the file after the daemon has gone, so what is checked is what was really written,
    // not what the daemon had in memory.
    auto registry = DeviceRegistry::load(d->vextor() / "devices.json", 120);
    ASSERT_TRUE(registry);
    ASSERT_EQ((*registry)->all().size(), cases.size());
    for (const auto& device : (*registry)->all())
        EXPECT_TRUE(device.lastUsedAt.has_value()) << device.name;
}

TEST_F(DeviceSessionTest, PointerTapAndKeyLandWhereTheDeviceSaysAndAreAcknowledged) {
    XInputRecorder recorder(screen_->display());
    ASSERT_TRUE(recorder.ok());
    auto d = start();
    DeviceOptions o = options(*d, DeviceOptions::Transport::quic, dir_ / "state");
    // Places are fractions of the display: "move 0.25 0.5" on 640x480 is pixel 160, 240, and "tap
    // 0.75 0.25" is 480, 120.
    o.commands = {"move 0.25 0.5", "tap 0.75 0.25", "key a"};
    const DeviceRun r = runDevice(o);
    // vx-device ends well only when every event was acknowledged as applied.
    ASSERT_TRUE(r.outcome.ok) << r.outcome.reason << "\n" << r.text() << d->out();

    using Type = XInputRecorder::Event::Type;
    // The key's release is the end of the last command. Waiting for it before looking at the list
    // avoids judging the earlier events too soon.
    ASSERT_TRUE(recorder.waitFor([](const std::vector<XInputRecorder::Event>& events) {
        for (const auto& e : events)
            if (e.type == Type::keyRelease) return true;
        return false;
    })) << d->out();
    bool movedThere = false;
    std::optional<XInputRecorder::Event> press;
    for (const auto& e : recorder.events()) {
        movedThere |= e.type == Type::motion && e.rootX == 160 && e.rootY == 240;
        // Keeps the first press alone; a later one would not replace it.
        if (e.type == Type::buttonPress && !press) press = e;
    }
    EXPECT_TRUE(movedThere);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->detail, 1);
    // Three quarters of 640 pixels in 16-bit units of the display's width.
    EXPECT_NEAR(press->rootX, 480, 1);
    EXPECT_EQ(press->rootY, 120);
    EXPECT_EQ(recorder.typed(), "a");
    // The pointer must have stayed where the tap went. It is compared with the recorded press and
    // not with 480, because the press itself may be one pixel off.
    const CommandResult where = run(screen_->env() + "xdotool getmouselocation");
    EXPECT_EQ(where.out.substr(0, where.out.find(" screen")),
              "x:" + std::to_string(press->rootX) + " y:" + std::to_string(press->rootY))
        << where.out;
}

TEST_F(DeviceSessionTest, AViewOnlyDeviceWatchesAndIsToldItsInputIsRefused) {
    XInputRecorder recorder(screen_->display());
    ASSERT_TRUE(recorder.ok());
    auto d = start();
    const std::string shortID = pair(*d, dir_ / "state", "Só Olha");
    ASSERT_FALSE(shortID.empty()) << d->out();
    // The first four characters of the identifier are given in place of the whole, so the daemon's
    // lookup by prefix is tried as well.
    const auto profile = ask(
        *d, {{"cmd", "device.profile"}, {"id", shortID.substr(0, 4)}, {"profile", "view_only"}});
    ASSERT_TRUE(profile.value("ok", false)) << profile.dump();
    const auto before = recorder.pointer();

    DeviceOptions o = pairedOptions(*d, dir_ / "state");
    // The two moves are refused like the tap, yet the outcome names only the tap. The moves would
    // carry the pointer to two corners, so one of them getting through shows in the comparison of
    // positions below.
    o.commands = {"move 0.1 0.1", "move 0.9 0.9", "tap 0.5 0.5"};
    const DeviceRun r = runDevice(o);
    EXPECT_FALSE(r.outcome.ok);
    // In words, naming the command.
    EXPECT_EQ(r.outcome.reason, "tap 0.5 0.5 recusado pelo host: este aparelho não tem permissão "
                                "de controlar o computador");

    EXPECT_TRUE(d->waitForOutput(kDisconnected)) << d->out();
    const std::string out = d->out();
    EXPECT_TRUE(out.find("✅ cliente conectado por QUIC (loopback:lo): Só Olha (" + shortID +
                         ") · só ver a tela · sessão ") != std::string::npos)
        << out;
    // Three inputs are refused but one notice is printed: the refusal is announced once, not for
    // each event.
    EXPECT_EQ(occurrences(out, "🚫"), 1u) << out;
    EXPECT_TRUE(out.find("🚫 input ignorado: Só Olha (" + shortID +
                         ") não tem \"Controlar mouse e teclado\"\n") != std::string::npos)
        << out;
    EXPECT_EQ(recorder.pointer(), before);
    EXPECT_EQ(recorder.count(XInputRecorder::Event::Type::buttonPress), 0u);
}

TEST_F(DeviceSessionTest, ADeviceThatMayNotWatchIsDroppedAndStillMarkedUsed) {
    // Declared before the daemon, so the folder is removed after the daemon has ended.
    TempDir home;
    const VXDeviceKey key = VXDeviceKey::generate();
    {
        // The file is made with the registry's own code so that its form is right. flush() must
        // come before the edit below, and the registry is gone by then, so nothing writes over the
        // edited file.
        auto registry = DeviceRegistry::load(home / ".vextor" / "devices.json", 120).value();
        registry->add(key.publicKey, "Sem Tela", {HostCapability::controlInput},
                      AccessProfile::full, std::nullopt, std::nullopt, double(std::time(nullptr)));
        registry->flush();
    }
    {
        // Pairing always grants the screen; a file edited by hand need not.
        const fs::path file = home / ".vextor" / "devices.json";
        std::ifstream in(file);
        auto list = nlohmann::json::parse(in);
        in.close();
        list.at(0)["capabilities"] = {"control_input"};
        std::ofstream(file, std::ios::trunc) << list.dump(2);
    }
    auto d = start({}, home.path());
    RawClient client(*d, DeviceOptions::Transport::quic, VXClientCredential::device(key));
    EXPECT_TRUE(client.waitEnded()) << d->out();
    const std::string shortID = VXDeviceKey::shortFingerprint(key.fingerprint());
    EXPECT_TRUE(d->waitForOutput("⛔️ Sem Tela (" + shortID +
                                 ") não tem \"Ver a tela\"; desconectando\n"))
        << d->out();
    // The daemon is ended first so that its output is final: that a line does not appear can be
    // checked only when nothing more can be printed. The registry file is complete by then too.
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
    EXPECT_EQ(d->out().find("✅ cliente conectado"), std::string::npos) << d->out();
    EXPECT_TRUE(events(*d, "connected").empty());
    auto registry = DeviceRegistry::load(home / ".vextor" / "devices.json", 120).value();
    ASSERT_EQ(registry->all().size(), 1u);
    EXPECT_TRUE(registry->all()[0].lastUsedAt.has_value());
}

TEST_F(DeviceSessionTest, AcknowledgementsOpenWithAHelloOnlyWhenTheDeviceAnnouncesThem) {
    // A key is applied only when a window has the keyboard and gets it.
    XInputRecorder recorder(screen_->display());
    ASSERT_TRUE(recorder.ok());
    auto d = start();
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "not announced");
        // Each pass gets a random session of its own. In a shared one the second pass's key, again
        // number 1, would be reported as a duplicate instead of applied.
        RawClient client(*d, DeviceOptions::Transport::quic);
        ASSERT_TRUE(client.waitReady());
        client.announce(announced ? std::vector<std::string>{"input.ack.v2"}
                                  : std::vector<std::string>{});
        EXPECT_TRUE(d->waitForOutput(announced ? "ℹ️  cliente: wire 1.0, input.ack.v2\n"
                                               : "ℹ️  cliente: wire 1.0, sem capabilities\n"))
            << d->out();
        // A clock ping's answer is plain JSON: no protobuf flag.
        client.send(VXChannel::rpc, VXClockSync::ping(MonoClock::nowUs()), 0);
        const auto pong = client.waitFrame([](const VXFrame& f) {
            return f.channel == VXChannel::rpc && !(f.flags & VXFrameFlags::protobuf);
        });
        ASSERT_TRUE(pong);
        // The answer must be one that the device's clock code accepts, not just any JSON on the
        // channel.
        VXClockSync sync(8);
        EXPECT_TRUE(sync.receive(pong->payload, MonoClock::nowUs()));

        const uint64_t id = client.key(0x04, true);
        client.key(0x04, false);
        const auto first = client.waitFrame(isAck);
        ASSERT_TRUE(first);
        const VXInputAck ack = *VXInputAck::parse(first->payload);
        // With the capability announced, the first acknowledgement to arrive is the hello, which
        // has no events. Without it there is no hello, and the first one already tells of the key
        // that was pressed.
        if (announced) {
            EXPECT_TRUE(ack.events.empty());
        } else {
            ASSERT_FALSE(ack.events.empty());
            EXPECT_EQ(ack.events[0].clientEventID, id);
            EXPECT_EQ(ack.events[0].status, VXInputAckStatus::applied);
        }
        client.stop();
        EXPECT_TRUE(waitUntil(
            [&] { return occurrences(d->out(), kDisconnected) == (announced ? 1u : 2u); }));
    }
}

TEST_F(DeviceSessionTest, AReconnectInTheSameSessionContinuesItsInputLedger) {
    // A key is applied only when a window has the keyboard and gets it.
    XInputRecorder recorder(screen_->display());
    ASSERT_TRUE(recorder.ok());
    auto d = start();
    // Fixed, so that both connections present it and the text is known beforehand: the console
    // shows the first eight digits, 01234567, and the log all sixteen.
    const uint64_t session = 0x0123456789abcdefull;
    const std::string line = "✅ cliente conectado por QUIC (loopback:lo): token de laboratório "
                             "(local) · sessão 01234567 época ";
    // Passes over the hello, which both clients receive first because both announce the
    // capability. The second parse can be dereferenced because isAck() has already seen the frame
    // parse.
    auto firstAck = [](RawClient& client) -> std::optional<VXInputAck::Event> {
        const auto frame = client.waitFrame([](const VXFrame& f) {
            return isAck(f) && !VXInputAck::parse(f.payload)->events.empty();
        });
        if (!frame) return std::nullopt;
        return VXInputAck::parse(frame->payload)->events.front();
    };
    {
        RawClient client(*d, DeviceOptions::Transport::quic, std::nullopt, session, 1);
        ASSERT_TRUE(client.waitReady());
        client.announce({"input.ack.v2"});
        EXPECT_EQ(client.key(0x04, true), 1u);
        const auto ack = firstAck(client);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->status, VXInputAckStatus::applied);
        // The key is let go before leaving, so the next connection starts with nothing held and
        // differs only in what the ledger remembers.
        client.key(0x04, false);
        client.stop();
        EXPECT_TRUE(d->waitForOutput(line + "1\n")) << d->out();
        EXPECT_TRUE(d->waitForOutput(kDisconnected)) << d->out();
    }
    // Same session, next epoch. The first client's disconnect has been seen by now, so this is a
    // return and not a takeover.
    RawClient again(*d, DeviceOptions::Transport::quic, std::nullopt, session, 2);
    ASSERT_TRUE(again.waitReady());
    EXPECT_TRUE(d->waitForOutput(line + "2 (continuada)\n")) << d->out();
    again.announce({"input.ack.v2"});
    // The ledger remembers the identifiers it has seen in this session.
    EXPECT_EQ(again.key(0x04, true), 1u);
    const auto ack = firstAck(again);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->clientEventID, 1u);
    EXPECT_EQ(ack->status, VXInputAckStatus::duplicate);
    const auto connected = events(*d, "connected", 2);
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(connected[0]["session_continued"], false);
    EXPECT_EQ(connected[1]["session_continued"], true);
    EXPECT_EQ(connected[1]["session"], "0123456789abcdef");
    EXPECT_EQ(connected[1]["epoch"], 2);
}

TEST_F(DeviceSessionTest, AHeldKeyIsLetGoWhenTheDeviceLeavesAndWhenTheDaemonEnds) {
    XInputRecorder recorder(screen_->display());
    ASSERT_TRUE(recorder.ok());
    // "AC01" is the XKB name of the key that carries A on a usual layout; 0x04, which the client
    // presses below, is the USB HID usage of the same key.
    const uint8_t keyA = recorder.keycode("AC01");
    auto held = [&] {
        for (uint8_t k : recorder.keysDown())
            if (k == keyA) return true;
        return false;
    };
    auto d = start();
    // The case that ends the daemon has to be the last, since both passes use the same one.
    for (const bool daemonEnds : {false, true}) {
        SCOPED_TRACE(daemonEnds ? "daemon ends" : "device leaves");
        RawClient client(*d, DeviceOptions::Transport::quic);
        ASSERT_TRUE(client.waitReady());
        client.announce({"input.ack.v2"});
        client.key(0x04, true);
        // Waits for an acknowledgement with an event, since the hello alone does not show that the
        // press was handled. The X server is then asked whether the key is really down, or the
        // check for its release could pass without a press.
        ASSERT_TRUE(client.waitFrame([](const VXFrame& f) {
            if (!isAck(f)) return false;
            return !VXInputAck::parse(f.payload)->events.empty();
        }));
        ASSERT_TRUE(waitUntil(held)) << d->out();
        if (daemonEnds) {
            d->signal(SIGTERM);
            EXPECT_EQ(d->waitExit(), 0);
        } else {
            client.stop();
            EXPECT_TRUE(d->waitForOutput(kDisconnected)) << d->out();
        }
        // Asked of the X server, which outlives the daemon, so the answer also counts after the
        // exit.
        EXPECT_TRUE(waitUntil([&] { return !held(); })) << d->out();
    }
}

TEST_F(DeviceSessionTest, AKeyframeRequestOnAMovingScreenGetsAnIdrNext) {
    MovingPicture picture(screen_->display());
    ASSERT_TRUE(picture.ok());
    auto d = start();
    // Over TCP the pictures arrive as frames, which RawClient keeps. It throws media datagrams
    // away, so the same test over QUIC would have nothing to look at.
    RawClient client(*d, DeviceOptions::Transport::tcp);
    ASSERT_TRUE(client.waitReady());
    auto keyframe = [](const VXFrame& f) {
        // Expects a frame whose header parses; media() leaves out the others before this is
        // called.
        return (VXMediaHeader::parse(f.payload)->flags & VXMediaHeader::keyframe) != 0;
    };
    struct Media {
        std::vector<VXFrame> frames;
        std::optional<uint64_t> lastKeyframeUs;
    };
    auto media = [&] {
        Media m;
        // The frames are copied before the times. Both lists only grow, so each index below has
        // its time even if more frames arrive between the two calls.
        const auto frames = client.frames();
        const auto arrivals = client.arrivals();
        for (size_t i = 0; i < frames.size(); ++i) {
            const VXFrame& f = frames[i];
            if (f.channel != VXChannel::media || !VXMediaHeader::parse(f.payload)) continue;
            m.frames.push_back(f);
            if (keyframe(f)) m.lastKeyframeUs = arrivals[i];
        }
        return m;
    };
    // The connect keyframe, then frames of the moving picture until the last keyframe (a lost
    // frame on the lab transport forces one too) is more than the throttle's interval old.
    ASSERT_TRUE(waitUntil([&] {
        // A request sent within 350 ms of the last keyframe could be held back by the throttle,
        // and the test would then measure the wrong thing.
        const Media m = media();
        return m.frames.size() >= 4 && m.lastKeyframeUs &&
               MonoClock::nowUs() - *m.lastKeyframeUs > 350'000;
    })) << d->out();
    const size_t before = media().frames.size();
    // Subtracted below as a signed number: a keyframe captured 20 ms before the request gives
    // -20000 and passes, where an unsigned difference would wrap to a huge value.
    const uint64_t askedUs = MonoClock::nowUs();
    client.send(VXChannel::rpc, VXRpc::requestKeyframe(client.nextRequestID(), 0, true));
    std::optional<size_t> idr;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto frames = media().frames;
            // Looks only at frames that arrived after the request. Positions stay valid between
            // polls because the list is append-only, so `idr` can be used on the later copy.
            for (size_t i = before; i < frames.size() && !idr; ++i)
                if (keyframe(frames[i])) idr = i;
            return idr.has_value();
        },
        20s))
        << d->out();
    const auto after = media().frames;
    // Frames already in the encoder, or captured before the host read the request (how many
    // depends on the machine's speed), may come out before it; a request the host sat on would
    // have waited for the periodic keyframe, 10 s away.
    EXPECT_LT(int64_t(VXMediaHeader::parse(after[*idr].payload)->captureTsUs) - int64_t(askedUs),
              1'000'000)
        << *idr - before << " frames before it";
    // Parameter sets first, then the IDR slice.
    const Bytes& p = after[*idr].payload;
    ASSERT_GT(p.size(), VXMediaHeader::length + 5);
    // The payload after the header begins with a four-byte start code, so the next byte is the
    // first NAL header. In H.264 its low five bits are the type, and 7 is a sequence parameter
    // set.
    EXPECT_EQ(p[VXMediaHeader::length + 4] & 0x1f, 7);
    bool idrSlice = false;
    // Looks for the three-byte start code, which is also the tail of the four-byte one, followed
    // by a unit of type 5, an IDR slice. Stopping four bytes before the end keeps p[i + 3] inside
    // the buffer.
    for (size_t i = VXMediaHeader::length; i + 4 < p.size(); ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1f) == 5) idrSlice = true;
    EXPECT_TRUE(idrSlice);
}

TEST_F(DeviceSessionTest, ANewDeviceReplacesTheOldOneAndATcpClientTakesOverSilently) {
    auto d = start();
    RawClient first(*d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(first.waitReady());
    // The coffee line is printed after the connected line, so once it is there the first client's
    // opening lines lie before `mark`, and searches from `mark` find the second client's.
    ASSERT_TRUE(d->waitForOutput("☕️")) << d->out();
    const size_t mark = d->out().size();
    RawClient second(*d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(second.waitReady());
    const auto ended = first.waitEnded();
    ASSERT_TRUE(ended);
    // The old device learns that it was replaced as a refusal with its reason, not as a connection
    // that merely broke.
    EXPECT_TRUE(ended->denied) << ended->reason;
    EXPECT_EQ(ended->reason, "recusado pelo host: " + std::string(message(VXDenial::replaced)));
    EXPECT_TRUE(waitForLines(*d, kDisconnected + "✅ cliente conectado por QUIC")) << d->out();
    // The old client's end comes before the new client's start, both searched from `mark` on.
    EXPECT_LT(d->out().find("❌", mark), d->out().find("✅", mark));

    const size_t taken = d->out().size();
    RawClient lab(*d, DeviceOptions::Transport::tcp);
    ASSERT_TRUE(lab.waitReady());
    ASSERT_TRUE(d->waitForOutput("✅ cliente conectado por TCP")) << d->out();
    lab.stop();
    // The only disconnect after the takeover is the lab client's own.
    ASSERT_TRUE(waitUntil([&] { return occurrences(d->out().substr(taken), "❌") >= 1; }));
    // The text is cut at the moment before the takeover, so a disconnect line for the replaced
    // client would make two here. Its place after the TCP line shows that it belongs to the lab
    // client.
    const std::string tail = d->out().substr(taken);
    EXPECT_EQ(occurrences(tail, "❌"), 1u) << tail;
    EXPECT_LT(tail.find("✅ cliente conectado por TCP"), tail.find("❌")) << tail;
}

TEST_F(DeviceSessionTest,
       AgentMessagesReachTheSidecarAndATakeoverFromTheOtherTransportCutsItsLink) {
    if (!haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    auto d = start();
    // The stand-in sidecar answers each frame with "<connection>:<length>:", the header it got
    // and the payload, and leaves agents.sock.closed<connection> when a connection ends.
    const fs::path socket = d->vextor() / "agents.sock";
    ChildProcess sidecar("exec python3 " +
                         shellQuote(VX_SOURCE_DIR "/tests/services/data/fake_sidecar.py") + " " +
                         shellQuote(socket.string()) + " echo");
    // The socket file appears when the sidecar listens. A message sent before that would find
    // nobody.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); }));
    const Bytes list = VXAgentRequest::list().encode(1, "");
    auto answer = [&](RawClient& client, char connection) {
        return client.waitFrame([&](const VXFrame& f) {
            // The first byte is the connection's number as a character, so '1' and '2' tell the
            // old link's answers from the new one's.
            return f.channel == VXChannel::agents && f.flags == VXFrameFlags::protobuf &&
                   !f.payload.empty() && f.payload[0] == uint8_t(connection);
        });
    };
    auto expectEcho = [&](const std::optional<VXFrame>& f, char connection) {
        // An ASSERT inside a lambda leaves only the lambda; the test goes on after it, with the
        // failure recorded.
        ASSERT_TRUE(f) << d->out() << d->err();
        const std::string prefix = fmt::format("{}:{}:", connection, list.size());
        // The header as the sidecar should receive it, with the payload's length in its last byte.
        // Written like this it is right only while the list request is shorter than 256 bytes.
        const Bytes header{'V', 'X', 1, 6, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(list.size())};
        Bytes expected(prefix.begin(), prefix.end());
        expected.insert(expected.end(), header.begin(), header.end());
        expected.insert(expected.end(), list.begin(), list.end());
        EXPECT_EQ(f->payload, expected);
    };

    RawClient quic(*d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(quic.waitReady());
    quic.send(VXChannel::agents, list);
    expectEcho(answer(quic, '1'), '1');

    // The lab client replaces the QUIC one without a disconnect of the old: the old client's
    // sidecar link still goes.
    RawClient lab(*d, DeviceOptions::Transport::tcp);
    ASSERT_TRUE(lab.waitReady());
    ASSERT_TRUE(d->waitForOutput("✅ cliente conectado por TCP")) << d->out();
    EXPECT_TRUE(waitUntil([&] { return fs::exists(socket.string() + ".closed1"); }))
        << d->out() << d->err();
    lab.send(VXChannel::agents, list);
    expectEcho(answer(lab, '2'), '2');

    // Its own disconnect drops the link too.
    lab.stop();
    EXPECT_TRUE(waitUntil([&] { return fs::exists(socket.string() + ".closed2"); }))
        << d->out() << d->err();
}

TEST_F(DeviceSessionTest, DisplaysAreSelectedAndAStreamedOneThatLeavesFallsBackToTheMain) {
    if (!haveProgram("xrandr")) GTEST_SKIP() << "xrandr is not installed";
    auto d = start();
    // A second monitor of 320x240 pixels whose corner is at 320,240, the lower right quarter of
    // the screen. It is tied to no output, so nothing needs to be plugged in.
    const CommandResult added =
        run(screen_->env() + "xrandr --setmonitor VX-SIDE 320/80x240/60+320+240 none");
    ASSERT_EQ(added.status, 0);
    RawClient client(*d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(client.waitReady());
    // The last list among the frames from index `after` on. Later lists replace earlier ones, so a
    // poll sees the daemon's latest word.
    auto lastList = [&](size_t after) -> std::optional<std::vector<VXDisplay>> {
        std::optional<std::vector<VXDisplay>> found;
        const auto frames = client.frames();
        for (size_t i = after; i < frames.size(); ++i)
            if (auto list = displayList(frames[i])) found = list;
        return found;
    };
    std::optional<std::vector<VXDisplay>> displays;
    ASSERT_TRUE(waitUntil([&] {
        displays = lastList(0);
        return displays && displays->size() == 2;
    })) << d->out();
    // The active display is the one being streamed; with two in the list the other one must be
    // VX-SIDE.
    const VXDisplay captured = displays->front().active ? displays->front() : displays->back();
    const VXDisplay side = displays->front().active ? displays->back() : displays->front();
    ASSERT_TRUE(captured.active);
    ASSERT_EQ(side.name, "VX-SIDE");

    // The captured one: the list again, and no restart.
    size_t seen = client.frames().size();
    // `seen` was taken just before this request, so the list awaited is the answer to it and not
    // one sent at connection.
    client.send(VXChannel::rpc, VXRpc::selectDisplay(client.nextRequestID(), captured.id));
    ASSERT_TRUE(waitUntil([&] { return lastList(seen).has_value(); })) << d->out();
    EXPECT_EQ(occurrences(d->out(), "🖥  transmitindo"), 1u) << d->out();

    client.send(VXChannel::rpc, VXRpc::selectDisplay(client.nextRequestID(), side.id));
    EXPECT_TRUE(
        d->waitForOutput("🖥  transmitindo VX-SIDE (" + std::to_string(side.id) + "): 320x240\n"))
        << d->out();
    EXPECT_TRUE(waitUntil([&] {
        const auto list = lastList(seen);
        return list && list->size() == 2 &&
               (list->front().active ? list->front() : list->back()).id == side.id;
    })) << d->out();
    // The pointer follows: the middle of the streamed display is the middle of the side one.
    VXPointerEvent middle;
    middle.seq = 1;
    // Half of the 16-bit range. On the side monitor that is 320 + 160 = 480 across and 240 + 120 =
    // 360 down; on the whole screen it would be 320, 240.
    middle.x = 32768;
    middle.y = 32768;
    const auto pointer = [&] {
        const CommandResult where = run(screen_->env() + "xdotool getmouselocation");
        return where.out.substr(0, where.out.find(" screen"));
    };
    // Sent again on each poll, because a datagram may be lost. The sequence number goes up each
    // time, so a repeat is a new event and not an old one.
    EXPECT_TRUE(waitUntil([&] {
        client.sendDatagram(VXChannel::inputRealtime, middle.encode());
        ++middle.seq;
        return pointer() == "x:480 y:360";
    })) << pointer();
    EXPECT_TRUE(waitUntil([&] {
        // Uses eventsNow(), since the loop around it already does the waiting.
        for (const auto& e : eventsNow(*d, "display"))
            if (e["display_id"] == side.id && e["width"] == 320 && e["height"] == 240) return true;
        return false;
    }));

    // X tells nobody about monitors set or deleted by hand; an output change, as an unplugged
    // screen brings, is what makes the host look again.
    ASSERT_EQ(run(screen_->env() + "xrandr --delmonitor VX-SIDE && " + screen_->env() +
                  "xrandr --output screen --primary")
                  .status,
              0);
    // The two lines must follow one another directly: the loss is told first and the main display,
    // at its full size, is streamed next.
    EXPECT_TRUE(waitForLines(*d, "🖥  a tela transmitida saiu; voltando para a principal\n🖥  "
                                 "transmitindo " +
                                     captured.name + " (" + std::to_string(captured.id) +
                                     "): 640x480\n"))
        << d->out() << d->err();
}

// A device's display switch held open at its capture's X connection while the X server goes:
// the switch fails, and the main display after it, and nothing is left to show. The daemon ends
// with status 1 instead of serving a picture that no longer changes.
TEST_F(DeviceSessionTest, ASwitchHeldOpenWhileTheXServerGoesEndsTheDaemonWithStatus1) {
    if (!haveProgram("xrandr")) GTEST_SKIP() << "xrandr is not installed";
    const fs::path hold = dir_ / "hold";
    const char* asan = std::getenv("ASAN_OPTIONS");
    DaemonProcess::Options o;
    o.display = screen_->display();
    o.args = {"--fps", "30", "--token", "tok"};
    // The preloaded library stands between the daemon and its X connections. It gets the path of
    // the `hold` file, whose presence decides whether a new connection is kept waiting.
    o.env = {{"LD_PRELOAD", VX_HOLD_X_CONNECT},
             {"VX_HOLD_X_CONNECT", hold.string()},
             // The sanitizer's runtime comes after the preloaded library.
             {"ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : std::string()) +
                                  "verify_asan_link_order=0"}};
    // Built here and not by start(), which has no way to pass environment variables.
    DaemonProcess d(kProgram, std::move(o));
    ASSERT_TRUE(d.waitForOutput("   métricas: ")) << d.out() << d.err();
    ASSERT_EQ(run(screen_->env() + "xrandr --setmonitor VX-SIDE 320/80x240/60+320+240 none").status,
              0);
    RawClient client(d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(client.waitReady());
    std::optional<uint32_t> side;
    ASSERT_TRUE(waitUntil([&] {
        for (const VXFrame& f : client.frames())
            if (auto list = displayList(f))
                for (const VXDisplay& display : *list)
                    if (display.name == "VX-SIDE") side = display.id;
        return side.has_value();
    })) << d.out();

    // The temporary stream creates an empty file and closes it. It must not exist earlier, or the
    // connections the daemon makes at its start would be held as well.
    std::ofstream{hold};
    client.send(VXChannel::rpc, VXRpc::selectDisplay(client.nextRequestID(), *side));
    // The ".held" file shows that the switch has reached its connection and is waiting. Killing
    // the server before that would test an ordinary loss of the display instead.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(hold.string() + ".held"); })) << d.out();
    screen_->kill();
    // Letting go only after the server is dead makes the waiting connection fail, and then the
    // attempt to return to the main display fails too. The two messages checked below belong to
    // these two steps.
    fs::remove(hold);
    EXPECT_EQ(d.waitExit(10s), 1) << d.out() << d.err();
    EXPECT_NE(d.out().find("falha ao trocar de tela: "), std::string::npos) << d.out();
    EXPECT_NE(d.out().find("falha ao retomar a captura: "), std::string::npos) << d.out();
}

TEST_F(DeviceSessionTest, ADeviceWhoseAccessRunsOutIsClosedAtATick) {
    auto d = start();
    // The five seconds have to cover the connection that follows, so that the access runs out
    // while the device is watching.
    const std::string shortID = pair(*d, dir_ / "state", "Visita", DeviceOptions::Pairing::code, 5);
    ASSERT_FALSE(shortID.empty()) << d->out();
    DeviceOptions o = pairedOptions(*d, dir_ / "state");
    o.frames = 1000000; // watches until the host ends it
    o.png.reset();
    o.timeoutSeconds = 20;
    const DeviceRun r = runDevice(o);
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_EQ(r.outcome.reason,
              "conexão terminou: recusado pelo host: O acesso deste aparelho a este computador "
              "venceu. Peça um convite novo ou pareie de novo.");
    const std::string ended = "⏰ Visita (" + shortID + "): acesso venceu; sessão encerrada\n";
    EXPECT_TRUE(d->waitForOutput(ended)) << d->out();
    EXPECT_TRUE(d->waitForOutput(kDisconnected)) << d->out();
    // The end is announced once, although the check is repeated at each tick.
    EXPECT_EQ(occurrences(d->out(), ended), 1u) << d->out();
    const auto access = events(*d, "device_access_ended", 1);
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0]["status"], "expired");
    EXPECT_EQ(access[0]["device"], shortID);
}

TEST_F(DeviceSessionTest, AStoppedDeviceStallsTheLinkAndGetsAFreshPictureBack) {
    MovingPicture picture(screen_->display());
    ASSERT_TRUE(picture.ok());
    auto d = start();
    const std::string hostKey = ask(*d, {{"cmd", "status"}}).value("fingerprint", "");
    const fs::path out = dir_ / "device.out";
    // A process of its own, because SIGSTOP freezes a whole process and a Device inside the test
    // would stop the test with it. "exec" puts vx-device in the shell's place, and its output goes
    // to a file that can be read while it runs.
    ChildProcess device("exec " + kDeviceProgram + " --port " + std::to_string(d->port()) +
                        " --token tok --host-key " + hostKey + " --state " +
                        shellQuote((dir_ / "state").string()) +
                        " --frames 100000 --timing --timeout 30 > " + shellQuote(out.string()));
    ASSERT_TRUE(device.ok());
    auto decoded = [&] {
        std::ifstream in(out);
        std::string line;
        size_t n = 0;
        // Only lines about decoded frames are counted, so the number grows only while the device
        // really shows pictures.
        while (std::getline(in, line))
            n += line.starts_with("frame ");
        return n;
    };
    // Some pictures have to arrive before the stop, so that the pause interrupts a running stream.
    // The signals that follow go to the negative identifier, which means the child's whole process
    // group.
    ASSERT_TRUE(waitUntil([&] { return decoded() >= 5; }, 20s)) << d->out();
    ::kill(-device.pid(), SIGSTOP);
    std::this_thread::sleep_for(600ms);
    // Counted while the device is still stopped, so a higher number later can come only from
    // frames decoded after it woke.
    const size_t before = decoded();
    ::kill(-device.pid(), SIGCONT);
    std::optional<std::string> ms;
    ASSERT_TRUE(waitUntil([&] {
        // The pause line and the start of the return line are given as one text, which shows that
        // nothing was printed between them. The filtered output is needed because a pairing notice
        // could come between.
        ms = between(
            consoleOf(*d),
            "⏸️  enlace travado: vídeo em pausa até o aparelho voltar\n▶️  enlace voltou "
            "depois de ",
            " ms: quadro de recuperação novo\n");
        return ms.has_value();
    })) << d->out();
    // Less than the 600 ms of the stop, since the daemon notices the stall only some time after it
    // began.
    EXPECT_GE(std::stoll(*ms), 300);
    EXPECT_TRUE(waitUntil([&] { return decoded() > before; }, 10s));
    EXPECT_EQ(events(*d, "stall_begin", 1).size(), 1u);
    const auto stallEnd = events(*d, "stall_end", 1);
    ASSERT_EQ(stallEnd.size(), 1u);
    EXPECT_EQ(stallEnd[0]["stall_ms"], std::stoll(*ms));
}

/// The error answer to `requestID` among the received frames.
std::optional<VXRpc::ErrorResponse> errorAnswer(RawClient& c, uint64_t requestID) {
    // The predicate keeps the parsed error itself, so the frame that waitFrame() returns is not
    // needed. Matching the request's number passes over errors that answer other requests.
    std::optional<VXRpc::ErrorResponse> error;
    c.waitFrame([&](const VXFrame& f) {
        if (f.channel != VXChannel::rpc) return false;
        error = VXRpc::parseError(f.payload);
        return error && error->requestID == requestID;
    });
    return error;
}

TEST_F(DeviceSessionTest, ATokenClientsWakeRelayIsRefused) {
    auto d = start();
    RawClient c(*d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(c.waitReady());
    // Both capabilities are announced, so that the lack of wake and route messages below is due to
    // the token and not to a client that did not ask for them.
    c.announce({"wake.v1", "routes.v1"});
    const uint64_t id = c.nextRequestID();
    const Bytes mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    c.send(VXChannel::rpc, VXWake::relayRequest(id, mac));
    const auto error = errorAnswer(c, id);
    ASSERT_TRUE(error) << d->out();
    EXPECT_EQ(error->code, VXRpcErrorCode::permissionDenied);
    EXPECT_EQ(error->message, "só aparelho pareado");
    // Neither wake information nor routes went to a token client.
    for (const VXFrame& f : c.frames()) {
        EXPECT_FALSE(VXWakeInfo::parse(f.payload));
        EXPECT_FALSE(VXHostRouteList::parse(f.payload));
    }
    EXPECT_TRUE(eventsNow(*d, "wake_relay").empty());
}

TEST_F(DeviceSessionTest, AHotDeviceLowersTheLimitsUntilTheNextClient) {
    auto d = start();
    {
        RawClient c(*d, DeviceOptions::Transport::quic);
        ASSERT_TRUE(c.waitReady());
        auto report = [&](const std::string& json) {
            // Flags 0 mark the payload as plain JSON, not protobuf.
            c.send(VXChannel::rpc, Bytes(json.begin(), json.end()), 0);
        };
        // Deeper than the metrics log takes: the report is not used either.
        std::string deep = R"({"kind":"client_stats","thermal_state":2,"x":)";
        deep += std::string(70, '[') + std::string(70, ']') + "}";
        report(deep);
        report(R"({"kind":"client_stats","thermal_state":1})");
        ASSERT_TRUE(d->waitForOutput("🌡  cliente light:")) << d->out();
        report(R"({"kind":"client_stats","thermal_state":2})");
        // The figures follow from the factors in the log: 30 frames times 0.5 is 15, and 12000
        // kbps times 0.75 is 9000.
        ASSERT_TRUE(d->waitForOutput(
            "🌡  cliente reduced: foco desligado, fps ≤ 15, meta ≤ 9000 kbps\n"))
            << d->out();
        // between() takes the first thermal line of the output. If the deep report had been used,
        // this would read "reduced".
        EXPECT_EQ(between(d->out(), "🌡  cliente ", ":"), "light");
    }
    const auto levels = events(*d, "thermal_level", 2);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[1]["level"], 2);
    EXPECT_EQ(levels[1]["fps_factor"], 0.5);
    EXPECT_EQ(levels[1]["bitrate_factor"], 0.75);

    // The hot device has gone and the new client has reported nothing, yet the full limits are in
    // force again: the level belongs to the connection and not to the daemon.
    RawClient again(*d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(again.waitReady());
    EXPECT_TRUE(
        d->waitForOutput("🌡  cliente normal: foco permitido, fps ≤ 30, meta ≤ 12000 kbps\n"))
        << d->out();
}

/// The pointer's place as xdotool reads it.
std::optional<std::pair<int, int>> mouseLocation(const XvfbServer& x) {
    const CommandResult r = run(x.env() + "xdotool getmouselocation --shell");
    // With --shell xdotool prints one NAME=value per line, so each number stands between its name
    // and the newline. Both are checked before stoi, which would throw on an empty text.
    const auto px = between(r.out, "X=", "\n"), py = between(r.out, "Y=", "\n");
    if (r.status != 0 || !px || !py) return std::nullopt;
    return std::pair{std::stoi(*px), std::stoi(*py)};
}

bool near(uint16_t a, uint16_t b) {
    // Widened to int so that 3 and 4 differ by 1 whichever comes first. One unit of tolerance
    // allows for rounding on the two sides.
    return std::abs(int(a) - int(b)) <= 1;
}

TEST_F(DeviceSessionTest, CursorStatesFollowThePointerAndEachImageComesOnce) {
    if (!haveProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    auto d = start({"--cursor-overlay", "on"});
    RawClient c(*d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(c.waitReady());
    c.announce({"cursor.overlay.v1"});
    ASSERT_TRUE(c.waitCursor([](const VXCursorState&) { return true; })) << d->out();

    // Both far corners are included, 0,0 and the last pixel 639,479, where scaling to the 16-bit
    // range is most likely to overshoot.
    for (auto [x, y] : {std::pair{100, 200}, {639, 479}, {0, 0}, {321, 17}}) {
        ASSERT_EQ(run(screen_->env() + fmt::format("xdotool mousemove {} {}", x, y)).status, 0);
        // The place is read back from X, so the expectation rests on where the pointer is and not
        // on what was asked for.
        const auto at = mouseLocation(*screen_);
        ASSERT_TRUE(at);
        const uint16_t ux = VXCursorState::unit(at->first / 640.0);
        const uint16_t uy = VXCursorState::unit(at->second / 480.0);
        EXPECT_TRUE(c.waitCursor([&](const VXCursorState& s) {
            return s.visible && near(s.x, ux) && near(s.y, uy);
        })) << x
            << "," << y;
    }

    // Still: a keep-alive about every 250 ms, counted over two whole seconds.
    const uint64_t still = MonoClock::nowUs() + 300'000;
    // Waiting for a state later than the window's end makes sure the window is complete before it
    // is counted. The window starts 300 ms from now, so states from the last move do not fall into
    // it.
    ASSERT_TRUE(c.waitCursor([](const VXCursorState&) { return true; }, still + 2'000'000));
    size_t kept = 0;
    for (const auto& a : c.cursorStates())
        kept += a.atUs >= still && a.atUs < still + 2'000'000;
    // Two seconds at 250 ms are 8 states; two either way are allowed for timing.
    EXPECT_GE(kept, 6u);
    EXPECT_LE(kept, 10u);

    // Moved every 4 ms: at most one state per 8 ms tick.
    XPainter pointer(screen_->display());
    ASSERT_TRUE(pointer.ok());
    const uint64_t moving = MonoClock::nowUs() + 100'000;
    std::thread mover([&] {
        // The pointer moves for 1.2 s while one second is counted, so the movement covers the
        // whole window. The place changes at each step, so each one is a real move.
        for (int i = 0; MonoClock::nowUs() < moving + 1'200'000; ++i) {
            pointer.movePointer(100 + i % 200, 100 + i % 2);
            pointer.sync();
            std::this_thread::sleep_for(4ms);
        }
    });
    mover.join();
    size_t moved = 0;
    for (const auto& a : c.cursorStates())
        moved += a.atUs >= moving && a.atUs < moving + 1'000'000;
    // One second holds 125 ticks of 8 ms, and one more may fall on the edge. Keep-alives alone
    // would give about 4, which the lower bound rules out.
    EXPECT_LE(moved, 126u);
    EXPECT_GE(moved, 20u); // far more than keep-alives

    // Images: hand2, left_ptr, hand2 again, then watch; hand2 goes once. The cursors are made
    // by a client that stays (xsetroot would leave, and the X server refuses the image of a
    // cursor whose maker has gone).
    const size_t before = c.shapes().size();
    ASSERT_GE(before, 1u);
    // Each pair is a glyph number of the X cursor font and the count of new images expected by
    // then. The third pair repeats the first glyph, so its count stays at 2.
    for (auto [glyph, want] : {std::pair<uint16_t, size_t>{60, 1}, {68, 2}, {60, 2}, {150, 3}}) {
        pointer.setRootCursor(glyph);
        pointer.sync();
        // hand2 again is seen in the states' image identifier, not as a new image.
        if (glyph == 60 && want == 2) {
            const uint32_t hand = c.shapes()[before].shapeID;
            // Asks for a state that arrives from now on, because states with this identifier were
            // already received when the cursor was shown the first time.
            EXPECT_TRUE(c.waitCursor([&](const VXCursorState& s) { return s.shapeID == hand; },
                                     MonoClock::nowUs()));
            continue;
        }
        EXPECT_TRUE(waitUntil([&] { return c.shapes().size() >= before + want; }, 10s)) << glyph;
    }
    const auto shapes = c.shapes();
    // Exactly three more: the repeated cursor must not have been sent a second time, not even
    // late.
    ASSERT_EQ(shapes.size(), before + 3);
    std::set<uint32_t> ids;
    for (const auto& s : shapes)
        ids.insert(s.shapeID);
    // An identifier that occurs twice would make the set smaller than the list. The images sent
    // before this part count as well.
    EXPECT_EQ(ids.size(), shapes.size());
    // The states name the image in force.
    EXPECT_TRUE(
        c.waitCursor([&](const VXCursorState& s) { return s.shapeID == shapes.back().shapeID; }));
}

TEST_F(DeviceSessionTest, ThePointerLeavingTheCapturedMonitorGivesOneInvisibleState) {
    if (!haveProgram("xrandr")) GTEST_SKIP() << "xrandr";
    // Two monitors side by side, each half of the 640 pixels. They are set before the daemon
    // starts, so its first list already names both.
    ASSERT_EQ(run(screen_->env() + "xrandr --setmonitor left 320/85x480/127+0+0 none && " +
                  screen_->env() + "xrandr --setmonitor right 320/85x480/127+320+0 none")
                  .status,
              0);
    XPainter pointer(screen_->display());
    ASSERT_TRUE(pointer.ok());
    auto d = start({"--cursor-overlay", "on"});
    RawClient c(*d, DeviceOptions::Transport::quic);
    ASSERT_TRUE(c.waitReady());
    std::optional<uint32_t> right;
    // Called for what the predicate leaves behind: it stores the identifier of the right monitor
    // as soon as a list has it.
    c.waitFrame([&](const VXFrame& f) {
        if (auto list = displayList(f))
            for (const VXDisplay& display : *list)
                if (display.name == "right") right = display.id;
        return right.has_value();
    });
    ASSERT_TRUE(right) << d->out();
    c.send(VXChannel::rpc, VXRpc::selectDisplay(c.nextRequestID(), *right));
    ASSERT_TRUE(d->waitForOutput("🖥  transmitindo right")) << d->out();
    c.announce({"cursor.overlay.v1"});

    // The middle of the right monitor: 320 + 160 = 480 and half of 480 = 240, so both coordinates
    // must come as one half of the captured display and not of the screen.
    pointer.movePointer(480, 240);
    pointer.sync();
    ASSERT_TRUE(c.waitCursor([](const VXCursorState& s) {
        return s.visible && near(s.x, VXCursorState::unit(0.5)) &&
               near(s.y, VXCursorState::unit(0.5));
    })) << d->out();
    // Taken before the move, so the invisible state awaited below can only be a result of it. The
    // new place, 100,100, is on the left monitor.
    const uint64_t left = MonoClock::nowUs();
    pointer.movePointer(100, 100);
    pointer.sync();
    const auto gone = c.waitCursor([](const VXCursorState& s) { return !s.visible; }, left);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->state.x, 0);
    EXPECT_EQ(gone->state.y, 0);
    // Then only keep-alives, a second's worth.
    ASSERT_TRUE(c.waitCursor([](const VXCursorState&) { return true; }, gone->atUs + 1'000'000));
    uint64_t last = gone->atUs;
    for (const auto& a : c.cursorStates()) {
        if (a.atUs <= gone->atUs) continue;
        EXPECT_FALSE(a.state.visible);
        // Keep-alives are about 250 ms apart, so a gap under 150 ms would mean the same news was
        // sent again. The first gap is measured from the invisible state itself.
        EXPECT_GE(a.atUs - last, 150'000u) << "not a keep-alive";
        last = a.atUs;
    }
}

TEST_F(DeviceSessionTest, TheVideoLeavesThePointerOutWhileTheDeviceDrawsIt) {
    XPainter painter(screen_->display());
    ASSERT_TRUE(painter.ok());
    // One even colour over the whole screen, so that a difference near the pointer can come only
    // from the pointer.
    painter.window({0, 0, 640, 480}, 0x3060a0);
    painter.movePointer(320, 240);
    painter.sync();
    auto d = start({"--cursor-overlay", "on"});

    DeviceOptions o = options(*d, DeviceOptions::Transport::quic, dir_ / "state");
    o.capabilities = {"cursor.overlay.v1"};
    // The device must still be running when the test changes its mind, so it is given more frames
    // than it will see and is stopped by hand.
    o.frames = 1'000'000;
    o.timeoutSeconds = 60;
    o.png.reset();
    Device device(
        std::move(o), [](const std::string&) {}, [](const std::string&) {});
    std::thread running([&] { device.run(); });

    // Where the pointer is drawn (right of and below its hotspot) against the plain background
    // far from it.
    auto pointerShown = [&]() -> std::optional<bool> {
        const Picture p = device.picture();
        // Before the first full picture there is no answer. An empty optional equals neither true
        // nor false, so both waits below go on instead of taking a missing picture for a missing
        // pointer.
        if (p.width != 640 || p.height != 480) return std::nullopt;
        const int background = p.y[100 * p.width + 100];
        int differing = 0;
        // Compares brightness in a field of 16 by 18 pixels around the hotspot at 320,240.
        // Compression shifts values slightly, so a pixel counts only when it is more than 40 away
        // from the background, and more than 8 such pixels are needed.
        for (int y = 238; y < 256; ++y)
            for (int x = 318; x < 334; ++x)
                differing += std::abs(int(p.y[y * p.width + x]) - background) > 40;
        return differing > 8;
    };
    EXPECT_TRUE(waitUntil([&] { return pointerShown() == false; }, 20s)) << d->out();

    InputCommand again;
    // Announces again with an empty capability list: the device no longer says it draws the
    // pointer, so the host has to put it back into the video.
    again.kind = InputCommand::Kind::announce;
    device.command(again);
    EXPECT_TRUE(waitUntil([&] { return pointerShown() == true; }, 20s)) << d->out();
    // The thread uses `device`, so it is stopped and joined before either goes out of scope.
    device.stop();
    running.join();
    // The pointer came back without a new capture.
    const std::string out = d->out();
    // The first and the last occurrence are at the same place, so the capture was started once and
    // the pointer was switched within it.
    EXPECT_EQ(out.find("🖥  transmitindo"), out.rfind("🖥  transmitindo")) << out;
}

} // namespace
} // namespace vx::test
