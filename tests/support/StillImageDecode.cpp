/*
 * Decodes JPEG through turbojpeg and HEIC through libheif into one layout, three bytes a pixel
 * with no row padding, so that rgbPSNR() can compare pictures from either sample by sample. A
 * failed decode is not reported separately: it gives a picture without pixels, which rgbPSNR()
 * scores 0.
 */
#include "support/StillImageDecode.h"

#include <libheif/heif.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>

namespace vx::test {

RGBPicture decodeJPEG(ByteSpan jpeg) {
    RGBPicture out;
    tjhandle h = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    // The header comes first because its dimensions size the buffer that the second call fills.
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling,
                            &colorspace) == 0) {
        out.jpegSubsampling = subsampling;
        out.px.resize(size_t(out.width) * size_t(out.height) * 3);
        // Pitch 0 means packed rows of width * 3 bytes. A failure here also clears the size and
        // subsampling taken from the header.
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), out.px.data(), out.width, 0, out.height,
                          TJPF_RGB, 0) != 0)
            out = {};
    }
    tjDestroy(h);
    return out;
}

RGBPicture decodeHEIC(ByteSpan heic) {
    RGBPicture out;
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* img = nullptr;
    // The chain stops at the first failure and leaves the later pointers null, which the releases
    // below test for. The context refers to the caller's bytes without copying them, so it must
    // not outlive this call.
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
        // libheif may pad its rows, so the stride can exceed width * 3 and each row is copied on
        // its own.
        for (int y = 0; y < out.height; ++y)
            std::memcpy(&out.px[size_t(y) * size_t(out.width) * 3],
                        plane + size_t(y) * size_t(stride), size_t(out.width) * 3);
    }
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
    return out;
}

double rgbPSNR(const RGBPicture& a, const RGBPicture& b) {
    if (a.width != b.width || a.height != b.height || a.px.size() != b.px.size() || a.px.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); ++i) {
        const double d = double(a.px[i]) - double(b.px[i]);
        sum += d * d;
    }
    // The mean squared error is sum / samples. If each sample is off by 1, sum equals the sample
    // count and the result is 10 * log10(65025), about 48.1 dB. Equal pictures would divide by
    // zero, hence the fixed 99.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.px.size()) / sum);
}

} // namespace vx::test
