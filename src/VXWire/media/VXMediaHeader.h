#pragma once
// The 20-byte little-endian header in front of every media datagram the host sends: one slice of
// an encoded frame (a data packet) or XOR parity over several slices of it (a parity packet).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/Bytes.h"

namespace vx {

struct VXMediaHeader {
    static constexpr size_t length = 20;

    // Flag bits.
    static constexpr uint8_t keyframe = 1;
    /// The frame carries the H.264 parameter sets.
    static constexpr uint8_t parameterSets = 2;
    /// A long-term reference frame.
    static constexpr uint8_t ltr = 4;
    /// Decoding can restart here after loss although it is not a keyframe.
    static constexpr uint8_t recovery = 8;
    /// A region-delta frame.
    static constexpr uint8_t delta = 16;
    /// A focus-layer still.
    static constexpr uint8_t focus = 32;
    /// An audio packet.
    static constexpr uint8_t audio = 64;
    /// Not a bit of its own: flags & resync non-zero means a receiver can restart decoding.
    static constexpr uint8_t resync = keyframe | recovery;

    // Stream identifiers used by the senders.
    static constexpr uint8_t videoStream = 0;
    static constexpr uint8_t focusStream = 1;
    static constexpr uint8_t audioStream = 2;

    uint8_t streamID = 0;
    uint8_t flags = 0;
    /// 0 ..< packetCount for data packets, packetCount ..< packetCount + fecCount for parity.
    uint16_t packetIndex = 0;
    /// Data packets of the frame, parity not counted; never 0 on the wire.
    uint16_t packetCount = 0;
    /// Wrapping frame number; for audio the packet sequence number.
    uint32_t frameID = 0;
    /// Capture time on the host's monotonic clock, µs.
    uint64_t captureTsUs = 0;
    /// Parity packets that follow the frame's data packets (0 = none).
    uint8_t fecCount = 0;
    uint8_t fecScheme = 0;

    /// The 20 header bytes, unchecked.
    Bytes encode() const;
    /// Writes the 20 header bytes at `out`, which must have room for them.
    void write(uint8_t* out) const;

    /// The header at the start of a whole datagram; bytes after it are ignored. Nothing when the
    /// datagram is shorter than the header, packetCount is 0 or packetIndex lies at or beyond
    /// packetCount + fecCount.
    static std::optional<VXMediaHeader> parse(ByteSpan datagram);

    bool isParity() const { return packetIndex >= packetCount; }

    bool operator==(const VXMediaHeader&) const = default;
};

} // namespace vx
