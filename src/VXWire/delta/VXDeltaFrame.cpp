/*
 * Builds, serialises and parses frames that update parts of a picture. A region is made from
 * pixels, which are hashed and then perhaps compressed, or from a copy origin; encode() appends
 * each region's header and payload after the frame header. parse() walks the same layout and
 * checks geometry and lengths as it goes, but neither decompresses nor verifies hashes. That
 * happens per region in decodedNV12(), so a parsed frame can still hold a region that fails to
 * decode.
 */
#include "VXWire/delta/VXDeltaFrame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "VXWire/media/VXNV12.h"
#include "VXWire/session/VXFNV1a.h"

namespace vx {

std::string describe(const VXDeltaFrameError& error) {
    using K = VXDeltaFrameError::Kind;
    switch (error.kind) {
    case K::badRegion:
        return fmt::format("badRegion({})", error.value);
    case K::unknownCodec:
        return fmt::format("unknownCodec({})", error.value);
    case K::truncated:
        return "truncated";
    case K::badVersion:
        return "badVersion";
    case K::badSize:
        return "badSize";
    case K::badRegionCount:
        return "badRegionCount";
    case K::tooLarge:
        return "tooLarge";
    case K::trailingBytes:
        return "trailingBytes";
    case K::reservedNonZero:
        return "reservedNonZero";
    }
    return "?";
}

// The hash is taken in the initialiser list because the body moves nv12 away; it covers the
// uncompressed bytes whichever codec is then chosen.
VXDeltaRegion::VXDeltaRegion(VXPixelRect rect, Bytes nv12, VXDeltaCodec preferring)
    : rect(rect), hash(VXFNV1a::hash32(nv12)) {
    auto [c, p] = VXDeltaCodec::encode(std::move(nv12), preferring);
    codec = c;
    payload = std::move(p);
}

VXDeltaRegion VXDeltaRegion::copy(VXPixelRect to, int64_t fromX, int64_t fromY) {
    Bytes p(4);
    storeLE16(p.data(), clampedU16(fromX));
    storeLE16(p.data() + 2, clampedU16(fromY));
    return VXDeltaRegion(to, VXDeltaCodec::copy, 0, std::move(p));
}

// Only the origin travels in the payload. The size comes from the destination, so a copy never
// scales.
std::optional<VXPixelRect> VXDeltaRegion::copySource() const {
    if (codec != VXDeltaCodec::copy || payload.size() != 4) return std::nullopt;
    return VXPixelRect{loadLE16(payload.data()), loadLE16(payload.data() + 2), rect.width,
                       rect.height};
}

std::optional<Bytes> VXDeltaRegion::decodedNV12() const {
    auto bytes = VXDeltaCodec::decode(payload, codec, VXNV12::byteCount(rect));
    // The hash catches damage that still unpacks to the right length.
    if (!bytes || VXFNV1a::hash32(*bytes) != hash) return std::nullopt;
    return bytes;
}

int64_t VXDeltaFrame::area() const {
    int64_t sum = 0;
    for (const auto& r : regions)
        sum += r.rect.area();
    return sum;
}

size_t VXDeltaFrame::payloadBytes() const {
    size_t sum = 0;
    for (const auto& r : regions)
        sum += r.payload.size();
    return sum;
}

// Two regions with payloads of 100 and 16 bytes take 28 + 2 x 20 + 116 = 184 bytes.
size_t VXDeltaFrame::encodedLength() const {
    return headerLength + regionHeaderLength * regions.size() + payloadBytes();
}

Bytes VXDeltaFrame::encode() const {
    // Headers are sized and zeroed as they are appended; payloads are copied straight in, so the
    // megabytes of pixels are written once and never zero-filled first.
    Bytes out;
    out.reserve(encodedLength());
    out.resize(headerLength);
    uint8_t* p = out.data();
    p[0] = version;
    p[1] = flags;
    // Saturates instead of wrapping: 65536 regions would otherwise be written as 0.
    storeLE16(p + 2, uint16_t(std::min<size_t>(regions.size(), 65535)));
    storeLE32(p + 4, frameID);
    storeLE32(p + 8, baseFrameID);
    storeLE64(p + 12, captureTsUs);
    storeLE16(p + 20, clampedU16(width));
    storeLE16(p + 22, clampedU16(height));
    storeLE16(p + 24, clampedU16(tileSize));
    // Bytes 26-27 and each region's reserved bytes stay 0 from the resize.
    for (const auto& r : regions) {
        // The header's place is kept as an offset and the pointer derived after the resize, so it
        // stays right even if the buffer moves.
        const size_t at = out.size();
        out.resize(at + regionHeaderLength);
        p = out.data() + at;
        storeLE16(p, clampedU16(r.rect.x));
        storeLE16(p + 2, clampedU16(r.rect.y));
        storeLE16(p + 4, clampedU16(r.rect.width));
        storeLE16(p + 6, clampedU16(r.rect.height));
        p[8] = r.codec.rawValue();
        storeLE32(p + 12, r.hash);
        storeLE32(p + 16, uint32_t(std::min<uint64_t>(r.payload.size(), 0xFFFFFFFFu)));
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
}

std::expected<VXDeltaFrame, VXDeltaFrameError> VXDeltaFrame::parse(ByteSpan bytes) {
    using E = VXDeltaFrameError;
    // Both size checks come before the first read; the second guarantees that all 28 header bytes
    // exist.
    if (bytes.size() > Limits::maxContainerBytes) return std::unexpected(E::tooLarge());
    if (bytes.size() < headerLength) return std::unexpected(E::truncated());
    const uint8_t* h = bytes.data();
    if (h[0] != version) return std::unexpected(E::badVersion());
    if (h[26] != 0 || h[27] != 0) return std::unexpected(E::reservedNonZero());
    const int64_t width = loadLE16(h + 20);
    const int64_t height = loadLE16(h + 22);
    // NV12 stores one chroma pair per 2 x 2 pixels, so sides must be even.
    auto goodSide = [](int64_t v) { return v % 2 == 0 && v >= 2 && v <= Limits::maxDimension; };
    if (!goodSide(width) || !goodSide(height)) return std::unexpected(E::badSize());
    const uint16_t count = loadLE16(h + 2);
    // Bounding the count here also keeps the reserve below to at most 64 regions.
    if (count == 0 || count > Limits::maxRegions) return std::unexpected(E::badRegionCount());

    VXDeltaFrame frame;
    frame.flags = h[1];
    frame.frameID = loadLE32(h + 4);
    frame.baseFrameID = loadLE32(h + 8);
    frame.captureTsUs = loadLE64(h + 12);
    frame.width = width;
    frame.height = height;
    frame.tileSize = loadLE16(h + 24);
    frame.regions.reserve(count);

    const int64_t frameArea = width * height;
    int64_t areaSum = 0;
    size_t at = headerLength;
    for (uint32_t i = 0; i < count; ++i) {
        // The offset never passes the end of the input, so this unsigned subtraction cannot wrap.
        if (bytes.size() - at < regionHeaderLength) return std::unexpected(E::truncated());
        const uint8_t* r = bytes.data() + at;
        auto codec = VXDeltaCodec::fromRaw(r[8]);
        if (!codec) return std::unexpected(E::unknownCodec(r[8]));
        if (r[9] != 0 || r[10] != 0 || r[11] != 0) return std::unexpected(E::reservedNonZero());
        const VXPixelRect rect{loadLE16(r), loadLE16(r + 2), loadLE16(r + 4), loadLE16(r + 6)};
        // OR-ing the four values tests them together, since one odd value sets the lowest bit: 4 |
        // 6 is even, 5 | 6 is odd.
        const bool even =
            (rect.x | rect.y | rect.width | rect.height) % 2 == 0 && rect.width && rect.height;
        if (!even || rect.maxX() > width || rect.maxY() > height)
            return std::unexpected(E::badRegion(i));
        areaSum += rect.area();
        // Caps the pixels all regions together may claim. In a 1920 x 1080 frame, a second
        // full-size region brings the sum to twice 2073600 and is refused as badRegion(1). Overlap
        // within the cap is not detected.
        if (areaSum > frameArea) return std::unexpected(E::badRegion(i));
        const uint32_t length = loadLE32(r + 16);
        at += regionHeaderLength;
        // Compared with what remains rather than added to the offset, and done before the payload
        // is touched.
        if (length > bytes.size() - at) return std::unexpected(E::truncated());
        const uint8_t* payload = bytes.data() + at;
        bool fits = true;
        // Codecs whose payload size is known in advance are checked here: a 64 x 64 raw region
        // must carry 4096 x 3 / 2 = 6144 bytes, a cached reference one 16-byte tile key.
        // Compressed sizes can only be judged when decoding.
        switch (*codec) {
        case VXDeltaCodec::raw:
            fits = length == uint64_t(VXNV12::byteCount(rect));
            break;
        case VXDeltaCodec::cachedRef:
            fits = length == 16;
            break;
        case VXDeltaCodec::copy: {
            if (length != 4) {
                fits = false;
                break;
            }
            const int64_t sx = loadLE16(payload);
            const int64_t sy = loadLE16(payload + 2);
            // The source obeys the same evenness and bounds as the destination, so the copy stays
            // inside a base picture of this frame's size.
            fits = sx % 2 == 0 && sy % 2 == 0 && sx + rect.width <= width &&
                   sy + rect.height <= height;
            break;
        }
        case VXDeltaCodec::lz4:
        case VXDeltaCodec::lzfse:
            break;
        }
        if (!fits) return std::unexpected(E::badRegion(i));
        frame.regions.emplace_back(rect, *codec, loadLE32(r + 12),
                                   Bytes(payload, payload + length));
        at += length;
    }
    // Bytes left after the last announced region make the whole frame invalid.
    if (at != bytes.size()) return std::unexpected(E::trailingBytes());
    return frame;
}

} // namespace vx
