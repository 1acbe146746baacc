// The encoder on x264, checked with ffmpeg's decoder and prober.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "VXHostKit/streaming/H264Encoder.h"
#include "VXWire/media/AnnexB.h"
#include "device/VideoDecoder.h"
#include "platform/video/X264Session.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

class Outputs {
public:
    void operator()(H264Encoder::Output o) {
        std::lock_guard lock(m_);
        list_.push_back(std::move(o));
        cv_.notify_all();
    }
    /// The first `n` outputs, waiting for them.
    std::vector<H264Encoder::Output> first(size_t n) {
        std::unique_lock lock(m_);
        EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return list_.size() >= n; }));
        return list_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<H264Encoder::Output> list_;
};

// A frame of a moving picture: gradients, a travelling block and, when `noisy`, grain that no
// encoder can predict (so that the rate, not the content, limits the frame sizes).
std::shared_ptr<NV12Image> movingFrame(int w, int h, int i, bool noisy) {
    auto img = std::make_shared<NV12Image>(w, h);
    std::mt19937 rng{uint32_t(i)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = (x + y + i * 4) & 0xFF;
            if (x / 32 == (i % (w / 32)) && y < h / 2) v = 235;
            if (noisy) v = (v + int(rng() % 64)) & 0xFF;
            img->y()[size_t(y) * img->yStride() + size_t(x)] = uint8_t(16 + v * 219 / 255);
        }
    for (int y = 0; y < img->chromaHeight(); ++y)
        for (int x = 0; x < img->chromaWidth(); ++x) {
            uint8_t* uv = img->uv() + size_t(y) * img->uvStride() + size_t(x) * 2;
            uv[0] = uint8_t(64 + (x * 2 + i) % 128);
            uv[1] = uint8_t(64 + (y * 2) % 128);
        }
    return img;
}

// Dark glyph-like marks in 10x20 cells on a light page, scrolling one line of text a frame.
std::shared_ptr<NV12Image> textFrame(int w, int h, int i) {
    auto img = std::make_shared<NV12Image>(w, h);
    for (int y = 0; y < h; ++y) {
        const int line = (y / 20) + i, row = y % 20;
        for (int x = 0; x < w; ++x) {
            const int cell = x / 10, col = x % 10;
            const uint32_t glyph = uint32_t(line * 7919 + cell * 104729) * 2654435761u;
            const bool ink = row >= 4 && row < 16 && col >= 1 && col < 8 && (glyph % 5 != 0) &&
                             ((glyph >> ((row * 7 + col) % 29)) & 1);
            img->y()[size_t(y) * img->yStride() + size_t(x)] = ink ? 40 : 235;
        }
    }
    for (int y = 0; y < img->chromaHeight(); ++y)
        for (int x = 0; x < img->chromaWidth(); ++x) {
            uint8_t* uv = img->uv() + size_t(y) * img->uvStride() + size_t(x) * 2;
            uv[0] = uv[1] = 128;
        }
    return img;
}

/// The luma PSNR of a decoded picture against its source, in dB.
double lumaPsnr(const device::Picture& shown, const NV12Image& source) {
    const int w = int(source.width()), h = int(source.height());
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double diff = double(shown.y[size_t(y * w + x)]) -
                                double(source.y()[size_t(y) * source.yStride() + size_t(x)]);
            sum += diff * diff;
        }
    return 10 * std::log10(255.0 * 255.0 * w * h / std::max(sum, 1.0));
}

std::vector<uint8_t> nalTypes(const std::vector<uint8_t>& annexB) {
    std::vector<uint8_t> types;
    for (ByteSpan unit : AnnexB::split(annexB))
        types.push_back(AnnexB::h264Type(unit));
    return types;
}

// Every start code is the 4-byte form.
bool onlyLongStartCodes(const std::vector<uint8_t>& b) {
    for (size_t i = 2; i < b.size(); ++i)
        if (b[i] == 1 && b[i - 1] == 0 && b[i - 2] == 0 && (i < 3 || b[i - 3] != 0)) return false;
    return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

std::unique_ptr<H264Encoder> makeEncoder(H264Encoder::Config config, Outputs& outputs) {
    auto e = H264Encoder::create(config);
    EXPECT_TRUE(e);
    if (!e) return nullptr;
    (*e)->onOutput = std::ref(outputs);
    return std::move(*e);
}

/// x264 as the encoder has it, telling when its warming is over and how many blank pictures it
/// coded after a real one: a test waits for the end rather than for a time, in which a busy
/// machine codes fewer blank pictures than an idle one.
class WatchedX264Session : public VideoEncoderSession {
public:
    struct Watch {
        /// Opened by the test once its first picture is queued: warming codes nothing before, so
        /// that it never ends before the picture comes, however fast the machine.
        std::promise<void> pictureQueued;
        std::promise<void> over;
        /// Read once `over` is ready.
        int blanksAfterPicture = 0;
    };
    WatchedX264Session(int32_t w, int32_t h, std::shared_ptr<Watch> watch)
        : session_(w, h), watch_(std::move(watch)), queued_(watch_->pictureQueued.get_future()) {}
    int32_t setProperty(std::string_view key, const EncoderPropertyValue& value) override {
        return session_.setProperty(key, value);
    }
    int32_t prepare() override { return session_.prepare(); }
    std::expected<std::optional<EncodedPicture>, int32_t>
    encode(const NV12Image& picture, uint64_t ptsUs, const EncodeOptions& options) override {
        pictureGiven_ = true;
        return session_.encode(picture, ptsUs, options);
    }
    int32_t referenceWindow() const override { return session_.referenceWindow(); }
    bool warm() override {
        if (queued_.wait_for(20s) != std::future_status::ready) return false;
        const bool coded = session_.warm();
        if (coded && pictureGiven_) ++watch_->blanksAfterPicture;
        if (!coded && !ended_) {
            ended_ = true;
            watch_->over.set_value();
        }
        return coded;
    }

private:
    X264Session session_;
    std::shared_ptr<Watch> watch_;
    std::future<void> queued_;
    bool pictureGiven_ = false;
    bool ended_ = false;
};

/// An encoder made while nobody watches: it warms itself with blank pictures.
std::unique_ptr<H264Encoder> makeWarmingEncoder(int w, int h, int64_t kbps, Outputs& outputs) {
    H264Encoder::Config config(w, h);
    config.bitrateKbps = kbps;
    config.warm = true;
    return makeEncoder(config, outputs);
}

class H264EncoderX264 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("ffmpeg") || !test::haveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg not installed";
    }
    std::string writeStream(const std::vector<H264Encoder::Output>& outs) {
        Bytes all;
        for (const auto& o : outs)
            all.insert(all.end(), o.annexB.begin(), o.annexB.end());
        auto path = dir_ / "stream.h264";
        test::writeFile(path, all);
        return path.string();
    }
    test::TempDir dir_;
};

TEST_F(H264EncoderX264, TheStreamDecodesCleanlyWithKeyframesWhereAsked) {
    H264Encoder::Config config(640, 360);
    config.bitrateKbps = 4000;
    Outputs outputs;
    ::testing::internal::CaptureStderr();
    auto e = makeEncoder(config, outputs);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    // Long-term references are taken; nothing acknowledged yet, so no refresh.
    EXPECT_EQ(err, "");
    EXPECT_TRUE(e->ltrEnabled());
    EXPECT_FALSE(e->requestLTRRefresh());

    constexpr int kFrames = 60, kAsked = 37;
    for (int i = 0; i < kFrames; ++i) {
        if (i == kAsked) e->requestKeyframe();
        e->encode(movingFrame(640, 360, i, false), {}, uint64_t(i) * 16'667);
    }
    auto outs = outputs.first(kFrames);
    ASSERT_EQ(outs.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const auto& o = outs[size_t(i)];
        EXPECT_EQ(o.ptsUs, uint64_t(i) * 16'667);
        EXPECT_LE(o.encodeBeginUs, o.encodeEndUs);
        EXPECT_TRUE(onlyLongStartCodes(o.annexB)) << i;
        auto types = nalTypes(o.annexB);
        bool idr = std::count(types.begin(), types.end(), 5) > 0;
        if (i == 0 || i == kAsked) {
            EXPECT_TRUE(o.keyframe) << i;
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7) << i; // SPS, then PPS, first
            EXPECT_EQ(types[1], 8) << i;
            EXPECT_TRUE(idr) << i;
        } else {
            EXPECT_FALSE(o.keyframe) << i;
            EXPECT_FALSE(idr) << i;
        }
    }

    const std::string file = writeStream(outs);
    auto decode = test::run("ffmpeg -nostdin -v error -xerror -i " + file + " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0) << decode.out;
    EXPECT_EQ(decode.out, "");
    auto stream = test::run("ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=profile,width,height,color_range,color_space,color_primaries "
                            "-of default=nw=1 " +
                            file);
    EXPECT_EQ(stream.out, "profile=High\nwidth=640\nheight=360\ncolor_range=tv\n"
                          "color_space=bt709\ncolor_primaries=bt709\n");
    auto frames =
        test::run("ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 " + file);
    std::istringstream lines(frames.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // A frame with side data (x264's own note on the first) ends in a separator and a
        // section of its own.
        if (line.empty()) continue;
        while (line.back() == ',')
            line.pop_back();
        EXPECT_EQ(line, n == 0 || n == kAsked ? "1,I" : "0,P") << "frame " << n;
        ++n;
    }
    EXPECT_EQ(n, kFrames);
}

// The lowest level of H.264's Table A-1 whose limits hold a stream of `mbs` macroblocks a
// picture of `width` and `height` macroblocks, `fps` pictures a second and `refs` reference
// pictures. (Level 1b is left out: x264 signals it only for Baseline.)
int neededLevel(int64_t widthMbs, int64_t heightMbs, int64_t fps, int64_t refs) {
    struct Level {
        int idc;
        int64_t maxMbps, maxFs, maxDpbMbs;
    };
    static constexpr Level kLevels[] = {
        {10, 1485, 99, 396},
        {11, 3000, 396, 900},
        {12, 6000, 396, 2376},
        {13, 11880, 396, 2376},
        {20, 11880, 396, 2376},
        {21, 19800, 792, 4752},
        {22, 20250, 1620, 8100},
        {30, 40500, 1620, 8100},
        {31, 108000, 3600, 18000},
        {32, 216000, 5120, 20480},
        {40, 245760, 8192, 32768},
        {41, 245760, 8192, 32768},
        {42, 522240, 8704, 34816},
        {50, 589824, 22080, 110400},
        {51, 983040, 36864, 184320},
        {52, 2073600, 36864, 184320},
        {60, 4177920, 139264, 696320},
        {61, 8355840, 139264, 696320},
        {62, 16711680, 139264, 696320},
    };
    const int64_t mbs = widthMbs * heightMbs;
    for (const Level& l : kLevels) {
        const int64_t dpbFrames = std::min<int64_t>(l.maxDpbMbs / mbs, 16);
        if (mbs <= l.maxFs && widthMbs * widthMbs <= 8 * l.maxFs &&
            heightMbs * heightMbs <= 8 * l.maxFs && mbs * fps <= l.maxMbps && refs <= dpbFrames)
            return l.idc;
    }
    return 0;
}

TEST_F(H264EncoderX264, TheSignalledLevelIsTheLowestThatHoldsTheStream) {
    // The daemon's stream at 1080p60 with the reference window the encoder keeps; the level a
    // decoder sizes itself by must cover exactly what the stream holds, no less and no more.
    H264Encoder::Config config(1920, 1080);
    config.fps = 60;
    Outputs outputs;
    auto e = makeEncoder(config, outputs);
    ASSERT_TRUE(e);
    e->encode(movingFrame(1920, 1080, 0, false), {}, 0);
    const auto outs = outputs.first(1);
    // How many reference pictures the sequence keeps, and its frame rate, as its parameter set
    // says (High profile, no scaling lists: the fields between are read and passed over). The
    // rate is read here, not from ffprobe: FFmpeg 7 reports the field rate, twice the frames'.
    int refs = -1;
    double fps = 0;
    for (ByteSpan unit : AnnexB::split(outs[0].annexB)) {
        if (AnnexB::h264Type(unit) != 7) continue;
        std::vector<uint8_t> rbsp;
        for (size_t i = 0; i < unit.size(); ++i)
            if (!(i >= 2 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0))
                rbsp.push_back(unit[i]);
        size_t bit = 32; // header, profile, constraints, level
        auto u1 = [&] {
            const int v = (rbsp[bit / 8] >> (7 - bit % 8)) & 1;
            ++bit;
            return v;
        };
        auto u = [&](int n) {
            uint32_t v = 0;
            for (int i = 0; i < n; ++i)
                v = v << 1 | uint32_t(u1());
            return v;
        };
        auto ue = [&] {
            int zeros = 0;
            while (u1() == 0)
                ++zeros;
            return (1u << zeros) - 1 + u(zeros);
        };
        ue();                // id
        ue();                // chroma format
        ue(), ue();          // bit depths
        u1(), u1();          // bypass, scaling lists
        ue();                // frame number range
        if (ue() == 0) ue(); // order count type and range
        refs = int(ue());
        u1();                             // gaps in frame numbers
        ue(), ue();                       // size in macroblocks
        if (u1() == 0) u1();              // frames only, or adaptive frame/field
        u1();                             // 8x8 inference
        if (u1()) ue(), ue(), ue(), ue(); // cropping
        if (!u1()) continue;              // no usability information
        if (u1() && u(8) == 255) u(32);   // aspect ratio
        if (u1()) u1();                   // overscan
        if (u1() && (u(4), u1())) u(24);  // video signal, colour description
        if (u1()) ue(), ue();             // chroma location
        if (u1()) {                       // timing: two ticks a frame
            const uint32_t tick = u(32);
            fps = double(u(32)) / (2.0 * tick);
        }
    }
    ASSERT_GT(refs, 0);
    EXPECT_EQ(fps, 60.0);
    const std::string file = writeStream(outs);
    auto probed = test::run("ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=level,width,height -of default=nw=1 " +
                            file);
    ASSERT_EQ(probed.status, 0) << probed.out;
    std::map<std::string, std::string> field;
    std::istringstream lines(probed.out);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            field[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_EQ(field["width"], "1920");
    ASSERT_EQ(field["height"], "1080");
    // 1080 lines are coded as 68 rows of macroblocks.
    EXPECT_EQ(std::stoi(field["level"]), neededLevel(120, 68, 60, refs)) << refs << " references";
    std::printf("1080p60 with %d reference pictures: level %s\n", refs, field["level"].c_str());
}

TEST_F(H264EncoderX264, ABitrateStepShowsInTheFrameSizes) {
    H264Encoder::Config config(640, 360);
    config.bitrateKbps = 6000;
    config.enableLTR = false;
    Outputs outputs;
    auto e = makeEncoder(config, outputs);
    ASSERT_TRUE(e);
    // The step comes after the stream's first second, which repays its sharper first picture.
    for (int i = 0; i < 180; ++i) {
        if (i == 120) e->setBitrate(600);
        e->encode(movingFrame(640, 360, i, true), {}, uint64_t(i) * 16'667);
    }
    auto outs = outputs.first(180);
    ASSERT_EQ(outs.size(), 180u);
    auto mean = [&](int from, int to) {
        double sum = 0;
        for (int i = from; i < to; ++i)
            sum += double(outs[size_t(i)].annexB.size());
        return sum / (to - from);
    };
    const double before = mean(90, 120), after = mean(150, 180);
    // 6 Mbit/s at 60 frames a second is 12.5 kB a frame; 0.6 Mbit/s is 1.25 kB.
    EXPECT_GT(before, 8'000);
    EXPECT_LT(before, 20'000);
    EXPECT_LT(after, 3'000);
    for (int i = 1; i < 180; ++i)
        EXPECT_FALSE(outs[size_t(i)].keyframe) << i; // no IDR for it
    auto decode =
        test::run("ffmpeg -nostdin -v error -xerror -i " + writeStream(outs) + " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0) << decode.out;
}

TEST_F(H264EncoderX264, WithoutLongTermReferencesKeyframesComeByTime) {
    H264Encoder::Config config(320, 240);
    config.keyframeIntervalSeconds = 1;
    config.enableLTR = false;
    Outputs outputs;
    auto e = makeEncoder(config, outputs);
    ASSERT_TRUE(e);
    // Ten frames a second for three seconds.
    for (int i = 0; i < 30; ++i)
        e->encode(movingFrame(320, 240, i, false), {}, 5'000'000 + uint64_t(i) * 100'000);
    auto outs = outputs.first(30);
    std::vector<int> keyframes;
    for (int i = 0; i < int(outs.size()); ++i)
        if (outs[size_t(i)].keyframe) keyframes.push_back(i);
    EXPECT_EQ(keyframes, (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(e->periodicKeyframes(), 0); // the session's own, not the encoder's decisions
}

TEST_F(H264EncoderX264, APictureTheEncoderCannotTakeIsDroppedAndTheKeyframeAskedAgain) {
    Outputs outputs;
    ::testing::internal::CaptureStderr();
    auto e = makeEncoder(H264Encoder::Config(320, 240), outputs);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    e->encode(movingFrame(160, 120, 0, false), {}, 0); // wrong size: no output
    e->setBitrate(2000); // queued behind it: by then the drop has been seen
    std::this_thread::sleep_for(100ms);
    e->encode(movingFrame(320, 240, 1, false), {}, 16'667);
    e->encode(movingFrame(320, 240, 2, false), {}, 33'333);
    auto outs = outputs.first(2);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_TRUE(outs[0].keyframe);
    EXPECT_EQ(outs[0].ptsUs, 16'667u);
    EXPECT_FALSE(outs[1].keyframe);
}

TEST_F(H264EncoderX264, AQuantiserFloorMakesASmallerKeyframe) {
    H264Encoder::Config config(640, 360);
    config.bitrateKbps = 20000;
    config.enableLTR = false;
    Outputs outputs;
    auto e = makeEncoder(config, outputs);
    ASSERT_TRUE(e);
    for (int i = 0; i < 30; ++i) {
        if (i == 10) e->requestThumbnailKeyframe(45);
        if (i == 20) e->requestKeyframe();
        e->encode(movingFrame(640, 360, i, false), {}, uint64_t(i) * 16'667);
        // Frames submitted before the floored keyframe is back keep its floor: one at a time.
        outputs.first(size_t(i) + 1);
    }
    auto outs = outputs.first(30);
    ASSERT_EQ(outs.size(), 30u);
    ASSERT_TRUE(outs[10].keyframe && outs[20].keyframe);
    EXPECT_EQ(outs[10].floorQP, 45);
    EXPECT_EQ(outs[20].floorQP, 0);
    EXPECT_LT(outs[10].annexB.size() * 3, outs[20].annexB.size());
    auto decode =
        test::run("ffmpeg -nostdin -v error -xerror -i " + writeStream(outs) + " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0) << decode.out;
}

// An encoder nobody watches yet codes blank pictures before the real ones, which the stream
// leaves out, and goes on with them after a receiver's request: its pictures are the real ones,
// its only keyframes the first and the one a receiver asks for, and a receiver that starts at
// its new stream decodes every picture after it.
TEST_F(H264EncoderX264, WarmingLeavesTheStreamAsItWas) {
    constexpr int kW = 640, kH = 360;
    for (const bool newStream : {true, false}) {
        SCOPED_TRACE(newStream ? "a new receiver asks for a new stream"
                               : "the receiver asks for a keyframe");
        Outputs outputs;
        auto e = makeWarmingEncoder(kW, kH, 1500, outputs);
        ASSERT_TRUE(e);
        // Early, so that most blank pictures come after the request.
        constexpr int kFrames = 40, kCame = 2;
        std::vector<std::shared_ptr<NV12Image>> frames;
        for (int i = 0; i < kFrames; ++i) {
            if (i == kCame && newStream) e->requestNewStream();
            if (i == kCame && !newStream) e->requestKeyframe();
            frames.push_back(movingFrame(kW, kH, i, false));
            e->encode(frames.back(), {}, uint64_t(i + 1) * 16'667);
            // One at a time, so that blank pictures come between them.
            outputs.first(size_t(i) + 1);
        }
        auto outs = outputs.first(kFrames);
        ASSERT_EQ(outs.size(), size_t(kFrames));
        auto decoder = device::VideoDecoder::create();
        ASSERT_TRUE(decoder);
        for (int i = newStream ? kCame : 0; i < kFrames; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(outs[size_t(i)].keyframe, i == 0 || i == kCame);
            device::Picture shown;
            auto d = (*decoder)->decode(outs[size_t(i)].annexB, shown);
            ASSERT_TRUE(d && *d);
            EXPECT_GT(lumaPsnr(shown, *frames[size_t(i)]), 30.0);
        }
    }
}

// The daemon lets no device in before its encoder's warming is over: the wait ends when the last
// blank picture is coded, not before, and gives up at its limit on a warming held up.
TEST(H264EncoderWarming, TheWaitEndsWithTheWarmingAndNotBefore) {
    constexpr int kW = 640, kH = 360;
    auto watch = std::make_shared<WatchedX264Session::Watch>();
    auto warmingOver = watch->over.get_future();
    H264Encoder::Config config(kW, kH);
    config.warm = true;
    auto made = H264Encoder::create(config, std::make_unique<WatchedX264Session>(kW, kH, watch));
    ASSERT_TRUE(made);
    EXPECT_FALSE((*made)->waitWarm(100ms)) << "the wait ended with the warming held";
    watch->pictureQueued.set_value();
    ASSERT_TRUE((*made)->waitWarm(20s));
    EXPECT_EQ(warmingOver.wait_for(0s), std::future_status::ready);

    config.warm = false;
    auto cold = H264Encoder::create(config);
    ASSERT_TRUE(cold);
    EXPECT_TRUE((*cold)->waitWarm(0ms));
}

// A stream that begins while the encoder warms ends the warming. Blank pictures coded after its
// keyframe, as many as the reference buffer holds (a pause of the screen while a device connects),
// pushed every real picture out of it: the next picture, with nothing left to refer to, came out
// as a keyframe at the coarsest quantiser, a smear on the device until rate control came back.
TEST_F(H264EncoderX264, AStreamThatBeginsWhileTheEncoderWarmsGoesOnFromItsOwnPictures) {
    constexpr int kW = 640, kH = 360;
    Outputs outputs;
    auto watch = std::make_shared<WatchedX264Session::Watch>();
    auto warmingOver = watch->over.get_future();
    H264Encoder::Config config(kW, kH);
    config.bitrateKbps = 1500;
    config.warm = true;
    auto made = H264Encoder::create(config,
                                    std::make_unique<WatchedX264Session>(kW, kH, watch));
    ASSERT_TRUE(made);
    auto& e = *made;
    e->onOutput = std::ref(outputs);
    std::vector<std::shared_ptr<NV12Image>> frames{movingFrame(kW, kH, 0, false)};
    e->encode(frames[0], {}, 16'667);
    watch->pictureQueued.set_value();
    const auto first = outputs.first(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].keyframe && first[0].ltrToken);
    e->acknowledgeLTR({*first[0].ltrToken});
    // Until the warming is over, however many blank pictures it still had to code.
    ASSERT_EQ(warmingOver.wait_for(20s), std::future_status::ready);
    SCOPED_TRACE(fmt::format("{} blank pictures after the keyframe", watch->blanksAfterPicture));
    // Fewer pictures than the window holds: the acknowledged keyframe stays in it.
    constexpr int kAfter = 3;
    for (int i = 1; i <= kAfter; ++i) {
        frames.push_back(movingFrame(kW, kH, i, false));
        e->encode(frames.back(), {}, 300'000 + uint64_t(i + 1) * 16'667);
        outputs.first(size_t(i) + 1);
    }
    const auto outs = outputs.first(kAfter + 1);
    ASSERT_EQ(outs.size(), size_t(kAfter + 1));
    auto decoder = device::VideoDecoder::create();
    ASSERT_TRUE(decoder);
    for (size_t i = 0; i < outs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outs[i].keyframe, i == 0);
        device::Picture shown;
        auto d = (*decoder)->decode(outs[i].annexB, shown);
        ASSERT_TRUE(d && *d);
        EXPECT_GT(lumaPsnr(shown, *frames[i]), 30.0);
    }
    EXPECT_TRUE(e->hasAcknowledgedLTR());
    EXPECT_TRUE(e->requestLTRRefresh());
}

TEST_F(H264EncoderX264, EveryNewStreamStartsWithTheFirstStreamsKeyframe) {
    // Receivers one after another on a still screen: each gets a keyframe and a few copies of
    // the picture, far fewer frames than rate control would need to earn a keyframe's bytes back.
    H264Encoder::Config config(640, 360);
    config.bitrateKbps = 1500;
    Outputs outputs;
    auto e = makeEncoder(config, outputs);
    ASSERT_TRUE(e);
    const auto still = textFrame(640, 360, 0);
    constexpr int kReceivers = 5, kPerReceiver = 4;
    uint64_t t = 0;
    for (int r = 0; r < kReceivers; ++r) {
        e->requestNewStream();
        for (int i = 0; i < kPerReceiver; ++i) {
            // The receiver's own keyframe request, answered with the picture sent again.
            if (i == 1) e->requestKeyframe();
            e->encode(still, {}, t += 16'667);
        }
    }
    auto outs = outputs.first(kReceivers * kPerReceiver);
    ASSERT_EQ(outs.size(), size_t(kReceivers * kPerReceiver));
    // The same picture, coded as finely: only the IDR's identifier may tell two apart.
    auto shown = [](const std::vector<uint8_t>& keyframe) {
        device::Picture picture;
        auto decoder = device::VideoDecoder::create();
        EXPECT_TRUE(decoder);
        if (!decoder) return picture;
        auto d = (*decoder)->decode(keyframe, picture);
        EXPECT_TRUE(d && *d);
        return picture;
    };
    const device::Picture firstShown = shown(outs[0].annexB);
    for (int r = 0; r < kReceivers; ++r) {
        const auto& first = outs[size_t(r * kPerReceiver)];
        ASSERT_TRUE(first.keyframe) << r;
        EXPECT_NEAR(double(first.annexB.size()), double(outs[0].annexB.size()), 8)
            << "receiver " << r;
        EXPECT_EQ(shown(first.annexB).y, firstShown.y) << "receiver " << r;
    }
    auto decode =
        test::run("ffmpeg -nostdin -v error -xerror -i " + writeStream(outs) + " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0) << decode.out;
}

// Long-term references on x264: the device acknowledged frame A, the k frames after it never
// reach its decoder, and the refresh asked then must repair the picture without a keyframe.
TEST(H264EncoderRefresh, ARefreshAfterLostFramesDecodesLikeTheWholeStream) {
    constexpr int kW = 1280, kH = 720, kLater = 6;
    struct Case {
        int acked; // frames since the keyframe
        int lost;
    };
    // The frame number counts modulo 32 here: the last case's gap spans its wrap.
    const Case cases[] = {{4, 1}, {4, 3}, {4, 10}, {4, 15}, {28, 5}};
    for (const auto [kAcked, lost] : cases) {
        SCOPED_TRACE(fmt::format("frame {} acknowledged, {} frames lost", kAcked, lost));
        H264Encoder::Config config(kW, kH);
        config.fps = 30;
        config.bitrateKbps = 6000;
        Outputs outputs;
        auto e = makeEncoder(config, outputs);
        ASSERT_TRUE(e);
        int next = 0;
        auto encodeOne = [&] {
            e->encode(movingFrame(kW, kH, next, false), {}, uint64_t(next) * 33'333);
            ++next;
            return outputs.first(size_t(next)).back(); // one at a time, as the screen delivers
        };
        for (int i = 0; i <= kAcked; ++i)
            encodeOne();
        EXPECT_FALSE(e->hasAcknowledgedLTR());
        auto acked = outputs.first(size_t(kAcked) + 1).back();
        ASSERT_TRUE(acked.ltrToken);
        e->acknowledgeLTR({*acked.ltrToken});
        for (int i = 0; i < lost; ++i)
            encodeOne();
        ASSERT_TRUE(e->hasAcknowledgedLTR());
        ASSERT_TRUE(e->requestLTRRefresh());
        const int refreshAt = next;
        for (int i = 0; i <= kLater; ++i)
            encodeOne();
        auto outs = outputs.first(size_t(next));

        const auto& refresh = outs[size_t(refreshAt)];
        EXPECT_TRUE(refresh.recovery);
        EXPECT_FALSE(refresh.keyframe);
        for (uint8_t type : nalTypes(refresh.annexB))
            EXPECT_EQ(type, 1) << "only slices of a non-IDR picture";
        for (int i = 1; i < next; ++i)
            EXPECT_FALSE(outs[size_t(i)].keyframe) << i;

        // The whole stream, and the stream without the lost frames, decoded apart.
        auto whole = device::VideoDecoder::create();
        auto gapped = device::VideoDecoder::create();
        ASSERT_TRUE(whole && gapped);
        std::vector<device::Picture> expected(static_cast<size_t>(next)), got(expected.size());
        for (int i = 0; i < next; ++i) {
            auto w = (*whole)->decode(outs[size_t(i)].annexB, expected[size_t(i)]);
            ASSERT_TRUE(w && *w) << i;
            if (i > kAcked && i < refreshAt) continue;
            auto g = (*gapped)->decode(outs[size_t(i)].annexB, got[size_t(i)]);
            ASSERT_TRUE(g && *g) << i;
        }
        // The content moved while the frames were lost: a stale reference would show.
        EXPECT_NE(expected[size_t(kAcked)].y, expected[size_t(refreshAt)].y);
        for (int i = refreshAt; i < next; ++i) {
            EXPECT_EQ(got[size_t(i)].y, expected[size_t(i)].y) << "frame " << i;
            EXPECT_EQ(got[size_t(i)].cb, expected[size_t(i)].cb) << "frame " << i;
            EXPECT_EQ(got[size_t(i)].cr, expected[size_t(i)].cr) << "frame " << i;
        }
    }
}

// The device's decoder keeps the pictures of a size in buffers of its own; a stream that changes
// size (a display change) must decode as from a fresh decoder while the old pictures go.
TEST(H264EncoderRefresh, ADecoderFollowsAChangeOfPictureSize) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{640, 360}, {1280, 720}, {320, 240}};
    auto decoder = device::VideoDecoder::create();
    ASSERT_TRUE(decoder);
    for (const Size& size : sizes) {
        SCOPED_TRACE(fmt::format("{}x{}", size.w, size.h));
        H264Encoder::Config config(size.w, size.h);
        config.fps = 30;
        Outputs outputs;
        auto e = makeEncoder(config, outputs);
        ASSERT_TRUE(e);
        // More pictures than the reference window holds, so that buffers come back for reuse.
        constexpr int kFrames = 24;
        std::vector<std::shared_ptr<NV12Image>> sources;
        for (int i = 0; i < kFrames; ++i) {
            sources.push_back(movingFrame(size.w, size.h, i, false));
            e->encode(sources.back(), {}, uint64_t(i) * 33'333);
        }
        auto outs = outputs.first(kFrames);
        auto fresh = device::VideoDecoder::create();
        ASSERT_TRUE(fresh);
        for (int i = 0; i < kFrames; ++i) {
            device::Picture want, got;
            auto w = (*fresh)->decode(outs[size_t(i)].annexB, want);
            auto g = (*decoder)->decode(outs[size_t(i)].annexB, got);
            ASSERT_TRUE(w && *w && g && *g) << i;
            ASSERT_EQ(got.width, size.w);
            ASSERT_EQ(got.height, size.h);
            EXPECT_EQ(got.y, want.y) << i;
            EXPECT_EQ(got.cb, want.cb) << i;
            // And the picture is the one encoded, not planes laid out wrongly.
            const NV12Image& src = *sources[size_t(i)];
            double sum = 0;
            for (int y = 0; y < size.h; ++y)
                for (int x = 0; x < size.w; ++x) {
                    const double d = double(got.y[size_t(y) * size_t(size.w) + size_t(x)]) -
                                     double(src.y()[size_t(y) * src.yStride() + size_t(x)]);
                    sum += d * d;
                }
            const double mse = sum / double(size.w * size.h);
            EXPECT_GT(mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse), 30) << i;
        }
    }
}

TEST(H264EncoderRefresh, AnAcknowledgementOlderThanTheWindowRefusesTheRefresh) {
    H264Encoder::Config config(320, 240);
    Outputs outputs;
    auto e = makeEncoder(config, outputs);
    ASSERT_TRUE(e);
    int next = 0;
    auto encodeOne = [&] {
        e->encode(movingFrame(320, 240, next, false), {}, uint64_t(next) * 16'667);
        ++next;
        return outputs.first(size_t(next)).back();
    };
    encodeOne();
    e->acknowledgeLTR({*encodeOne().ltrToken});
    for (int i = 0; i < X264Session::kReferenceWindow - 1; ++i)
        encodeOne();
    EXPECT_TRUE(e->hasAcknowledgedLTR()); // a refresh now is the window's last frame
    encodeOne();
    EXPECT_FALSE(e->hasAcknowledgedLTR());
    EXPECT_FALSE(e->requestLTRRefresh());
    auto after = encodeOne();
    EXPECT_FALSE(after.recovery);
    EXPECT_FALSE(after.keyframe);
}

// Slice threads shorten each picture's encode on a large screen, never beyond the machine's
// cores (a 2-core machine gets 2 at 1080p) or where a small screen gains nothing from them.
TEST(X264SessionThreads, ALargerScreenGetsMoreSliceThreadsUpToTheCores) {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    struct Case {
        int32_t width, height, threads;
    };
    const Case cases[] = {
        {320, 240, 1},
        {1280, 720, std::min(2, cores)},
        {1920, 1080, std::min(4, cores)},
        {3840, 2160, std::min(4, cores)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(X264Session(c.width, c.height).threads(), c.threads)
            << c.width << "x" << c.height;
    EXPECT_EQ(X264Session(1920, 1080, 3).threads(), 3); // asked for
}

// A still page refined finely, then replaced by grain over the whole screen: coded at the
// quantiser the page had reached, the new picture would take several times what the bucket
// holds. It is coded again coarser, and the stream decodes as if the first coding never was.
TEST_F(H264EncoderX264, AReplacedScreenIsCodedAgainCoarserAndTheStreamDecodes) {
    // The page is replaced after the stream's first second: that second repays the sharper
    // first picture, and refines the page more slowly than the rate alone would.
    constexpr int kW = 1280, kH = 720, kSwitch = 100, kFrames = 108;
    constexpr double kRate = 3'000'000, kBucket = kRate / 8 / 2; // half a second beyond the rate
    namespace P = EncoderProperty;
    X264Session s(kW, kH);
    s.setProperty(P::realTime, true);
    s.setProperty(P::frameReordering, false);
    s.setProperty(P::expectedFrameRate, int64_t(60));
    s.setProperty(P::speedOverQuality, true);
    s.setProperty(P::longTermReferences, true);
    s.setProperty(P::averageBitRate, int64_t(kRate));
    s.setProperty(P::dataRateLimit, std::pair<double, double>(kRate / 8 + kBucket, 1.0));
    ASSERT_EQ(s.prepare(), 0);
    auto decoder = device::VideoDecoder::create();
    ASSERT_TRUE(decoder);
    std::vector<size_t> bytes;
    std::vector<int> qps;
    std::vector<double> psnr;
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
        auto source = i < kSwitch ? textFrame(kW, kH, 0) : movingFrame(kW, kH, i, true);
        std::vector<NV12Image::Changes::Area> areas;
        if (i == 0 || i >= kSwitch) areas = {{0, 0, kW, kH}};
        source->changes() = {7, uint64_t(i + 1), areas};
        EncodeOptions options;
        options.forceKeyframe = i == 0;
        auto coded = s.encode(*source, uint64_t(i) * 16'667, options);
        ASSERT_TRUE(coded && *coded) << i;
        EXPECT_EQ((*coded)->keyframe, i == 0) << i;
        bytes.push_back((*coded)->units.size());
        qps.push_back((*coded)->qp);
        auto annexB = H264Encoder::toAnnexB(**coded);
        ASSERT_TRUE(annexB);
        stream.insert(stream.end(), annexB->begin(), annexB->end());
        device::Picture shown;
        auto decoded = (*decoder)->decode(*annexB, shown);
        ASSERT_TRUE(decoded && *decoded) << i;
        double sum = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double d = double(shown.y[size_t(y) * kW + size_t(x)]) -
                                 double(source->y()[size_t(y) * source->yStride() + size_t(x)]);
                sum += d * d;
            }
        psnr.push_back(sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * kW * kH / sum));
    }
    // The page was refined past its keyframe, and the grain came coarser by more than the
    // rate's own steps (six at most a picture) would have taken it.
    EXPECT_LT(qps[kSwitch - 1], qps[1]);
    EXPECT_GT(qps[kSwitch], qps[kSwitch - 1] + 6) << bytes[kSwitch] << " B";
    EXPECT_LT(double(bytes[kSwitch]), kBucket);
    EXPECT_GT(psnr[kSwitch - 1], 40);
    for (int i = kSwitch; i < kFrames; ++i)
        EXPECT_GT(psnr[size_t(i)], 12) << i;
    auto path = dir_ / "replaced.h264";
    test::writeFile(path, stream);
    auto decode =
        test::run("ffmpeg -nostdin -v error -xerror -i " + path.string() + " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0) << decode.out;
    EXPECT_EQ(decode.out, "");
}

// The session's own guard, below the encoder's bookkeeping: a refresh whose acknowledged
// picture has left the buffer (or that has none) comes out as an IDR, never as a P-frame that
// refers to something the device may not have.
TEST(H264EncoderRefresh, TheSessionCodesAnIDRWhenTheAcknowledgedPictureIsGone) {
    struct Case {
        int after;         // pictures coded after the acknowledged one
        bool acknowledged; // whether the acknowledgement was given at all
        bool keyframe;
    };
    const Case cases[] = {
        {X264Session::kReferenceWindow - 1, true, false},
        {X264Session::kReferenceWindow, true, true},
        {2, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} after, acknowledged {}", c.after, c.acknowledged));
        X264Session s(320, 240, 1);
        ASSERT_EQ(s.setProperty(EncoderProperty::realTime, true), 0);
        ASSERT_EQ(s.setProperty(EncoderProperty::longTermReferences, true), 0);
        ASSERT_EQ(s.prepare(), 0);
        EXPECT_EQ(s.referenceWindow(), X264Session::kReferenceWindow);
        uint64_t pts = 0;
        auto code = [&](const EncodeOptions& options) {
            auto picture = movingFrame(320, 240, int(pts), false);
            auto coded = s.encode(*picture, pts++ * 16'667, options);
            EXPECT_TRUE(coded && *coded);
            return coded && *coded ? **coded : EncodedPicture{};
        };
        code({});
        const auto acked = code({}).ltrToken;
        ASSERT_TRUE(acked);
        EncodeOptions ack;
        if (c.acknowledged) ack.acknowledgedLTRTokens = {*acked};
        for (int i = 0; i < c.after; ++i)
            EXPECT_FALSE(code(i == 0 ? ack : EncodeOptions{}).keyframe);
        EncodeOptions refresh;
        refresh.forceLTRRefresh = true;
        auto coded = code(refresh);
        EXPECT_EQ(coded.keyframe, c.keyframe);
        EXPECT_GT(*coded.ltrToken, *acked);
    }
}

TEST(H264EncoderRefresh, APeriodicResynchronisationWithAnAcknowledgementIsARefresh) {
    H264Encoder::Config config(320, 240);
    config.keyframeIntervalSeconds = 1;
    Outputs outputs;
    auto e = makeEncoder(config, outputs);
    ASSERT_TRUE(e);
    // Ten frames a second; the device acknowledges each frame as it comes.
    for (int i = 0; i < 25; ++i) {
        e->encode(movingFrame(320, 240, i, false), {}, uint64_t(i) * 100'000);
        auto out = outputs.first(size_t(i) + 1).back();
        if (i >= 15) e->acknowledgeLTR({*out.ltrToken});
    }
    auto outs = outputs.first(25);
    std::vector<int> keyframes, recoveries;
    for (int i = 0; i < 25; ++i) {
        if (outs[size_t(i)].keyframe) keyframes.push_back(i);
        if (outs[size_t(i)].recovery) recoveries.push_back(i);
    }
    // Nothing acknowledged at the first periodic point: a keyframe; then a refresh.
    EXPECT_EQ(keyframes, (std::vector<int>{0, 10}));
    EXPECT_EQ(recoveries, (std::vector<int>{20}));
    EXPECT_EQ(e->periodicKeyframes(), 1);
    EXPECT_EQ(e->periodicRefreshes(), 1);
    auto decoder = device::VideoDecoder::create();
    ASSERT_TRUE(decoder);
    device::Picture picture;
    for (int i = 0; i < 25; ++i) {
        auto d = (*decoder)->decode(outs[size_t(i)].annexB, picture);
        EXPECT_TRUE(d && *d) << i;
    }
}

// The quantiser floor is a minimum: where rate control already chose a coarser quantiser the
// floor changes nothing, where it chose a finer one the keyframe gets smaller. The same content
// is coded with and without a floor on the keyframe and the frames after it (it stays on the
// session until the floored keyframe has come back).
TEST(H264EncoderFloor, AFloorNeverEnlargesAKeyframeAndLeavesCoarserFramesAlone) {
    constexpr int kW = 640, kH = 360, kKeyframe = 8, kFloored = 4;
    auto code = [&](bool noisy, int64_t kbps, int64_t floor) {
        X264Session s(kW, kH, 1);
        s.setProperty(EncoderProperty::realTime, true);
        s.setProperty(EncoderProperty::longTermReferences, true);
        s.setProperty(EncoderProperty::speedOverQuality, true);
        s.setProperty(EncoderProperty::expectedFrameRate, int64_t(30));
        s.setProperty(EncoderProperty::averageBitRate, kbps * 1000);
        s.setProperty(EncoderProperty::dataRateLimit,
                      std::pair<double, double>(double(kbps) * 1000 * 0.125 * 1.5, 1.0));
        EXPECT_EQ(s.prepare(), 0);
        std::vector<std::pair<size_t, int32_t>> frames; // bytes, quantiser
        for (int i = 0; i <= kKeyframe + kFloored; ++i) {
            if (i == kKeyframe) s.setProperty(EncoderProperty::minQP, floor);
            EncodeOptions options;
            options.forceKeyframe = i == 0 || i == kKeyframe;
            auto picture = noisy ? movingFrame(kW, kH, i, true) : textFrame(kW, kH, i);
            auto coded = s.encode(*picture, uint64_t(i) * 33'333, options);
            EXPECT_TRUE(coded && *coded);
            if (!coded || !*coded) return frames;
            frames.emplace_back((*coded)->units.size(), (*coded)->qp);
        }
        return frames;
    };
    for (bool noisy : {true, false})
        for (int64_t kbps : {1000, 2000, 4000, 20000}) {
            const auto plain = code(noisy, kbps, 1);
            ASSERT_EQ(plain.size(), size_t(kKeyframe + kFloored + 1));
            const auto [plainBytes, chosen] = plain[kKeyframe];
            for (int64_t floor : {26, 45}) {
                SCOPED_TRACE(fmt::format("{} at {} kbit/s, floor {}, rate control chose {}",
                                         noisy ? "noise" : "text", kbps, floor, chosen));
                const auto floored = code(noisy, kbps, floor);
                ASSERT_EQ(floored.size(), plain.size());
                const auto [bytes, qp] = floored[kKeyframe];
                EXPECT_GE(qp, floor);
                EXPECT_LE(double(bytes), double(plainBytes) * 1.02);
                if (floor > chosen) {
                    EXPECT_LT(bytes, plainBytes);
                    continue;
                }
                // Below rate control's choice the floor left everything as it was.
                for (int i = kKeyframe + 1; i < int(plain.size()); ++i) {
                    if (plain[size_t(i)].second < floor) continue;
                    EXPECT_NEAR(double(floored[size_t(i)].first), double(plain[size_t(i)].first),
                                double(plain[size_t(i)].first) * 0.03)
                        << "frame " << i;
                }
            }
        }
}

// A picture's changes let x264 skip the rest unseen, but only when they are relative to the
// picture it coded just before. The test lies: the second picture differs everywhere but says
// only its left half changed, so a skipped right half shows the first picture there.
TEST(H264EncoderHints, OnlyAPictureThatFollowsTheLastOneHasTheRestSkipped) {
    constexpr int kW = 640, kH = 360;
    struct Case {
        const char* what;
        uint64_t capture, sequence;
        bool skipped;
    };
    const Case cases[] = {
        {"the next picture of the same capture", 5, 2, true},
        {"a picture after a gap", 5, 3, false},
        {"a picture of another capture", 6, 2, false},
        {"a picture that says nothing", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        X264Session s(kW, kH, 1);
        s.setProperty(EncoderProperty::realTime, true);
        s.setProperty(EncoderProperty::longTermReferences, true);
        s.setProperty(EncoderProperty::speedOverQuality, true);
        s.setProperty(EncoderProperty::averageBitRate, int64_t(4'000'000));
        ASSERT_EQ(s.prepare(), 0);
        auto decoder = device::VideoDecoder::create();
        ASSERT_TRUE(decoder);
        auto first = textFrame(kW, kH, 0), second = textFrame(kW, kH, 1);
        first->changes() = {5, 1, {{0, 0, kW, kH}}};
        second->changes() = {c.capture, c.sequence, {{0, 0, kW / 2, kH}}};
        std::vector<device::Picture> shown(2);
        for (int i = 0; i < 2; ++i) {
            EncodeOptions options;
            options.forceKeyframe = i == 0;
            auto coded = s.encode(i == 0 ? *first : *second, uint64_t(i) * 16'667, options);
            ASSERT_TRUE(coded && *coded);
            auto annexB = H264Encoder::toAnnexB(**coded);
            ASSERT_TRUE(annexB);
            auto d = (*decoder)->decode(*annexB, shown[size_t(i)]);
            ASSERT_TRUE(d && *d);
        }
        // How far the right half of the second decoded picture is from each source picture.
        auto distance = [&](const NV12Image& source) {
            double sum = 0;
            for (int y = 0; y < kH; ++y)
                for (int x = kW / 2 + 16; x < kW; ++x)
                    sum += std::abs(double(shown[1].y[size_t(y * kW + x)]) -
                                    double(source.y()[size_t(y) * source.yStride() + size_t(x)]));
            return sum / double(kH * (kW / 2 - 16));
        };
        if (c.skipped)
            EXPECT_LT(distance(*first), distance(*second));
        else
            EXPECT_LT(distance(*second), distance(*first));
        // The left half is the second picture in every case.
        double left = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW / 2; ++x)
                left += std::abs(double(shown[1].y[size_t(y * kW + x)]) -
                                 double(second->y()[size_t(y) * second->yStride() + size_t(x)]));
        EXPECT_LT(left / double(kH * kW / 2), 8.0);
    }
}

// Rate control sizes a stream's first picture from the rate per frame, as if more frames were
// coming to improve on it; on a still screen none come. Each stream's first picture is coded at
// twice the rate, and the rate is the one asked for from the next picture on.
TEST(H264EncoderFirstPicture, EachStreamsFirstPictureIsSharpAndTheRateHoldsAfterIt) {
    constexpr int kW = 640, kH = 360;
    constexpr int64_t kBitRate = 1'500'000;
    X264Session s(kW, kH, 1);
    s.setProperty(EncoderProperty::realTime, true);
    s.setProperty(EncoderProperty::longTermReferences, true);
    s.setProperty(EncoderProperty::speedOverQuality, true);
    s.setProperty(EncoderProperty::averageBitRate, kBitRate);
    s.setProperty(EncoderProperty::dataRateLimit, std::pair<double, double>(kBitRate / 8 * 1.5, 1));
    ASSERT_EQ(s.prepare(), 0);
    auto decoder = device::VideoDecoder::create();
    ASSERT_TRUE(decoder);
    const auto still = textFrame(kW, kH, 0);
    auto psnr = [&](const device::Picture& shown) {
        double sum = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double d = double(shown.y[size_t(y * kW + x)]) -
                                 double(still->y()[size_t(y) * still->yStride() + size_t(x)]);
                sum += d * d;
            }
        return 10 * std::log10(255.0 * 255.0 / std::max(sum / (kW * kH), 1e-9));
    };
    uint64_t t = 0;
    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE(stream == 0 ? "the first stream" : "a new stream");
        EncodeOptions first;
        first.newStream = stream > 0;
        auto coded = s.encode(*still, t += 16'667, first);
        ASSERT_TRUE(coded && *coded);
        ASSERT_TRUE((*coded)->keyframe);
        auto annexB = H264Encoder::toAnnexB(**coded);
        ASSERT_TRUE(annexB);
        device::Picture shown;
        auto d = (*decoder)->decode(*annexB, shown);
        ASSERT_TRUE(d && *d);
        // 26.7 dB at the rate alone, 32.3 dB at twice the rate.
        EXPECT_GE(psnr(shown), 30.0) << annexB->size() << " bytes, qp " << (*coded)->qp;

        // A second of a moving picture that no rate makes sharp: its second half at the rate.
        double bytes = 0;
        for (int i = 1; i <= 60; ++i) {
            auto next = s.encode(*movingFrame(kW, kH, i, true), t += 16'667, {});
            ASSERT_TRUE(next && *next);
            if (i > 30) bytes += double((*next)->units.size());
        }
        const double perFrame = double(kBitRate) / 8 / 60;
        EXPECT_LT(bytes / 30, perFrame * 1.4);
        EXPECT_GT(bytes / 30, perFrame * 0.6);
    }
}

// A stream is coded by an encoder that coded something before it, another receiver's stream or
// blank pictures to warm it up: its keyframe is the one a new encoder codes for the same screen,
// and a new receiver decodes what follows it with nothing of what came before.
TEST(H264EncoderFirstPicture, AStreamIsCodedAsByANewEncoder) {
    static constexpr int kW = 640, kH = 360;
    auto open = [] {
        auto s = std::make_unique<X264Session>(kW, kH, 1);
        s->setProperty(EncoderProperty::realTime, true);
        s->setProperty(EncoderProperty::longTermReferences, true);
        s->setProperty(EncoderProperty::speedOverQuality, true);
        s->setProperty(EncoderProperty::averageBitRate, int64_t(1'500'000));
        EXPECT_EQ(s->prepare(), 0);
        return s;
    };
    const auto still = textFrame(kW, kH, 0);
    auto fresh = open();
    auto opened = fresh->encode(*still, 16'667, {});
    ASSERT_TRUE(opened && *opened);

    for (const bool warmed : {false, true}) {
        SCOPED_TRACE(warmed ? "after warming" : "after another stream");
        auto used = open();
        uint64_t t = 0;
        EncodeOptions first;
        if (warmed) {
            int steps = 0;
            while (used->warm())
                ++steps;
            EXPECT_EQ(steps, X264Session::kReferenceWindow + 1);
        } else {
            for (int i = 0; i < 40; ++i)
                ASSERT_TRUE(used->encode(*movingFrame(kW, kH, i, true), t += 16'667, {}));
            // The old receiver's acknowledgement arrives late; the new stream must not refer to it.
            EncodeOptions late;
            late.acknowledgedLTRTokens = {int64_t(t - 16'667)};
            ASSERT_TRUE(used->encode(*movingFrame(kW, kH, 40, true), t += 16'667, late));
            first.newStream = true;
        }
        auto reused = used->encode(*still, t += 16'667, first);
        ASSERT_TRUE(reused && *reused);
        ASSERT_TRUE((*reused)->keyframe);
        EXPECT_EQ((*reused)->qp, (*opened)->qp);
        // Only the IDR's identifier may differ (a few bits of each slice header).
        EXPECT_NEAR(double((*reused)->units.size()), double((*opened)->units.size()), 8);

        auto decoder = device::VideoDecoder::create();
        ASSERT_TRUE(decoder);
        device::Picture shown;
        auto annexB = H264Encoder::toAnnexB(**reused);
        ASSERT_TRUE(annexB);
        auto d = (*decoder)->decode(*annexB, shown);
        ASSERT_TRUE(d && *d);
        EncodeOptions refresh;
        refresh.forceLTRRefresh = true;
        for (int i = 1; i <= 20; ++i) {
            SCOPED_TRACE(i);
            auto next = used->encode(*movingFrame(kW, kH, i, true), t += 16'667,
                                     i == 10 ? refresh : EncodeOptions{});
            ASSERT_TRUE(next && *next);
            EXPECT_EQ((*next)->keyframe, i == 10) << "a refresh with nothing acknowledged";
            auto bytes = H264Encoder::toAnnexB(**next);
            ASSERT_TRUE(bytes);
            auto out = (*decoder)->decode(*bytes, shown);
            ASSERT_TRUE(out && *out);
        }
    }
}

// The cap of one and a half times the average rate in any one second holds for every second of
// a stream at the daemon's settings, the first one with its sharper picture included: grain that
// no rate makes sharp from the first picture on, every window of 60 pictures summed.
TEST(H264EncoderFirstPicture, NoSecondOfAStreamCarriesMoreThanTheCap) {
    struct Case {
        int w, h;
        int64_t kbps;
        bool ltr, sharpFirst;
    };
    const Case cases[] = {
        {1280, 720, 3000, true, true},   {1280, 720, 3000, false, true},
        {1280, 720, 3000, false, false}, // the daemon's estimator
        {1920, 1080, 12000, true, true}, {1920, 1080, 12000, false, true},
    };
    constexpr int kFps = 60, kFrames = 120;
    for (const Case& c : cases) {
        const std::string what =
            fmt::format("{}x{} at {} kbit/s, {} long-term references{}", c.w, c.h, c.kbps,
                        c.ltr ? "with" : "without", c.sharpFirst ? "" : ", no sharp first picture");
        SCOPED_TRACE(what);
        H264Encoder::Config config(c.w, c.h);
        config.fps = kFps;
        config.bitrateKbps = c.kbps;
        config.enableLTR = c.ltr;
        config.sharpFirstPicture = c.sharpFirst;
        Outputs outputs;
        auto e = makeEncoder(config, outputs);
        ASSERT_TRUE(e);
        for (int i = 0; i < kFrames; ++i)
            e->encode(movingFrame(c.w, c.h, i, true), {}, uint64_t(i + 1) * 16'667);
        const auto outs = outputs.first(kFrames);
        ASSERT_EQ(outs.size(), size_t(kFrames));
        EXPECT_TRUE(outs[0].keyframe);
        const double cap = double(c.kbps) * 1000 / 8 * 1.5;
        double window = 0, worst = 0;
        int worstStart = 0;
        for (int i = 0; i < kFrames; ++i) {
            window += double(outs[size_t(i)].annexB.size());
            if (i >= kFps) window -= double(outs[size_t(i - kFps)].annexB.size());
            if (i >= kFps - 1 && window > worst) {
                worst = window;
                worstStart = i - kFps + 1;
            }
        }
        std::printf(
            "%s: worst second %.0f B from picture %d, %.2f x the cap; first picture %zu B\n",
            what.c_str(), worst, worstStart, worst / cap, outs[0].annexB.size());
        EXPECT_LE(worst, cap) << "pictures " << worstStart << "-" << worstStart + kFps - 1;
    }
}

TEST(H264EncoderSetup, AnImpossibleSizeIsAnEncodeError) {
    ::testing::internal::CaptureStderr();
    auto e = H264Encoder::create(H264Encoder::Config(321, 240));
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().domain, "vx.encode");
    EXPECT_NE(e.error().code, 0);
}

} // namespace
} // namespace vx
