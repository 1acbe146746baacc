#include "VXWire/media/VXNV12.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vx {

namespace {

// Always on, also in release builds: one test per region, never per row.
void require(bool ok, const char* what, const VXPixelRect& rect, const NV12Image& image) {
    if (ok) return;
    std::fprintf(stderr, "VXNV12: %s: %s in a %dx%d picture\n", what, rect.description().c_str(),
                 int(image.width()), int(image.height()));
    std::abort();
}

} // namespace

int64_t VXNV12::byteCount(const VXPixelRect& rect) {
    if (rect.width < 1 || rect.height < 1) return 0;
    return rect.width * rect.height + rect.width * (rect.height / 2);
}

bool VXNV12::fits(const VXPixelRect& r, const NV12Image& image) {
    // The chroma rows y/2 ..< y/2 + h/2 and byte columns x ..< x + w lie inside the chroma plane
    // whenever the luma rectangle lies inside the luma plane: y/2 + h/2 <= (y + h)/2 and the
    // chroma plane is rounded up, never down.
    return r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 && r.maxX() <= image.width() &&
           r.maxY() <= image.height();
}

void VXNV12::copy(const VXPixelRect& rect, const NV12Image& image, std::span<uint8_t> out) {
    require(fits(rect, image), "rectangle outside the picture", rect, image);
    require(int64_t(out.size()) == byteCount(rect), "wrong packed length", rect, image);
    if (out.empty()) return;
    const size_t w = size_t(rect.width);
    uint8_t* dst = out.data();
    const uint8_t* src = image.y() + size_t(rect.y) * image.yStride() + size_t(rect.x);
    for (int64_t i = 0; i < rect.height; ++i, src += image.yStride(), dst += w)
        std::memcpy(dst, src, w);
    src = image.uv() + size_t(rect.y / 2) * image.uvStride() + size_t(rect.x);
    for (int64_t j = 0; j < rect.height / 2; ++j, src += image.uvStride(), dst += w)
        std::memcpy(dst, src, w);
}

Bytes VXNV12::copy(const VXPixelRect& rect, const NV12Image& image) {
    require(fits(rect, image), "rectangle outside the picture", rect, image);
    Bytes out(size_t(byteCount(rect)));
    copy(rect, image, out);
    return out;
}

void VXNV12::paste(ByteSpan packed, const VXPixelRect& rect, NV12Image& image) {
    require(fits(rect, image), "rectangle outside the picture", rect, image);
    require(int64_t(packed.size()) == byteCount(rect), "wrong packed length", rect, image);
    if (packed.empty()) return;
    const size_t w = size_t(rect.width);
    const uint8_t* src = packed.data();
    uint8_t* dst = image.y() + size_t(rect.y) * image.yStride() + size_t(rect.x);
    for (int64_t i = 0; i < rect.height; ++i, dst += image.yStride(), src += w)
        std::memcpy(dst, src, w);
    dst = image.uv() + size_t(rect.y / 2) * image.uvStride() + size_t(rect.x);
    for (int64_t j = 0; j < rect.height / 2; ++j, dst += image.uvStride(), src += w)
        std::memcpy(dst, src, w);
}

} // namespace vx
