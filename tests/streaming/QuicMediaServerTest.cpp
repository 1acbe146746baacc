// The media server's rules on a fake link and a clock moved by hand: session lifecycle,
// packetising with parity, the token-bucket pacer, retransmission, the stall watchdog and the
// diagnostic records.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>

#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXLink/VXPairingQR.h"
#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/media/VXMediaReassembler.h"
#include "platform/quic/VXQuicTrace.h"
#include "streaming/MediaServerFakes.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Decision = RateController::Decision;

/// A media message: the header (packet count 1, as callers give it) and `size` payload bytes.
Bytes mediaMessage(uint32_t frameID, size_t size, uint8_t flags = 0, uint64_t captureUs = 7) {
    VXMediaHeader h;
    h.flags = flags;
    // Callers hand over a whole frame as if it were one packet; the server cuts it up, so the
    // counts in the sent headers differ from this one.
    h.packetCount = 1;
    h.frameID = frameID;
    h.captureTsUs = captureUs;
    Bytes out = h.encode();
    out.reserve(out.size() + size);
    // Since 31 is odd, the pattern runs through all 256 byte values before it repeats, and the
    // identifier shifts it: frame 3 starts 3, 34, 65. Swapped neighbouring packets or mixed-up
    // frames therefore show in a byte comparison.
    for (size_t i = 0; i < size; ++i)
        out.push_back(uint8_t(i * 31 + frameID));
    return out;
}

/// What the server reported; filled on its queue.
struct Seen {
    std::vector<std::string> events; // "sent 3", "drop 3", "stall 1", "stall 0", "connected"
    std::vector<Decision> decisions;
    // Runs parallel to `decisions`: entry i is the pace the server itself reported while decision
    // i was being delivered.
    std::vector<double> paceAtDecision;
    std::vector<std::pair<std::string, uint64_t>> stages;
    std::vector<VXFrame> frames;
    std::vector<std::vector<uint32_t>> ltrAcks;
    int deltaAcks = 0, regionNacks = 0, cacheMisses = 0;
};

// Tests drive the server from both ends: sendMedia from the host side, the link's hooks from the
// device side. Server callbacks and the fake link's lists change on the link's queue, so the
// helpers read and write them through onQueue, and time moves only when a test advances the clock.
class MediaServerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // A borrowed pointer: the server owns the link. It is valid only while that server lives, and
    // make() replaces it along with the server.
    FakeMediaLink* link = nullptr;
    std::shared_ptr<QuicMediaServer> server;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    // The defaults give round figures to check against: 100 Mbps is 12.5 bytes per µs, and a
    // target of 20,000 kbps cut to 75 % is 15,000.
    static QuicMediaServer::Settings settings(bool fec = false, double paceMbps = 100) {
        QuicMediaServer::Settings s;
        s.paceMbps = paceMbps;
        s.fps = 60;
        s.maxBitrateKbps = 20'000;
        s.rateControl = true;
        s.fec = fec;
        return s;
    }

    // Builds the server, attaches the recording callbacks and only then starts it, so nothing is
    // reported before there is somewhere to note it. A test with other settings passes them here,
    // because they are fixed at construction.
    void make(QuicMediaServer::Settings s = settings()) {
        auto fake = std::make_unique<FakeMediaLink>(clock);
        // The pointer has to be taken before the move below, which leaves `fake` empty.
        link = fake.get();
        server = QuicMediaServer::make(
            std::move(fake), VXSelfSignedIdentity::load(std::nullopt, "vx-host").value(), s, clock);
        // The callbacks share ownership of the record, so it outlives whichever goes first, the
        // fixture or the server. The server is captured as a plain pointer instead: a shared one
        // inside its own callback would keep it alive for ever.
        auto w = seen;
        auto* srv = server.get();
        server->onClientConnected = [w](const QuicMediaServer::Peer&) {
            w->events.push_back("connected");
        };
        server->onRateDecision = [w, srv](const Decision& d) {
            w->decisions.push_back(d);
            // Read under the server's lock from its own queue: the pacer must have changed first.
            w->paceAtDecision.push_back(srv->currentPaceMbps());
        };
        server->onStall = [w](bool s) { w->events.push_back(s ? "stall 1" : "stall 0"); };
        server->onStage = [w](const std::string& name, uint64_t v) {
            w->stages.emplace_back(name, v);
        };
        server->onFrame = [w](VXFrame f) { w->frames.push_back(std::move(f)); };
        server->onLtrAck = [w](const std::vector<uint32_t>& ids) { w->ltrAcks.push_back(ids); };
        server->onDeltaAck = [w](const VXDeltaAck&) { ++w->deltaAcks; };
        server->onRegionNack = [w](const VXRegionNack&) { ++w->regionNacks; };
        server->onCacheMiss = [w](const VXCacheMiss&) { ++w->cacheMisses; };
        server->start();
    }

    void TearDown() override {
        // The check covers tests that never call make() and the one that resets the server itself.
        // Stopping must also be harmless a second time, since StopCancelsBothTimers has already
        // stopped its server when this runs.
        if (server) server->stop();
    }

    // Waits for the work and hands its result back by value, so callers get a copy they can
    // inspect while the server carries on. With an empty job it serves as a barrier behind work
    // queued earlier.
    template <typename F> auto onQueue(F work) { return link->queue().sync(work); }
    void connect() {
        // Calling it again on a running server stands for a new client taking over, which starts a
        // fresh session.
        onQueue([&] { link->hooks.onClientConnected(QuicMediaServer::Peer{}); });
    }
    void advance(std::chrono::microseconds d) {
        onQueue([&] { clock->advance(d); });
    }
    /// Queues a frame whose callbacks note themselves; waits until the server has taken it.
    void sendFrame(uint32_t frameID, size_t size, uint8_t flags = 0) {
        auto w = seen;
        // The drop callback comes before the sent callback in the argument list. Both have the
        // same shape, so swapping them would compile and merely turn the events round.
        server->sendMedia(
            mediaMessage(frameID, size, flags), false,
            [w, frameID] { w->events.push_back("drop " + std::to_string(frameID)); },
            [w, frameID] { w->events.push_back("sent " + std::to_string(frameID)); });
        onQueue([] {});
    }
    void fromDevice(VXChannel channel, const Bytes& bytes) {
        // The hook runs inside the synchronous job, so what the server does directly in answer to
        // the message is visible as soon as this returns.
        onQueue([&] { link->hooks.onDatagram(channel, bytes); });
    }
    std::vector<std::string> events() {
        return onQueue([&] { return seen->events; });
    }
    // The recorded bytes lack the one-byte tag: a full 1,200-byte datagram appears here as 1,199
    // bytes, 20 of header and 1,179 of payload.
    std::vector<FakeMediaLink::Sent> sent() {
        return onQueue([&] { return link->sent; });
    }
    size_t sentCount() { return sent().size(); }
    /// The headers of the media datagrams sent so far.
    std::vector<VXMediaHeader> sentHeaders() {
        std::vector<VXMediaHeader> out;
        for (auto& s : sent())
            out.push_back(VXMediaHeader::parse(s.bytes).value());
        return out;
    }
    /// Sends everything queued: the clock runs on in pacer steps until nothing is left.
    void drain() {
        // With a client connected the watchdog timer stays pending, so a count above 1 means the
        // pacer still has work. The bound of 10,000 steps, ten seconds on the fake clock, ends the
        // loop if the pacer never finishes. Once the device has spoken, a long drain also counts
        // as silence and can end in a stall.
        for (int i = 0; i < 10'000 && onQueue([&] { return clock->pending() > 1; }); ++i)
            advance(1ms);
    }
    // The huge settle time is there because these callers want the NACK rows alone, not rows of
    // finished frames.
    std::vector<std::vector<uint64_t>> nackRows() { return server->drainSendLog(~0ull).nacks; }
    /// Three reports whose queue jumps from 70 to 160 ms: the controller cuts to 75 %.
    void cutRate() {
        // The counters are running totals, so the first report only gives the later ones something
        // to be compared with. The two that follow yield one decision each, and the second, with
        // the queue 90 ms longer, is the cut: 20,000 kbps becomes 15,000.
        VXReceiverReport r;
        r.packetsReceived = 100;
        fromDevice(VXChannel::media, r.encode());
        for (uint32_t q : {70'000u, 160'000u}) {
            advance(100ms);
            r.packetsReceived += 100;
            r.queueDelayUs = q;
            fromDevice(VXChannel::media, r.encode());
        }
    }
};

// -------------------------------------------------------------------------------------------
// Session lifecycle

TEST_F(MediaServerTest, NewClientDiscardsTheQueueSilentlyAndStartsAtFullRate) {
    make(settings(false, 40));
    connect();
    cutRate();
    ASSERT_EQ(server->targetKbps(), 15'000);
    // A large frame still queued when the next client arrives goes without callbacks.
    sendFrame(1, 200'000);
    // At 40 Mbps one pass sends only a small part of 200,000 bytes, so the frame is certain to be
    // unfinished when the second client connects.
    ASSERT_EQ(server->mediaInFlight(), 1);
    connect();
    EXPECT_EQ(server->mediaInFlight(), 0);
    // Running the clock on shows that no leftover timer sends the old frame or calls it back late;
    // the events below hold neither "sent 1" nor "drop 1".
    drain();
    EXPECT_EQ(events(), (std::vector<std::string>{"connected", "connected"}));
    auto decisions = onQueue([&] { return seen->decisions; });
    // Two decisions come from cutRate and one from the second connect. The first connect reports
    // none, as the rate was already at its full value.
    ASSERT_EQ(decisions.size(), 3u);
    // The comparison includes the reason text, so rewording it in the server fails this test.
    EXPECT_EQ(decisions.back(), (Decision{20'000, 40, false, "novo cliente"}));
    EXPECT_EQ(server->targetKbps(), 20'000);
    EXPECT_EQ(server->currentPaceMbps(), 40);
}

TEST_F(MediaServerTest, ConstantsFollowTheSettings) {
    auto s = settings();
    // A frame rate of zero must not reach a division: it is treated like one frame a second, hence
    // the interval of 1,000,000 µs below.
    s.fps = 0;
    s.paceMbps = 35;
    make(s);
    EXPECT_EQ(server->frameIntervalUs(), 1'000'000);
    EXPECT_EQ(server->paceMbps(), 35);
    EXPECT_EQ(server->maxPaceMbps(), 35);
    EXPECT_EQ(server->currentPaceMbps(), 35);
    EXPECT_EQ(server->targetKbps(), 20'000);
    EXPECT_EQ(QuicMediaServer::maxMediaInFlight, 2);
}

TEST_F(MediaServerTest, BoundPortOnlyOnceTheListenerIsReady) {
    make();
    std::vector<uint16_t> ready;
    server->onReady = [&](uint16_t p) { ready.push_back(p); };
    EXPECT_EQ(server->boundPort(), std::nullopt);
    onQueue([&] { link->hooks.onReady(4433); });
    EXPECT_EQ(server->boundPort(), 4433);
    EXPECT_EQ(ready, std::vector<uint16_t>{4433});
}

TEST_F(MediaServerTest, EveryEighthDatagramCompletionIsASample) {
    make();
    onQueue([&] {
        // The values differ so that the samples show which completion they came from. The 8th,
        // 16th and 24th give 80, 160 and 240: a sample is that one datagram's time, not an average
        // over eight.
        for (uint64_t i = 1; i <= 24; ++i)
            link->hooks.onDatagramProcessed(i * 10);
    });
    auto stages = onQueue([&] { return seen->stages; });
    EXPECT_EQ(stages, (std::vector<std::pair<std::string, uint64_t>>{{"datagram_in_stack", 80},
                                                                     {"datagram_in_stack", 160},
                                                                     {"datagram_in_stack", 240}}));
}

TEST_F(MediaServerTest, PairingCallbacksAreTheLinksOwn) {
    make();
    int calls = 0;
    // The accessor must return a reference to the link's own slot. If it returned a copy, this
    // assignment would be lost and the check on the link below would fail.
    server->onPairingFrame() = [&](VXFrame) { ++calls; };
    ASSERT_TRUE(link->pairingFrame);
    link->pairingFrame(VXFrame{});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(static_cast<bool>(server->onPairingFrame()));
    EXPECT_FALSE(static_cast<bool>(server->onPairingConnected()));
}

TEST_F(MediaServerTest, PairingQRCarriesTheHostKeyAndItsSignature) {
    make();
    VXPairingQRBody body;
    body.hostName = "mesa";
    body.routes = {"192.0.2.1"};
    body.port = 4433;
    body.token = Bytes(16, 7);
    body.capabilities = {"view_screen"};
    body.expiresUnix = 2'000'000'000;
    auto text = server->pairingQR(body);
    ASSERT_TRUE(text);
    // The time passed in lies before the expiry of 2,000,000,000, so the code still counts as
    // current. The body set above has no host key; the one compared next was filled in by the
    // server.
    auto read = VXPairingQR::read(*text, 1'900'000'000, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body.hostPublicKey, server->publicKeyX963());
    EXPECT_EQ(read->hostFingerprint(), server->fingerprint());
}

TEST_F(MediaServerTest, CreateHandsTheIdentitysFailureBackUnchanged) {
    TempDir dir;
    writeFile(dir / "host.key", bytesOf("not a key"));
    auto made = QuicMediaServer::create(0, "tok", dir / "host.key", std::nullopt, settings(), true);
    ASSERT_FALSE(made);
    // The expected error comes from loading the same bad file directly, so the test holds whatever
    // the error says, as long as create passes it on untouched.
    auto expected = VXSelfSignedIdentity::load(dir / "host.key", "vx-host");
    ASSERT_FALSE(expected);
    EXPECT_EQ(made.error(), QuicMediaServer::Failure{expected.error()});
    EXPECT_FALSE(QuicMediaServer::identityFingerprint(dir / "host.key", std::nullopt));
}

TEST_F(MediaServerTest, CreateHandsTheServersFailureBackUnchanged) {
    // Port 0 lets the system choose a free port, which avoids clashes with other programs; the
    // real number is known once the listener is up.
    auto first = QuicMediaServer::create(0, "tok", std::nullopt, std::nullopt, settings(), true);
    ASSERT_TRUE(first) << first.error().description();
    // Bind the same port once more.
    const uint16_t port = [&] {
        (*first)->start();
        // This server runs on real time, so the port has to be polled for. After 500 tries of 2
        // ms, about a second, the result falls back to 0 and the assertion below ends the test.
        for (int i = 0; i < 500 && !(*first)->boundPort(); ++i)
            std::this_thread::sleep_for(2ms);
        return (*first)->boundPort().value_or(0);
    }();
    ASSERT_NE(port, 0);
    auto second =
        QuicMediaServer::create(port, "tok", std::nullopt, std::nullopt, settings(), true);
    // The clash must surface from create itself, before anyone calls start. Its cause is held as a
    // string, which sets it apart from the identity error in the test above.
    ASSERT_FALSE(second);
    EXPECT_TRUE(std::holds_alternative<std::string>(second.error().cause));
    EXPECT_FALSE(second.error().description().empty());
    (*first)->stop();
}

TEST_F(MediaServerTest, IdentityWithoutANameIsCalledVxHost) {
    TempDir dir;
    auto fingerprint = QuicMediaServer::identityFingerprint(dir / "host.key", std::nullopt);
    ASSERT_TRUE(fingerprint);
    // The directory was empty, so the first call had to make a key and save it. Equal fingerprints
    // show that the second load read that key back instead of making another.
    auto loaded = VXSelfSignedIdentity::load(dir / "host.key", "vx-host");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*fingerprint, loaded->fingerprint());
    EXPECT_NE(loaded->certificate().der().size(), 0u);
    // The certificate names the host "vx-host".
    const Bytes der = loaded->certificate().der();
    const std::string name = "vx-host";
    // DER stores the name as its plain characters, so a byte search finds it without parsing the
    // certificate.
    EXPECT_NE(std::search(der.begin(), der.end(), name.begin(), name.end()), der.end());
}

// -------------------------------------------------------------------------------------------
// Packetising and parity

TEST_F(MediaServerTest, PacketsFollowTheDatagramSizeWithRoomForParity) {
    // A datagram holds 1 tag byte, 20 header bytes and the payload; `lengths` leaves out the tag.
    // So 2,356 bytes split into 1,179 and 1,177, giving 1,199 and 1,197. A usable size of 1,400 is
    // capped at 1,200 and one of 60 raised to 84. With parity, packets carry 1,177 bytes, so the
    // same payload needs a third packet with the last 2 bytes, and the parity packet is two bytes
    // longer than a full data packet.
    struct Case {
        std::optional<size_t> usable;
        bool fec;
        size_t payload;
        std::vector<size_t> lengths;
        int64_t datagramSize;
    };
    // With parity on (switched on by reported loss below) data packets are two bytes shorter.
    const std::vector<Case> cases = {
        {1200, false, 2356, {1199, 1197}, 1200},
        {std::nullopt, false, 2356, {1199, 1197}, 1200},
        {1400, false, 2356, {1199, 1197}, 1200},
        {60, false, 100, {83, 57}, 84},
        {1200, true, 2356, {1197, 1197, 22, 1199}, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "usable " << c.usable.value_or(0) << " fec " << c.fec);
        // Each case gets its own server, because the datagram size and the parity state carry over
        // from frame to frame.
        make(settings(c.fec));
        connect();
        onQueue([&] { link->usable = c.usable; });
        if (c.fec) {
            // Two reports 20 % apart in loss switch parity on.
            VXReceiverReport r;
            r.packetsReceived = 100;
            fromDevice(VXChannel::media, r.encode());
            // Between the two reports 16 packets arrived and 4 were lost, and 4 of 20 is the 20 %
            // that switches parity on.
            r.packetsReceived = 116;
            r.packetsLost = 4;
            fromDevice(VXChannel::media, r.encode());
            ASSERT_TRUE(server->fecActive());
        }
        sendFrame(1, c.payload, c.fec ? VXMediaHeader::keyframe : 0);
        std::vector<size_t> lengths;
        for (auto& s : sent())
            lengths.push_back(s.bytes.size());
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(server->datagramSize(), c.datagramSize);
        EXPECT_EQ(server->paritySent(), c.fec ? 1 : 0);
        server->stop();
        // Leaves the pointer null after the last case, so TearDown has nothing left to stop.
        server.reset();
    }
}

TEST_F(MediaServerTest, DatagramSizeTraceOnlyWhenTheSizeChanges) {
    make();
    connect();
    VXQuic::setDebug(true);
    testing::internal::CaptureStderr();
    // 1,400 is capped to the 1,200 the server already uses, so frames 1 and 2 trace nothing. The
    // change to 900 before frame 3 is the first real one.
    onQueue([&] { link->usable = 1400; });
    sendFrame(1, 10);
    sendFrame(2, 10);
    onQueue([&] { link->usable = 900; });
    sendFrame(3, 10);
    std::string err = testing::internal::GetCapturedStderr();
    // The debug switch is global to the process; left on, it would make later tests trace as well.
    VXQuic::setDebug(false);
    const std::string line = "host: datagramas de vídeo agora com ";
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
        ++count;
    // Counting the text without its number catches a surplus line for any size, not just a
    // repeated 900.
    EXPECT_EQ(count, 1u) << err;
    EXPECT_NE(err.find(line + "900 B"), std::string::npos) << err;
}

TEST_F(MediaServerTest, MessageWithoutAValidHeaderIsIgnored) {
    make();
    connect();
    int calls = 0;
    // One byte short of the 20-byte header.
    Bytes shortMessage(19, 0);
    Bytes zeroCount = mediaMessage(1, 10);
    zeroCount[4] = zeroCount[5] = 0; // packet count 0
    for (Bytes m : {shortMessage, zeroCount})
        server->sendMedia(
            m, true, [&] { ++calls; }, [&] { ++calls; });
    onQueue([] {});
    EXPECT_EQ(server->mediaInFlight(), 0);
    EXPECT_EQ(sentCount(), 0u);
    // Ignored is not the same as dropped: neither callback runs. A caller that counts its frames
    // by the callbacks must therefore pass a valid header.
    EXPECT_EQ(calls, 0);
}

TEST_F(MediaServerTest, FrameBeyondTheDatagramCountIsDroppedWithATrace) {
    make();
    connect();
    // The smallest size the server uses: 84 less the tag and the 20-byte header leaves the 63
    // payload bytes below. The packet count is a 16-bit field, so 65,535 packets, or 4,128,705
    // bytes, is the limit and one byte more would need packet 65,536.
    onQueue([&] { link->usable = 84; });
    VXQuic::setDebug(true);
    testing::internal::CaptureStderr();
    // 63 payload bytes per datagram: one byte more than 65535 datagrams hold.
    sendFrame(9, 65'535 * 63 + 1);
    std::string err = testing::internal::GetCapturedStderr();
    VXQuic::setDebug(false);
    EXPECT_EQ(events(), (std::vector<std::string>{"connected", "drop 9"}));
    EXPECT_EQ(server->mediaInFlight(), 0);
    EXPECT_EQ(sentCount(), 0u);
    EXPECT_NE(err.find("host: quadro 9 de "), std::string::npos) << err;
    // The largest frame that fits still goes.
    sendFrame(10, 65'535 * 63);
    // Being accepted is what counts here, so the frame is left partly sent.
    EXPECT_EQ(server->mediaInFlight(), 1);
}

// -------------------------------------------------------------------------------------------
// Pacing

TEST_F(MediaServerTest, AFullBucketSendsOnePassThenTheRateLimits) {
    make(settings(false, 100)); // 12.5 bytes/µs: a bucket of 18,750 bytes
    connect();
    sendFrame(1, 1179 * 40); // 40 full datagrams, 1,248 bytes charged each
    // One pass spends the full bucket: 15 datagrams leave 45 bytes, the 16th overdraws it.
    EXPECT_EQ(sentCount(), 16u);
    // The first tick, 500 µs later, earns 6,250 bytes; each later one 12,500.
    advance(500us);
    // The datagram that overdrew the bucket left a debt of about 1,200 bytes, which is paid first.
    // Of the 6,250 earned some 5,030 remain: four datagrams fit and a fifth overdraws again, 16 +
    // 5 = 21.
    EXPECT_EQ(sentCount(), 21u);
    advance(1ms);
    // 12,500 bytes less the same kind of debt leave about 11,300: nine datagrams fit and a tenth
    // overdraws, 21 + 10 = 31.
    EXPECT_EQ(sentCount(), 31u);
    drain();
    EXPECT_EQ(sentCount(), 40u);
    EXPECT_EQ(events(), (std::vector<std::string>{"connected", "sent 1"}));
    EXPECT_EQ(server->mediaInFlight(), 0);
}

TEST_F(MediaServerTest, NoIntervalCarriesMoreThanTheBucketAndTheRate) {
    make(settings(false, 20)); // 2.5 bytes/µs; the bucket holds 4,800 bytes
    connect();
    for (uint32_t f = 1; f <= 6; ++f)
        sendFrame(f, 30'000);
    drain();
    auto all = sent();
    // Six frames of 30,000 bytes make 26 packets each, 156 in all; the check guards against a loop
    // below that passes because there is little to test.
    ASSERT_GT(all.size(), 100u);
    const double rate = 2.5, bucket = 4'800;
    // Tries every pair of first and last datagram, so a burst anywhere in the run is caught. The
    // limit allows one datagram of 1,248 bytes on top, since the bucket may be overdrawn by one;
    // the tiny last term absorbs rounding.
    for (size_t i = 0; i < all.size(); ++i) {
        double bytes = 0;
        for (size_t j = i; j < all.size(); ++j) {
            bytes += double(all[j].bytes.size() + 48);
            const double window = double(all[j].atUs - all[i].atUs);
            ASSERT_LE(bytes, bucket + rate * window + 1'248 + 1e-6) << i << ".." << j;
        }
    }
    const double span = double(all.back().atUs - all.front().atUs);
    double total = 0;
    for (auto& s : all)
        total += double(s.bytes.size() + 48);
    // The upper bound alone would also pass for a pacer that hardly sends. This asks for at least
    // 90 % of the rate over the whole run.
    EXPECT_GE(total / span, 0.9 * rate);
}

TEST_F(MediaServerTest, AQueuedFrameIsSpedUpToLeaveWithinHalfAFrameInterval) {
    EXPECT_DOUBLE_EQ(MediaTokenBucket::jobRate(100'000, 1.0, 5.0, 10'000), 5.0);
    EXPECT_DOUBLE_EQ(MediaTokenBucket::jobRate(40'000, 1.0, 5.0, 10'000), 2.0);
    EXPECT_DOUBLE_EQ(MediaTokenBucket::jobRate(1'000, 1.0, 5.0, 10'000), 1.0);
    // The cap of 2.0 lies below the base rate of 3.0 here, and the base rate wins: the speed-up
    // can raise a frame's rate but not lower it.
    EXPECT_DOUBLE_EQ(MediaTokenBucket::jobRate(100'000, 3.0, 2.0, 10'000), 3.0);
}

TEST_F(MediaServerTest, OnSentFollowsTheLastPacketAndInFlightStaysAtZeroOrAbove) {
    make();
    connect();
    sendFrame(1, 50'000);
    sendFrame(2, 10);
    // Frame 1 needs 43 packets and the first pass sends 16, so the tiny frame 2 has to wait behind
    // it although it would fit in one packet.
    EXPECT_EQ(server->mediaInFlight(), 2);
    EXPECT_EQ(events(), std::vector<std::string>{"connected"});
    drain();
    EXPECT_EQ(events(), (std::vector<std::string>{"connected", "sent 1", "sent 2"}));
    auto headers = sentHeaders();
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.back().frameID, 2u);
    EXPECT_EQ(server->mediaInFlight(), 0);
    // A stage sample per frame: from the moment sendMedia took it to its last packet.
    auto stages = onQueue([&] { return seen->stages; });
    EXPECT_EQ(std::ranges::count(stages, std::string("pacer_queue"),
                                 &std::pair<std::string, uint64_t>::first),
              2);
    // Without a client the frame still completes.
    onQueue([&] { link->hasClient = false; });
    sendFrame(3, 10);
    drain();
    EXPECT_EQ(events().back(), "sent 3");
}

TEST_F(MediaServerTest, FocusQueueKeepsTheNewest256AndGoesBeforeVideo) {
    make(settings(false, 1)); // a slow pacer: one pass sends a few datagrams
    connect();
    sendFrame(1, 5'000);
    const size_t before = sentCount();
    std::vector<Bytes> focus;
    for (int i = 0; i < 300; ++i)
        focus.push_back(Bytes{uint8_t(i), uint8_t(i >> 8)});
    server->sendFocus(focus);
    onQueue([] {});
    drain();
    auto all = sent();
    std::vector<int> focusSeen;
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].bytes.size() == 2) focusSeen.push_back(all[i].bytes[0] | all[i].bytes[1] << 8);
    // 300 go in and 256 are kept, so the oldest 44, numbers 0 to 43, are discarded and the first
    // one sent is 44.
    ASSERT_EQ(focusSeen.size(), 256u);
    EXPECT_EQ(focusSeen.front(), 44);
    EXPECT_EQ(focusSeen.back(), 299);
    // Every focus datagram left before the rest of the video frame.
    EXPECT_EQ(all[before + 256 - 1].bytes.size(), 2u);
}

// -------------------------------------------------------------------------------------------
// Retransmission

TEST_F(MediaServerTest, NackQueuesTheWantedPacketsOnce) {
    make();
    connect();
    sendFrame(5, 1179 * 5);
    drain();
    const size_t before = sentCount();
    // An empty index list asks for the whole frame, which is why the row below shows five packets
    // wanted.
    VXMediaNack whole{{{5, {}}}};
    onQueue([&] {
        // Twice before the pacer runs again: the second finds them all queued.
        link->hooks.onDatagram(VXChannel::media, whole.encode());
    });
    auto rows = nackRows();
    ASSERT_EQ(rows.size(), 1u);
    // After the first column, which is skipped, a row reads: frame, packets wanted, packets
    // queued, then those not queued because the frame is no longer stored, because they were not
    // yet sent, or because they were already waiting.
    EXPECT_EQ(std::vector<uint64_t>(rows[0].begin() + 1, rows[0].end()),
              (std::vector<uint64_t>{5, 5, 5, 0, 0, 0}));
    // The first pass already sent them; a full frame plus more wait for the next request.
    EXPECT_EQ(sentCount() - before, 5u);
    EXPECT_EQ(server->retransmittedPackets(), 5);
    EXPECT_EQ(server->nacksReceived(), 1);
}

TEST_F(MediaServerTest, RepeatedNackBeforeThePacerRanFindsThemQueued) {
    make(settings(false, 1)); // 4,800 bytes a pass: the bucket runs dry at once
    connect();
    sendFrame(5, 1179 * 5);
    drain();
    // At 1 Mbps, 0.125 bytes per µs, 100 ms earns 12,500 bytes, more than the 4,800 the bucket can
    // hold.
    advance(100ms); // the bucket refills to full, then is spent by the first NACK's pass
    VXMediaNack whole{{{5, {}}}};
    // Both requests go into one job, so no pacer tick can come between them and send the fifth
    // packet.
    onQueue([&] {
        link->hooks.onDatagram(VXChannel::media, whole.encode());
        link->hooks.onDatagram(VXChannel::media, whole.encode());
    });
    auto rows = nackRows();
    ASSERT_EQ(rows.size(), 2u);
    // The first pass sent 4 (4,800 bytes at 1,248 each); the fifth was still queued.
    EXPECT_EQ(std::vector<uint64_t>(rows[1].begin() + 1, rows[1].end()),
              (std::vector<uint64_t>{5, 5, 4, 0, 0, 1}));
}

TEST_F(MediaServerTest, NackCountsPacketsNotYetSentAndIgnoresParityIndices) {
    make(settings(false, 1));
    connect();
    sendFrame(8, 1179 * 6);
    // The first pass sent 4 of the 6 packets.
    ASSERT_EQ(sentCount(), 4u);
    // Packets 0 to 3 have left. Index 5 will go out anyway and needs no second copy, while 6 and
    // 60 lie past the last data packet, 5; they count as wanted but appear under no other column.
    VXMediaNack nack{{{8, {1, 5, 6, 60}}}};
    fromDevice(VXChannel::media, nack.encode());
    auto rows = nackRows();
    ASSERT_EQ(rows.size(), 1u);
    // wanted 4; index 1 queued; 5 not yet sent; 6 and 60 beyond the data packets.
    EXPECT_EQ(std::vector<uint64_t>(rows[0].begin() + 1, rows[0].end()),
              (std::vector<uint64_t>{8, 4, 1, 0, 1, 0}));
}

TEST_F(MediaServerTest, The65thFrameEvictsTheOldestFromTheStore) {
    make();
    connect();
    // The store keeps 64 frames, so frame 65 pushes out frame 1 and leaves frame 2 as the oldest.
    // Asking for both in one NACK checks each side of that limit and gives one row per frame.
    for (uint32_t f = 1; f <= 65; ++f)
        sendFrame(f, 100);
    drain();
    const size_t before = sentCount();
    VXMediaNack nack{{{1, {0}}, {2, {0}}}};
    fromDevice(VXChannel::media, nack.encode());
    auto rows = nackRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::vector<uint64_t>(rows[0].begin() + 1, rows[0].end()),
              (std::vector<uint64_t>{1, 1, 0, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint64_t>(rows[1].begin() + 1, rows[1].end()),
              (std::vector<uint64_t>{2, 1, 1, 0, 0, 0}));
    auto all = sent();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(VXMediaHeader::parse(all.back().bytes)->frameID, 2u);
}

TEST_F(MediaServerTest, ParityPacketsProtectButAreNeverResent) {
    make(settings(true));
    connect();
    VXReceiverReport r;
    r.packetsReceived = 100;
    fromDevice(VXChannel::media, r.encode());
    r.packetsReceived = 116;
    r.packetsLost = 4; // loss 0.04: parity on
    fromDevice(VXChannel::media, r.encode());
    sendFrame(3, 1177 * 10, VXMediaHeader::keyframe);
    drain();
    auto headers = sentHeaders();
    // Keyframe: rate max(3 × 0.04, 0.05) = 0.12 of 10 data packets: 2 parity packets.
    ASSERT_EQ(headers.size(), 12u);
    EXPECT_EQ(headers[0].fecCount, 2);
    EXPECT_TRUE(headers[10].isParity());
    EXPECT_EQ(server->paritySent(), 2);
    // A device missing packet 4 rebuilds it from parity group 0 (packets 0, 2, 4, 6, 8).
    auto all = sent();
    VXMediaReassembler device(200'000, 30'000, 3, 20'000, 8);
    std::vector<VXAssembledFrame> frames;
    // Eleven of the twelve packets go in, both parity packets among them.
    for (size_t i = 0; i < all.size(); ++i)
        if (i != 4) device.push(all[i].bytes, 1'000 + i, frames);
    ASSERT_EQ(frames.size(), 1u);
    // The payload depends on the identifier and size alone, so the message can be built again for
    // comparison. The missing keyframe flag does not matter, because the 20 header bytes are cut
    // off.
    const Bytes whole = mediaMessage(3, 1177 * 10);
    EXPECT_EQ(frames[0].data, Bytes(whole.begin() + 20, whole.end()));
    // Asking for every index, parity ones included, resends data packets only.
    const size_t before = all.size();
    fromDevice(VXChannel::media, VXMediaNack{{{3, {0, 10, 11}}}}.encode());
    drain();
    // Index 0 is the one data packet asked for; 10 and 11 are the two parity packets, which follow
    // data packets 0 to 9.
    EXPECT_EQ(sentCount() - before, 1u);
}

// -------------------------------------------------------------------------------------------
// Feedback and the watchdog

TEST_F(MediaServerTest, FeedbackKindsReachTheirCallbacks) {
    make();
    connect();
    fromDevice(VXChannel::media, VXLtrAck{{4, 5}}.encode());
    fromDevice(VXChannel::media, Bytes(VXRadioPing::bytes.begin(), VXRadioPing::bytes.end()));
    fromDevice(VXChannel::media, Bytes{99, 1, 2}); // unknown kind
    fromDevice(VXChannel::inputRealtime, Bytes{1, 2, 3});
    fromDevice(VXChannel::bulk, Bytes{1, 2, 3}); // other channels are ignored
    auto s = onQueue([&] { return *seen; });
    EXPECT_EQ(s.ltrAcks, (std::vector<std::vector<uint32_t>>{{4, 5}}));
    EXPECT_EQ(server->radioPingsReceived(), 1);
    // One frame from five datagrams: the input datagram is wrapped as a frame of type 0, while the
    // one on the bulk channel leaves no trace.
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0], VXFrame(VXChannel::inputRealtime, 0, Bytes{1, 2, 3}));
    EXPECT_EQ(s.frames[0].version, 1);
}

TEST_F(MediaServerTest, SilenceBeyond300msStallsThenTheNextWordResumesWithAFullBucket) {
    make(settings(false, 1));
    connect();
    fromDevice(VXChannel::media, Bytes{4}); // first feedback: the watchdog may now stall
    sendFrame(1, 1179 * 100);
    advance(300ms); // 300 ms of silence: not yet
    EXPECT_EQ(events(), (std::vector<std::string>{"connected"}));
    advance(50ms);
    EXPECT_EQ(events(), (std::vector<std::string>{"connected", "stall 1"}));
    EXPECT_EQ(server->stallsTotal(), 1);
    sendFrame(2, 100);
    const size_t during = sentCount();
    advance(100ms);
    EXPECT_EQ(sentCount(), during); // nothing leaves during a stall
    EXPECT_EQ(server->mediaInFlight(), 2);

    fromDevice(VXChannel::media, Bytes{4});
    EXPECT_EQ(events(),
              (std::vector<std::string>{"connected", "stall 1", "stall 0", "drop 1", "drop 2"}));
    // 300 + 50 + 100 ms: the stall is measured from the device's last word, not from the moment
    // the watchdog noticed.
    EXPECT_EQ(server->lastStallMs(), 450);
    EXPECT_EQ(server->staleFramesDropped(), 2);
    EXPECT_EQ(server->mediaInFlight(), 0);
    // Sending resumes with a full bucket: one pass of 4,800 bytes.
    sendFrame(3, 1179 * 10);
    // A full bucket of 4,800 bytes covers three datagrams of 1,248 and lets a fourth overdraw it.
    EXPECT_EQ(sentCount() - during, 4u);
    auto log = server->drainSendLog(0);
    auto row = std::ranges::find_if(log.frames, [](auto& r) { return r[0] == 1; });
    ASSERT_NE(row, log.frames.end());
    EXPECT_NE((*row)[10], 0u); // dropped_us
}

TEST_F(MediaServerTest, TheDeviceHeardAfterASilenceLetsTheVideoConnectionProbeAtOnce) {
    make();
    connect();
    fromDevice(VXChannel::media, Bytes{4});
    auto told = [&] { return onQueue([&] { return link->peerBack; }); };
    // Words close together, a silence shorter than a stall, then a stall: the connection is
    // told how long the device was silent, which it weighs against the probes it lost.
    struct Step {
        std::chrono::milliseconds silence;
        // The whole list expected so far, not just what this step adds. The 10 ms steps after each
        // long silence show that one return is reported once.
        std::vector<std::chrono::microseconds> told;
    };
    for (const Step& step :
         {Step{10ms, {}}, Step{20ms, {}}, Step{100ms, {100ms}}, Step{10ms, {100ms}},
          Step{450ms, {100ms, 450ms}}, Step{10ms, {100ms, 450ms}}}) {
        advance(step.silence);
        fromDevice(VXChannel::media, Bytes{4});
        EXPECT_EQ(told(), step.told) << "after " << step.silence.count() << " ms";
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"connected", "stall 1", "stall 0"}));
}

TEST_F(MediaServerTest, AFullQuicSendQueueHoldsTheFrameBackInsteadOfLosingIt) {
    make();
    connect();
    fromDevice(VXChannel::media, Bytes{4});
    // A blackout: the QUIC layer's send queue fills with datagrams that cannot leave, and the
    // device's silence stalls the link until it speaks again.
    onQueue([&] { link->room = 0; });
    advance(350ms);
    fromDevice(VXChannel::media, Bytes{4});
    EXPECT_EQ(events(), (std::vector<std::string>{"connected", "stall 1", "stall 0"}));

    // The first keyframe afterwards waits for room rather than being refused and called sent.
    sendFrame(1, 1179 * 6, VXMediaHeader::keyframe);
    advance(10ms);
    EXPECT_EQ(sentCount(), 0u);
    EXPECT_EQ(server->mediaInFlight(), 1);
    onQueue([&] { link->room = 4; });
    advance(1ms);
    // Four of the six packets fit, and the frame is not yet reported as sent: the event waits for
    // the last packet, not for the first that gets through.
    EXPECT_EQ(sentCount(), 4u);
    EXPECT_EQ(events().back(), "stall 0");
    onQueue([&] { link->room = 64; });
    advance(1ms);
    EXPECT_EQ(events().back(), "sent 1");
    EXPECT_EQ(server->mediaInFlight(), 0);
    auto headers = sentHeaders();
    ASSERT_EQ(headers.size(), 6u);
    // The order is unbroken, so the two packets held back were neither skipped nor sent twice.
    for (uint16_t i = 0; i < 6; ++i)
        EXPECT_EQ(headers[i].packetIndex, i);

    // A retransmission waits the same way.
    onQueue([&] { link->room = 0; });
    fromDevice(VXChannel::media, VXMediaNack{{{1, {2}}}}.encode());
    advance(5ms);
    EXPECT_EQ(sentCount(), 6u);
    onQueue([&] { link->room = 64; });
    advance(1ms);
    ASSERT_EQ(sentCount(), 7u);
    EXPECT_EQ(sentHeaders().back().packetIndex, 2);
    EXPECT_EQ(server->retransmittedPackets(), 1);
    // The server asks for room before it sends. Had it tried and been turned away, the datagram
    // would be listed here.
    EXPECT_TRUE(onQueue([&] { return link->refused.empty(); }));
}

TEST_F(MediaServerTest, ASessionWhoseDeviceNeverSpeaksNeverStalls) {
    make();
    connect();
    // Far beyond the 300 ms limit. What holds the watchdog back is that no first word has come
    // from the device.
    advance(2s);
    EXPECT_EQ(server->stallsTotal(), 0);
}

TEST_F(MediaServerTest, WatchdogReportsHowLateItRan) {
    make();
    connect();
    advance(50ms);                          // first tick: nothing to compare with
    advance(50ms);                          // punctual
    onQueue([&] { clock->runLate(80ms); }); // 30 ms late
    auto stages = onQueue([&] { return seen->stages; });
    std::vector<uint64_t> lags;
    for (auto& [name, v] : stages)
        if (name == "server_queue_lag") lags.push_back(v);
    ASSERT_GE(lags.size(), 2u);
    // The first tick gives no sample, so this is the second one. The third ran 80 ms later instead
    // of 50, hence the 30,000 µs.
    EXPECT_EQ(lags[0], 0u);
    EXPECT_EQ(lags[1], 30'000u);
}

TEST_F(MediaServerTest, RateDecisionArrivesAfterThePacerChanged) {
    make(settings(false, 100));
    connect();
    cutRate();
    auto s = onQueue([&] { return *seen; });
    ASSERT_EQ(s.decisions.size(), 2u);
    EXPECT_EQ(s.decisions[1].targetKbps, 15'000);
    EXPECT_TRUE(s.decisions[1].decreased);
    EXPECT_EQ(s.decisions[1].paceMbps, 45);
    // Read inside the callback, so it proves the order: had the decision been announced before the
    // pacer was changed, the old pace would stand here.
    EXPECT_EQ(s.paceAtDecision[1], 45);
    EXPECT_EQ(server->targetKbps(), 15'000);
    EXPECT_EQ(server->currentPaceMbps(), 45);
}

TEST_F(MediaServerTest, RadioPingGapsHoldTheOffChannelDetector) {
    make();
    connect();
    fromDevice(VXChannel::media, Bytes{4});
    advance(70ms);
    fromDevice(VXChannel::media, Bytes{4});
    // Two pings make one gap, so the first of them counts for nothing.
    EXPECT_EQ(server->offChannelGaps(), 1);
    EXPECT_EQ(server->radioPingsReceived(), 2);
}

// -------------------------------------------------------------------------------------------
// Diagnostics

TEST_F(MediaServerTest, SendLogRowsOnlyOnceAFrameSettled) {
    make(settings(false, 1));
    connect();
    sendFrame(1, 1179 * 10);
    auto log = server->drainSendLog(0);
    // A settle time of zero does not release a frame that is still leaving; it must be finished
    // first.
    EXPECT_TRUE(log.frames.empty()); // still being sent
    drain();
    EXPECT_TRUE(server->drainSendLog(1'000'000).frames.empty()); // not settled
    advance(1s);
    log = server->drainSendLog(1'000'000);
    ASSERT_EQ(log.frames.size(), 1u);
    const auto& row = log.frames[0];
    ASSERT_EQ(row.size(), std::size(QuicMediaServer::SendLog::frameFields));
    EXPECT_EQ(row[0], 1u);
    EXPECT_EQ(row[2], 1179u * 10);
    EXPECT_EQ(row[3], 10u);
    // The capture time that mediaMessage sets by default, passed through unchanged.
    EXPECT_EQ(row[5], 7u);
    EXPECT_LE(row[6], row[7]);
    // Strictly less, because the slow pacer sends 4 of the 10 packets in its first pass and the
    // last one must come later.
    EXPECT_LT(row[7], row[8]);
    EXPECT_EQ(row[10], 0u);
    EXPECT_TRUE(server->drainSendLog(0).frames.empty()); // a row once
}

TEST_F(MediaServerTest, UplinkSilencesFillTheHistogram) {
    make();
    connect();
    for (auto gap : {30'000us, 30'001us, 79'999us, 120'000us, 200'000us}) {
        fromDevice(VXChannel::media, Bytes{4});
        advance(gap);
    }
    fromDevice(VXChannel::media, Bytes{4});
    auto gaps = server->drainUplinkGaps();
    // Five silences, four counted: exactly 30,000 µs is not yet a gap, 30,001 is. In the histogram
    // 79,999 falls into the second bucket and 120,000 into the fourth, so the third stays empty.
    EXPECT_EQ(gaps.count, 4);
    EXPECT_EQ(gaps.maxUs, 200'000u);
    EXPECT_EQ(gaps.histogram, (std::array<int64_t, 5>{1, 1, 0, 1, 1}));
    // Draining also resets the longest gap and the histogram, so each call covers the time since
    // the one before.
    EXPECT_EQ(server->drainUplinkGaps(), QuicMediaServer::UplinkGaps{});
}

TEST_F(MediaServerTest, ProbeLinesDownlinkGapsUpWithUplinkSilences) {
    make();
    connect();
    const uint64_t start = onQueue([&] { return clock->nowUs(); });
    sendFrame(7, 100);
    fromDevice(VXChannel::media, Bytes{4});
    advance(100ms);
    fromDevice(VXChannel::media, Bytes{4}); // silence [start, start + 100 ms]
    // Draining the statistics first shows that the probe keeps its own memory of silences; the
    // rows below still find this one.
    server->drainUplinkGaps();
    // The first gap runs from 50 to 150 ms after `start` and the silence from 0 to 100 ms, so they
    // share 50 ms and the silence begins 50 ms earlier, hence the negative offset. The second gap
    // meets no silence and names a frame that was not sent, so its row lacks those fields.
    auto rows = server->probe({{start + 50'000, 100'000, 7}, {start + 2'000'000, 10'000, 99}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["down_start_us"], start + 50'000);
    EXPECT_DOUBLE_EQ(rows[0]["down_ms"].get<double>(), 100.0);
    EXPECT_DOUBLE_EQ(rows[0]["up_overlap_ms"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(rows[0]["up_gap_ms"].get<double>(), 100.0);
    EXPECT_DOUBLE_EQ(rows[0]["up_start_offset_ms"].get<double>(), -50.0);
    EXPECT_DOUBLE_EQ(rows[0]["first_send_offset_ms"].get<double>(), -50.0);
    EXPECT_TRUE(rows[0].contains("capture_offset_ms"));
    EXPECT_DOUBLE_EQ(rows[1]["up_overlap_ms"].get<double>(), 0.0);
    EXPECT_FALSE(rows[1].contains("up_gap_ms"));
    EXPECT_FALSE(rows[1].contains("capture_offset_ms"));
}

TEST_F(MediaServerTest, StopCancelsBothTimers) {
    make(settings(false, 1));
    connect();
    sendFrame(1, 1179 * 100);
    // The pacer, with most of the frame still to send, and the watchdog.
    EXPECT_EQ(onQueue([&] { return clock->pending(); }), 2u);
    server->stop();
    EXPECT_EQ(onQueue([&] { return clock->pending(); }), 0u);
    EXPECT_EQ(link->stops, 1);
    const size_t before = sentCount();
    // A second is time enough for many pacer ticks, so an unchanged count shows that the rest of
    // the frame stays unsent after the stop.
    advance(1s);
    EXPECT_EQ(sentCount(), before);
}

} // namespace
} // namespace vx::test
