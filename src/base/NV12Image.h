#pragma once
// Pictures in NV12 (bi-planar 4:2:0): a full-size luma plane and a half-size plane of interleaved
// Cb,Cr pairs, video range. Frames travel from capture through change detection and encoding as
// shared references to pooled pictures, so the pipeline neither copies nor allocates pixels.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vx {

class NV12Image {
public:
    /// A picture of `width` x `height` pixels (odd sizes round the chroma plane up), contents
    /// unspecified. `slot` is its place in a pool, 0 for a standalone picture.
    NV12Image(int32_t width, int32_t height, uint32_t slot = 0);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    /// Width and height of the chroma plane in Cb,Cr pairs.
    int32_t chromaWidth() const { return (width_ + 1) / 2; }
    int32_t chromaHeight() const { return (height_ + 1) / 2; }

    uint8_t* y() { return data_.get(); }
    const uint8_t* y() const { return data_.get(); }
    size_t yStride() const { return yStride_; }
    uint8_t* uv() { return data_.get() + uvOffset_; }
    const uint8_t* uv() const { return data_.get() + uvOffset_; }
    size_t uvStride() const { return uvStride_; }

    /// The picture's place in its pool (0 ..< capacity): producers keep per-picture state by it.
    uint32_t slot() const { return slot_; }

    /// What differs from the previous picture of the same capture, for consumers that can save
    /// work on the rest. Whoever fills the picture sets it; a picture with `capture` 0 says
    /// nothing.
    struct Changes {
        struct Area {
            int32_t x = 0, y = 0, width = 0, height = 0; // in pixels
        };
        uint64_t capture = 0;    // the capture that filled the picture, unique in the process
        uint64_t sequence = 0;   // the picture's number in that capture, from 1
        std::vector<Area> areas; // outside them the picture equals its predecessor
    };
    Changes& changes() { return changes_; }
    const Changes& changes() const { return changes_; }

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    int32_t width_;
    int32_t height_;
    uint32_t slot_;
    size_t yStride_;
    size_t uvStride_;
    size_t uvOffset_;
    std::unique_ptr<uint8_t[], Free> data_;
    Changes changes_;
};

/// A fixed set of equally sized pictures. `acquire` lends one out; it comes back by itself when
/// the last reference to it is dropped, even after the pool itself is gone.
class NV12Pool {
public:
    NV12Pool(int32_t width, int32_t height, uint32_t capacity);
    ~NV12Pool();
    NV12Pool(const NV12Pool&) = delete;
    NV12Pool& operator=(const NV12Pool&) = delete;

    /// A free picture, or null when every picture is held.
    std::shared_ptr<NV12Image> acquire();

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    uint32_t capacity() const { return capacity_; }
    /// Pictures not lent out right now.
    uint32_t available() const;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::unique_ptr<NV12Image>> free;
    };
    int32_t width_;
    int32_t height_;
    uint32_t capacity_;
    std::shared_ptr<Shared> shared_;
};

} // namespace vx
