#pragma once
// Region-delta frames: the screen update sent instead of an H.264 frame when only parts of the
// picture changed. A little-endian 28-byte header, then per region a 20-byte header and its
// payload. The frame travels as the payload of a media frame with the delta flag.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "VXWire/delta/VXDeltaCodec.h"
#include "VXWire/session/VXPixelRect.h"
#include "base/Bytes.h"

namespace vx {

struct VXDeltaRegion {
    VXPixelRect rect;
    VXDeltaCodec codec = VXDeltaCodec::raw;
    /// FNV-1a 32 of the uncompressed packed NV12 bytes (of the tile for cachedRef); 0 for copy.
    uint32_t hash = 0;
    /// Stays compressed until decodedNV12() is asked.
    Bytes payload;

    VXDeltaRegion() = default;
    VXDeltaRegion(VXPixelRect rect, VXDeltaCodec codec, uint32_t hash, Bytes payload)
        : rect(rect), codec(codec), hash(hash), payload(std::move(payload)) {}
    /// A pixel region from the packed NV12 bytes of `rect`, compressed when the preferred codec
    /// makes them strictly smaller.
    VXDeltaRegion(VXPixelRect rect, Bytes nv12, VXDeltaCodec preferring);

    /// A region telling the receiver to take `to` from the base picture at (fromX, fromY); the
    /// source is clamped to 0...65535.
    static VXDeltaRegion copy(VXPixelRect to, int64_t fromX, int64_t fromY);
    /// The base picture's rectangle a copy region takes its pixels from; nothing for other codecs
    /// or a payload that is not exactly 4 bytes.
    std::optional<VXPixelRect> copySource() const;
    /// The packed NV12 bytes of a raw, lz4 or lzfse region; nothing when the payload does not
    /// decode to exactly the rectangle's byte count or the bytes do not match the hash.
    std::optional<Bytes> decodedNV12() const;

    bool operator==(const VXDeltaRegion&) const = default;
};

struct VXDeltaFrameError {
    /// In declaration order; the decoder's checks run in another order (see VXDeltaFrame::parse).
    enum class Kind : uint8_t {
        badRegion,
        unknownCodec,
        truncated,
        badVersion,
        badSize,
        badRegionCount,
        tooLarge,
        trailingBytes,
        reservedNonZero,
    };

    Kind kind = Kind::truncated;
    /// The region index for badRegion, the codec byte for unknownCodec; 0 otherwise.
    uint32_t value = 0;

    static constexpr VXDeltaFrameError badRegion(uint32_t index) {
        return {Kind::badRegion, index};
    }
    static constexpr VXDeltaFrameError unknownCodec(uint8_t codec) {
        return {Kind::unknownCodec, codec};
    }
    static constexpr VXDeltaFrameError truncated() { return {Kind::truncated, 0}; }
    static constexpr VXDeltaFrameError badVersion() { return {Kind::badVersion, 0}; }
    static constexpr VXDeltaFrameError badSize() { return {Kind::badSize, 0}; }
    static constexpr VXDeltaFrameError badRegionCount() { return {Kind::badRegionCount, 0}; }
    static constexpr VXDeltaFrameError tooLarge() { return {Kind::tooLarge, 0}; }
    static constexpr VXDeltaFrameError trailingBytes() { return {Kind::trailingBytes, 0}; }
    static constexpr VXDeltaFrameError reservedNonZero() { return {Kind::reservedNonZero, 0}; }

    bool operator==(const VXDeltaFrameError&) const = default;
};

/// The case name, with the region index or codec byte in parentheses: "badRegion(3)".
std::string describe(const VXDeltaFrameError& error);

struct VXDeltaFrame {
    using DecodeError = VXDeltaFrameError;

    struct Flag {
        /// The first delta frame after a full frame.
        static constexpr uint8_t chainStart = 1;
        /// Defined for the wire; senders leave them 0 and receivers ignore them.
        static constexpr uint8_t cursor = 2;
        static constexpr uint8_t priority = 4;
        /// The host accepts region NACKs from this device.
        static constexpr uint8_t regionNack = 8;
    };

    struct Limits {
        static constexpr size_t maxRegions = 64;
        static constexpr int64_t maxDimension = 8192;
        static constexpr size_t maxContainerBytes = 4194304;
    };

    static constexpr uint8_t version = 1;
    static constexpr size_t headerLength = 28;
    static constexpr size_t regionHeaderLength = 20;

    uint8_t flags = 0;
    uint32_t frameID = 0;
    uint32_t baseFrameID = 0;
    uint64_t captureTsUs = 0;
    int64_t width = 0;
    int64_t height = 0;
    /// The cell size of the sender's change detection; carried, not used by the receiver.
    int64_t tileSize = 0;
    /// Copy regions first, then pixels, then cached references: applied in order, every copy
    /// reads the untouched base picture.
    std::vector<VXDeltaRegion> regions;

    /// Sum of the regions' width x height.
    int64_t area() const;
    /// Sum of the payload lengths.
    size_t payloadBytes() const;
    size_t encodedLength() const;

    /// The wire bytes, fields clamped to their widths. Validates nothing: a frame breaking a
    /// limit encodes, and parse() refuses it.
    Bytes encode() const;

    /// Exactly one whole frame within the limits; compressed payloads stay compressed.
    static std::expected<VXDeltaFrame, VXDeltaFrameError> parse(ByteSpan bytes);

    bool operator==(const VXDeltaFrame&) const = default;
};

} // namespace vx
