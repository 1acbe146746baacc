#pragma once
// Interleaved XOR parity over the data datagrams of one frame: parity group j holds packets
// j, j+k, j+2k, ..., so a burst of up to k consecutive losses hits k different groups and each
// group can rebuild its one lost member.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "VXWire/media/VXMediaPacketizer.h"
#include "base/Bytes.h"

namespace vx::VXMediaFEC {

/// The fecScheme value of this scheme, the only one defined.
inline constexpr uint8_t xorInterleaved = 0;
/// Bytes a parity payload carries in front of its XOR block: the XOR of the group's lengths.
inline constexpr size_t parityOverhead = 2;
/// Most parity packets per frame (the range of the 8-bit fecCount).
inline constexpr int maxParity = 255;

/// Appends k = min(parity, data packets, 255, 65535 − data packets) parity datagrams to one
/// frame's data datagrams (in packet order, as the packetizer makes them) and marks every data
/// datagram with fecCount k. A parity datagram is `parityOverhead` bytes longer than the longest
/// data datagram of its group, so a sender that protects packetizes with its budget reduced by
/// that much. Leaves the list unchanged when it is empty, `parity` ≤ 0, the first datagram has no
/// header, a datagram is shorter than a header, or a payload is too long for the 16-bit length
/// XOR to restore (over 65535 bytes).
void protect(VXMediaPackets& datagrams, int parity);

/// Rebuilds the one lost payload of a parity group from the payloads (bytes after the header) of
/// every other member and the group's parity payload, replacing the contents of `out`. False
/// when the group is inconsistent: a parity payload under 2 bytes, a present payload longer than
/// the parity block, or a restored length the block cannot hold.
bool recover(std::span<const ByteSpan> present, ByteSpan parity, Bytes& out);

/// The same into a fresh buffer; nothing when the group is inconsistent.
std::optional<Bytes> recover(std::span<const ByteSpan> present, ByteSpan parity);

} // namespace vx::VXMediaFEC
