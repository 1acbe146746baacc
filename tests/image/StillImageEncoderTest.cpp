#include <gtest/gtest.h>

#include <libheif/heif.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/image/StillImageEncoder.h"

// Debian 12's x265 leaks about 6 KB of its own per encoder it opens, and libheif opens one per
// HEIC picture: not ours to fix here, and it would hide our own leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace vx {
namespace {

struct RGBPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> px; // packed R,G,B
};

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

double psnr(const RGBPicture& a, const RGBPicture& b) {
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); ++i) {
        double d = double(a.px[i]) - double(b.px[i]);
        sum += d * d;
    }
    double mse = sum / double(a.px.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

RGBPicture decodeJPEG(const Bytes& jpeg) {
    RGBPicture out;
    tjhandle h = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsamp,
                            &colorspace) == 0) {
        EXPECT_EQ(subsamp, TJSAMP_420);
        out.px.resize(size_t(out.width) * size_t(out.height) * 3);
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), out.px.data(), out.width, 0, out.height,
                          TJPF_RGB, 0) != 0)
            out = {};
    }
    tjDestroy(h);
    return out;
}

RGBPicture decodeHEIC(const Bytes& heic) {
    RGBPicture out;
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* img = nullptr;
    if (heif_context_read_from_memory_without_copy(ctx, heic.data(), heic.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                .code == heif_error_Ok) {
        out.width = heif_image_get_width(img, heif_channel_interleaved);
        out.height = heif_image_get_height(img, heif_channel_interleaved);
        int stride = 0;
        const uint8_t* plane =
            heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
        out.px.resize(size_t(out.width) * size_t(out.height) * 3);
        for (int y = 0; y < out.height; ++y)
            std::memcpy(&out.px[size_t(y) * size_t(out.width) * 3],
                        plane + size_t(y) * size_t(stride), size_t(out.width) * 3);
    }
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
    return out;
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
    ASSERT_EQ(back.width, 320);
    ASSERT_EQ(back.height, 180);
    EXPECT_GE(psnr(src, back), 30);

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
    EXPECT_GE(psnr(src, back), 30);
}

} // namespace
} // namespace vx
