#pragma once
// Finding a vertical scroll between two captured frames, so that the device can copy a band of
// its previous picture instead of receiving those pixels again. StripHashes reduces a frame's
// luma plane to one 64-bit hash per 16-pixel strip of each row; ScrollDetector compares the
// rows of the changed area of the old and new frame, votes for a shift, verifies it and returns
// the band to copy and the rectangles still to send as pixels. Pure computation over memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXWire/session/VXPixelRect.h"
#include "base/NV12Image.h"

namespace vx {

struct StripHashes {
    static constexpr int64_t stripWidth = 16;

    int64_t width = 0;
    int64_t height = 0;
    /// Strips per row: width / 16 rounded up.
    int64_t strips = 0;
    /// height x strips hashes, row by row.
    std::vector<uint64_t> h;

    StripHashes() = default;
    StripHashes(int64_t width, int64_t height, std::vector<uint64_t> h)
        : width(width), height(height), strips((width + stripWidth - 1) / stripWidth),
          h(std::move(h)) {}

    /// The hashes of a picture's luma plane over its size rounded down to even; nothing for a
    /// missing picture.
    static std::optional<StripHashes> of(const NV12Image* picture);
    /// The hashes of a raw luma plane, its size taken as it is.
    static StripHashes of(const uint8_t* y, size_t stride, int64_t width, int64_t height);
    /// The same into this value, reusing its storage: the capture path hashes every frame.
    void assign(const uint8_t* y, size_t stride, int64_t width, int64_t height);

    /// One hash of strips s0 up to s1 (exclusive) of a row; s0 == s1 gives the start value.
    uint64_t band(int64_t row, int64_t s0, int64_t s1) const;

    bool operator==(const StripHashes&) const = default;
};

struct ScrollDetector {
    struct Result {
        /// Source row minus destination row: positive when the content moved up. Even, never 0.
        int64_t shift = 0;
        /// The band of the new frame that the old frame's rows provide.
        VXPixelRect dst;
        /// The old frame's row that lands on dst's first row; the source x is dst.x.
        int64_t srcY = 0;
        /// What the copy does not cover: unmatched bands inside dst top to bottom, then the band
        /// the shift uncovered.
        std::vector<VXPixelRect> pixels;
        /// Share of the compared rows that matched.
        double match = 0;

        bool operator==(const Result&) const = default;
    };

    /// The bounding box of the flagged cells, clipped to the picture; nothing when none is.
    static std::optional<VXPixelRect> box(const CellMask& mask);

    /// The vertical shift of the content of `box` from `ref` to `cur`, or nothing when there is
    /// no confident answer. `hint`, when given and not 0, restricts the direction to its sign.
    static std::optional<Result> detect(const StripHashes& ref, const StripHashes& cur,
                                        const VXPixelRect& box, int64_t maxShift, double minMatch,
                                        int64_t minRows,
                                        std::optional<int64_t> hint = std::nullopt);
};

} // namespace vx
