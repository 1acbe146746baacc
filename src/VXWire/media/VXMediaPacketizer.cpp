/*
 * Splits an encoded frame into header-prefixed datagrams and keeps them in one byte buffer beside
 * a list of end offsets. A datagram's start is the previous end, so the two vectors must change
 * together. The packetizer writes both directly, while append grows them one datagram at a time.
 */
#include "VXWire/media/VXMediaPacketizer.h"

#include <algorithm>
#include <cstring>

namespace vx {

ByteSpan VXMediaPackets::payload(size_t i) const {
    ByteSpan d = (*this)[i];
    return d.size() <= VXMediaHeader::length ? ByteSpan{} : d.subspan(VXMediaHeader::length);
}

void VXMediaPackets::reserve(size_t bytes, size_t datagrams) {
    buf_.reserve(bytes);
    ends_.reserve(datagrams);
}

void VXMediaPackets::append(ByteSpan datagram) {
    size_t at = byteCount();
    // After clear() the buffer may still hold old bytes past byteCount(), so this can shrink as
    // well as grow. Growth may reallocate: `datagram` must not point into this object.
    buf_.resize(at + datagram.size());
    if (!datagram.empty()) std::memcpy(buf_.data() + at, datagram.data(), datagram.size());
    ends_.push_back(at + datagram.size());
}

bool VXMediaPackets::operator==(const VXMediaPackets& other) const {
    // Equal ends imply equal byte counts, so the second buffer is long enough; leftover bytes
    // beyond them are ignored.
    return ends_ == other.ends_ &&
           std::equal(buf_.begin(), buf_.begin() + std::ptrdiff_t(byteCount()), other.buf_.begin());
}

namespace VXMediaPacketizer {

bool packetize(uint8_t streamID, uint32_t frameID, uint64_t captureTsUs, uint8_t flags,
               ByteSpan frame, int64_t maxDatagram, VXMediaPackets& out) {
    auto& buf = VXMediaPacketsAccess::buffer(out);
    auto& ends = VXMediaPacketsAccess::ends(out);
    // Cleared before either refusal, so a false return leaves no datagrams from the previous
    // frame.
    ends.clear();
    if (maxDatagram <= int64_t(VXMediaHeader::length)) return false;
    const size_t room = size_t(maxDatagram) - VXMediaHeader::length;
    const size_t len = frame.size();
    // With maxDatagram 1200, room is 1180 and a 2500-byte frame needs 2 + 1 = 3 datagrams, ending
    // at 1200, 2400 and 2560.
    const size_t n = std::max<size_t>(1, len / room + (len % room != 0));
    if (n > 65535) return false;

    buf.resize(len + n * VXMediaHeader::length);
    ends.resize(n);
    VXMediaHeader header{.streamID = streamID,
                         .flags = flags,
                         .packetIndex = 0,
                         .packetCount = uint16_t(n),
                         .frameID = frameID,
                         .captureTsUs = captureTsUs};
    uint8_t* dst = buf.data();
    const uint8_t* src = frame.data();
    for (size_t i = 0; i < n; ++i) {
        header.packetIndex = uint16_t(i);
        header.write(dst);
        dst += VXMediaHeader::length;
        size_t take = std::min(room, len - i * room);
        if (take) std::memcpy(dst, src, take);
        src += take;
        dst += take;
        ends[i] = size_t(dst - buf.data());
    }
    return true;
}

std::optional<VXMediaPackets> packetize(uint8_t streamID, uint32_t frameID, uint64_t captureTsUs,
                                        uint8_t flags, ByteSpan frame, int64_t maxDatagram) {
    VXMediaPackets out;
    if (!packetize(streamID, frameID, captureTsUs, flags, frame, maxDatagram, out))
        return std::nullopt;
    return out;
}

} // namespace VXMediaPacketizer

} // namespace vx
