#pragma once
// The device's picture as raw NV12, for tests that compare it with the host's own conversion
// byte for byte: the luma rows, then the chroma rows with Cb and Cr interleaved, all packed, no
// header (as `ffmpeg -f rawvideo -pix_fmt nv12` reads it). The size is in the tool's output line.

#include <expected>
#include <filesystem>
#include <string>

#include "device/VideoDecoder.h"

namespace vx::device {

/// Writes the picture as NV12 at `path`, atomically.
std::expected<void, std::string> writeNV12(const Picture& picture,
                                           const std::filesystem::path& path);

/// Reads an NV12 dump of a `width` x `height` picture; a file of any other size is refused.
std::expected<Picture, std::string> readNV12(const std::filesystem::path& path, int width,
                                             int height);

} // namespace vx::device
