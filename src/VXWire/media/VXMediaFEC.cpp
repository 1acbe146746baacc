/*
 * Builds and uses XOR parity for one frame. protect() grows the packet list's shared buffer once,
 * writes the parity headers, then folds each data payload into its group's block in a single pass;
 * recover() folds the surviving payloads into the parity block so that only the lost one remains.
 * Shorter payloads count as padded with zeros, and the XOR of the lengths tells how long the lost
 * one was.
 */
#include "VXWire/media/VXMediaFEC.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vx::VXMediaFEC {
namespace {

// XOR a machine word at a time; the 32-byte blocks let the compiler use vector registers.
void xorInto(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t n) {
    // Words go through memcpy because payloads need not be aligned for 64-bit access.
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t a[4], b[4];
        std::memcpy(a, dst + i, 32);
        std::memcpy(b, src + i, 32);
        for (int w = 0; w < 4; ++w)
            a[w] ^= b[w];
        std::memcpy(dst + i, a, 32);
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i)
        dst[i] ^= src[i];
}

} // namespace

void protect(VXMediaPackets& datagrams, int parity) {
    const size_t n = datagrams.size();
    if (n == 0 || parity <= 0 || n >= 65535) return;
    auto first = VXMediaHeader::parse(datagrams[0]);
    if (!first) return;
    // The parity packet index n + j is 16-bit.
    const size_t k = std::min({size_t(parity), n, size_t(maxParity), 65535 - n});

    std::array<uint32_t, maxParity> groupLength{};
    // Every refusal happens in this loop or above it, before the list is touched, so no frame is
    // left half marked.
    for (size_t i = 0; i < n; ++i) {
        size_t size = datagrams[i].size();
        if (size < VXMediaHeader::length || size - VXMediaHeader::length > 65535) return;
        uint32_t& longest = groupLength[i % k];
        longest = std::max(longest, uint32_t(size - VXMediaHeader::length));
    }

    auto& buf = VXMediaPacketsAccess::buffer(datagrams);
    auto& ends = VXMediaPacketsAccess::ends(datagrams);
    const size_t dataBytes = ends.back();
    size_t parityBytes = 0;
    for (size_t j = 0; j < k; ++j)
        parityBytes += VXMediaHeader::length + parityOverhead + groupLength[j];
    buf.resize(dataBytes + parityBytes);
    ends.reserve(n + k);

    // Resizing may move the bytes, so pointers into the buffer are taken only after it.
    uint8_t* base = buf.data();
    std::array<uint8_t*, maxParity> block{}; // each group's XOR block
    VXMediaHeader header = *first;
    header.fecCount = uint8_t(k);
    header.fecScheme = xorInterleaved;
    size_t at = dataBytes;
    for (size_t j = 0; j < k; ++j) {
        header.packetIndex = uint16_t(n + j);
        header.write(base + at);
        block[j] = base + at + VXMediaHeader::length + parityOverhead;
        at += VXMediaHeader::length + parityOverhead + groupLength[j];
        ends.push_back(at);
    }

    // One pass over the frame in packet order; the k blocks being built stay in cache.
    std::array<uint16_t, maxParity> lengthXor{};
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* d = base + start;
        const size_t len = ends[i] - start - VXMediaHeader::length;
        start = ends[i];
        // Bytes 6 and 7 are fecCount and fecScheme in the media header.
        d[6] = uint8_t(k);
        d[7] = xorInterleaved;
        const size_t j = i % k;
        const uint8_t* payload = d + VXMediaHeader::length;
        // The first k packets start their blocks by copying and zeroing the tail, as later members
        // may be longer. With k = 2, packets 0 and 1 start the blocks and packet 2 is XORed into
        // block 0.
        if (i < k) {
            if (len) std::memcpy(block[j], payload, len);
            std::memset(block[j] + len, 0, groupLength[j] - len);
        } else {
            xorInto(block[j], payload, len);
        }
        lengthXor[j] ^= uint16_t(len);
    }
    for (size_t j = 0; j < k; ++j)
        storeLE16(block[j] - parityOverhead, lengthXor[j]);
}

bool recover(std::span<const ByteSpan> present, ByteSpan parity, Bytes& out) {
    out.clear();
    if (parity.size() < parityOverhead) return false;
    uint16_t length = loadLE16(parity.data());
    ByteSpan block = parity.subspan(parityOverhead);
    for (ByteSpan p : present) {
        if (p.size() > block.size()) return false;
        // Members of 5 and 3 bytes store 5 ^ 3 = 6; with the 3-byte one present, 6 ^ 3 = 5 is the
        // lost length.
        length ^= uint16_t(p.size());
    }
    if (block.size() < length) return false;
    out.assign(block.begin(), block.begin() + length);
    // Only the first `length` bytes are wanted; the rest of each member cannot change them.
    for (ByteSpan p : present)
        xorInto(out.data(), p.data(), std::min<size_t>(p.size(), length));
    return true;
}

std::optional<Bytes> recover(std::span<const ByteSpan> present, ByteSpan parity) {
    Bytes out;
    if (!recover(present, parity, out)) return std::nullopt;
    return out;
}

} // namespace vx::VXMediaFEC
