/*
 * Runs test tones through the AAC-ELD encoder and decoder and measures what comes back. Samples
 * are interleaved floats and go through encodeAll and decodeAll one packet at a time; the output
 * is then compared with the input shifted by the codec's delay. A second decoder from libavcodec,
 * set up from the encoder's cookie, checks that the stream is readable elsewhere. Other tests
 * cover refused settings, wrong packet sizes, junk input, bit rates and bandwidth.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "VXMedia/AACELD.h"
#include "VXMedia/AACELDDecoder.h"
#include "VXMedia/AACELDEncoder.h"
#include "platform/audio/FdkAacEncoder.h"
#include "support/AudioSignal.h"

namespace vx {
namespace {

// 480 frames of two interleaved channels; a mono packet holds half as many samples.
constexpr size_t kPacketSamples = 960;
// Input sample 0 comes out of a decoder at output sample 240.
constexpr size_t kDelay = 240;
// A 1 kHz tone at -6 dBFS.
constexpr double kHalfScale = 0.5;

// Encodes whole packets only; a tail shorter than one packet is dropped. A refused packet fails
// the test but leaves no gap in the list, so the count tells how many are missing.
std::vector<std::vector<uint8_t>> encodeAll(AACELDEncoder& encoder, const std::vector<float>& pcm) {
    std::vector<std::vector<uint8_t>> packets;
    // Adding to the position, instead of subtracting from the size, keeps input shorter than a
    // packet from wrapping round to a huge unsigned number.
    for (size_t at = 0; at + kPacketSamples <= pcm.size(); at += kPacketSamples) {
        auto packet = encoder.encode(std::span(pcm).subspan(at, kPacketSamples));
        EXPECT_TRUE(packet) << "packet " << packets.size();
        if (packet) packets.push_back(std::move(*packet));
    }
    return packets;
}

// Joins the decoded packets. A failed one adds no samples, which would shift all later audio, so
// callers that compare sample by sample check the total length first.
std::vector<float> decodeAll(AACELDDecoder& decoder,
                             const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<float> out;
    for (const auto& packet : packets) {
        auto pcm = decoder.decode(packet);
        EXPECT_TRUE(pcm);
        if (!pcm) continue;
        EXPECT_EQ(pcm->size(), kPacketSamples);
        out.insert(out.end(), pcm->begin(), pcm->end());
    }
    return out;
}

TEST(AACELD, TheCookieIsTheAudioSpecificConfigOfA64kEncoder) {
    EXPECT_EQ(AACELD::cookie(2, 48000), (std::vector<uint8_t>{0xf8, 0xe6, 0x50, 0x00}));
    EXPECT_EQ(AACELD::cookie(1, 48000), (std::vector<uint8_t>{0xf8, 0xe6, 0x30, 0x00}));
    EXPECT_EQ(AACELD::cookie(2, 44100), (std::vector<uint8_t>{0xf8, 0xe8, 0x50, 0x00}));
    // Made at 128 kbit/s on purpose: its cookie must equal the one computed without any bit rate.
    auto encoder = AACELDEncoder::make(2, 48000, 128000);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->channels(), 2u);
    EXPECT_EQ(encoder->sampleRate(), 48000.0);
    EXPECT_EQ(encoder->cookie(), AACELD::cookie(2, 48000));
}

// Rates outside the AAC table make the library fault rather than refuse: they must never reach
// it.
TEST(AACELD, SettingsTheCodecCannotTakeMakeNoEncoderOrDecoder) {
    struct Case {
        uint32_t channels;
        double rate;
    } cases[] = {
        {0, 48000},   {3, 48000},  {2, 0},
        {2, 12345},   {2, 47999},  {2, 7350},
        {2, 48000.5}, {2, -48000}, {2, std::numeric_limits<double>::quiet_NaN()},
        {2, 1e12},
    };
    // Near misses such as 47999 and 48000.5 must not be rounded to a valid rate. NaN compares
    // unequal to everything, and 1e12 does not fit 32 bits, so neither may be converted to an
    // integer before it is checked.
    for (const Case& c : cases) {
        EXPECT_FALSE(AACELDEncoder::make(c.channels, c.rate, 64000)) << c.channels << " " << c.rate;
        EXPECT_FALSE(AACELDDecoder::make(c.channels, c.rate)) << c.channels << " " << c.rate;
        EXPECT_FALSE(AACELD::cookie(c.channels, c.rate));
    }
}

TEST(AACELDEncoder, TakesExactlyOnePacketOfSamples) {
    auto encoder = AACELDEncoder::make(2, 48000, 64000);
    ASSERT_TRUE(encoder);
    // 481 frames give 962 samples, enough for the 961-sample attempt below.
    const auto tone = test::stereoTone(1000, 481);
    // Covers nothing, a single frame, and one sample to either side of a full packet.
    for (size_t n : {size_t(0), size_t(2), size_t(959), size_t(961)})
        EXPECT_FALSE(encoder->encode(std::span(tone).first(n))) << n;
    auto packet = encoder->encode(std::span(tone).first(960));
    ASSERT_TRUE(packet);
    EXPECT_GT(packet->size(), 0u);
    EXPECT_LE(packet->size(), 1536u);

    auto mono = AACELDEncoder::make(1, 48000, 64000);
    ASSERT_TRUE(mono);
    // A stereo-sized packet is twice what a mono encoder takes; 480 samples are right.
    EXPECT_FALSE(mono->encode(std::span(tone).first(960)));
    EXPECT_TRUE(mono->encode(std::span(tone).first(480)));
}

TEST(AACELDDecoder, RefusesEmptyOversizedAndUnreadablePacketsAndGoesOn) {
    auto encoder = AACELDEncoder::make(2, 48000, 64000);
    auto decoder = AACELDDecoder::make(2, 48000);
    ASSERT_TRUE(encoder && decoder);
    EXPECT_EQ(decoder->channels(), 2u);
    EXPECT_FALSE(decoder->decode({}));
    // One byte above the largest junk packet tried below, and refused whatever its content.
    EXPECT_FALSE(decoder->decode(std::vector<uint8_t>(1025, 0x55)));

    // Whatever the bytes, an answer and no fault; a good packet afterwards still decodes.
    std::mt19937 random(7);
    for (size_t size : {1, 2, 7, 80, 300, 1024}) {
        for (int round = 0; round < 8; ++round) {
            std::vector<uint8_t> junk(size);
            for (auto& b : junk)
                b = uint8_t(random());
            // Junk may be refused or may happen to decode; either is fine as long as it yields no
            // more than one packet of samples.
            if (auto pcm = decoder->decode(junk)) {
                EXPECT_LE(pcm->size(), kPacketSamples);
            }
        }
    }
    const auto tone = test::stereoTone(1000, 480 * 20, kHalfScale);
    auto packets = encodeAll(*encoder, tone);
    // Has seen no junk, so any difference from the used decoder comes from what the junk left
    // behind.
    auto fresh = AACELDDecoder::make(2, 48000);
    ASSERT_TRUE(fresh);
    auto reference = decodeAll(*fresh, packets);
    auto after = decodeAll(*decoder, packets);
    // Must hold before the loop, which indexes both lists with the same position.
    ASSERT_EQ(after.size(), reference.size());
    // Concealment may colour the first packets after junk; later ones are the same.
    for (size_t i = 10 * kPacketSamples; i < after.size(); ++i)
        ASSERT_NEAR(after[i], reference[i], 1e-3) << i;
}

// Decodes raw AAC-ELD access units with libavcodec's own decoder, configured from the
// AudioSpecificConfig alone.
std::vector<float> decodeWithLibavcodec(const std::vector<uint8_t>& config,
                                        const std::vector<std::vector<uint8_t>>& packets) {
    // Collects interleaved samples, so the result can be compared directly with that of decodeAll.
    std::vector<float> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) {
        ADD_FAILURE() << "no aac decoder";
        return out;
    }
    // The library's free functions take the address of a pointer, so small lambdas adapt them as
    // deleters.
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    // Comes from the library's allocator because freeing the context also frees this block. The
    // zeroed padding is required, as its bit readers may read past the end of the data.
    ctx->extradata =
        static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, config.data(), config.size());
    ctx->extradata_size = int(config.size());
    // It reads no rate from ELD extradata.
    ctx->sample_rate = 48000;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "avcodec_open2";
        return out;
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(),
                                                       [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    for (const auto& packet : packets) {
        // Releases the previous packet's buffer before a new one is allocated into the same
        // packet.
        av_packet_unref(pkt.get());
        if (av_new_packet(pkt.get(), int(packet.size())) < 0) break;
        std::memcpy(pkt->data, packet.data(), packet.size());
        EXPECT_EQ(avcodec_send_packet(ctx.get(), pkt.get()), 0);
        // A packet need not give exactly one frame, so frames are taken until none is ready.
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(frame->nb_samples, 480);
            // The output format is planar, with one array per channel. The loop below weaves left
            // and right together, so this works for stereo streams only.
            const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
            const auto* right = reinterpret_cast<const float*>(frame->extended_data[1]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                out.push_back(left[i]);
                out.push_back(right[i]);
            }
        }
    }
    return out;
}

TEST(AACELDCodec, AToneComesBackCleanThroughOursAndAnIndependentDecoder) {
    auto encoder = AACELDEncoder::make(2, 48000, AACELD::defaultBitrate);
    auto decoder = AACELDDecoder::make(2, 48000);
    ASSERT_TRUE(encoder && decoder);
    // One second at 48 kHz, which makes exactly 100 packets of 480 frames.
    const size_t frames = 48000;
    const auto tone = test::stereoTone(1000, frames, kHalfScale);
    auto packets = encodeAll(*encoder, tone);
    ASSERT_EQ(packets.size(), 100u);
    size_t largest = 0;
    for (const auto& p : packets)
        largest = std::max(largest, p.size());
    // The decoder refuses 1025 bytes, so the encoder has to stay at or below 1024 even at the
    // default bit rate.
    EXPECT_LE(largest, 1024u);

    auto ours = decodeAll(*decoder, packets);
    ASSERT_EQ(ours.size(), tone.size());
    // Frames 4800 to 43200 leave out the first and last tenth, where the codec is starting up or
    // the delayed tone runs out.
    const size_t from = frames / 10, to = frames * 9 / 10;
    const double left = test::snrDb(tone, ours, kDelay, 0, from, to);
    const double right = test::snrDb(tone, ours, kDelay, 1, from, to);
    EXPECT_GE(left, 45);
    EXPECT_GE(right, 45);

    // The stream description comes from the encoder's cookie alone, so a wrong cookie would show
    // up here even if our own decoder got along without it.
    auto theirs = decodeWithLibavcodec(*encoder->cookie(), packets);
    ASSERT_EQ(theirs.size(), tone.size());
    EXPECT_GE(test::snrDb(tone, theirs, kDelay, 0, from, to), 45);
    EXPECT_GE(test::snrDb(tone, theirs, kDelay, 1, from, to), 45);
    // The two decoders agree to within -60 dB of the signal.
    for (int ch : {0, 1})
        EXPECT_GE(test::snrDb(ours, theirs, 0, ch, from + kDelay, to), 60) << ch;
    std::printf("1 kHz at -6 dBFS through our decoder: left %.1f dB, right %.1f dB\n", left, right);
}

// The decoder is primed with the configuration of a 64 kbit/s encoder, whatever the sender's
// rate: the configuration does not depend on it.
TEST(AACELDCodec, OneDecoderReadsEverySendersBitRate) {
    // Half a second of tone, measured over frames 4800 to 19200 to stay clear of both ends.
    const auto tone = test::stereoTone(1000, 48000 / 2, kHalfScale);
    for (uint32_t bitrate : {32000u, 64000u, 96000u, 128000u}) {
        auto encoder = AACELDEncoder::make(2, 48000, bitrate);
        auto decoder = AACELDDecoder::make(2, 48000);
        ASSERT_TRUE(encoder && decoder);
        auto out = decodeAll(*decoder, encodeAll(*encoder, tone));
        // One limit serves all four rates, so it has to hold at 32 kbit/s too; it is lower than
        // the 45 dB asked for at the default rate.
        EXPECT_GE(test::snrDb(tone, out, kDelay, 0, 4800, 19200), 30) << bitrate;
        EXPECT_GE(test::snrDb(tone, out, kDelay, 1, 4800, 19200), 30) << bitrate;
    }
}

// At 64 kbit/s without SBR the codec keeps a narrow band: what is below it survives, what is
// well above it is gone.
TEST(AACELDCodec, TheCodecsBandwidthIsWhatSurvives) {
    // Opened with default settings just to ask the library for its figures.
    auto probe = FdkAacEncoder::open({});
    ASSERT_TRUE(probe);
    const uint32_t bandwidth = probe->bandwidthHz();
    // Ties the delay used in all the comparisons to what the library itself reports.
    EXPECT_EQ(probe->delayFrames(), kDelay);
    EXPECT_EQ(probe->bitrate(), 64000u);
    RecordProperty("bandwidth_hz", std::to_string(bandwidth));
    std::printf("AAC-ELD 64 kbit/s stereo bandwidth: %u Hz\n", bandwidth);
    // Keeps both tones meaningful: above 2000 Hz, the lower one lies over 1700 Hz and the upper
    // one over 2800 Hz.
    ASSERT_GT(bandwidth, 2000u);

    // With a bandwidth of 10000 Hz, for example, the tones would be at 8500 and 14000 Hz.
    const double below = bandwidth * 0.85, above = bandwidth * 1.4;
    for (double hz : {below, above}) {
        // A new pair for each tone, so no state from the first can leak into the second.
        auto encoder = AACELDEncoder::make(2, 48000, 64000);
        auto decoder = AACELDDecoder::make(2, 48000);
        ASSERT_TRUE(encoder && decoder);
        const auto tone = test::stereoTone(hz, 48000 / 2, kHalfScale);
        auto out = decodeAll(*decoder, encodeAll(*encoder, tone));
        // Comparing doubles for equality works here because the value is an unchanged copy.
        if (hz == below) {
            EXPECT_GE(test::snrDb(tone, out, kDelay, 0, 4800, 19200), 40) << hz;
            EXPECT_GE(test::snrDb(tone, out, kDelay, 1, 4800, 19200), 40) << hz;
        } else {
            // The upper tone should be gone, so what counts is how little sound is left and not
            // how well it matches the input.
            EXPECT_LT(test::levelDb(out, 0, 4800, 19200), -60) << hz;
            EXPECT_LT(test::levelDb(out, 1, 4800, 19200), -60) << hz;
        }
    }
}

} // namespace
} // namespace vx
