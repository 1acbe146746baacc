#pragma once
// H.264 access units (start-code form) to pictures, with libavcodec, one unit in and at most one
// picture out: low delay, slices side by side, nothing held back. A picture is kept as 8-bit 4:2:0
// planes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/Bytes.h"

namespace vx::device {

struct Picture {
    int width = 0;
    int height = 0;
    /// Full-size luma, then the two half-size chroma planes, rows packed.
    std::vector<uint8_t> y, cb, cr;

    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
};

class VideoDecoder {
public:
    static std::expected<std::unique_ptr<VideoDecoder>, std::string> create();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    /// Decodes one access unit into `out`: true when a picture came out, false when the unit
    /// gave none yet; the error is libavcodec's description of a unit it could not decode.
    std::expected<bool, std::string> decode(ByteSpan accessUnit, Picture& out);
    /// Forgets every reference (after a loss, before the next keyframe).
    void reset();

private:
    struct Impl;
    explicit VideoDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// Readies the thread that decodes for a stream of pictures of a size, a step at a time where the
/// thread would wait anyway: libavcodec's tables for each of a stream's first pictures are then
/// taken from memory already touched. Used on the decoding thread only.
class DecoderHeapWarmer {
public:
    DecoderHeapWarmer(int width, int height);
    ~DecoderHeapWarmer();
    DecoderHeapWarmer(const DecoderHeapWarmer&) = delete;
    DecoderHeapWarmer& operator=(const DecoderHeapWarmer&) = delete;

    /// Touches the next few megabytes; false once every one is touched and handed back to the
    /// heap.
    bool step();

private:
    void release();

    size_t left_;
    std::vector<void*> held_;
};

/// The picture as RGB with the BT.709 matrix in video range (Y 16-235, Cb/Cr 16-240), 8 bits a
/// sample, rows packed.
std::vector<uint8_t> toRGB(const Picture& picture);

/// Writes the picture as an RGB PNG at `path`, atomically (a reader never sees half a file).
std::expected<void, std::string> writePNG(const Picture& picture,
                                          const std::filesystem::path& path);

/// Reads an 8-bit RGB or RGBA PNG back as RGB (tests and checks).
std::expected<std::vector<uint8_t>, std::string> readPNG(const std::filesystem::path& path,
                                                         int& width, int& height);

} // namespace vx::device
