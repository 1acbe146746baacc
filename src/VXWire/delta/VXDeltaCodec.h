#pragma once
// How a delta region carries its pixels: packed NV12 bytes as they are or compressed, a reference
// to a cached tile, or an instruction to copy from the base picture.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Bytes.h"

namespace vx {

class VXDeltaCodec {
public:
    enum Value : uint8_t { raw = 0, lz4 = 1, lzfse = 2, cachedRef = 3, copy = 4 };

    constexpr VXDeltaCodec(Value value = raw) : value_(value) {}
    constexpr operator Value() const { return value_; }
    constexpr uint8_t rawValue() const { return value_; }

    /// The codec of a raw value; nothing outside 0...4.
    static constexpr std::optional<VXDeltaCodec> fromRaw(uint8_t raw) {
        if (raw > copy) return std::nullopt;
        return VXDeltaCodec(static_cast<Value>(raw));
    }
    std::string_view name() const;

    /// (codec, payload) for packed NV12 bytes: the preferred codec's compressed form when the
    /// preference is lz4 or lzfse and that form is strictly smaller, else (raw, input). Failing
    /// compression is no error, raw is always legal.
    static std::pair<VXDeltaCodec, Bytes> encode(Bytes input, VXDeltaCodec preferring);

    /// The uncompressed bytes of a payload, which must be exactly `expected` long; nothing
    /// otherwise. Payloads of codecs that do not compress are returned as they are.
    static std::optional<Bytes> decode(ByteSpan payload, VXDeltaCodec codec, int64_t expected);

private:
    Value value_;
};

inline constexpr std::array<VXDeltaCodec, 5> vxDeltaCodecAllCases{
    VXDeltaCodec::raw, VXDeltaCodec::lz4, VXDeltaCodec::lzfse, VXDeltaCodec::cachedRef,
    VXDeltaCodec::copy};

} // namespace vx
