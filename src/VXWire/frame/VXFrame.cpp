/*
 * Serialises frames and recovers them from a stream that arrives in arbitrary pieces. The decoder
 * keeps one buffer and a read offset: append adds bytes at the end, and next reads at the offset,
 * moving it on only once a whole frame has been copied out. Callers append a chunk, then call next
 * until it yields nothing or an error.
 */
#include "VXWire/frame/VXFrame.h"

#include <fmt/format.h>

namespace vx {

namespace {
// The consumed prefix is dropped only when it is both large and the larger part of the buffer,
// so a burst of small frames costs linear time instead of a move per frame.
constexpr size_t compactionThreshold = 65536;
} // namespace

Bytes VXFrame::encode() const {
    // Only the header is sized first; the payload is appended, not zero-filled and overwritten.
    Bytes out;
    out.reserve(headerLength + payload.size());
    out.resize(headerLength);
    uint8_t* p = out.data();
    p[0] = magic[0];
    p[1] = magic[1];
    p[2] = version;
    p[3] = rawValue(channel);
    storeBE16(p + 4, flags);
    // Must stay zero, since next refuses a header with either byte set.
    storeBE16(p + 6, 0);
    storeBE32(p + 8, seq);
    storeBE32(p + 12, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string describe(const VXFrameError& error) {
    switch (error.kind) {
    case VXFrameError::Kind::badMagic:
        return "badMagic";
    case VXFrameError::Kind::unsupportedVersion:
        return fmt::format("unsupportedVersion({})", error.value);
    case VXFrameError::Kind::unknownChannel:
        return fmt::format("unknownChannel({})", error.value);
    case VXFrameError::Kind::reservedNonZero:
        return "reservedNonZero";
    case VXFrameError::Kind::tooLarge:
        return fmt::format("tooLarge({})", error.value);
    }
    return "?";
}

void VXFrameDecoder::append(ByteSpan bytes) {
    // With 70000 bytes consumed, a buffer of 100000 is compacted (50000 < 70000), while one of
    // 200000 is left alone.
    if (start_ > compactionThreshold && buf_.size() / 2 < start_) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<VXFrame>, VXFrameError> VXFrameDecoder::next() {
    size_t available = buf_.size() - start_;
    if (available < VXFrame::headerLength) return std::nullopt;
    const uint8_t* h = buf_.data() + start_;
    if (h[0] != VXFrame::magic[0] || h[1] != VXFrame::magic[1])
        return std::unexpected(VXFrameError::badMagic());
    if (h[2] != VXFrame::wireMajor) return std::unexpected(VXFrameError::unsupportedVersion(h[2]));
    auto channel = vxChannel(h[3]);
    if (!channel) return std::unexpected(VXFrameError::unknownChannel(h[3]));
    if (h[6] != 0 || h[7] != 0) return std::unexpected(VXFrameError::reservedNonZero());
    uint16_t flags = loadBE16(h + 4);
    uint32_t seq = loadBE32(h + 8);
    uint32_t length = loadBE32(h + 12);
    if (length > maxPayload_) return std::unexpected(VXFrameError::tooLarge(length));
    // At least 16 bytes are present here, so the subtraction cannot wrap. For a 5-byte payload, 20
    // available bytes give 4 < 5: the call waits with the offset unmoved, and the next call reads
    // the header afresh.
    if (available - VXFrame::headerLength < length) return std::nullopt;

    VXFrame frame;
    frame.version = VXFrame::wireMajor;
    frame.channel = *channel;
    frame.flags = flags;
    frame.seq = seq;
    frame.payload.assign(h + VXFrame::headerLength, h + VXFrame::headerLength + length);
    start_ += VXFrame::headerLength + length;
    return frame;
}

} // namespace vx
