#pragma once
// A delta frame written into the device's picture: copies (a scroll's rows moved) read the picture
// as it was before the frame; pixel regions come decoded from the frame itself or, when the tile
// cache resolved the frame, from the resolver's bytes. Regions are placed on even coordinates
// inside the picture, or the frame is refused.

#include <cstdint>
#include <functional>

#include "VXMedia/VXTileStore.h"
#include "VXWire/delta/VXDeltaFrame.h"
#include "device/VideoDecoder.h"

namespace vx::device {

/// Writes the regions of `frame` into `picture`; `resolved` is the tile cache's outcome for it
/// (absent: no cache). `copied` is told of each copy region, with the rows it moved the content
/// up. False when a region cannot be decoded or placed: the regions before it stay written.
bool paintDelta(Picture& picture, const VXDeltaFrame& frame,
                const VXTileCacheResolver::Outcome* resolved,
                const std::function<void(int64_t shift)>& copied);

} // namespace vx::device
