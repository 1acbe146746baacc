#pragma once
// From a captured picture to what a region delta carries: the cell grid of the picture for
// change detection, and the delta regions of planned rectangles, their pixels cut out as packed
// NV12 and compressed. Pure functions; a picture they cannot use gives nothing, and the caller
// sends H.264 instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/TileCacheSession.h"
#include "VXWire/delta/VXDeltaCodec.h"
#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/delta/VXTileKey.h"
#include "VXWire/session/VXPixelRect.h"
#include "base/NV12Image.h"

namespace vx {

struct DeltaFrameBuilder {
    struct Regions {
        /// The picture's size rounded down to even.
        int64_t width = 0;
        int64_t height = 0;
        std::vector<VXDeltaRegion> regions;
    };

    /// What the cache-aware builder makes of a frame.
    struct CachedRegions {
        int64_t width = 0;
        int64_t height = 0;
        /// Pixel regions first, then the cached references.
        std::vector<VXDeltaRegion> regions;
        /// Keys of the whole tiles carried as pixels, which the device will store.
        std::vector<VXTileKey> stored;
        /// Keys of the referenced tiles, in the order of the reference regions.
        std::vector<VXTileKey> refs;
    };

    /// The grid of `picture` over its size rounded down to even; nothing for a missing picture
    /// or one below 2 x 2 after rounding.
    static std::shared_ptr<const CellGrid> cellGrid(const NV12Image* picture, int64_t cell);
    /// The same from `previous`, the grid of the picture before, hashing again only the cells
    /// that `areas` (where the picture differs from that one) touch; nothing when the picture's
    /// size is not the grid's.
    static std::shared_ptr<const CellGrid>
    cellGrid(const NV12Image* picture, const CellGrid& previous,
             std::span<const NV12Image::Changes::Area> areas);

    /// One pixel region per rectangle, in order, compressed with the preferred codec where that
    /// is smaller. Nothing at all, never part of the list, when the picture is unusable, the list
    /// is empty or a rectangle is not an even, non-empty rectangle inside the rounded picture, or
    /// when the result would break the limits of the delta frame (sides, regions, area).
    static std::optional<Regions> regions(const NV12Image* picture,
                                          std::span<const VXPixelRect> rects, VXDeltaCodec codec);

    /// The same with the tile cache: every whole 64 x 64 tile the device is believed to hold
    /// goes as a 16-byte reference, and the rest of its rectangle as strips around it. When that
    /// would make more regions than a frame takes, the frame carries the rectangles as pixels.
    /// Nothing on the same grounds as the plain builder.
    static std::optional<CachedRegions> regions(const NV12Image* picture,
                                                std::span<const VXPixelRect> rects,
                                                VXDeltaCodec codec, TileCacheSession& cache);

    /// The plain regions under a delta frame header; chainStart sets the chain-start flag.
    static std::optional<VXDeltaFrame> build(const NV12Image* picture,
                                             std::span<const VXPixelRect> rects, uint32_t frameID,
                                             uint32_t baseFrameID, uint64_t captureTsUs,
                                             int64_t tileSize, VXDeltaCodec codec, bool chainStart);
};

} // namespace vx
