#pragma once
// Cutting one encoded frame into media datagrams. The datagrams of a frame live back to back in
// one buffer that a sender keeps and refills frame after frame, so packetizing and adding parity
// cost no allocation once the buffer has grown to the largest frame.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "VXWire/media/VXMediaHeader.h"
#include "base/Bytes.h"

namespace vx {

/// The datagrams of one frame, in packet order, stored contiguously.
class VXMediaPackets {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ByteSpan;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        ByteSpan operator*() const { return (*owner_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator&) const = default;

    private:
        friend class VXMediaPackets;
        Iterator(const VXMediaPackets* owner, size_t index) : owner_(owner), index_(index) {}
        const VXMediaPackets* owner_ = nullptr;
        size_t index_ = 0;
    };

    VXMediaPackets() = default;

    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    /// Datagram i, header included.
    ByteSpan operator[](size_t i) const { return {buf_.data() + start(i), ends_[i] - start(i)}; }
    /// The bytes of datagram i after its header; empty for a datagram no longer than a header.
    ByteSpan payload(size_t i) const;
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }
    /// Total bytes of all datagrams.
    size_t byteCount() const { return ends_.empty() ? 0 : ends_.back(); }

    /// Forgets every datagram and keeps the memory for the next frame.
    void clear() { ends_.clear(); }
    /// Room for `bytes` datagram bytes in `datagrams` datagrams without reallocating.
    void reserve(size_t bytes, size_t datagrams);
    /// Appends a copy of one datagram.
    void append(ByteSpan datagram);

    bool operator==(const VXMediaPackets& other) const;

private:
    friend struct VXMediaPacketsAccess;

    // Bytes are left uninitialised on growth: every byte is written before a datagram exposes
    // it, and zero-filling a megabyte frame first would double the work.
    template <typename T> struct Uninit : std::allocator<T> {
        template <typename U> struct rebind { using other = Uninit<U>; };
        Uninit() = default;
        template <typename U> Uninit(const Uninit<U>&) noexcept {}
        template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    };

    size_t start(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

    std::vector<uint8_t, Uninit<uint8_t>> buf_;
    std::vector<size_t> ends_;
};

/// Direct access to the storage, for the packetizer and the parity code only.
struct VXMediaPacketsAccess {
    static auto& buffer(VXMediaPackets& p) { return p.buf_; }
    static auto& ends(VXMediaPackets& p) { return p.ends_; }
};

namespace VXMediaPacketizer {

/// Cuts `frame` into data datagrams of at most `maxDatagram` bytes, replacing the contents of
/// `out`: each carries the header {streamID, flags, its index, the count, frameID, captureTsUs,
/// no parity} and the next slice of the frame; all but the last are exactly `maxDatagram` long.
/// An empty frame gives one bare header. Refuses (false, `out` emptied) when `maxDatagram` is 20
/// or less or the frame would need more than 65535 datagrams, whose 16-bit count would wrap.
bool packetize(uint8_t streamID, uint32_t frameID, uint64_t captureTsUs, uint8_t flags,
               ByteSpan frame, int64_t maxDatagram, VXMediaPackets& out);

/// The same into a fresh list; nothing when refused.
std::optional<VXMediaPackets> packetize(uint8_t streamID, uint32_t frameID, uint64_t captureTsUs,
                                        uint8_t flags, ByteSpan frame, int64_t maxDatagram);

} // namespace VXMediaPacketizer

} // namespace vx
