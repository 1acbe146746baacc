/*
 * Converts integers to and from bytes in either order, and builds two classes on that: ByteReader
 * walks bytes it does not own, ByteWriter grows a vector it does. Their multi-byte integer calls
 * go through one private template each, which checks or makes the room before handing a pointer to
 * a load or store helper. The helpers work byte by byte, so neither the machine's byte order nor
 * alignment matters. A value comes back intact only if it is read with the width and order it was
 * written in.
 */
#pragma once
// Little- and big-endian byte access. The unchecked load/store helpers are for hot paths whose
// caller has already checked the length; ByteReader checks every read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vx {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline uint16_t loadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t loadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t loadLE64(const uint8_t* p) {
    return uint64_t(loadLE32(p)) | (uint64_t(loadLE32(p + 4)) << 32);
}
inline uint16_t loadBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
inline uint32_t loadBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t loadBE64(const uint8_t* p) {
    return (uint64_t(loadBE32(p)) << 32) | uint64_t(loadBE32(p + 4));
}
inline void storeLE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void storeLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void storeLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void storeBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void storeBE32(uint8_t* p, uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void storeBE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

/// Bounds-checked sequential reader over borrowed bytes. A failed read returns nothing and
/// leaves the position unchanged.
class ByteReader {
public:
    explicit ByteReader(ByteSpan data) : data_(data) {}

    size_t position() const { return pos_; }
    // Cannot wrap below zero, because each advance of pos_ is checked against this value first.
    size_t remaining() const { return data_.size() - pos_; }
    bool atEnd() const { return pos_ == data_.size(); }
    // Does not advance the position, unlike bytes().
    ByteSpan rest() const { return data_.subspan(pos_); }

    std::optional<uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<uint16_t> u16le() { return read<uint16_t>(2, loadLE16); }
    std::optional<uint32_t> u32le() { return read<uint32_t>(4, loadLE32); }
    std::optional<uint64_t> u64le() { return read<uint64_t>(8, loadLE64); }
    std::optional<uint16_t> u16be() { return read<uint16_t>(2, loadBE16); }
    std::optional<uint32_t> u32be() { return read<uint32_t>(4, loadBE32); }
    std::optional<uint64_t> u64be() { return read<uint64_t>(8, loadBE64); }

    /// The next n bytes, borrowed from the input.
    std::optional<ByteSpan> bytes(size_t n) {
        // Comparing n with what remains, instead of pos_ + n with the size, keeps a huge n from
        // wrapping round and passing the check.
        if (remaining() < n) return std::nullopt;
        ByteSpan out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    bool skip(size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

private:
    // The width n must equal the number of bytes that load touches, since the bounds check relies
    // on n alone.
    template <typename T, typename F>
    std::optional<T> read(size_t n, F load) {
        if (remaining() < n) return std::nullopt;
        T v = load(data_.data() + pos_);
        pos_ += n;
        return v;
    }

    // Borrowed: the underlying bytes must outlive the reader and the spans it hands out.
    ByteSpan data_;
    size_t pos_ = 0;
};

/// Appending writer. Reserve up front on hot paths.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(size_t reserve) { out_.reserve(reserve); }

    void u8(uint8_t v) { out_.push_back(v); }
    void u16le(uint16_t v) { put(2, v, storeLE16); }
    void u32le(uint32_t v) { put(4, v, storeLE32); }
    void u64le(uint64_t v) { put(8, v, storeLE64); }
    void u16be(uint16_t v) { put(2, v, storeBE16); }
    void u32be(uint32_t v) { put(4, v, storeBE32); }
    void u64be(uint64_t v) { put(8, v, storeBE64); }
    // The span must not view this writer's own buffer, because growing the vector can move the
    // bytes being copied.
    void bytes(ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // Adds the characters alone, with no length or terminator, so the format around them must mark
    // where the text ends.
    void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void zeros(size_t n) { out_.resize(out_.size() + n, 0); }

    size_t size() const { return out_.size(); }
    const Bytes& data() const { return out_; }
    // Moves the buffer out without a copy and leaves the writer empty; the reserved capacity goes
    // with it.
    Bytes take() { return std::move(out_); }

private:
    template <typename T, typename F>
    void put(size_t n, T v, F store) {
        // The offset is noted before the resize and the pointer formed after it, since the resize
        // may reallocate. With 3 bytes present, a u32 goes to offsets 3 to 6.
        size_t at = out_.size();
        out_.resize(at + n);
        store(out_.data() + at, v);
    }

    Bytes out_;
};

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A view, not a copy as in bytesOf: it is valid only while the bytes are, and it is not
// zero-terminated.
inline std::string_view textOf(ByteSpan b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vx
