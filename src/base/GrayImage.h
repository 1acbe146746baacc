#pragma once
// An 8-bit grey picture without alpha: 0 is black, 255 white; rows top to bottom, no padding.

#include <cstdint>
#include <vector>

namespace vx {

struct GrayImage {
    int width = 0;
    int height = 0;
    /// width × height bytes, row after row.
    std::vector<uint8_t> pixels;

    uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    bool operator==(const GrayImage&) const = default;
};

} // namespace vx
