/*
 * Turns a captured picture and a list of planned rectangles into cell grids and delta regions.
 * Every path first rounds the picture down to even sides, and the region builders then check the
 * whole list before copying any pixels, so a bad rectangle yields no result instead of a partial
 * one. The cache-aware builder splits rectangles into referenced tiles and remaining strips, falls
 * back to whole rectangles when there are too many pieces, and only then lists the tiles the
 * device will store.
 */
#include "VXHostKit/streaming/DeltaFrameBuilder.h"

#include <unordered_map>

#include "VXHostKit/streaming/TileCacheSplit.h"
#include "VXWire/media/VXNV12.h"
#include "VXWire/session/VXFNV1a.h"

namespace vx {

namespace {

struct RoundedSize {
    int64_t width, height;
};

// NV12 has one chroma pair per 2 x 2 pixels, so an odd last row or column is dropped: 1367 x 769
// is used as 1366 x 768.
std::optional<RoundedSize> usable(const NV12Image* picture) {
    if (!picture) return std::nullopt;
    const int64_t w = picture->width() & ~int64_t(1);
    const int64_t h = picture->height() & ~int64_t(1);
    if (w < 2 || h < 2) return std::nullopt;
    return RoundedSize{w, h};
}

// The or of the four values is odd as soon as one of them is, so a single test covers them all.
bool valid(const VXPixelRect& r, const RoundedSize& size) {
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 &&
           (r.x | r.y | r.width | r.height) % 2 == 0 && r.maxX() <= size.width &&
           r.maxY() <= size.height;
}

} // namespace

std::shared_ptr<const CellGrid> DeltaFrameBuilder::cellGrid(const NV12Image* picture,
                                                            int64_t cell) {
    auto size = usable(picture);
    if (!size) return nullptr;
    return std::make_shared<const CellGrid>(CellGrid::hash(size->width, size->height, cell,
                                                           picture->y(), picture->yStride(),
                                                           picture->uv(), picture->uvStride()));
}

std::shared_ptr<const CellGrid>
DeltaFrameBuilder::cellGrid(const NV12Image* picture, const CellGrid& previous,
                            std::span<const NV12Image::Changes::Area> areas) {
    auto size = usable(picture);
    // The old hashes can only be kept for a picture of the same rounded size; otherwise the caller
    // gets nothing and needs a grid made from the whole picture.
    if (!size || size->width != previous.width || size->height != previous.height) return nullptr;
    std::vector<VXPixelRect> rects;
    rects.reserve(areas.size());
    for (const NV12Image::Changes::Area& a : areas)
        rects.push_back({a.x, a.y, a.width, a.height});
    return std::make_shared<const CellGrid>(CellGrid::rehash(previous, rects, picture->y(),
                                                             picture->yStride(), picture->uv(),
                                                             picture->uvStride()));
}

namespace {

// What the device's parser would refuse is never built: the caller sends a full frame.
std::optional<RoundedSize> checked(const NV12Image* picture, std::span<const VXPixelRect> rects) {
    auto size = usable(picture);
    if (!size || rects.empty()) return std::nullopt;
    using Limits = VXDeltaFrame::Limits;
    if (size->width > Limits::maxDimension || size->height > Limits::maxDimension ||
        rects.size() > Limits::maxRegions)
        return std::nullopt;
    // Rectangles that each fit can still overlap and add up to more than the picture, so the sum
    // is checked as well.
    int64_t area = 0;
    for (const VXPixelRect& r : rects) {
        if (!valid(r, *size)) return std::nullopt;
        area += r.area();
    }
    if (area > size->width * size->height) return std::nullopt;
    return size;
}

} // namespace

std::optional<DeltaFrameBuilder::Regions>
DeltaFrameBuilder::regions(const NV12Image* picture, std::span<const VXPixelRect> rects,
                           VXDeltaCodec codec) {
    auto size = checked(picture, rects);
    if (!size) return std::nullopt;
    Regions out{size->width, size->height, {}};
    out.regions.reserve(rects.size());
    for (const VXPixelRect& r : rects)
        out.regions.emplace_back(r, VXNV12::copy(r, *picture), codec);
    return out;
}

// Runs in two passes. The first looks up every whole tile and sets the ones the device can
// reference apart from the strips around them; the second cuts out the pixels and collects the
// keys of whole tiles among them. The cache session is asked and its counter raised, but recording
// what was stored or referenced is left to the caller, through the two key lists.
std::optional<DeltaFrameBuilder::CachedRegions>
DeltaFrameBuilder::regions(const NV12Image* picture, std::span<const VXPixelRect> rects,
                           VXDeltaCodec codec, TileCacheSession& cache) {
    auto size = checked(picture, rects);
    if (!size) return std::nullopt;
    constexpr int64_t side = VXTileKey::tileSize;
    // The rounded picture size goes into the key along with the tile's bytes.
    const auto keyOf = [&](ByteSpan tile) {
        return VXTileKey::of(tile, size->width, size->height, VXTileKey::formatNV12,
                             uint16_t(side));
    };

    CachedRegions out{size->width, size->height, {}, {}, {}};
    // One tile buffer for every candidate: each is copied, keyed and hashed once, and the keys
    // are kept for the stored-key pass.
    Bytes tile(size_t(VXNV12::byteCount({0, 0, side, side})));
    // Filled for referenced and unreferenced tiles alike, so the second pass finds the keys even
    // after the fallback below has turned references back into pixels.
    std::unordered_map<VXPixelRect, VXTileKey> keys;
    std::vector<VXDeltaRegion> refRegions;
    std::vector<VXPixelRect> residual;
    std::vector<VXPixelRect> covered;
    for (const VXPixelRect& r : rects) {
        covered.clear();
        for (const VXPixelRect& t : VXTileGrid::fullTiles(r, side)) {
            VXNV12::copy(t, *picture, tile);
            const VXTileKey key = keyOf(tile);
            keys.emplace(t, key);
            if (!cache.canReference(key)) continue;
            covered.push_back(t);
            // A reference region carries the key as its payload and a hash of the tile's NV12
            // bytes beside it; refs grows in step, so both lists share one order.
            refRegions.emplace_back(t, VXDeltaCodec::cachedRef, VXFNV1a::hash32(tile),
                                    Bytes(key.bytes().begin(), key.bytes().end()));
            out.refs.push_back(key);
        }
        auto strips = TileCacheSplit::pixelRects(r, covered, side);
        residual.insert(residual.end(), strips.begin(), strips.end());
    }
    // References and strips can split a few rectangles into many regions. The fallback must clear
    // refs together with the regions, or the caller would be told of references the frame does not
    // carry. The original list is known to fit, as checked() has already limited its length.
    if (residual.size() + refRegions.size() > VXDeltaFrame::Limits::maxRegions) {
        cache.countTooManyRegions();
        residual.assign(rects.begin(), rects.end());
        refRegions.clear();
        out.refs.clear();
    }

    out.regions.reserve(residual.size() + refRegions.size());
    // Has to come after the fallback: a tile first set aside as a reference may now travel as
    // pixels, and then belongs in stored.
    for (const VXPixelRect& r : residual) {
        for (const VXPixelRect& t : VXTileGrid::fullTiles(r, side)) {
            if (auto it = keys.find(t); it != keys.end()) {
                out.stored.push_back(it->second);
            } else {
                // Covers a whole tile the first pass did not meet at this exact place; its key is
                // computed now.
                VXNV12::copy(t, *picture, tile);
                out.stored.push_back(keyOf(tile));
            }
        }
        out.regions.emplace_back(r, VXNV12::copy(r, *picture), codec);
    }
    // References go last, behind all pixel regions, in the same order as refs.
    for (VXDeltaRegion& ref : refRegions)
        out.regions.push_back(std::move(ref));
    return out;
}

// Wraps the plain regions only, without the tile cache. The size in the header is the rounded one
// the rectangles were checked against, and tileSize is passed through without affecting how the
// regions are cut.
std::optional<VXDeltaFrame> DeltaFrameBuilder::build(const NV12Image* picture,
                                                     std::span<const VXPixelRect> rects,
                                                     uint32_t frameID, uint32_t baseFrameID,
                                                     uint64_t captureTsUs, int64_t tileSize,
                                                     VXDeltaCodec codec, bool chainStart) {
    auto built = regions(picture, rects, codec);
    if (!built) return std::nullopt;
    VXDeltaFrame frame;
    frame.flags = chainStart ? VXDeltaFrame::Flag::chainStart : 0;
    frame.frameID = frameID;
    frame.baseFrameID = baseFrameID;
    frame.captureTsUs = captureTsUs;
    frame.width = built->width;
    frame.height = built->height;
    frame.tileSize = tileSize;
    frame.regions = std::move(built->regions);
    return frame;
}

} // namespace vx
