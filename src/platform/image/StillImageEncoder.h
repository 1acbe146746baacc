#pragma once
// Still pictures written as JPEG (libjpeg-turbo, 4:2:0) or HEIC (libheif over x265), from packed
// 8-bit R,G,B rows, and the NV12-to-RGB step that feeds them. One encoder keeps its library
// handle between pictures; it is used from one thread at a time.
//
// HEIC pictures are written in a short-lived child process. x265 (Debian 12's 3.5) keeps part of
// every encoder it opens after closing it, about 18 KB at 640x360 and more for larger pictures,
// and libheif opens one per picture whatever handle it is given: in a long-running host that adds
// up without bound. In the child it ends with the picture. The child is a program of its own,
// started afresh: a fork of a host whose other threads may hold the allocator's locks could wait
// on them for ever.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/Bytes.h"
#include "base/NV12Image.h"

namespace vx {

/// Converts the `width` x `height` rectangle at (`x`, `y`) of `src` (even coordinates and sides,
/// inside the picture) to packed R,G,B bytes with the BT.709 video-range matrix.
void convertNV12ToRGB(const NV12Image& src, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint8_t* dst, size_t dstStride);

class StillImageEncoder {
public:
    enum class Format : uint8_t { jpeg, heic };

    /// Whether this system can write `format` at all (HEIC needs an HEVC encoder plugin).
    static bool canWrite(Format format);

    /// Where HEIC pictures are written. `childProcess` runs the vx-heic-writer program (named
    /// by VX_HEIC_WRITER, else found beside this program) for each picture, so that x265's leak
    /// ends with it; without that program the picture is written here. `inProcess` keeps x265's
    /// leak in this process; it is there for measurements and for the writer itself.
    enum class HEICWriter : uint8_t { childProcess, inProcess };

    /// What the writer program reads before the preset's bytes and the picture's packed rows.
    struct ChildRequest {
        int32_t width = 0, height = 0, quality = 0;
        uint32_t presetLength = 0;
        std::array<uint8_t, 20> encode() const;
        /// Empty for anything but a request of a sane size.
        static std::optional<ChildRequest> decode(std::span<const uint8_t, 20> header);
    };
    static constexpr size_t kChildHeaderSize = 20;
    /// The writer program this process runs, or empty when there is none.
    static std::string childWriterPath();

    /// `heicPreset` is the x265 speed preset ("ultrafast" ... "placebo"); empty keeps the
    /// library's default.
    explicit StillImageEncoder(Format format, std::string heicPreset = "ultrafast",
                               HEICWriter writer = HEICWriter::childProcess);
    ~StillImageEncoder();
    StillImageEncoder(const StillImageEncoder&) = delete;
    StillImageEncoder& operator=(const StillImageEncoder&) = delete;

    Format format() const { return format_; }

    /// The picture written at `quality` (0 to 100) into `out` (replacing its contents); false
    /// when the library refused it.
    bool encode(const uint8_t* rgb, size_t stride, int32_t width, int32_t height, int quality,
                Bytes& out);

private:
    bool encodeJPEG(const uint8_t* rgb, size_t stride, int32_t width, int32_t height, int quality,
                    Bytes& out);
    bool encodeHEIC(const uint8_t* rgb, size_t stride, int32_t width, int32_t height, int quality,
                    Bytes& out);
    bool encodeHEICInChild(const uint8_t* rgb, size_t stride, int32_t width, int32_t height,
                           int quality, Bytes& out);

    Format format_;
    std::string heicPreset_;
    HEICWriter heicWriter_;
    Bytes request_; // the writer's input, kept for its capacity
    void* jpeg_ = nullptr; // tjhandle
};

} // namespace vx
