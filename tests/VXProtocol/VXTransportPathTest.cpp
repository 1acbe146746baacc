/*
 * Checks what transport paths share however they move their bytes: reporting events to an
 * installed callback, counting messages and bytes, and telling whether their channels suffice for
 * a desktop session. LoopPath answers each send() at once, so a test sees the events in order
 * without waiting. The other tests pin the tables around the paths: the channels a path kind
 * carries, the data channel settings for a logical channel, the route stages and the text of a
 * session token.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "VXProtocol/VXDataChannels.h"
#include "VXProtocol/VXPathPolicy.h"
#include "VXProtocol/VXRouteManager.h"
#include "VXProtocol/VXTransportPath.h"

namespace vx {
namespace {

using C = VXLogicalChannel;

// A path that hands every message straight back as received, so that the shared plumbing can be
// watched from the owner's side.
class LoopPath : public VXTransportPath {
public:
    // The channel set comes from the policy for the given kind, so carriesDesktopSession() on a
    // LoopPath tests the policy table too.
    LoopPath(uint32_t id, VXPathKind kind)
        : VXTransportPath(id, kind, VXPathPolicy::carries(kind)) {}

    // The token goes into the event text, which lets a test see that the identity arrived.
    void open(const VXSessionIdentity& session) override {
        report(VXPathEvent::up("loop " + session.token()));
    }
    // Both counts come before the report, so a callback that reads metrics() already finds the
    // message it is being told about. The event gets its own copy of the bytes, as message is just
    // a view of the caller's. The 7 is a fixed value that the expected events repeat.
    void send(C channel, ByteSpan message, uint16_t flags) override {
        countSent(message.size());
        countReceived(message.size());
        report(VXPathEvent::received(channel, Bytes(message.begin(), message.end()), flags, 7));
    }
    void close() override { report(VXPathEvent::failed("closed", false)); }
    using VXTransportPath::send;
};

TEST(VXTransportPath, ReportsOnlyToAnInstalledCallback) {
    auto path = std::make_shared<LoopPath>(3, VXPathKind::lan);
    const std::shared_ptr<VXTransportPath> base = path;
    EXPECT_EQ(base->id(), 3u);
    EXPECT_EQ(base->kind(), VXPathKind::lan);
    EXPECT_FALSE(base->onEvent());

    base->open(VXSessionIdentity(255, 3)); // nobody listening: nothing happens

    std::vector<VXPathEvent> events;
    base->setOnEvent([&](const VXPathEvent& e) { events.push_back(e); });
    EXPECT_TRUE(base->onEvent());
    base->open(VXSessionIdentity(255, 3));
    const Bytes message{1, 2, 3};
    base->send(C::video, message); // protobuf flag by default
    base->send(C::pointer, message, 0);
    base->close();

    const std::vector<VXPathEvent> expected{
        VXPathEvent::up("loop 00000000000000ff.3"),
        VXPathEvent::received(C::video, message, VXFrameFlags::protobuf, 7),
        VXPathEvent::received(C::pointer, message, 0, 7),
        VXPathEvent::failed("closed", false),
    };
    EXPECT_EQ(events, expected);
    // Two messages of three bytes each, counted once as sent and once as received. Opening and
    // closing add nothing.
    EXPECT_EQ(base->metrics(), (VXPathMetrics{2, 6, 2, 6}));

    // A null callback removes the installed one, so the close() that follows adds no event to the
    // list.
    base->setOnEvent(nullptr);
    base->close();
    EXPECT_EQ(events.size(), expected.size());
}

// An owner commonly reacts to an event by reading the path or removing its callback; neither may
// deadlock or destroy the callback while it runs.
TEST(VXTransportPath, CallbackMayTouchThePathWhileRunning) {
    auto path = std::make_shared<LoopPath>(1, VXPathKind::relay);
    int calls = 0;
    VXPathMetrics seen;
    // The callback captures this pointer by copy, so the copy lives inside the callback object.
    // Reading it after setOnEvent(nullptr) touches storage that must outlast the removal.
    auto marker = std::make_shared<int>(42);
    path->setOnEvent([&, marker](const VXPathEvent&) {
        ++calls;
        seen = path->metrics();
        path->setOnEvent(nullptr);
        EXPECT_EQ(*marker, 42); // still alive after being replaced
    });
    // path has the type LoopPath here, so this two-argument call finds the base's overload through
    // the using line in that class; its own send() would otherwise hide it.
    path->send(C::control, Bytes{9});
    path->send(C::control, Bytes{9});
    // The first event removed the callback, so the second send() reaches nobody and seen keeps the
    // counts of the first.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, (VXPathMetrics{1, 1, 1, 1}));
}

TEST(VXTransportPath, DesktopSessionNeedsTheFiveSessionChannels) {
    for (VXPathKind k : vxPathKindAllCases) {
        EXPECT_EQ(LoopPath(1, k).carriesDesktopSession(), k != VXPathKind::iroh) << name(k);
    }
    // Takes its channel set from the test instead of the policy. The overrides stay empty because
    // just the set matters here.
    class Narrow : public VXTransportPath {
    public:
        explicit Narrow(std::set<C> carries)
            : VXTransportPath(1, VXPathKind::lan, std::move(carries)) {}
        void open(const VXSessionIdentity&) override {}
        void send(C, ByteSpan, uint16_t) override {}
        void close() override {}
    };
    EXPECT_TRUE(Narrow({C::control, C::inputCritical, C::pointer, C::video, C::feedback})
                    .carriesDesktopSession());
    // Seven channels, more than the five above, but no video: which channels are present decides,
    // not how many.
    EXPECT_FALSE(Narrow({C::control, C::inputCritical, C::pointer, C::feedback, C::bulk, C::agents,
                         C::diagnostics})
                     .carriesDesktopSession());
}

TEST(VXPathPolicy, IrohCarriesOnlyInputFeedbackAndControl) {
    EXPECT_EQ(VXPathPolicy::carries(VXPathKind::iroh),
              (std::set<C>{C::control, C::inputCritical, C::pointer, C::feedback}));
    const std::set<C> all(vxLogicalChannelAllCases.begin(), vxLogicalChannelAllCases.end());
    for (VXPathKind k : vxPathKindAllCases) {
        if (k != VXPathKind::iroh) {
            EXPECT_EQ(VXPathPolicy::carries(k), all) << name(k);
        }
    }
}

TEST(VXDataChannelSpec, OneDataChannelPerLogicalChannel) {
    // An empty maxRetransmits and 0 are different settings and must not be merged: the ordered
    // channels have no value, the unordered ones have 0 or 2.
    const struct {
        C channel;
        const char* label;
        bool ordered;
        std::optional<uint16_t> maxRetransmits;
    } rows[] = {
        {C::control, "vx-control", true, std::nullopt},
        {C::inputCritical, "vx-input", true, std::nullopt},
        {C::pointer, "vx-pointer", false, 0},
        {C::video, "vx-video", false, 0},
        {C::bulk, "vx-bulk", true, std::nullopt},
        {C::agents, "vx-agents", true, std::nullopt},
        {C::feedback, "vx-feedback", false, 0},
        {C::diagnostics, "vx-diagnostics", false, 2},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(VXDataChannelSpec::of(row.channel),
                  (VXDataChannelSpec{row.label, row.ordered, row.maxRetransmits}))
            << row.label;
        EXPECT_EQ(VXDataChannelSpec::channel(row.label), row.channel);
    }
    // Near misses: a letter too many, another case, the bare prefix, nothing, and a channel name
    // in place of a label. The lookup has to match the whole label exactly.
    for (const char* bad : {"vx-inputs", "vx-Input", "vx-", "", "input_critical"}) {
        EXPECT_EQ(VXDataChannelSpec::channel(bad), std::nullopt) << bad;
    }
}

TEST(VXRouteStage, EveryChannelMovesInExactlyOneStage) {
    EXPECT_EQ(channels(VXRouteStage::critical), (std::set<C>{C::inputCritical, C::pointer}));
    EXPECT_EQ(channels(VXRouteStage::control),
              (std::set<C>{C::control, C::feedback, C::agents, C::diagnostics}));
    EXPECT_EQ(channels(VXRouteStage::video), (std::set<C>{C::video, C::bulk}));
    for (C c : vxLogicalChannelAllCases) {
        // Counting catches both mistakes, a channel left out of the stages and one listed in two
        // of them.
        int stages = 0;
        for (uint8_t s = 0; s < 3; ++s)
            stages += channels(*vxRouteStage(s)).contains(c);
        EXPECT_EQ(stages, 1) << name(c);
    }
}

TEST(VXSessionIdentity, TokenFollowsTheEpoch) {
    VXSessionIdentity id(255, 3);
    EXPECT_EQ(id.token(), "00000000000000ff.3");
    id.nextEpoch();
    EXPECT_EQ(id.token(), "00000000000000ff.4");
    // The session number is padded to 16 hex digits, while the epoch is decimal: the largest
    // 32-bit value reads 4294967295, not ffffffff.
    EXPECT_EQ(VXSessionIdentity(0xFEDCBA9876543210ull, 4294967295u).token(),
              "fedcba9876543210.4294967295");
}

} // namespace
} // namespace vx
