// The per-session features on fake sessions and services: who gets the clipboard, what a repeated
// announcement leaves alone, the records a switch writes, the wake relay's refusals, when routes
// are told, and what each thermal level caps.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VXLink/VXDeviceKey.h"
#include "VXWire/frame/Proto.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/media/VXCursorShape.h"
#include "VXWire/media/VXCursorState.h"
#include "VXWire/records/VXClipboardItem.h"
#include "VXWire/records/VXHostRouteList.h"
#include "VXWire/records/VXSemanticSnapshot.h"
#include "VXWire/records/VXWake.h"
#include "VXWire/session/VXCapabilities.h"
#include "apps/vx-host-proto/modes/FeatureModes.h"
#include "apps/vx-host-proto/video/KeyframeControl.h"
#include "base/Hex.h"
#include "hostproto/modes/FakeModeSession.h"
#include "support/ManualClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

using FakeSession = test::FakeModeSession;

// agentsRead is not in this set. The agents test relies on that for its device that gets no
// replies, so adding it here would turn that case around.
const HostCapabilitySet kFull{HostCapability::viewScreen,  HostCapability::controlInput,
                              HostCapability::clipboard,   HostCapability::semanticRead,
                              HostCapability::semanticAct, HostCapability::fileTransfer};

// A pasteboard in memory, written from two sides: setText plays the user copying something,
// replace an item arriving from the device. Both raise the change count, so the count alone does
// not tell who wrote. The mutex is there because the test thread writes and reads while the mode
// works on its queue.
class MemoryPasteboard final : public PasteboardLike {
public:
    void setText(const std::string& text) {
        std::lock_guard l(lock_);
        ++count_;
        text_ = text;
    }
    std::optional<std::string> text() {
        std::lock_guard l(lock_);
        return text_;
    }
    int64_t changeCount() override {
        std::lock_guard l(lock_);
        return count_;
    }
    std::optional<std::vector<std::string>> types() override {
        std::lock_guard l(lock_);
        // With no text yet the answer is an empty list of types, not an absent one.
        if (!text_) return std::vector<std::string>{};
        return std::vector<std::string>{PasteboardType::string};
    }
    std::optional<std::string> string(const std::string& type) override {
        std::lock_guard l(lock_);
        if (type != PasteboardType::string) return std::nullopt;
        return text_;
    }
    std::optional<Bytes> data(const std::string&) override { return std::nullopt; }
    // Returns the count after its own write, taken under the same lock as the write. With that
    // number a caller can tell its own change from a later copy by the user, even if the copy
    // follows at once.
    std::optional<int64_t> replace(const VXClipboardItem& item) override {
        std::lock_guard l(lock_);
        text_ = std::string(item.data.begin(), item.data.end());
        return ++count_;
    }

private:
    std::mutex lock_;
    int64_t count_ = 0;
    std::optional<std::string> text_;
};

std::vector<std::string> caps(std::initializer_list<std::string_view> names) {
    // A pair of iterators picks the vector's range constructor, which builds an owned string from
    // each view. The case tables below can therefore keep the result after the initializer list is
    // gone.
    return {names.begin(), names.end()};
}

struct ClipboardFixture {
    // Declared before modes so that it is destroyed after it: the link callbacks inside the mode
    // point at this session.
    FakeSession session;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Borrowed. The mode receives the owning pointer in the constructor, so this one is good only
    // as long as modes.clipboard lives.
    MemoryPasteboard* pasteboard = nullptr;
    FeatureModes modes;

    ClipboardFixture() {
        auto pb = std::make_unique<MemoryPasteboard>();
        pasteboard = pb.get();
        modes.link = session.link();
        modes.clipboard = ClipboardMode::make(session.link(), std::move(pb), clock);
    }
    // Moves the clock from inside the mode's own queue, so that ticks falling due do not run
    // beside other work of the mode. sync waits for the block, and the tests look at the results
    // as soon as this returns.
    void advance(std::chrono::microseconds d) {
        modes.clipboard->queue().sync([&] { clock->advance(d); });
    }
    /// The clipboard items the device got.
    std::vector<std::string> itemsSent() {
        // Empties the session's list and passes over what does not parse as a clipboard item. Each
        // call therefore gives what came since the last one, and records of other kinds taken
        // along the way are lost to later checks.
        std::vector<std::string> texts;
        for (const Bytes& b : session.takeSent())
            if (auto item = VXClipboardItem::parse(b))
                texts.emplace_back(item->data.begin(), item->data.end());
        return texts;
    }
};

TEST(ClipboardMode, OnlyAPairedDeviceOverQuicWithTheGrantGetsTheClipboard) {
    struct Case {
        const char* what;
        std::function<void(FakeSession&)> client;
        bool allowed;
    } cases[] = {
        {"paired device", [](FakeSession& s) { s.pairDevice(kFull, AccessProfile::full); }, true},
        {"shared token", [](FakeSession& s) { s.token(); }, false},
        {"lab TCP", [](FakeSession& s) { s.token(HostLink::Transport::tcp); }, false},
        {"device without the grant",
         [](FakeSession& s) {
             // Only this grant is taken out, so transport, identity and profile equal those of the
             // first case and a refusal can come from nothing else.
             HostCapabilitySet g = kFull;
             g.erase(HostCapability::clipboard);
             s.pairDevice(g, AccessProfile::full);
         },
         false},
    };
    // One column drives three checks: the permission before any announcement, the switch after it,
    // and whether a copied text leaves within one poll. A new fixture for each case keeps timers,
    // counts and sent items apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClipboardFixture f;
        c.client(f.session);
        EXPECT_EQ(f.modes.clipboard->allowed(), c.allowed);
        f.modes.announced(caps({VXCapabilities::clipboardV1}));
        EXPECT_EQ(f.modes.clipboard->isOn(), c.allowed);
        f.pasteboard->setText("segredo");
        f.advance(500ms);
        EXPECT_EQ(f.itemsSent().size(), c.allowed ? 1u : 0u);
    }
}

TEST(ClipboardMode, PollsEvery500msAndNeverSendsWhatWasThereBefore) {
    ClipboardFixture f;
    f.session.pairDevice(kFull, AccessProfile::full);
    // Copied before the switch-on, so it belongs to the starting state and must not reach the
    // device.
    f.pasteboard->setText("antes");
    f.modes.announced(caps({VXCapabilities::clipboardV1}));
    // Waits for what the announcement queued, so the poll timer is running before the clock moves.
    f.modes.clipboard->flush();
    f.advance(500ms);
    EXPECT_TRUE(f.itemsSent().empty());
    f.pasteboard->setText("depois");
    // The first tick fell at 500 ms, so the next is due at 1000. After 499 ms the clock stands at
    // 999 and nothing has gone out; the one millisecond that follows brings the tick and the item.
    f.advance(499ms);
    EXPECT_TRUE(f.itemsSent().empty());
    f.advance(1ms);
    EXPECT_EQ(f.itemsSent(), std::vector<std::string>{"depois"});
    ASSERT_EQ(f.session.eventsNamed("clipboard_out").size(), 1u);
    // The record carries the type and the size but not the text: "depois" is 6 bytes.
    EXPECT_EQ(f.session.eventsNamed("clipboard_out")[0],
              (nlohmann::json{{"mime", "text/plain;charset=utf-8"}, {"bytes", 6}}));
}

TEST(ClipboardMode, TheSameAnnouncementTwiceRestartsNoTimerAndKeepsTheBridge) {
    ClipboardFixture f;
    f.session.pairDevice(kFull, AccessProfile::full);
    f.modes.announced(caps({VXCapabilities::clipboardV1}));
    f.modes.clipboard->flush();
    EXPECT_EQ(f.clock->repeating(), 1);
    f.advance(300ms);
    // A change made now would never be sent by a fresh bridge.
    f.pasteboard->setText("entre");
    f.modes.announced(caps({VXCapabilities::clipboardV1}));
    f.modes.clipboard->flush();
    // A second timer started beside the first would make this 2. Replacing the first would keep it
    // at 1, which is why the schedule is checked as well.
    EXPECT_EQ(f.clock->repeating(), 1);
    // Still the first timer's schedule: 200 ms to its next tick, not 500.
    f.advance(200ms);
    // 300 + 200 ms completes the first timer's 500. A timer restarted by the second announcement
    // would be due at 800, and this list would still be empty.
    EXPECT_EQ(f.itemsSent(), std::vector<std::string>{"entre"});
    // Switching off writes this record, so its absence shows that the bridge was not stopped and
    // started again in between.
    EXPECT_TRUE(f.session.eventsNamed("clipboard_session").empty());
}

TEST(ClipboardMode, EachSwitchOffWritesOneSessionRecord) {
    ClipboardFixture f;
    f.session.pairDevice(kFull, AccessProfile::full);
    f.modes.announced(caps({VXCapabilities::clipboardV1}));
    f.modes.clipboard->flush();
    f.pasteboard->setText("um");
    f.advance(500ms);
    VXClipboardItem item("text/plain;charset=utf-8", Bytes{'o', 'i'}, 7);
    // The mode is on and the device holds the grant, so the item is accepted and replaces the text
    // on the pasteboard. This write raises the change count like a copy by the user would.
    EXPECT_TRUE(f.modes.clipboard->apply(item));
    EXPECT_EQ(f.pasteboard->text(), "oi");
    // What the device wrote does not come back.
    f.advance(500ms);
    EXPECT_EQ(f.itemsSent(), std::vector<std::string>{"um"});

    // The disconnect, the new connection and the empty announcement each call for the clipboard to
    // be off. Only the first finds it on, so one record is expected, not three.
    f.modes.disconnected();
    f.modes.connected();
    f.modes.announced(caps({}));
    f.modes.clipboard->flush();
    const auto records = f.session.eventsNamed("clipboard_session");
    ASSERT_EQ(records.size(), 1u);
    // One item sent ("um") and one applied ("oi"). Holding back the device's own text from the
    // next poll does not count as skipped.
    EXPECT_EQ(records[0], (nlohmann::json{{"sent", 1}, {"applied", 1}, {"skipped", 0}}));
    EXPECT_EQ(f.session.eventsNamed("clipboard_in").size(), 1u);
    EXPECT_EQ(f.clock->repeating(), 0);
    // Off, the device's items are refused.
    EXPECT_FALSE(f.modes.clipboard->apply(item));
}

TEST(ClipboardMode, AGrantLostWhileOnStopsTheTraffic) {
    ClipboardFixture f;
    f.session.pairDevice(kFull, AccessProfile::full);
    f.modes.announced(caps({VXCapabilities::clipboardV1}));
    f.modes.clipboard->flush();
    // Changes identity and grants without an announcement or a disconnect. The mode is not told,
    // so it has to ask the link again at the poll and at apply; the check made at the switch-on
    // would still say yes.
    f.session.token();
    f.pasteboard->setText("depois");
    f.advance(500ms);
    EXPECT_TRUE(f.itemsSent().empty());
    EXPECT_FALSE(f.modes.clipboard->apply(VXClipboardItem("text/plain;charset=utf-8", {'x'}, 1)));
}

// A tree in memory: a window with one button.
struct ButtonWindow final : SemanticNode {
    struct Button final : SemanticNode {
        std::string axRole() const override { return "AXButton"; }
        std::optional<std::string> axSubrole() const override { return std::nullopt; }
        std::optional<std::string> title() const override { return "OK"; }
        // Inside the window's rectangle, which is also the one the fixture gives to the mode.
        std::optional<SemanticRect> frame() const override { return SemanticRect{10, 10, 100, 40}; }
        bool enabled() const override { return true; }
        bool focused() const override { return false; }
        bool selected() const override { return false; }
        size_t childCount() const override { return 0; }
        std::shared_ptr<SemanticNode> child(size_t) const override { return nullptr; }
        // Pressing succeeds here and fails on the window, so an ok answer to a press shows that
        // the action reached the button.
        bool press() override { return true; }
        bool focus() override { return true; }
    };
    std::shared_ptr<Button> button = std::make_shared<Button>();
    std::string axRole() const override { return "AXWindow"; }
    std::optional<std::string> axSubrole() const override { return std::nullopt; }
    std::optional<std::string> title() const override { return "Janela"; }
    std::optional<SemanticRect> frame() const override { return SemanticRect{0, 0, 1000, 500}; }
    bool enabled() const override { return true; }
    bool focused() const override { return true; }
    bool selected() const override { return false; }
    size_t childCount() const override { return 1; }
    // The index is not looked at, as childCount allows only 0. The same button object comes back
    // at each reading, so two readings of the tree are equal and the second has nothing new to
    // send.
    std::shared_ptr<SemanticNode> child(size_t) const override { return button; }
    bool press() override { return false; }
    bool focus() override { return false; }
};

struct SemanticFixture {
    FakeSession session;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<StageStats> stats = std::make_shared<StageStats>();
    FeatureModes modes;
    /// Holders of assistive technology alive now.
    std::shared_ptr<std::atomic<int>> assistive = std::make_shared<std::atomic<int>>(0);

    SemanticFixture() {
        auto window = std::make_shared<ButtonWindow>();
        // The callback owns a share of the window and returns that same one each time, so the tree
        // stays alive and unchanged for the whole test.
        auto semantic = std::make_unique<SemanticSession>([window] { return window; },
                                                          [] { return uint64_t(0); });
        modes.link = session.link();
        modes.semantic = SemanticMode::make(
            session.link(), std::move(semantic),
            [] {
                return std::optional(SemanticRect{0, 0, 1000, 500});
            },
            stats, clock,
            [held = assistive]() -> std::shared_ptr<void> {
                // Counts up when the mode takes a hold and down in the deleter, when the last copy
                // of the pointer goes. The pointer is null, but a shared_ptr built with a deleter
                // runs it all the same. The lambdas keep their own share of the counter because
                // the field assistive is destroyed before modes, which may still release a hold
                // then.
                ++*held;
                return std::shared_ptr<void>(nullptr, [held](void*) { --*held; });
            });
    }
    std::vector<VXSemanticSnapshot> snapshots() {
        // Takes everything sent so far and keeps what parses as a snapshot, so an empty result
        // means none since the previous call.
        std::vector<VXSemanticSnapshot> out;
        for (const Bytes& b : session.takeSent())
            if (auto s = VXSemanticSnapshot::parse(b)) out.push_back(*s);
        return out;
    }
};

TEST(SemanticMode, SnapshotsOnlyOverQuicWithSemanticRead) {
    struct Case {
        const char* what;
        std::function<void(FakeSession&)> client;
        std::vector<std::string> announced;
        bool on;
    } cases[] = {
        {"device with semantic_read",
         [](FakeSession& s) { s.pairDevice(kFull, AccessProfile::full); },
         caps({VXCapabilities::semanticV1}), true},
        {"not announced", [](FakeSession& s) { s.pairDevice(kFull, AccessProfile::full); },
         caps({VXCapabilities::clipboardV1}), false},
        {"token client", [](FakeSession& s) { s.token(); }, caps({VXCapabilities::semanticV1}),
         false},
        {"lab TCP", [](FakeSession& s) { s.token(HostLink::Transport::tcp); },
         caps({VXCapabilities::semanticV1}), false},
    };
    // The first two cases use the same device and differ only in what is announced: another
    // capability does not switch this one on. The last two announce it but come with a token, over
    // QUIC and over TCP.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SemanticFixture f;
        c.client(f.session);
        f.modes.announced(c.announced);
        f.modes.semantic->flush();
        EXPECT_EQ(f.modes.semantic->isOn(), c.on);
        // The clock has not moved, so this snapshot comes from the switch-on itself and not from a
        // timer tick.
        EXPECT_EQ(f.snapshots().size(), c.on ? 1u : 0u);
    }
}

TEST(SemanticMode, TheSameAnnouncementTwiceKeepsTheSessionAndItsTimer) {
    SemanticFixture f;
    f.session.pairDevice(kFull, AccessProfile::full);
    f.modes.announced(caps({VXCapabilities::semanticV1}));
    f.modes.semantic->flush();
    const auto first = f.snapshots();
    ASSERT_EQ(first.size(), 1u);
    const auto& elements = first[0].elements;
    // The role arrives as "button" although the node says "AXButton". The iterator and elements
    // refer into first, which therefore has to stay in scope while they are used.
    const auto button = std::find_if(elements.begin(), elements.end(),
                                     [](const VXSemanticElement& e) { return e.role == "button"; });
    ASSERT_NE(button, elements.end());
    // An action names the list it was chosen from by its generation, and the element by its id.
    // The same action is tried twice below: accepted while the list is current, refused once the
    // mode has been switched off.
    const VXSemanticAction press{first[0].generation, button->id, VXSemanticAction::Kind::press};

    f.modes.announced(caps({VXCapabilities::semanticV1}));
    f.modes.semantic->flush();
    EXPECT_EQ(f.clock->repeating(), 1);
    // A reset session would send the unchanged window again at once.
    EXPECT_TRUE(f.snapshots().empty());
    // The generation from before the second announcement is still accepted, which a session
    // started anew would not do.
    EXPECT_EQ(f.modes.semantic->perform(press), SemanticSession::ActionResult::ok);

    f.modes.semantic->queue().sync([&] { f.clock->advance(250ms); });
    EXPECT_TRUE(f.snapshots().empty()); // nothing changed
    EXPECT_EQ(f.stats->drain().count("semantic_read"), 1u);

    // Switched off by an announcement without it: the old list is no longer honoured.
    EXPECT_EQ(*f.assistive, 1); // held once, not once per announcement

    f.modes.announced(caps({}));
    f.modes.semantic->flush();
    EXPECT_EQ(f.clock->repeating(), 0);
    EXPECT_EQ(*f.assistive, 0);
    EXPECT_EQ(f.modes.semantic->perform(press), SemanticSession::ActionResult::staleGeneration);
}

TEST(SemanticMode, ANewClientFindsItOffAndTheOldListStale) {
    // A client that takes over from the other transport comes without the old one's disconnect.
    SemanticFixture f;
    f.session.pairDevice(kFull, AccessProfile::full);
    f.modes.announced(caps({VXCapabilities::semanticV1}));
    f.modes.semantic->flush();
    const auto first = f.snapshots();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_FALSE(first[0].elements.empty());
    // Which element it names does not matter. The answer expected at the end is about the
    // generation, not about what the window says to focus.
    const VXSemanticAction focus{first[0].generation, first[0].elements[0].id,
                                 VXSemanticAction::Kind::focus};

    EXPECT_EQ(*f.assistive, 1);

    // Changes the client and then calls connected() with no disconnected() before it. connected()
    // alone has to switch the mode off, release the hold on assistive technology, stop the timer
    // and drop the old list.
    f.session.token(HostLink::Transport::tcp);
    f.modes.connected();
    f.modes.semantic->flush();
    EXPECT_FALSE(f.modes.semantic->isOn());
    EXPECT_EQ(*f.assistive, 0);
    EXPECT_EQ(f.clock->repeating(), 0);
    EXPECT_EQ(f.modes.semantic->perform(focus), SemanticSession::ActionResult::staleGeneration);
    // With no timer left, a full second brings no reading and no snapshot, even though the window
    // is still there.
    f.modes.semantic->queue().sync([&] { f.clock->advance(1s); });
    EXPECT_TRUE(f.snapshots().empty());
}

TEST(AgentsBridge, TheSidecarsRepliesReachOnlyAClientThatMayReadAgents) {
    struct Case {
        const char* what;
        std::function<void(FakeSession&)> client;
        bool delivered;
    } cases[] = {
        {"token client", [](FakeSession& s) { s.token(); }, true},
        {"lab TCP", [](FakeSession& s) { s.token(HostLink::Transport::tcp); }, true},
        {"device with agents_read",
         [](FakeSession& s) {
             // Two grants are enough for the replies. A device is judged by agentsRead, while the
             // token clients above pass on either transport, and with no client set nothing is
             // delivered.
             s.pairDevice({HostCapability::viewScreen, HostCapability::agentsRead},
                          AccessProfile::full);
         },
         true},
        {"device without it", [](FakeSession& s) { s.pairDevice(kFull, AccessProfile::full); },
         false},
        {"no client", [](FakeSession&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSession session;
        c.client(session);
        std::vector<Bytes> sent;
        // Wraps a sender in the permission check. What passes reaches the given function with its
        // bytes unchanged, and what does not pass is dropped without an error to the caller.
        auto toClient =
            FeatureModes::agentsToClient(session.link(), [&](Bytes b) { sent.push_back(b); });
        toClient(Bytes{1, 2, 3});
        const std::vector<Bytes> expected =
            c.delivered ? std::vector<Bytes>{Bytes{1, 2, 3}} : std::vector<Bytes>{};
        EXPECT_EQ(sent, expected);
        EXPECT_TRUE(session.takeSent().empty()); // never on the rpc channel
    }
}

// The machine's network as the wake mode sees it. The mode works on the utility queue, so the
// callbacks take the lock; they also hold this object's address, so it has to outlive the mode.
struct FakeNetwork {
    std::mutex lock;
    std::vector<VXWakeTarget> targets;
    // Three states: absent means the setting could not be learned, which the announcement turns
    // into false.
    std::optional<bool> wakeOnNetwork;
    size_t sends = 0;
    // What send reports as the number of datagrams put out. Zero makes the relay answer that it
    // could not send.
    size_t datagrams = 4;

    WakeMode::Network network() {
        WakeMode::Network n;
        n.localTargets = [this] {
            std::lock_guard l(lock);
            return targets;
        };
        n.wakeOnNetworkEnabled = [this] {
            std::lock_guard l(lock);
            return wakeOnNetwork;
        };
        n.send = [this](ByteSpan) {
            std::lock_guard l(lock);
            // Counts calls, not datagrams: one relay raises it by 1 while reporting 4.
            ++sends;
            return datagrams;
        };
        return n;
    }
};

struct RpcError {
    VXRpcErrorCode code;
    std::string message;
    bool retryable;
};

/// The error of an answer; absent for an ok.
std::optional<RpcError> errorOf(const Bytes& answer) {
    const auto error = VXRpc::parseError(answer);
    if (!error) return std::nullopt;
    // The flag is read from the raw answer: the error is the message in field 2, the flag its
    // field 3. It stays false when that part does not parse, so a true here was really in the
    // answer.
    bool retryable = false;
    if (auto message = ProtoMessage::parse(answer))
        if (auto body = message->sub(2); body && *body) retryable = (*body)->boolean(3);
    return RpcError{error->code, error->message, retryable};
}

TEST(WakeMode, RelayRefusesTokenClientsBadAddressesAndASecondRelayWithin3s) {
    FakeSession session;
    FakeNetwork net;
    DispatchQueue utility("vx.utility.test");
    uint64_t now = 5'000'000;
    // The clock callback reads now by reference, so the test moves time by changing the variable.
    // The unit is the microsecond: it starts at 5.0 s.
    WakeMode wake(session.link(), utility, net.network(), [&now] { return now; });
    const Bytes mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

    auto relay = [&](const std::optional<Bytes>& address) {
        wake.relay(9, address);
        // An empty block sent with sync gets its turn after the work relay() queued, so the answer
        // is in the session when this returns. The other tests that use a utility queue wait in
        // the same way.
        utility.sync([] {});
        auto sent = session.takeSent();
        EXPECT_EQ(sent.size(), 1u);
        // An ok and a missing answer both give nullopt here. The check on the count just before is
        // what tells them apart, so it has to stay.
        return sent.empty() ? std::nullopt : errorOf(sent[0]);
    };

    session.token();
    auto refused = relay(mac);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, VXRpcErrorCode::permissionDenied);
    EXPECT_EQ(refused->message, "só aparelho pareado");
    EXPECT_FALSE(refused->retryable);

    // The grants are the full set and the device is in the registry, yet it is refused: the guest
    // profile decides, not the grants.
    session.pairDevice(kFull, AccessProfile::guest);
    refused = relay(mac);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "só aparelho pareado");

    session.pairDevice(kFull, AccessProfile::viewOnly);
    // A view-only device is enough to ask for a relay. The refusal now concerns the address, so
    // the check on the device comes before the one on its argument.
    refused = relay(std::nullopt);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, VXRpcErrorCode::invalidArgument);
    EXPECT_EQ(refused->message, "endereço inválido");

    // Time has not moved since the three refusals, so this ok also shows that a refused request
    // starts no waiting period.
    EXPECT_EQ(relay(mac), std::nullopt); // ok
    EXPECT_EQ(net.sends, 1u);
    ASSERT_EQ(session.eventsNamed("wake_relay").size(), 1u);
    EXPECT_EQ(session.eventsNamed("wake_relay")[0], (nlohmann::json{{"sent", 4}}));

    // The clock is now at 7.9 s, 2.9 s after the relay that went out at 5.0. That is too soon, and
    // the network is not touched: sends stays at 1.
    now += 2'900'000;
    refused = relay(mac);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, VXRpcErrorCode::unavailable);
    EXPECT_EQ(refused->message, "espere alguns segundos");
    EXPECT_TRUE(refused->retryable);
    EXPECT_EQ(net.sends, 1u);

    // The refusal did not move the window; nothing went out on the network.
    now += 100'000;
    // At 8.0 s exactly 3 s have passed, and that is enough. Had the refusal at 7.9 restarted the
    // wait, the answer would again be to wait. The relay goes ahead and meets a network that takes
    // no datagram.
    net.datagrams = 0;
    refused = relay(mac);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, VXRpcErrorCode::unavailable);
    EXPECT_EQ(refused->message, "não consegui mandar na rede deste computador");
    // Same code as the request that came too soon, but this one is not retryable. The flag and the
    // message are what separate the two.
    EXPECT_FALSE(refused->retryable);
}

TEST(WakeMode, AnnouncesValidTargetsToPairedDevicesOnly) {
    FakeSession session;
    FakeNetwork net;
    DispatchQueue utility("vx.utility.test");
    WakeMode wake(session.link(), utility, net.network());
    FeatureModes modes;
    modes.link = session.link();
    VXWakeTarget target;
    target.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    target.interface = "eth0";
    target.ipv4 = {192, 168, 1, 5};
    target.prefixLen = 24;

    // Asks for one announcement, waits for the queue and returns the wake records sent. A refusal
    // is silent here: unlike relay there is no request to answer, so the list is just empty.
    auto announce = [&] {
        wake.announce();
        utility.sync([] {});
        std::vector<VXWakeInfo> infos;
        for (const Bytes& b : session.takeSent())
            if (auto info = VXWakeInfo::parse(b)) infos.push_back(*info);
        return infos;
    };

    session.pairDevice(kFull, AccessProfile::full);
    EXPECT_TRUE(announce().empty()); // no target
    net.targets = {target};
    auto infos = announce();
    ASSERT_EQ(infos.size(), 1u);
    // The whole target has to survive encoding and parsing: address, interface, IPv4 and prefix
    // length.
    EXPECT_EQ(infos[0].targets, net.targets);
    EXPECT_FALSE(infos[0].wakeOnNetwork); // unknown reads as false
    net.wakeOnNetwork = true;
    infos = announce();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].wakeOnNetwork);

    // The targets are still set, so the empty results that follow come from who the client is:
    // first a token, then a guest.
    session.token();
    EXPECT_TRUE(announce().empty());
    session.pairDevice(kFull, AccessProfile::guest);
    EXPECT_TRUE(announce().empty());
    // A device no longer in the registry is not a guest.
    session.pairDevice(kFull, std::nullopt);
    EXPECT_EQ(announce().size(), 1u);
}

TEST(RoutesMode, NotAnnouncedBeforeTheListenerKnowsItsPort) {
    FakeSession session;
    DispatchQueue utility("vx.utility.test");
    // The mode's callbacks refer to port, routes and lock, so these are declared before it and
    // outlive it. They run on the utility queue, hence the lock around each change the test makes.
    std::optional<uint16_t> port;
    std::vector<std::string> routes{"192.168.1.5", "bonjour:casa"};
    std::mutex lock;
    RoutesMode mode(
        session.link(), utility,
        [&] {
            std::lock_guard l(lock);
            return routes;
        },
        [&] {
            std::lock_guard l(lock);
            return port;
        });
    auto announce = [&] {
        mode.announce();
        utility.sync([] {});
        std::vector<VXHostRouteList> lists;
        for (const Bytes& b : session.takeSent())
            if (auto list = VXHostRouteList::parse(b)) lists.push_back(*list);
        return lists;
    };

    session.pairDevice(kFull, AccessProfile::full);
    // The device is paired and there are routes, so the missing port alone holds the announcement
    // back. Nothing is kept for later: the test has to announce again once the port is known.
    EXPECT_TRUE(announce().empty());
    {
        std::lock_guard l(lock);
        port = 47000;
    }
    auto lists = announce();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0], (VXHostRouteList{routes, 47000}));

    session.token();
    EXPECT_TRUE(announce().empty());
    session.pairDevice(kFull, AccessProfile::full);
    {
        std::lock_guard l(lock);
        routes.clear(); // an empty list is not valid
    }
    // Paired, and with the port known, so only the empty list is left as the reason for silence.
    EXPECT_TRUE(announce().empty());
}

// Collects what the thermal mode tells its surroundings. There is no lock and no flush: the tests
// read the lists straight after a call, so they count on the callbacks running on the calling
// thread before it returns.
struct ThermalFixture {
    std::vector<std::string> lines;
    std::vector<nlohmann::json> events;
    std::vector<bool> extras;
    std::vector<int64_t> rates;
    int bitrates = 0;
    // Comes last so that it is destroyed first, while the lists its callbacks write to still
    // exist.
    std::unique_ptr<ThermalMode> mode;

    ThermalFixture(int64_t fps, int64_t bitrate) {
        ThermalMode::Parts p;
        p.fps = fps;
        p.bitrateKbps = bitrate;
        p.line = [this](const std::string& l) { lines.push_back(l); };
        p.event = [this](std::string_view name, nlohmann::json f) {
            EXPECT_EQ(name, "thermal_level");
            events.push_back(std::move(f));
        };
        p.setExtrasAllowed = [this](bool on) { extras.push_back(on); };
        p.setCaptureRate = [this](int64_t r) { rates.push_back(r); };
        // The call carries no figure, so only its number is kept. The factor itself is read
        // through bitrateFactor().
        p.applyBitrate = [this] { ++bitrates; };
        mode = std::make_unique<ThermalMode>(std::move(p));
    }
};

struct FakeGestures {
    std::mutex lock;
    std::vector<VXSystemGesture> supported;
    std::vector<VXSystemGesture> performed;

    GestureMode::Runner runner() {
        GestureMode::Runner r;
        r.supported = [this] {
            std::lock_guard l(lock);
            return supported;
        };
        r.perform = [this](VXSystemGesture g) {
            std::lock_guard l(lock);
            // Recorded before the outcome is chosen, so a gesture the desktop cannot do still
            // counts as one that reached it.
            performed.push_back(g);
            return g == VXSystemGesture::spaceRight
                       ? SystemGestureRunner::Outcome::unavailableBecause(
                             "o gerenciador de janelas deste computador não troca de mesa")
                       : SystemGestureRunner::Outcome::ok();
        };
        return r;
    }
};

TEST(GestureMode, RefusesWithoutControlOrAGestureAndAnswersWhatTheRunnerSays) {
    FakeSession session;
    FakeGestures desktop;
    DispatchQueue utility("vx.utility.test");
    GestureMode gestures(session.link(), utility, desktop.runner());
    session.pairDevice(kFull, AccessProfile::full);

    struct Case {
        std::optional<VXSystemGesture> gesture;
        bool allowed;
        std::optional<RpcError> error; // absent: ok
    };
    // In order: no control, no gesture, a gesture that works, and one the desktop turns down with
    // its own reason. The first two must stop before the runner, and the last must pass its text
    // on to the client as it is.
    const std::vector<Case> cases{
        {VXSystemGesture::showDesktop, false,
         RpcError{VXRpcErrorCode::permissionDenied, "sem permissão para controlar", false}},
        {std::nullopt, true,
         RpcError{VXRpcErrorCode::invalidArgument, "gesto desconhecido", false}},
        {VXSystemGesture::showDesktop, true, std::nullopt},
        {VXSystemGesture::spaceRight, true,
         RpcError{VXRpcErrorCode::unavailable,
                  "o gerenciador de janelas deste computador não troca de mesa", false}},
    };
    for (const Case& c : cases) {
        // Whether the client may control is an argument here. The first case is refused although
        // the paired device holds controlInput, so the caller's word counts and not the link's
        // grants.
        gestures.request(41, c.gesture, c.allowed);
        utility.sync([] {});
        const auto sent = session.takeSent();
        ASSERT_EQ(sent.size(), 1u);
        const auto error = errorOf(sent[0]);
        // Stops the test if only one of the two is set, so the branch below can read both errors.
        ASSERT_EQ(error.has_value(), c.error.has_value());
        if (error) {
            EXPECT_EQ(error->code, c.error->code);
            EXPECT_EQ(error->message, c.error->message);
            EXPECT_FALSE(error->retryable);
        } else {
            // An ok answer carries the number of the request it belongs to.
            EXPECT_EQ(VXRpc::parseOk(sent[0]), std::optional<uint64_t>(41));
        }
    }
    // Only the requests that passed both checks reached the desktop, each recorded.
    EXPECT_EQ(desktop.performed,
              (std::vector{VXSystemGesture::showDesktop, VXSystemGesture::spaceRight}));
    // The kind is the gesture's number: 3 for showDesktop and 6 for spaceRight, in the order they
    // were run. A gesture that failed is logged as well, with ok false.
    EXPECT_EQ(
        session.eventsNamed("system_gesture"),
        (std::vector<nlohmann::json>{{{"kind", 3}, {"ok", true}}, {{"kind", 6}, {"ok", false}}}));
}

TEST(GestureMode, AnnouncedOnlyWhenAskedForAndTheClientMayControl) {
    FakeSession session;
    FakeGestures desktop;
    desktop.supported = {VXSystemGesture::showDesktop, VXSystemGesture::spaceLeft,
                         VXSystemGesture::spaceRight};
    DispatchQueue utility("vx.utility.test");
    FeatureModes modes;
    modes.link = session.link();
    // The only feature set in modes, so a list found among the sent records comes from it.
    modes.gestures = std::make_unique<GestureMode>(session.link(), utility, desktop.runner());

    auto announced = [&](std::initializer_list<std::string_view> names) {
        modes.announced(caps(names));
        utility.sync([] {});
        std::vector<std::set<VXSystemGesture>> out;
        for (const Bytes& b : session.takeSent())
            if (auto a = parseAnnounce(b)) out.push_back(*a);
        return out;
    };

    session.pairDevice(kFull, AccessProfile::full);
    EXPECT_TRUE(announced({VXCapabilities::wakeV1}).empty());
    auto got = announced({VXCapabilities::gesturesV1});
    ASSERT_EQ(got.size(), 1u);
    // The fake holds a vector and the announcement parses to a set, so the order in which gestures
    // are listed is not part of the check.
    EXPECT_EQ(got[0],
              (std::set<VXSystemGesture>{desktop.supported.begin(), desktop.supported.end()}));
    // Without a window manager the list is empty, and still sent.
    desktop.supported.clear();
    got = announced({VXCapabilities::gesturesV1});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].empty());

    // Without controlInput the list is not sent at all. That differs from the case just before,
    // where a client that may control is told that there is nothing to use.
    session.pairDevice({HostCapability::viewScreen}, AccessProfile::viewOnly);
    EXPECT_TRUE(announced({VXCapabilities::gesturesV1}).empty());
}

TEST(ThermalMode, EachLevelCapsTheRateTheBitrateAndTheFocusLayer) {
    // The line shows the computed limits, capture the rate asked of the capture, which stops at
    // 10. At reduced, 15 fps halves to 7.5 and prints as 7, but the capture gets 10; 999 × 0.75 =
    // 749.25 prints as 749. At minimal, 24 fps prints as 8 and also captures at 10.
    struct Case {
        int64_t fps, bitrate;
        ThermalPolicy::Level level;
        std::string line;
        int64_t capture;
    } cases[] = {
        {60, 12000, ThermalPolicy::Level::reduced,
         "🌡  cliente reduced: foco desligado, fps ≤ 30, meta ≤ 9000 kbps", 30},
        {24, 12000, ThermalPolicy::Level::minimal,
         "🌡  cliente minimal: foco desligado, fps ≤ 8, meta ≤ 6000 kbps", 10},
        {60, 12000, ThermalPolicy::Level::light,
         "🌡  cliente light: foco desligado, fps ≤ 60, meta ≤ 12000 kbps", 60},
        {60, 12000, ThermalPolicy::Level::normal,
         "🌡  cliente normal: foco permitido, fps ≤ 60, meta ≤ 12000 kbps", 60},
        {15, 999, ThermalPolicy::Level::reduced,
         "🌡  cliente reduced: foco desligado, fps ≤ 7, meta ≤ 749 kbps", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ThermalFixture f(c.fps, c.bitrate);
        f.mode->apply(c.level);
        EXPECT_EQ(f.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(f.rates, std::vector<int64_t>{c.capture});
        // Only normal allows the extras. Light leaves the frame rate and the bitrate whole and
        // still switches the focus layer off.
        EXPECT_EQ(f.extras, std::vector<bool>{c.level == ThermalPolicy::Level::normal});
        EXPECT_EQ(f.bitrates, 1);
        ASSERT_EQ(f.events.size(), 1u);
        // The event is compared with the policy's own factors, while the lines and rates in the
        // table are fixed by hand. A change to a factor therefore shows in the table's figures and
        // not in this check.
        const ThermalPolicy::Limits limits = ThermalPolicy::limits(c.level);
        EXPECT_EQ(f.events[0], (nlohmann::json{{"level", int(c.level)},
                                               {"fps_factor", limits.fpsFactor},
                                               {"bitrate_factor", limits.bitrateFactor}}));
    }
}

TEST(ThermalMode, ReportsRaiseTheLevelAndANewClientBringsNormalBack) {
    ThermalFixture f(60, 12000);
    // State 2 leads to reduced at the first report. The second argument is the time, one second
    // further on in each of the next two.
    f.mode->clientStats({{"kind", "client_stats"}, {"thermal_state", 2}}, 1'000'000);
    EXPECT_EQ(f.mode->level(), ThermalPolicy::Level::reduced);
    EXPECT_EQ(f.mode->bitrateFactor(), 0.75);
    // The same state again changes nothing; a report without the state neither.
    f.mode->clientStats({{"kind", "client_stats"}, {"thermal_state", 2}}, 2'000'000);
    f.mode->clientStats({{"kind", "client_stats"}, {"battery_pct", 50}}, 3'000'000);
    EXPECT_EQ(f.lines.size(), 1u);

    // Going from reduced to normal is a change of level, so it prints a second line. The call
    // after it finds the level already normal and stays quiet.
    f.mode->sessionStarted();
    EXPECT_EQ(f.mode->level(), ThermalPolicy::Level::normal);
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[1], "🌡  cliente normal: foco permitido, fps ≤ 60, meta ≤ 12000 kbps");
    // A client that starts at normal prints nothing.
    f.mode->sessionStarted();
    EXPECT_EQ(f.lines.size(), 2u);
}

/// A pointer and cursor images the test moves, and the datagrams the overlay sent.
struct CursorFixture {
    FakeSession session;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex lock;
    // The starting point lies outside the captured display, so a test that wants a visible pointer
    // has to move it first.
    std::optional<CursorSendPolicy::Point> at{CursorSendPolicy::Point{100, 100}};
    std::optional<VXCursorShape> shape;
    std::vector<VXCursorState> states;
    std::vector<bool> showsCursor;
    // Declared after the fields the overlay's callbacks use, so it is destroyed before them.
    FeatureModes modes;

    CursorFixture() {
        CursorOverlay::Parts p;
        p.location = [this] {
            std::lock_guard l(lock);
            return at;
        };
        p.currentShape = [this] {
            std::lock_guard l(lock);
            return shape;
        };
        // The captured display is the right one of two 1000 × 500 monitors.
        p.displayBounds = [] { return std::optional(CursorSendPolicy::Rect{1000, 0, 1000, 500}); };
        // States leave by this path as datagrams, while images go through the session's send. That
        // is why the fixture has two lists and two ways to take from them.
        p.sendCursor = [this](Bytes d) {
            std::lock_guard l(lock);
            auto state = VXCursorState::parse(d);
            EXPECT_TRUE(state);
            if (state) states.push_back(*state);
        };
        p.setShowsCursor = [this](bool shows) {
            std::lock_guard l(lock);
            showsCursor.push_back(shows);
        };
        modes.link = session.link();
        modes.cursorOverlayOption = true;
        modes.cursor = CursorOverlay::make(session.link(), std::move(p), clock);
        // A token client over QUIC is enough for the overlay; a test for another client replaces
        // it.
        session.token();
    }
    void advance(std::chrono::microseconds d) {
        modes.cursor->queue().sync([&] { clock->advance(d); });
    }
    void moveTo(double x, double y) {
        std::lock_guard l(lock);
        at = CursorSendPolicy::Point{x, y};
    }
    void setShape(uint8_t colour) {
        std::lock_guard l(lock);
        // 2 × 2 pixels of 4 bytes each make the 16 bytes. The id is worked out from the finished
        // image and then stored in it, so the same colour gives the same id again, which the test
        // on repeated images needs.
        shape = VXCursorShape::make(0, 2, 2, 0, 0, Bytes(16, colour), 2000);
        shape->shapeID = CursorSendPolicy::shapeID(*shape);
    }
    std::vector<VXCursorState> takeStates() {
        std::lock_guard l(lock);
        return std::exchange(states, {});
    }
    std::vector<uint32_t> shapesSent() {
        std::vector<uint32_t> ids;
        for (const Bytes& b : session.takeSent())
            if (auto s = VXCursorShape::parse(b)) ids.push_back(s->shapeID);
        return ids;
    }
    void on() {
        modes.announced(caps({VXCapabilities::cursorOverlayV1}));
        modes.cursor->flush();
    }
};

TEST(CursorOverlay, AStillPointerIsToldEvery250msAMovingOneEveryTick) {
    CursorFixture f;
    f.moveTo(1500, 250);
    f.on();
    auto states = f.takeStates();
    ASSERT_EQ(states.size(), 1u); // the first tick, at once
    EXPECT_TRUE(states[0].visible);
    // The display starts at x = 1000 and measures 1000 × 500, so the pointer is at (1500 − 1000) /
    // 1000 = 0.5 across and 250 / 500 = 0.5 down. Positions are relative to the captured display,
    // not to the desktop.
    EXPECT_EQ(states[0].x, VXCursorState::unit(0.5));
    EXPECT_EQ(states[0].y, VXCursorState::unit(0.5));

    // Ticks are 8 ms apart: a keep-alive every 256 ms.
    f.advance(1024ms);
    // 250 ms is not a multiple of 8: the 31st tick after a state comes at 248 ms, too early, and
    // the 32nd at 256. In 1024 ms that makes 4 states.
    EXPECT_EQ(f.takeStates().size(), 4u);

    for (int i = 1; i <= 25; ++i) {
        f.moveTo(1500 + i, 250);
        f.advance(8ms);
    }
    states = f.takeStates();
    ASSERT_EQ(states.size(), 25u);
    // Each state has to count as newer than the one before, so that a receiver can drop datagrams
    // that arrive late.
    for (size_t i = 1; i < states.size(); ++i)
        EXPECT_TRUE(states[i].newer(states[i - 1]));
    // 1 at the switch-on, 4 keep-alives and 25 moves.
    EXPECT_EQ(f.modes.cursor->counters().sent, 30);
}

TEST(CursorOverlay, LeavingTheCapturedDisplayGivesOneInvisibleState) {
    CursorFixture f;
    f.on();
    // (100, 100) lies on the other monitor.
    auto states = f.takeStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_FALSE(states[0].visible);
    f.moveTo(1200, 100);
    f.advance(8ms);
    f.moveTo(900, 100);
    f.advance(8ms);
    f.moveTo(800, 100); // still off the display: nothing new
    f.advance(8ms);
    states = f.takeStates();
    // Entering at (1200, 100) gives one state and leaving for (900, 100) another. The step to
    // (800, 100) stays outside and adds none.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[0].visible);
    EXPECT_FALSE(states[1].visible);
    // A hidden pointer is sent with zeros, so its place on the other monitor is not told.
    EXPECT_EQ(states[1].x, 0);
    EXPECT_EQ(states[1].y, 0);
    // Counted from the switch-on, the last state went at 16 ms and the clock goes from 24 to 274.
    // The tick at 272 is 256 ms after that state and sends the keep-alive, which a hidden pointer
    // gets too.
    f.advance(250ms);
    EXPECT_EQ(f.takeStates().size(), 1u); // keep-alive
}

TEST(CursorOverlay, EachImageGoesOncePerConnection) {
    CursorFixture f;
    f.moveTo(1500, 250);
    f.setShape(0x10);
    f.on();
    const auto first = f.shapesSent();
    ASSERT_EQ(first.size(), 1u);
    f.setShape(0x20);
    f.advance(96ms); // the twelfth tick after the first reads the image again
    const auto second = f.shapesSent();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    f.setShape(0x10);
    f.advance(96ms);
    EXPECT_TRUE(f.shapesSent().empty()); // seen before
    // The image is not sent again, but the states go back to its id, so the client has to keep the
    // images it has received.
    EXPECT_EQ(f.takeStates().back().shapeID, first[0]);

    // A new client gets the current image again, at the next reading (the tick count goes on).
    f.modes.connected();
    f.on();
    EXPECT_TRUE(f.takeStates().back().visible);
    f.advance(96ms);
    EXPECT_EQ(f.shapesSent(), first);
    // The images 0x10 and 0x20 on the first connection and 0x10 once more on the second. The
    // counter runs on across connections.
    EXPECT_EQ(f.modes.cursor->counters().shapesSent, 3);
}

TEST(CursorOverlay, OnlyOverQuicWithTheOptionAndTheCapability) {
    struct Case {
        const char* what;
        bool option;
        HostLink::Transport transport;
        std::vector<std::string> announced;
        bool on;
    } cases[] = {
        {"all three", true, HostLink::Transport::quic, caps({VXCapabilities::cursorOverlayV1}),
         true},
        {"option off", false, HostLink::Transport::quic, caps({VXCapabilities::cursorOverlayV1}),
         false},
        {"lab TCP", true, HostLink::Transport::tcp, caps({VXCapabilities::cursorOverlayV1}), false},
        {"not announced", true, HostLink::Transport::quic, caps({VXCapabilities::mediaDeltaV1}),
         false},
    };
    // The first case meets all the conditions and each of the others takes one away. The option is
    // set before the announcement, which is when the choice is made.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CursorFixture f;
        f.modes.cursorOverlayOption = c.option;
        f.session.token(c.transport);
        f.modes.announced(c.announced);
        f.modes.cursor->flush();
        EXPECT_EQ(f.modes.cursor->active(), c.on);
        EXPECT_EQ(f.takeStates().size(), c.on ? 1u : 0u);
        // When the overlay comes on, the capture is told once to leave the pointer out. When it
        // stays off the capture gets no call at all, not even one that says true.
        EXPECT_EQ(f.showsCursor, c.on ? std::vector<bool>{false} : std::vector<bool>{});
    }
}

TEST(CursorOverlay, SwitchingOffPutsThePointerBackAndSendsNothingMore) {
    CursorFixture f;
    f.on();
    f.on(); // the same announcement again changes nothing
    EXPECT_EQ(f.clock->repeating(), 1);
    f.modes.announced(caps({}));
    f.modes.cursor->flush();
    EXPECT_FALSE(f.modes.cursor->active());
    // One call for the switch-on and one for the switch-off. The second on() added none.
    EXPECT_EQ(f.showsCursor, (std::vector<bool>{false, true}));
    EXPECT_EQ(f.clock->repeating(), 0);
    // Drops the state from the first tick, so that what is checked below can only have come after
    // the switch-off.
    f.takeStates();
    // A point on the captured display, so an overlay still running would have a visible move to
    // report.
    f.moveTo(1600, 10);
    f.advance(1000ms);
    EXPECT_TRUE(f.takeStates().empty());

    // An overlay left on over the lab transport sends nothing there.
    f.on();
    f.takeStates();
    // The transport changes without an announcement, so the overlay is not switched off. It has to
    // look at the link as it ticks, and even the keep-alives stop.
    f.session.token(HostLink::Transport::tcp);
    f.advance(1000ms);
    EXPECT_TRUE(f.takeStates().empty());
}

// --- Audio -------------------------------------------------------------------------------------

struct AudioFixture {
    FakeSession session;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    FeatureModes modes;
    std::mutex lock;
    std::vector<Bytes> datagrams;
    std::vector<std::string> warnings;

    // audioOn is the host's option. encoderOpens set to false puts in a factory that returns null,
    // as when the encoder cannot be opened; otherwise the mode's own factory stays in place.
    explicit AudioFixture(bool audioOn = true, bool encoderOpens = true) {
        modes.link = session.link();
        AudioMode::Parts parts;
        parts.audioOn = audioOn;
        if (!encoderOpens) parts.makeStreamer = [](uint32_t) { return nullptr; };
        parts.sendDatagram = [this](Bytes d) {
            std::lock_guard l(lock);
            datagrams.push_back(std::move(d));
        };
        parts.warning = [this](const std::string& text) { warnings.push_back(text); };
        modes.audio = AudioMode::make(session.link(), std::move(parts), clock);
    }
    /// `frames` of a 1 kHz tone, stereo, as the capture hands them over.
    void play(uint32_t frames) {
        std::vector<float> samples(size_t(frames) * 2);
        // At 48000 frames a second, 1 kHz takes 48 frames for a period. Both channels get the same
        // value, at half of full scale. The phase starts at 0 in each call.
        for (uint32_t i = 0; i < frames; ++i)
            samples[2 * i] = samples[2 * i + 1] = 0.5f * float(std::sin(i * 2 * M_PI / 48));
        modes.audio->received(AudioSamples::interleavedFloat(samples, 2, 48000, clock->nowUs()));
        // Waits until the queue has dealt with the buffer, so sent() can be read right away.
        modes.audio->flush();
    }
    size_t sent() {
        // Counts and empties in one step under the lock, so each check sees the packets since the
        // one before.
        std::lock_guard l(lock);
        return std::exchange(datagrams, {}).size();
    }
    void advance(std::chrono::microseconds d) {
        modes.audio->queue().sync([&] { clock->advance(d); });
    }
};

TEST(AudioMode, GuestsAndClientsWithoutTheScreenOrQuicHearNothing) {
    struct Case {
        const char* what;
        std::function<void(FakeSession&)> client;
        bool hears;
    } cases[] = {
        {"full device", [](FakeSession& s) { s.pairDevice(kFull, AccessProfile::full); }, true},
        {"view-only device",
         [](FakeSession& s) {
             s.pairDevice({HostCapability::viewScreen}, AccessProfile::viewOnly);
         },
         true},
        {"device without a record", [](FakeSession& s) { s.pairDevice(kFull, std::nullopt); },
         true},
        {"guest device",
         [](FakeSession& s) { s.pairDevice({HostCapability::viewScreen}, AccessProfile::guest); },
         false},
        {"shared token", [](FakeSession& s) { s.token(); }, true},
        {"lab TCP", [](FakeSession& s) { s.token(HostLink::Transport::tcp); }, false},
        {"device without view_screen",
         [](FakeSession& s) {
             HostCapabilitySet g = kFull;
             g.erase(HostCapability::viewScreen);
             s.pairDevice(g, AccessProfile::full);
         },
         false},
    };
    // A packet takes 480 frames, so 4800 give 10. A guest hears nothing even with viewScreen,
    // while a device without a record passes: the profile is what excludes the guest. The token
    // passes over QUIC and not over TCP.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioFixture f;
        c.client(f.session);
        f.modes.connected();
        f.modes.announced(caps({VXCapabilities::mediaAudioV1}));
        f.play(4800);
        EXPECT_EQ(f.sent(), c.hears ? 10u : 0u);
    }
}

TEST(AudioMode, AnAnnouncementWithoutAudioConnectAndDisconnectStopItAndDropPendingSamples) {
    AudioFixture f;
    f.session.token();
    f.modes.announced(caps({VXCapabilities::mediaAudioV1}));
    // Half a packet: these 240 frames wait in the mode for another 240.
    f.play(240);
    // The same announcement again keeps the half packet already taken.
    f.modes.announced(caps({VXCapabilities::mediaAudioV1, VXCapabilities::clipboardV1}));
    f.play(240);
    // 240 + 240 frames make one packet. Had the repeated announcement cleared the first half,
    // nothing would have gone out yet.
    EXPECT_EQ(f.sent(), 1u);

    f.modes.announced(caps({VXCapabilities::clipboardV1}));
    // Enough for two packets if the audio were still on.
    f.play(960);
    EXPECT_EQ(f.sent(), 0u);
    EXPECT_FALSE(f.modes.audio->isOn());

    // The unary plus turns each lambda into a plain function pointer. The two then share one type,
    // which the braced list needs.
    for (auto off :
         {+[](FeatureModes& m) { m.connected(); }, +[](FeatureModes& m) { m.disconnected(); }}) {
        f.modes.announced(caps({VXCapabilities::mediaAudioV1}));
        // Leaves half a packet waiting when the mode is switched off.
        f.play(240);
        off(f.modes);
        f.play(480);
        EXPECT_EQ(f.sent(), 0u);
        // Back on, the half packet of the previous session is gone.
        f.modes.announced(caps({VXCapabilities::mediaAudioV1}));
        // If the old half had been kept, these 240 frames would complete a packet. None goes out,
        // and the next 240 make the first packet of the new session.
        f.play(240);
        EXPECT_EQ(f.sent(), 0u);
        f.play(240);
        EXPECT_EQ(f.sent(), 1u);
        // Switches the audio off so that the second round starts from the same state as the first.
        f.modes.disconnected();
    }
}

TEST(AudioMode, AGrantLostWhileOnDropsTheBuffers) {
    AudioFixture f;
    f.session.pairDevice(kFull, AccessProfile::full);
    f.modes.announced(caps({VXCapabilities::mediaAudioV1}));
    f.play(960);
    EXPECT_EQ(f.sent(), 2u);
    {
        // The grants are changed directly, without an announcement, so the fake's own lock has to
        // be held as its methods do.
        std::lock_guard l(f.session.lock);
        f.session.grants.erase(HostCapability::viewScreen);
    }
    f.play(960);
    EXPECT_EQ(f.sent(), 0u);
    // The mode stays on and only the buffers are dropped: the permission is asked again while
    // audio arrives, apart from the switch.
    EXPECT_TRUE(f.modes.audio->isOn());
}

TEST(AudioMode, ReportsAtOnceThenEveryTenSeconds) {
    AudioFixture f;
    f.session.token();
    f.modes.announced(caps({VXCapabilities::mediaAudioV1}));
    f.play(960);
    auto records = f.session.eventsNamed("audio");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["packets"], 2);
    EXPECT_GT(records[0]["bytes"].get<int64_t>(), 0);
    EXPECT_EQ(records[0]["dropped"], 0);
    // The average depends on the machine, so only its type is checked.
    EXPECT_TRUE(records[0]["encode_us_avg"].is_number_unsigned());

    f.advance(9'990ms);
    // At 9.99 s a packet goes out but no record yet. The 10 ms that follow complete the ten
    // seconds.
    f.play(480);
    EXPECT_EQ(f.session.eventsNamed("audio").size(), 1u);
    f.advance(10ms);
    // A buffer it cannot read counts as dropped in the next record.
    AudioSamples bad = AudioSamples::interleavedFloat(std::vector<float>(480), 0, 48000, 0);
    // This buffer has 480 values but says 0 channels, so they cannot be divided into frames.
    f.modes.audio->received(bad);
    f.play(480);
    records = f.session.eventsNamed("audio");
    ASSERT_EQ(records.size(), 2u);
    // The count is a running total, not one per record: 2 packets from the first play and 1 from
    // the second. The fourth, from the last play, is not in it yet, although the datagrams come to
    // 4.
    EXPECT_EQ(records[1]["packets"], 3);
    EXPECT_EQ(records[1]["dropped"], 1);
    EXPECT_EQ(f.sent(), 4u);
}

TEST(AudioMode, AnEncoderThatDoesNotOpenWarnsOnceAndLeavesTheSessionSilent) {
    struct Case {
        bool audioOn, opens;
        std::vector<std::string> warnings;
    } cases[] = {
        {true, false, {"⚠️  --audio on, mas o AAC-ELD não abriu: sem som"}},
        {false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audioOn);
        AudioFixture f(c.audioOn, c.opens);
        // Nothing has been announced or played yet: the warning comes when the mode is made. With
        // audio off there is no encoder to miss, so nothing is said.
        EXPECT_EQ(f.warnings, c.warnings);
        EXPECT_FALSE(f.modes.audio->hasStreamer());
        f.session.token();
        f.modes.announced(caps({VXCapabilities::mediaAudioV1}));
        f.play(960);
        // Without a streamer the announcement cannot switch the mode on, even for a client that
        // would be allowed to listen. Buffers are then ignored and no audio record is written.
        EXPECT_FALSE(f.modes.audio->isOn());
        EXPECT_EQ(f.sent(), 0u);
        EXPECT_TRUE(f.session.eventsNamed("audio").empty());
    }
}

} // namespace
} // namespace vx
