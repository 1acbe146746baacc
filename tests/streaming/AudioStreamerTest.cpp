/*
 * Checks how captured audio becomes datagrams: buffers of any size are cut into packets of 480
 * frames (10 ms at 48 kHz), encoded, stamped with a capture time and handed to a callback. The
 * first tests read the headers and counters back through a fake link. The later ones pass the
 * payloads through the decoder and measure how closely the sound matches its source, first with
 * made-up buffers and then with a tone recorded from a real sound server. The time given to a push
 * is that of the buffer's end, so stamps are worked out backwards from it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "VXHostKit/streaming/AudioStreamer.h"
#include "VXMedia/AACELDDecoder.h"
#include "VXMedia/AudioJitterBuffer.h"
#include "VXWire/media/VXAudioPacket.h"
#include "VXWire/media/VXMediaHeader.h"
#include "platform/capture/PulseMonitorCapture.h"
#include "support/AudioSignal.h"
#include "support/SoundServer.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// What the device takes from one datagram.
struct Received {
    VXMediaHeader header;
    VXAudioPacket packet;
};

// The link under the streamer: every datagram it hands over, read back as the device would.
struct FakeLink {
    // In the order sent, so the index can be compared with the frame number.
    std::vector<Received> received;
    std::vector<uint64_t> encodeUs;
    int64_t bytes = 0;

    void attach(AudioStreamer& streamer) {
        // The callback holds this object's address, so the link must stay in place and alive for
        // as long as the streamer is pushed to.
        streamer.onDatagram = [this](const Bytes& datagram) {
            // Counts whole datagrams, header included, to match the streamer's own byte count.
            bytes += int64_t(datagram.size());
            auto header = VXMediaHeader::parse(datagram);
            auto packet = VXAudioPacket::parse(ByteSpan(datagram).subspan(VXMediaHeader::length));
            // Ends only this callback, not the test; the datagram is then missing from the list
            // and the counts below fail too.
            ASSERT_TRUE(header && packet);
            received.push_back({*header, *packet});
        };
        streamer.onEncodeUs = [this](uint64_t us) { encodeUs.push_back(us); };
    }

    std::vector<uint64_t> captureTimes() const {
        std::vector<uint64_t> out;
        for (const auto& r : received)
            out.push_back(r.header.captureTsUs);
        return out;
    }
};

AudioSamples stereo(size_t frames, float value = 0.25f) {
    std::vector<float> samples(frames * 2, value);
    return AudioSamples::interleavedFloat(samples, 2, 48000, 0);
}

Bytes bytesOf(const std::vector<float>& samples) {
    // Raw bytes of the floats in the machine's own order, four for each sample.
    Bytes out(samples.size() * sizeof(float));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

TEST(AudioStreamer, CutsBuffersIntoPacketsOnOneTenMillisecondRhythm) {
    auto streamer = AudioStreamer::make(64000);
    ASSERT_TRUE(streamer);
    FakeLink link;
    link.attach(*streamer);

    // 1024 frames last 21,333 µs, so the first was captured at 1,000,000 - 21,333 = 978,667. Two
    // packets of 480 frames use 960 of them.
    streamer->push(stereo(1024), 1'000'000);
    EXPECT_EQ(link.captureTimes(), (std::vector<uint64_t>{978'667, 988'667}));
    // 64 frames wait; the next buffer continues the rhythm.
    streamer->push(stereo(1024), 1'021'333);
    // The 64 frames left and 1024 new ones make 1088, enough for two more packets. Their stamps
    // continue in steps of 10,000 µs although the first one begins in the earlier buffer.
    EXPECT_EQ(link.captureTimes(), (std::vector<uint64_t>{978'667, 988'667, 998'667, 1'008'667}));

    for (size_t i = 0; i < link.received.size(); ++i) {
        const Received& r = link.received[i];
        EXPECT_EQ(r.header.streamID, VXAudioPacket::streamID);
        EXPECT_EQ(r.header.flags, VXMediaHeader::audio);
        // A packet always fits one datagram here: index 0 of 1, with no FEC packets.
        EXPECT_EQ(r.header.packetIndex, 0);
        EXPECT_EQ(r.header.packetCount, 1);
        EXPECT_EQ(r.header.fecCount, 0);
        EXPECT_EQ(r.header.frameID, i);
        EXPECT_EQ(r.packet.channels, 2);
        EXPECT_EQ(r.packet.sampleRate, 48000u);
        EXPECT_EQ(r.packet.frames, 480);
        EXPECT_LE(r.packet.payload.size(), VXAudioPacket::maxPayload);
    }
    const auto& stats = streamer->stats();
    EXPECT_EQ(stats.packets, 4);
    EXPECT_EQ(stats.bytes, link.bytes);
    EXPECT_EQ(stats.dropped, 0);
    ASSERT_EQ(link.encodeUs.size(), 4u);
    EXPECT_EQ(stats.encodeUsTotal,
              std::accumulate(link.encodeUs.begin(), link.encodeUs.end(), uint64_t(0)));
}

TEST(AudioStreamer, ALateDeliveryNeverMakesTheNextStampGoBack) {
    auto streamer = AudioStreamer::make(64000);
    ASSERT_TRUE(streamer);
    FakeLink link;
    link.attach(*streamer);
    // 480 frames delivered 30 ms late, then the next 480 on time.
    streamer->push(stereo(480), 1'040'000);
    // By arrival this packet would start at 1,010,000, before the one already sent at 1,030,000.
    // It gets the last stamp plus 1 µs instead, so stamps keep rising.
    streamer->push(stereo(480), 1'020'000);
    EXPECT_EQ(link.captureTimes(), (std::vector<uint64_t>{1'030'000, 1'030'001}));
    // Later deliveries on time are stamped by their arrival again.
    streamer->push(stereo(480), 1'050'000);
    // 1,050,000 less 10,000 is 1,040,000, which lies after the last stamp and is used as it is.
    EXPECT_EQ(link.captureTimes().back(), 1'040'000u);
}

TEST(AudioStreamer, ResetDropsWhatWaitsAndKeepsNumbering) {
    auto streamer = AudioStreamer::make(64000);
    ASSERT_TRUE(streamer);
    FakeLink link;
    link.attach(*streamer);
    // 959 frames make one packet and leave 479 waiting, one short of a second.
    streamer->push(stereo(480 + 479), 1'000'000);
    ASSERT_EQ(link.received.size(), 1u);
    streamer->reset();
    EXPECT_EQ(streamer->stats(), AudioStreamer::Stats{});
    // Had the 479 frames stayed, one more frame would make a packet.
    streamer->push(stereo(1), 2'000'000);
    EXPECT_EQ(link.received.size(), 1u);
    streamer->push(stereo(479), 2'010'000);
    // 1 + 479 frames fill one packet, which starts 10 ms before 2,010,000. Its number is 1
    // although the counters restarted at zero: the receiver orders by number, so a reset must not
    // reuse one.
    ASSERT_EQ(link.received.size(), 2u);
    EXPECT_EQ(link.received[1].header.frameID, 1u);
    EXPECT_EQ(link.received[1].header.captureTsUs, 2'000'000u);
    EXPECT_EQ(streamer->stats().packets, 1);
}

TEST(AudioStreamer, RefusesBuffersItCannotReadAndCountsThem) {
    struct Case {
        std::string name;
        AudioSamples buffer;
    };
    // Allocates at least one frame so that for 0 only the frame count is at fault. For 48001 the
    // data is really there, so the refusal can only come from the length.
    auto withFrames = [](uint32_t frames) {
        AudioSamples b = stereo(std::max<uint32_t>(frames, 1));
        b.frames = frames;
        return b;
    };
    std::vector<Case> cases;
    {
        AudioSamples b = stereo(480);
        b.sampleType = AudioSampleType::int16;
        cases.push_back({"16-bit integer samples", b});
    }
    cases.push_back({"no frames", withFrames(0)});
    // One frame over the limit; exactly 48000 is accepted, as a later test shows.
    cases.push_back({"more than a second", withFrames(48001)});
    {
        AudioSamples b = stereo(480);
        b.channels = 0;
        cases.push_back({"no channels", b});
    }
    {
        AudioSamples b = stereo(480);
        b.buffers.clear();
        cases.push_back({"no buffer", b});
    }
    {
        AudioSamples b = stereo(480);
        // 480 frames of two 4-byte samples need 3840 bytes; this is one short.
        b.buffers[0].resize(480 * 8 - 1);
        cases.push_back({"interleaved data short of the frames", b});
    }
    {
        AudioSamples b = stereo(480);
        // Three channels would need 5760 bytes, but the buffer holds 3840.
        b.channels = 3;
        cases.push_back({"interleaved data short of the channels", b});
    }
    {
        AudioSamples b;
        b.interleaved = false;
        b.frames = 480;
        // Only the second channel is short, so checking the first alone would not be enough.
        b.buffers = {Bytes(480 * 4), Bytes(480 * 4 - 1)};
        cases.push_back({"a planar channel short of the frames", b});
    }
    for (const Case& c : cases) {
        auto streamer = AudioStreamer::make(64000);
        ASSERT_TRUE(streamer);
        FakeLink link;
        link.attach(*streamer);
        streamer->push(c.buffer, 1'000'000);
        EXPECT_EQ(streamer->stats().dropped, 1) << c.name;
        // Nothing of it waits to be encoded.
        streamer->push(stereo(479), 1'000'000);
        // 479 good frames stay one short of a packet and the next single frame completes it. Any
        // frame kept from the refused buffer would make the packet come early.
        EXPECT_TRUE(link.received.empty()) << c.name;
        streamer->push(stereo(1), 1'000'000);
        EXPECT_EQ(link.received.size(), 1u) << c.name;
    }
}

TEST(AudioStreamer, AcceptsUpToOneSecondPerBuffer) {
    auto streamer = AudioStreamer::make(64000);
    ASSERT_TRUE(streamer);
    FakeLink link;
    link.attach(*streamer);
    streamer->push(stereo(48000), 5'000'000);
    // 48000 / 480 = 100 packets. The first starts one second before the push time and the last 99
    // steps of 10 ms later, at 4,990,000.
    ASSERT_EQ(link.received.size(), 100u);
    EXPECT_EQ(link.received.front().header.captureTsUs, 4'000'000u);
    EXPECT_EQ(link.received.back().header.captureTsUs, 4'990'000u);
    EXPECT_EQ(streamer->stats().dropped, 0);
}

// Packets over what a datagram may carry are not sent and take no sequence number. At the
// codec's highest rate every packet is too large.
TEST(AudioStreamer, OversizedPacketsAreSkipped) {
    auto streamer = AudioStreamer::make(1'000'000'000);
    ASSERT_TRUE(streamer);
    FakeLink link;
    link.attach(*streamer);
    streamer->push(AudioSamples::interleavedFloat(test::stereoTone(1000, 4800), 2, 48000, 0),
                   1'000'000);
    EXPECT_TRUE(link.received.empty());
    // 4800 frames are ten packets. Each is encoded and its time reported, even though none is
    // sent.
    EXPECT_EQ(link.encodeUs.size(), 10u);
    EXPECT_EQ(streamer->stats().packets, 0);
    EXPECT_EQ(streamer->stats().bytes, 0);
}

// Every layout the streamer reads, through the link into the device's decoder and jitter
// buffer: the sound that plays is the stereo the layout means.
TEST(AudioStreamer, EveryLayoutPlaysAsStereoAtTheDevice) {
    const size_t frames = 48000 / 2;
    const auto tone = test::stereoTone(1000, frames, 0.5);
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = tone[2 * i];
        right[i] = tone[2 * i + 1];
    }
    // Mono is expected on both sides, so the reference carries the left signal twice.
    std::vector<float> monoTone(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        monoTone[2 * i] = monoTone[2 * i + 1] = left[i];

    struct Case {
        std::string name;
        AudioSamples buffer;
        // Points at one of the vectors above, which must outlive the cases.
        const std::vector<float>* heard;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"interleaved stereo", AudioSamples::interleavedFloat(tone, 2, 48000, 0), &tone});
    {
        AudioSamples b;
        b.interleaved = false;
        b.frames = uint32_t(frames);
        b.buffers = {bytesOf(left), bytesOf(right)};
        cases.push_back({"planar stereo", b, &tone});
    }
    {
        AudioSamples b;
        b.channels = 1;
        b.interleaved = false;
        b.frames = uint32_t(frames);
        b.buffers = {bytesOf(left)};
        cases.push_back({"planar mono", b, &monoTone});
    }
    cases.push_back(
        {"interleaved mono", AudioSamples::interleavedFloat(left, 1, 48000, 0), &monoTone});
    {
        // Four channels: the third and fourth are not heard.
        std::vector<float> quad(frames * 4);
        for (size_t i = 0; i < frames; ++i) {
            quad[4 * i] = left[i];
            quad[4 * i + 1] = right[i];
            // Large constant values, so that mixing these channels into the stereo would ruin the
            // comparison.
            quad[4 * i + 2] = 0.9f;
            quad[4 * i + 3] = -0.9f;
        }
        cases.push_back({"interleaved four channels",
                         AudioSamples::interleavedFloat(quad, 4, 48000, 0), &tone});
    }

    for (const Case& c : cases) {
        auto streamer = AudioStreamer::make(64000);
        auto decoder = AACELDDecoder::make(2, 48000);
        ASSERT_TRUE(streamer && decoder);
        AudioJitterBuffer buffer(2, 480, 3, 200, 200'000);
        // The device decodes each datagram as it comes in; the clock is the capture clock.
        streamer->onDatagram = [&](const Bytes& datagram) {
            auto header = VXMediaHeader::parse(datagram);
            auto packet = VXAudioPacket::parse(ByteSpan(datagram).subspan(VXMediaHeader::length));
            ASSERT_TRUE(header && packet);
            auto pcm = decoder->decode(packet->payload);
            ASSERT_TRUE(pcm);
            // Each packet arrives the same 40 ms after its capture time, so the buffer sees no
            // jitter.
            buffer.push(header->frameID, std::move(*pcm), header->captureTsUs,
                        header->captureTsUs + 40'000);
        };
        // Half a second arriving in chunks of 10.24 ms, as a sound server might hand it over.
        const size_t chunk = 512;
        for (size_t at = 0; at < frames; at += chunk) {
            const size_t n = std::min(chunk, frames - at);
            AudioSamples piece = c.buffer;
            piece.frames = uint32_t(n);
            // Bytes to step per frame within one buffer: all channels when interleaved, such as 16
            // for four channels, but a single 4-byte sample when each channel has its own buffer.
            const size_t stride = piece.interleaved ? piece.channels * 4 : 4;
            for (Bytes& b : piece.buffers)
                b = Bytes(b.begin() + ptrdiff_t(at * stride),
                          b.begin() + ptrdiff_t((at + n) * stride));
            // The time of the chunk's last frame, 1,010,666 for the first chunk.
            streamer->push(piece, 1'000'000 + (at + n) * 1'000'000 / 48000);
        }
        EXPECT_EQ(streamer->stats().dropped, 0) << c.name;
        EXPECT_EQ(streamer->stats().packets, int64_t(frames / 480)) << c.name;
        std::vector<float> played(frames * 2);
        buffer.pull(played);
        // Comparing the whole struct requires 50 packets played and every other counter at its
        // default.
        EXPECT_EQ(buffer.stats(), (AudioJitterBuffer::Stats{.played = int64_t(frames / 480)}))
            << c.name;
        // The decoded sound is compared 240 frames behind the source. The first 4800 frames are
        // left out, so the codec's start does not count against it.
        EXPECT_GE(test::snrDb(*c.heard, played, 240, 0, 4800, frames - 480), 40) << c.name;
        EXPECT_GE(test::snrDb(*c.heard, played, 240, 1, 4800, frames - 480), 40) << c.name;
    }
}

// What the sound server's monitor hands over is what the streamer reads: a tone played into
// the default sink comes out of the decoder whole.
TEST(AudioStreamer, StreamsWhatTheSoundServerPlays) {
    if (!test::haveProgram("pulseaudio") || !test::haveProgram("pacat"))
        GTEST_SKIP() << "pulseaudio not installed";
    test::SoundServer server;
    ASSERT_TRUE(server.ok());
    auto streamer = AudioStreamer::make(64000);
    auto decoder = AACELDDecoder::make(2, 48000);
    ASSERT_TRUE(streamer && decoder);

    const size_t toneFrames = 48000 / 2;
    const auto tone = test::stereoTone(1000, toneFrames, 0.5);
    std::mutex m;
    std::condition_variable changed;
    std::vector<float> decoded;
    bool decodeFailed = false;
    // Runs inside push(), which the capture callback calls with the mutex held. It must not lock
    // the mutex itself, as that would deadlock.
    streamer->onDatagram = [&](const Bytes& datagram) {
        auto packet = VXAudioPacket::parse(ByteSpan(datagram).subspan(VXMediaHeader::length));
        auto pcm = packet ? decoder->decode(packet->payload) : std::nullopt;
        if (!pcm) decodeFailed = true;
        if (pcm) decoded.insert(decoded.end(), pcm->begin(), pcm->end());
    };
    PulseMonitorCapture capture;
    PulseMonitorCapture::Options options;
    options.server = server.address();
    auto started = capture.start(
        [&](AudioSamples chunk) {
            // Guards the streamer, the decoder and the decoded samples, which the waiting test
            // thread reads.
            std::lock_guard lock(m);
            streamer->push(chunk, chunk.capturedAtUs);
            changed.notify_all();
        },
        options);
    ASSERT_TRUE(started) << started.error();

    test::TempDir dir;
    test::writeFile(dir / "tone.raw",
                    ByteSpan(reinterpret_cast<const uint8_t*>(tone.data()), tone.size() * 4));
    // Played only after the capture has started, so the tone's beginning is recorded.
    ASSERT_TRUE(server.play((dir / "tone.raw").string()));
    // The tone's onset is where the right channel (a cosine) jumps to half scale.
    size_t onset = 0;
    // Must be called with the mutex held. It searches from the start each time and leaves the
    // position in onset for the checks below. 960 frames beyond the tone are required, which
    // leaves room for the codec's delay and the search for the best lag.
    auto whole = [&] {
        for (onset = 0; 2 * onset + 1 < decoded.size(); ++onset)
            if (std::fabs(decoded[2 * onset + 1]) > 0.25f) break;
        return 2 * onset + 1 < decoded.size() && decoded.size() / 2 >= onset + toneFrames + 960;
    };
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), whole))
            << decoded.size() / 2 << " frames decoded";
    }
    // Stopped before the mutex is taken: a callback still waiting for it can finish, instead of
    // stop() waiting for a callback that this thread blocks.
    capture.stop();
    std::lock_guard lock(m);
    EXPECT_FALSE(decodeFailed);
    EXPECT_EQ(streamer->stats().dropped, 0);
    // The wait above only records a failure, so this keeps the comparison from running on too few
    // samples.
    ASSERT_GE(decoded.size() / 2, onset + toneFrames);
    // The tone repeats every 48 samples: the best match near the onset is the alignment.
    size_t best = onset;
    double bestSnr = -1000;
    // Tries one period to each side of the onset. The lag is unsigned, so an onset within the
    // first 48 frames starts the search at 0 instead of wrapping around.
    for (size_t lag = onset > 48 ? onset - 48 : 0; lag <= onset + 48; ++lag) {
        const double snr = test::snrDb(tone, decoded, lag, 1, 4800, toneFrames - 4800);
        if (snr > bestSnr) {
            bestSnr = snr;
            best = lag;
        }
    }
    // The lag was chosen on the right channel alone; the left has to match at the same lag, so a
    // shift between the channels would fail here.
    EXPECT_GE(test::snrDb(tone, decoded, best, 0, 4800, toneFrames - 4800), 40);
    EXPECT_GE(test::snrDb(tone, decoded, best, 1, 4800, toneFrames - 4800), 40);
}

} // namespace
} // namespace vx
