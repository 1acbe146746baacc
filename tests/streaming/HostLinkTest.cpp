// The host link over both real transports on loopback: a lab client of our own and the device's
// QUIC client, replacing each other, with frames, sends and the host closing the client.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "VXHostKit/streaming/HostLink.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXQuicClient.h"
#include "VXWire/media/VXMediaHeader.h"
#include "base/Hex.h"
#include "streaming/LabClient.h"
#include "streaming/RecordingAdvertiser.h"
#include "support/ChildProcess.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Transport = HostLink::Transport;

/// What the link reported, in order: "tcp tcp", "quic loopback:lo", "gone", "frame rpc x".
struct Reported {
    // Guards `lines`: the link's callbacks append to it while the test thread polls it.
    std::mutex m;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard l(m);
        lines.push_back(std::move(line));
    }
    // Hands out a copy made under the lock, so a caller can compare or walk the lines while more
    // are being added.
    std::vector<std::string> get() {
        std::lock_guard l(m);
        return lines;
    }
    size_t size() {
        std::lock_guard l(m);
        return lines.size();
    }
};

/// A device on QUIC and what its client reported; read on its queue.
struct Device {
    std::shared_ptr<VXQuicClient> client;
    std::mutex m;
    std::vector<VXQuicClient::Event> events;
    std::vector<VXFrame> frames;

    // Looks at the first event, not the latest: if anything else came before Ready, this stays
    // false however long a test waits.
    bool ready() {
        std::lock_guard l(m);
        return !events.empty() && std::holds_alternative<VXQuicClient::Ready>(events.front());
    }
    // Returns a copy, or nullopt before the first event, so a caller can inspect it after the lock
    // is released.
    std::optional<VXQuicClient::Event> last() {
        std::lock_guard l(m);
        if (events.empty()) return std::nullopt;
        return events.back();
    }
    size_t frameCount() {
        std::lock_guard l(m);
        return frames.size();
    }
};

// Builds the servers and the link per test, turns the link's callbacks into lines of text, and
// lets a test compare the whole list. Because the list is compared in full and in order, an extra
// notice fails a test just as a lacking one does.
class HostLinkTest : public ::testing::Test {
protected:
    // Shared by every device of a test. It is declared before `devices`, so it is destroyed after
    // them.
    DispatchQueue deviceQueue{"vx.test.device"};
    std::shared_ptr<LabServer> lab;
    std::shared_ptr<QuicMediaServer> media;
    std::shared_ptr<HostLink> link;
    // Shared ownership lets the link's callbacks hold the record themselves instead of reaching it
    // through the fixture.
    std::shared_ptr<Reported> reported = std::make_shared<Reported>();
    std::vector<std::shared_ptr<Device>> devices;
    // Its fingerprint is the one the device policy in startLink looks up, so a device presenting
    // this key counts as paired.
    VXDeviceKey pairedKey = VXDeviceKey::generate();

    // Leaving a transport out keeps its pointer null, and the link is then made with the other
    // alone. A failed ASSERT here returns from this function but not from the test that called it.
    void startLink(bool withLab = true, bool withQuic = true) {
        if (withLab) {
            LabServer::Options options;
            options.tokens = VXTokenPolicy::any("tok");
            options.advertiser = std::make_shared<RecordingAdvertiser>();
            auto made = LabServer::create(std::move(options));
            ASSERT_TRUE(made) << made.error();
            lab = *made;
        }
        if (withQuic) {
            QuicMediaServer::Options options;
            options.tokens = VXTokenPolicy::any("tok");
            options.localOnly = true;
            // The id is the hex form of the key's fingerprint, because the lookup below compares
            // the hex of the fingerprint it is given with this id.
            VXAuthorizedDevice paired{hex(pairedKey.fingerprint()), "iPad de Ana", {}};
            VXDeviceAuthPolicy policy;
            policy.lookup = [paired](ByteSpan fingerprint) -> std::optional<VXAuthorizedDevice> {
                if (hex(fingerprint) == paired.id) return paired;
                return std::nullopt;
            };
            policy.pairingOpen = [] { return false; };
            options.devices = policy;
            auto made = QuicMediaServer::create(std::move(options));
            ASSERT_TRUE(made) << made.error().description();
            media = *made;
        }
        link = HostLink::make(lab, media);
        // A local copy for the lambdas to capture by value; naming the member in them would
        // capture `this` instead.
        auto r = reported;
        link->onClientConnected = [r](Transport t, const std::string& path) {
            r->add(std::string(rawValue(t)) + " " + path);
        };
        link->onClientDisconnected = [r] { r->add("gone"); };
        link->onFrame = [r](VXFrame f) {
            r->add(fmt::format("frame {} {}", name(f.channel), textOf(f.payload)));
        };
        // Started after the three callbacks are set, so that the first connection already finds
        // them in place.
        link->start();
        if (media) {
            // startDevice dereferences the bound port without checking it, so the port has to be
            // known before this returns.
            ASSERT_TRUE(waitUntil([&] { return media->boundPort().has_value(); }));
        }
    }

    // Clients go first, then the queue their callbacks use is drained, then the devices are
    // dropped, and the servers stop last. The null checks cover tests that start a single
    // transport.
    void TearDown() override {
        for (auto& d : devices)
            d->client->cancel();
        // The empty task is a barrier: work queued earlier has run by the time it returns.
        deviceQueue.sync([] {});
        devices.clear();
        if (media) media->stop();
        if (lab) lab->stop();
    }

    // Needs a link started with QUIC, since it reads the port and fingerprint of `media`. The
    // device is returned before it has connected; callers wait for Ready or for the link's report.
    std::shared_ptr<Device> startDevice(VXClientCredential credential,
                                        std::optional<VXSessionIdentity> session = std::nullopt) {
        auto d = std::make_shared<Device>();
        // The check at the end holds its own copy of the server's fingerprint and accepts a peer
        // whose fingerprint has the same bytes.
        d->client = VXQuicClient::make(NetEndpoint::hostPort("127.0.0.1", *media->boundPort()),
                                       std::move(credential), deviceQueue, session, false,
                                       [fp = media->fingerprint()](ByteSpan seen) {
                                           return Bytes(seen.begin(), seen.end()) == fp;
                                       });
        // The Device owns the client and the client holds these callbacks, so a strong pointer in
        // them would form a cycle and neither would be freed.
        std::weak_ptr<Device> weak = d;
        d->client->onEvent = [weak](const VXQuicClient::Event& e) {
            if (auto d = weak.lock()) {
                std::lock_guard l(d->m);
                d->events.push_back(e);
            }
        };
        d->client->onFrame = [weak](const VXFrame& f, uint64_t) {
            if (auto d = weak.lock()) {
                std::lock_guard l(d->m);
                d->frames.push_back(f);
            }
        };
        devices.push_back(d);
        // Started after both callbacks are set: ready() depends on the first event being recorded.
        d->client->start();
        return d;
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. Sending the
    // token doesn't mean the link has the client yet, so tests wait for "tcp tcp" next.
    std::unique_ptr<LabClient> labClient() {
        auto client = std::make_unique<LabClient>(lab->port());
        EXPECT_TRUE(client->sendToken("tok"));
        return client;
    }

    // Waits for enough lines, then compares them all. The result of the wait is ignored because a
    // timeout leaves a shorter list, which compares unequal. With two lines expected and three
    // present, it returns false without waiting. A line that comes after the comparison is missed,
    // so tests that rule one out first drain the queue it would come from.
    bool reportedAre(const std::vector<std::string>& expected) {
        waitUntil([&] { return reported->size() >= expected.size(); });
        return reported->get() == expected;
    }
    // Text for failure messages; two lines come out as "[tcp tcp] [gone] ".
    std::string reportedText() {
        std::string out;
        for (const auto& line : reported->get())
            out += "[" + line + "] ";
        return out;
    }
};

TEST_F(HostLinkTest, AQuicClientReplacesTheLabClientAndItsLateNoticeIsSwallowed) {
    startLink();
    auto tcp = labClient();
    ASSERT_TRUE(reportedAre({"tcp tcp"})) << reportedText();
    EXPECT_EQ(link->active(), Transport::tcp);
    EXPECT_EQ(link->activeIdentity(), std::nullopt);
    EXPECT_EQ(link->activeSession(), std::nullopt);
    link->send(VXChannel::rpc, bytesOf("to tcp"));
    EXPECT_EQ(tcp->readFrame(), VXFrame(VXChannel::rpc, 0, bytesOf("to tcp")));
    ASSERT_TRUE(tcp->sendFrame(VXChannel::bulk, bytesOf("from tcp")));
    ASSERT_TRUE(reportedAre({"tcp tcp", "frame bulk from tcp"})) << reportedText();

    auto device = startDevice(VXClientCredential::token("tok"), VXSessionIdentity(0x2a, 7));
    ASSERT_TRUE(waitUntil([&] { return device->ready(); }));
    // The lab connection is closed, and its disconnect notice comes too late to count.
    EXPECT_TRUE(tcp->waitClosed());
    // Lets the lab server's queue run what it already holds, so a disconnect notice that got
    // through would show as a "gone" line in the next check.
    lab->queue().sync([] {});
    EXPECT_TRUE(reportedAre({"tcp tcp", "frame bulk from tcp", "quic loopback:lo"}))
        << reportedText();
    EXPECT_EQ(link->active(), Transport::quic);
    EXPECT_EQ(link->activeIdentity(), VXPeerIdentity::token(VXPeerScope::local));
    EXPECT_EQ(link->activeSession(), HostLink::Session(0x2a, 7));

    link->send(VXChannel::bulk, bytesOf("to quic"));
    ASSERT_TRUE(waitUntil([&] { return device->frameCount() == 1; }));
    device->client->send(VXChannel::rpc, bytesOf("from quic"), 0);
    // Three lines were there before, so the fourth is the device's frame.
    ASSERT_TRUE(waitUntil([&] { return reported->size() == 4; }));
    EXPECT_EQ(reported->get().back(), "frame rpc from quic");

    // A frame the lab server passes up while QUIC is active goes nowhere.
    lab->queue().sync([&] { lab->onFrame(VXFrame(VXChannel::rpc, 0, bytesOf("stale"))); });
    // The sync above has already run the handler, so a frame let through would be a fifth line by
    // now.
    EXPECT_EQ(reported->size(), 4u);
}

TEST_F(HostLinkTest, ALabClientReplacesTheQuicClientWhichGoesWithoutANotice) {
    startLink();
    auto device = startDevice(VXClientCredential::token("tok"));
    ASSERT_TRUE(reportedAre({"quic loopback:lo"})) << reportedText();
    auto tcp = labClient();
    // The device's connection ends without a refusal; the QUIC server's notice is swallowed.
    ASSERT_TRUE(waitUntil([&] {
        // Copied once, so the test for presence and the test of its kind look at the same event.
        auto e = device->last();
        return e && std::holds_alternative<VXQuicClient::Failed>(*e);
    }));
    // Drains the QUIC server's queue first, so that a notice let through would be in the list.
    media->queue().sync([] {});
    EXPECT_TRUE(reportedAre({"quic loopback:lo", "tcp tcp"})) << reportedText();
    EXPECT_EQ(link->active(), Transport::tcp);
    EXPECT_EQ(link->activeIdentity(), std::nullopt);

    // The lab client leaves: now the link has no client.
    tcp->close();
    EXPECT_TRUE(reportedAre({"quic loopback:lo", "tcp tcp", "gone"})) << reportedText();
    EXPECT_EQ(link->active(), std::nullopt);
    EXPECT_FALSE(link->disconnectActive());
    EXPECT_EQ(link->mediaInFlight(), 0);
}

// Unlike a change of transport, a change of client within QUIC does report "gone" between the two
// connections.
TEST_F(HostLinkTest, QuicReplacedByQuicIsADisconnectThenAConnect) {
    startLink();
    auto first = startDevice(VXClientCredential::token("tok"), VXSessionIdentity(1, 0));
    ASSERT_TRUE(reportedAre({"quic loopback:lo"})) << reportedText();
    auto second = startDevice(VXClientCredential::token("tok"), VXSessionIdentity(2, 3));
    EXPECT_TRUE(reportedAre({"quic loopback:lo", "gone", "quic loopback:lo"})) << reportedText();
    EXPECT_EQ(link->activeSession(), HostLink::Session(2, 3));
}

TEST_F(HostLinkTest, TheHostClosesAPairedDeviceWithClosedByHost) {
    startLink();
    EXPECT_FALSE(link->disconnectActive());
    auto device = startDevice(VXClientCredential::device(pairedKey));
    ASSERT_TRUE(reportedAre({"quic loopback:lo"})) << reportedText();
    // Must hold before the next line, which dereferences the identity.
    ASSERT_TRUE(link->activeIdentity());
    EXPECT_TRUE(std::holds_alternative<VXPeerIdentity::Device>(link->activeIdentity()->value));
    EXPECT_TRUE(link->disconnectActive());
    ASSERT_TRUE(waitUntil([&] {
        auto e = device->last();
        return e && std::holds_alternative<VXQuicClient::Denied>(*e);
    }));
    EXPECT_EQ(std::get<VXQuicClient::Denied>(*device->last()).reason, VXDenial::closedByHost);
    EXPECT_TRUE(reportedAre({"quic loopback:lo", "gone"})) << reportedText();
    EXPECT_EQ(link->active(), std::nullopt);
}

TEST_F(HostLinkTest, TheHostClosesALabClient) {
    startLink(true, false);
    auto tcp = labClient();
    ASSERT_TRUE(reportedAre({"tcp tcp"})) << reportedText();
    EXPECT_TRUE(link->disconnectActive());
    EXPECT_TRUE(tcp->waitClosed());
    EXPECT_TRUE(reportedAre({"tcp tcp", "gone"})) << reportedText();
}

// A session text that is a session token always carries an epoch; a peer without one (as the
// link's contract allows) gets epoch 0.
TEST_F(HostLinkTest, ASessionWithoutEpochIsEpochZero) {
    startLink(false, true);
    // Made by hand, with session id 0x55 and, as its last field, no epoch.
    QuicMediaServer::Peer peer{"127.0.0.1:1", "loopback:lo",
                               VXPeerIdentity::token(VXPeerScope::local), uint64_t(0x55),
                               std::nullopt};
    // Calls the server's handler directly on its own queue, with no network involved; sync returns
    // after it has run, so the session can be read at once.
    media->queue().sync([&] { media->onClientConnected(peer); });
    EXPECT_EQ(link->activeSession(), HostLink::Session(0x55, 0));
    peer.sessionID.reset();
    media->queue().sync([&] { media->onClientConnected(peer); });
    EXPECT_EQ(link->activeSession(), std::nullopt);
    media->queue().sync([&] { media->onClientDisconnected(); });
    EXPECT_EQ(link->activeIdentity(), std::nullopt);
}

TEST_F(HostLinkTest, MediaWithoutAClientCallsNeitherCallback) {
    startLink();
    VXMediaHeader h;
    h.packetCount = 1;
    Bytes message = h.encode();
    message.push_back(1);
    std::atomic<int> calls{0};
    // Both callbacks raise the same counter, so a count of zero shows that neither ran.
    link->sendMedia(
        message, true, [&] { ++calls; }, [&] { ++calls; });
    link->send(VXChannel::rpc, bytesOf("nobody"));
    // Both queues are drained before the counts are read, so a callback queued on either has had
    // its turn.
    lab->queue().sync([] {});
    media->queue().sync([] {});
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(link->mediaInFlight(), 0);
    EXPECT_EQ(link->droppedFrames(), 0);

    // With a lab client, the lab server takes the message.
    auto tcp = labClient();
    ASSERT_TRUE(reportedAre({"tcp tcp"})) << reportedText();
    // Here the first callback fails the test and the second has to run.
    link->sendMedia(
        message, true, [&] { ADD_FAILURE(); }, [&] { ++calls; });
    auto frame = tcp->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->channel, VXChannel::media);
    EXPECT_EQ(frame->payload, message);
    // Polled, because the client can read the frame before the callback has run.
    EXPECT_TRUE(waitUntil([&] { return calls == 1; }));
}

TEST_F(HostLinkTest, MediaWaitsUntilTheNewClientIsAdmitted) {
    startLink();
    VXMediaHeader h;
    h.packetCount = 1;
    // The last byte tells the messages apart; the header is the same in all of them.
    auto messageOf = [&](uint8_t tag) {
        Bytes m = h.encode();
        m.push_back(tag);
        return m;
    };
    std::atomic<int> calls{0};
    auto r = reported;
    // Replaces the handler from startLink before any client connects. It sends message 1 before
    // admitted() and message 2 after it, within the same callback.
    link->onClientConnected = [&, r](Transport t, const std::string& path) {
        // Coded while the daemon handles the connection: not for this client yet.
        link->sendMedia(
            messageOf(1), true, [&] { ++calls; }, [&] { ++calls; });
        link->admitted(); // its session starts
        link->sendMedia(
            messageOf(2), true, [&] { ADD_FAILURE(); }, [&] { ++calls; });
        // Reported last, so once the test sees the line both sends have been made.
        r->add(std::string(rawValue(t)) + " " + path);
    };
    auto tcp = labClient();
    ASSERT_TRUE(reportedAre({"tcp tcp"})) << reportedText();
    lab->queue().sync([] {}); // the connection handled
    link->sendMedia(
        messageOf(3), true, [&] { ADD_FAILURE(); }, [&] { ++calls; });
    // Frames are read in order: had message 1 gone out, it would be read first and fail the
    // comparison with tag 2.
    for (uint8_t tag : {2, 3}) {
        auto frame = tcp->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, messageOf(tag));
    }
    // One count each for messages 2 and 3.
    EXPECT_TRUE(waitUntil([&] { return calls == 2; }));
}

} // namespace
} // namespace vx::test
