#pragma once
// Turns a set of changed cells into a short list of pixel rectangles to send as a region delta,
// or says that so much changed that a full frame is cheaper. A plain value: no clock, no lock.

#include <cstdint>
#include <span>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"
#include "VXHostKit/streaming/ScreenCapturer.h"
#include "VXWire/session/VXPixelRect.h"

namespace vx {

class DirtyRegionPlanner {
public:
    struct Config {
        /// Cell side of the masks built here and of the delta session's grids.
        int64_t cell = 16;
        /// Merging goes on, whatever the waste, while more rectangles than this remain.
        int64_t maxRegions = 8;
        /// A pair merges when their union adds at most this fraction of their summed areas.
        double mergeWaste = 0.3;
        /// Above this share of the frame the plan is a full frame.
        double fullFrameRatio = 0.4;
        /// Above this many cell runs the mask is coarsened before merging.
        int64_t maxRawRects = 128;

        bool operator==(const Config&) const = default;
    };

    struct Plan {
        /// Sorted by y then x; one whole-frame rectangle for a plan over the full-frame ratio.
        std::vector<VXPixelRect> regions;
        /// Pixel area of the changed cells, edge cells clipped to the frame.
        int64_t dirtyArea = 0;
        /// Summed area of the regions.
        int64_t plannedArea = 0;
        int64_t frameArea = 0;
        bool fullFrame = false;

        bool isEmpty() const { return dirtyArea == 0; }
        double dirtyRatio() const {
            return frameArea > 0 ? double(dirtyArea) / double(frameArea) : 0;
        }
        double plannedRatio() const {
            return frameArea > 0 ? double(plannedArea) / double(frameArea) : 0;
        }
        static Plan empty(int64_t frameArea) { return Plan{{}, 0, 0, frameArea, false}; }

        bool operator==(const Plan&) const = default;
    };

    DirtyRegionPlanner() = default;
    explicit DirtyRegionPlanner(Config config) : config_(config) {}

    const Config& config() const { return config_; }

    Plan plan(const CellMask& mask) const;
    /// The plan of the cells these rectangles touch in a frame of that size.
    Plan plan(std::span<const VXPixelRect> rects, int64_t width, int64_t height) const;
    /// A mask of the configured cell with every given rectangle marked; rectangles with a side
    /// below 1 are ignored.
    CellMask mask(std::span<const VXPixelRect> rects, int64_t width, int64_t height) const;
    /// Merges the cheapest pairs while the waste is small or too many rectangles remain; an
    /// overlapping rectangle is absorbed into a merged union. Sorted by y, then x.
    std::vector<VXPixelRect> merge(std::vector<VXPixelRect> rects) const;

    /// The capture's dirty rectangles, in a coordinate space of `sourceSize`, as pixel
    /// rectangles of a width x height frame: scaled outwards to whole pixels and clamped to the
    /// frame. Rectangles that are empty, not finite or outside the frame are left out.
    static std::vector<VXPixelRect> normalize(std::span<const ScreenCapturer::Rect> rects,
                                              ScreenCapturer::Size sourceSize, int64_t width,
                                              int64_t height);

private:
    Config config_;
};

} // namespace vx
