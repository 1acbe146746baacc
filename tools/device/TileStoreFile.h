#pragma once
// The device's tile store kept between runs: a magic, the count, then each tile's key, size and
// NV12 bytes (little-endian sizes). A run cut short leaves the previous file whole; a file that
// cannot be read back whole is ignored, never half restored.

#include <filesystem>

#include "VXMedia/VXTileStore.h"

namespace vx::device {

/// Writes every tile of `store` to `path` (its folder made when missing), aside and renamed, the
/// file private. A failure leaves what was there; the store is only a cache.
void saveTileStore(const VXTileStore& store, const std::filesystem::path& path);

/// What reading a saved store found.
enum class TileStoreRead : uint8_t { absent, unreadable, restored };

/// Puts the tiles saved at `path` into `store`, in their order of use.
TileStoreRead restoreTileStore(VXTileStore& store, const std::filesystem::path& path);

} // namespace vx::device
