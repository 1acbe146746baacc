// The media server over real QUIC on loopback, with the device side's client and reassembler:
// frames of every size arrive byte for byte, the datagram sizes on the wire, and a pairing QR
// signature that an outside tool verifies.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "VXWire/pairing/VXPairingQRText.h"
#include "streaming/MediaLinkFixture.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

class MediaLoopback : public MediaLinkFixture {
protected:
    void SetUp() override {
        auto media = defaults();
        media.paceMbps = 40;
        MediaDevice::Options device;
        // Room for retransmissions when a loaded machine makes the QUIC stack refuse datagrams.
        device.deadlineUs = 1'000'000;
        startLink(media, std::nullopt, device);
    }
};

TEST_F(MediaLoopback, FramesOfEverySizeArriveByteForByte) {
    // 1 B to 300 kB, spread evenly on a log scale.
    auto sizeOf = [](uint32_t id) { return size_t(std::pow(300'000.0, double(id) / 299)); };
    struct Seen {
        std::mutex m;
        std::map<uint32_t, bool> matched;
        std::atomic<int> inFlight{0};
        std::atomic<int> sent{0};
    };
    auto seen = std::make_shared<Seen>();
    device->onFrame = [seen, sizeOf](const VXAssembledFrame& f, uint64_t) {
        const uint32_t id = f.header.frameID;
        const bool same = f.data == payloadOf(id, sizeOf(id));
        std::lock_guard l(seen->m);
        seen->matched[id] = same;
    };
    connect();
    // Two frames in flight at most, as the daemon keeps them.
    for (uint32_t id = 0; id < 300; ++id) {
        ASSERT_TRUE(within(5s, [&] { return seen->inFlight.load() < 2; }));
        ++seen->inFlight;
        server->sendMedia(
            mediaMessage(id, payloadOf(id, sizeOf(id)), id == 0 ? VXMediaHeader::keyframe : 0),
            false, [seen] { --seen->inFlight; },
            [seen] {
                --seen->inFlight;
                ++seen->sent;
            });
    }
    auto matchedCount = [&] {
        std::lock_guard l(seen->m);
        return seen->matched.size();
    };
    ASSERT_TRUE(within(20s, [&] { return matchedCount() == 300; }))
        << "sent " << seen->sent.load() << " frames, matched " << matchedCount()
        << ", datagram errors " << server->datagramErrors() << ", retransmitted "
        << server->retransmittedPackets() << ", given up "
        << device->counters().reassembly.framesDroppedDeadline;
    std::lock_guard l(seen->m);
    for (auto& [id, same] : seen->matched)
        EXPECT_TRUE(same) << "frame " << id;
    EXPECT_EQ(server->mediaInFlight(), 0);
    EXPECT_EQ(device->counters().reassembly.framesDroppedDeadline, 0);
}

TEST_F(MediaLoopback, FullDatagramsAre1200BytesWithTheirTag) {
    struct Seen {
        std::mutex m;
        std::map<uint32_t, std::vector<size_t>> sizes;
    };
    auto seen = std::make_shared<Seen>();
    device->onMediaDatagram = [seen](ByteSpan d) {
        auto h = VXMediaHeader::parse(d);
        if (!h) return;
        std::lock_guard l(seen->m);
        seen->sizes[h->frameID].push_back(d.size() + 1); // with the tag
    };
    connect();
    const uint32_t example = warmUp();
    ASSERT_TRUE(sendAndWait(example, payloadOf(example, 2356), 0));
    ASSERT_TRUE(within(2s, [&] {
        std::lock_guard l(seen->m);
        return seen->sizes[example].size() == 2;
    }));
    std::lock_guard l(seen->m);
    EXPECT_EQ(seen->sizes[example], (std::vector<size_t>{1200, 1198}));
}

TEST_F(MediaLoopback, PairingQRSignatureVerifiesWithOpenssl) {
    if (!haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    VXPairingQRBody body;
    body.hostName = "mesa";
    body.routes = {"127.0.0.1"};
    body.port = 4433;
    body.token = Bytes(16, 3);
    body.expiresUnix = 2'000'000'000;
    auto text = server->pairingQR(body);
    ASSERT_TRUE(text);
    auto decoded = VXPairingQRText::decode(*text);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->body.hostPublicKey.size(), 65u);
    TempDir dir;
    // The 65-byte key inside a SubjectPublicKeyInfo for P-256.
    Bytes spki = hexBytes("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    spki.insert(spki.end(), decoded->body.hostPublicKey.begin(), decoded->body.hostPublicKey.end());
    writeFile(dir / "key.der", spki);
    writeFile(dir / "signature.der", decoded->signature);
    writeFile(dir / "message.bin", VXPairingQRText::signedMessage(decoded->bodyBytes));
    auto verify = [&](const std::string& messageFile) {
        return run("openssl dgst -sha256 -verify " + shellQuote((dir / "key.der").string()) +
                   " -keyform DER -signature " + shellQuote((dir / "signature.der").string()) +
                   " " + shellQuote((dir / messageFile).string()))
            .status;
    };
    EXPECT_EQ(verify("message.bin"), 0);
    // The same signature over other bytes does not verify.
    Bytes other = VXPairingQRText::signedMessage(decoded->bodyBytes);
    other.back() ^= 1;
    writeFile(dir / "other.bin", other);
    EXPECT_NE(verify("other.bin"), 0);
}

} // namespace
} // namespace vx::test
