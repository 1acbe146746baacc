/*
 * Applies a delta frame's regions to a picture with separate Y, Cb and Cr planes, in the order the
 * frame lists them. Copy regions move rows within the picture, while the others bring NV12 bytes,
 * whose interleaved chroma is split into the two planes. A bad region ends the work at once with
 * nothing rolled back.
 */
#include "device/PictureDelta.h"

#include <cstring>
#include <optional>

namespace vx::device {

bool paintDelta(Picture& p, const VXDeltaFrame& frame, const VXTileCacheResolver::Outcome* resolved,
                const std::function<void(int64_t shift)>& copied) {
    // Chroma has half the resolution both ways, so odd edges would fall between its samples. The
    // bounds keep the row copies below within the planes.
    auto inside = [&](const VXPixelRect& r) {
        return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x % 2 == 0 &&
               r.y % 2 == 0 && r.width % 2 == 0 && r.height % 2 == 0 && r.maxX() <= p.width &&
               r.maxY() <= p.height;
    };
    // Copies read the picture as it was before this frame.
    std::optional<Picture> base;
    // Advances on pixel regions only: in copy, pixel, copy, pixel, the two pixel regions take
    // entries 0 and 1.
    size_t pixelIndex = 0;
    for (const VXDeltaRegion& r : frame.regions) {
        if (r.codec == VXDeltaCodec::copy) {
            if (!base) base = p;
            // A copy from row 40 to row 24 is reported as a shift of 16.
            auto from = r.copySource();
            if (!from || !inside(*from) || !inside(r.rect)) return false;
            // Rows the content moved up: the sign the scroll predictor expects against the
            // scroll that caused it.
            copied(from->y - r.rect.y);
            for (int64_t row = 0; row < r.rect.height; ++row)
                std::memcpy(&p.y[size_t((r.rect.y + row) * p.width + r.rect.x)],
                            &base->y[size_t((from->y + row) * p.width + from->x)],
                            size_t(r.rect.width));
            const int cw = p.chromaWidth();
            for (int64_t row = 0; row < r.rect.height / 2; ++row) {
                const size_t to = size_t((r.rect.y / 2 + row) * cw + r.rect.x / 2);
                const size_t at = size_t((from->y / 2 + row) * cw + from->x / 2);
                std::memcpy(&p.cb[to], &base->cb[at], size_t(r.rect.width / 2));
                std::memcpy(&p.cr[to], &base->cr[at], size_t(r.rect.width / 2));
            }
            continue;
        }
        if (!inside(r.rect)) return false;
        std::optional<Bytes> decoded;
        const uint8_t* in = nullptr;
        if (resolved) {
            // The resolver decoded every pixel region and looked every reference up, in order.
            if (pixelIndex >= resolved->bytes.size() ||
                resolved->bytes[pixelIndex].size() != size_t(r.rect.width * r.rect.height * 3 / 2))
                return false;
            in = resolved->bytes[pixelIndex++].data();
        } else {
            decoded = r.decodedNV12();
            if (!decoded) return false;
            in = decoded->data();
        }
        // Leaves the input pointer just past the luma, where the chroma pairs begin, so this loop
        // must run before the next.
        for (int64_t row = 0; row < r.rect.height; ++row, in += r.rect.width)
            std::memcpy(&p.y[size_t((r.rect.y + row) * p.width + r.rect.x)], in,
                        size_t(r.rect.width));
        const int cw = p.chromaWidth();
        for (int64_t row = 0; row < r.rect.height / 2; ++row) {
            const size_t to = size_t((r.rect.y / 2 + row) * cw + r.rect.x / 2);
            for (int64_t col = 0; col < r.rect.width / 2; ++col, in += 2) {
                p.cb[to + size_t(col)] = in[0];
                p.cr[to + size_t(col)] = in[1];
            }
        }
    }
    return true;
}

} // namespace vx::device
