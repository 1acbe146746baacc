#include <gtest/gtest.h>

#include <malloc.h>
#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/image/StillImageEncoder.h"
#include "support/StillImageDecode.h"

// Debian 12's x265 leaks about 6 KB of its own per encoder it opens, and libheif opens one per
// HEIC picture: not ours to fix here, and it would hide our own leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace vx {
namespace {

// The writer program lives beside the daemon, not beside this test; named before any picture.
const bool writerNamed = [] { return ::setenv("VX_HEIC_WRITER", VX_HEIC_WRITER_PATH, 1) == 0; }();

using test::decodeHEIC;
using test::decodeJPEG;
using test::RGBPicture;
using test::rgbPSNR;

// Text-like content: dark strokes on a light ground, plus a gradient band, the mix the focus
// layer sends.
RGBPicture sample(int w, int h) {
    RGBPicture p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 3)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* o = &p.px[(size_t(y) * size_t(w) + size_t(x)) * 3];
            bool stroke = (y % 16) >= 4 && (y % 16) < 13 && ((x * 7 + y * 3) % 11) < 3;
            uint8_t v = stroke ? 30 : 235;
            if (y > h * 3 / 4) {
                o[0] = uint8_t(x * 255 / w), o[1] = uint8_t(y * 255 / h), o[2] = 128;
            } else {
                o[0] = o[1] = o[2] = v;
            }
        }
    return p;
}

TEST(StillImageEncoder, NV12ToRGBUsesTheBT709VideoRangeMatrix) {
    NV12Image pic(4, 2);
    // Left 2 x 2: pure red in BT.709 video range; right: video-range white and black.
    const uint8_t lumaRows[2][4] = {{63, 63, 235, 16}, {63, 63, 235, 16}};
    for (int y = 0; y < 2; ++y)
        std::memcpy(pic.y() + size_t(y) * pic.yStride(), lumaRows[y], 4);
    const uint8_t chroma[4] = {102, 240, 128, 128};
    std::memcpy(pic.uv(), chroma, 4);
    uint8_t rgb[2][12] = {};
    convertNV12ToRGB(pic, 0, 0, 4, 2, rgb[0], 12);
    // BT.601 would give red about 233.
    EXPECT_NEAR(rgb[0][0], 255, 3);
    EXPECT_NEAR(rgb[0][1], 0, 3);
    EXPECT_NEAR(rgb[0][2], 0, 3);
    EXPECT_NEAR(rgb[1][6], 255, 2);
    EXPECT_NEAR(rgb[1][9], 0, 2);

    // A sub-rectangle starts at its own corner: the white and black column pair.
    uint8_t part[2][6] = {};
    convertNV12ToRGB(pic, 2, 0, 2, 2, part[0], 6);
    EXPECT_NEAR(part[0][0], 255, 2);
    EXPECT_NEAR(part[1][5], 0, 2);
}

TEST(StillImageEncoder, JPEGRoundTripsAt420) {
    const RGBPicture src = sample(320, 180);
    StillImageEncoder jpeg(StillImageEncoder::Format::jpeg);
    Bytes out = {1, 2, 3};
    ASSERT_TRUE(jpeg.encode(src.px.data(), 320 * 3, 320, 180, 90, out));
    RGBPicture back = decodeJPEG(out);
    EXPECT_EQ(back.jpegSubsampling, TJSAMP_420);
    ASSERT_EQ(back.width, 320);
    ASSERT_EQ(back.height, 180);
    EXPECT_GE(rgbPSNR(src, back), 30);

    // Quality matters, and the same encoder writes again.
    Bytes low;
    ASSERT_TRUE(jpeg.encode(src.px.data(), 320 * 3, 320, 180, 10, low));
    EXPECT_LT(low.size(), out.size());

    EXPECT_FALSE(jpeg.encode(src.px.data(), 100, 320, 180, 90, out)) << "stride too short";
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(jpeg.encode(src.px.data(), 320 * 3, 0, 180, 90, out));
}

TEST(StillImageEncoder, HEICRoundTrips) {
    if (!StillImageEncoder::canWrite(StillImageEncoder::Format::heic))
        GTEST_SKIP() << "no HEVC encoder for HEIC on this system";
    const RGBPicture src = sample(320, 180);
    StillImageEncoder heic(StillImageEncoder::Format::heic);
    Bytes out;
    ASSERT_TRUE(heic.encode(src.px.data(), 320 * 3, 320, 180, 50, out));
    ASSERT_GE(out.size(), 12u);
    EXPECT_EQ(std::memcmp(out.data() + 4, "ftypheic", 8), 0);
    RGBPicture back = decodeHEIC(out);
    ASSERT_EQ(back.width, 320);
    ASSERT_EQ(back.height, 180);
    EXPECT_GE(rgbPSNR(src, back), 30);
}

TEST(StillImageEncoder, HEICPicturesAreWrittenWhileOtherThreadsAllocate) {
    if (!StillImageEncoder::canWrite(StillImageEncoder::Format::heic))
        GTEST_SKIP() << "no HEVC encoder for HEIC on this system";
    ASSERT_TRUE(writerNamed);
    ASSERT_FALSE(StillImageEncoder::childWriterPath().empty());
    // A host's other threads hold the allocator's locks at any moment: a writer that copied
    // this process could wait on one of them for ever.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed))
                for (size_t size = 16; size < 1u << 16; size *= 3)
                    std::make_unique<uint8_t[]>(size)[size - 1] = 1;
        });
    const RGBPicture src = sample(320, 180);
    StillImageEncoder heic(StillImageEncoder::Format::heic);
    Bytes out;
    bool all = true;
    for (int i = 0; i < 6 && all; ++i)
        all = heic.encode(src.px.data(), 320 * 3, 320, 180, 50, out);
    stop = true;
    for (std::thread& t : busy)
        t.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(decodeHEIC(out).width, 320);
}

TEST(StillImageEncoder, TheWriterTakesOnlyARequestOfASaneSize) {
    using Request = StillImageEncoder::ChildRequest;
    const auto back = Request::decode(Request{640, 360, 50, 9}.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 640);
    EXPECT_EQ(back->height, 360);
    EXPECT_EQ(back->quality, 50);
    EXPECT_EQ(back->presetLength, 9u);
    for (const Request bad : {Request{0, 360, 50, 0}, Request{640, -1, 50, 0},
                              Request{16385, 360, 50, 0}, Request{640, 360, 101, 0},
                              Request{640, 360, 50, 65}})
        EXPECT_FALSE(Request::decode(bad.encode())) << bad.width << "x" << bad.height;
    auto header = Request{640, 360, 50, 0}.encode();
    header[0] = 'X';
    EXPECT_FALSE(Request::decode(header));
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count; g++ 12 ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes this process has allocated and not freed, as its allocator counts them.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

TEST(StillImageEncoder, WritingHEICPicturesLeavesNothingBehindInThisProcess) {
    if (!StillImageEncoder::canWrite(StillImageEncoder::Format::heic))
        GTEST_SKIP() << "no HEVC encoder for HEIC on this system";
    const RGBPicture src = sample(640, 360);
    StillImageEncoder heic(StillImageEncoder::Format::heic);
    Bytes out;
    // The first pictures settle the libraries' one-time tables and caches.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(heic.encode(src.px.data(), 640 * 3, 640, 360, 50, out));
    const size_t before = heapInUse();
    constexpr int kPictures = 16;
    for (int i = 0; i < kPictures; ++i)
        ASSERT_TRUE(heic.encode(src.px.data(), 640 * 3, 640, 360, 50, out)) << i;
    const int64_t grown = int64_t(heapInUse()) - int64_t(before);
    // x265 in this process kept about 18 KB of each picture's encoder.
    EXPECT_LT(grown, 64 * 1024) << "grew by " << grown / kPictures << " bytes per picture";
    EXPECT_EQ(decodeHEIC(out).width, 640);
}

} // namespace
} // namespace vx
