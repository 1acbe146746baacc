#pragma once
// The protobuf wire format, hand-written: the writer produces unsigned varints and
// length-delimited fields only; the reader yields every field in wire order and leaves the
// meaning of each field to the message's own decoder, which reads leniently (first occurrence
// wins, a missing or mistyped field reads as zero or empty).

#include <cassert>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Bytes.h"

namespace vx {

struct ProtoError {
    enum class Kind : uint8_t { badWireType, truncated };

    Kind kind = Kind::truncated;
    /// The wire type found (3, 4, 6 or 7) for badWireType; 0 otherwise.
    uint64_t wireType = 0;

    static constexpr ProtoError badWireType(uint64_t type) { return {Kind::badWireType, type}; }
    static constexpr ProtoError truncated() { return {Kind::truncated, 0}; }

    bool operator==(const ProtoError&) const = default;
};

/// "truncated" or "badWireType(3)".
std::string describe(const ProtoError& error);

/// One field's value.
class ProtoValue {
public:
    enum class Kind : uint8_t { varint, bytes, fixed32, fixed64 };

    static ProtoValue varint(uint64_t v) { return ProtoValue(Kind::varint, v, {}); }
    static ProtoValue bytes(Bytes b) { return ProtoValue(Kind::bytes, 0, std::move(b)); }
    static ProtoValue fixed32(uint32_t v) { return ProtoValue(Kind::fixed32, v, {}); }
    static ProtoValue fixed64(uint64_t v) { return ProtoValue(Kind::fixed64, v, {}); }

    Kind kind() const { return kind_; }

    /// The bytes of a length-delimited value; empty for the other kinds.
    const Bytes& data() const { return data_; }
    /// Moves the bytes of a length-delimited value out (leaving them empty), so that a large
    /// payload is not copied a second time.
    Bytes takeData() { return std::move(data_); }
    /// A length-delimited value as UTF-8, each invalid sequence replaced by U+FFFD; empty for
    /// the other kinds.
    std::string string() const;
    /// The value of a varint; 0 for every other kind, fixed ones included.
    uint64_t uint() const { return kind_ == Kind::varint ? number_ : 0; }
    /// The number held by a varint, fixed32 or fixed64 value.
    uint64_t number() const { return number_; }

    bool operator==(const ProtoValue&) const = default;

private:
    ProtoValue(Kind kind, uint64_t number, Bytes data)
        : kind_(kind), number_(number), data_(std::move(data)) {}

    Kind kind_;
    uint64_t number_;
    Bytes data_;
};

/// Appends fields to a message. Zero, false and empty values are omitted unless asked for;
/// nested messages are always written.
class ProtoWriter {
public:
    ProtoWriter() = default;

    void uint(int64_t field, uint64_t value, bool always = false);
    /// Only true is written, as the varint 1.
    void boolean(int64_t field, bool value);
    void bytes(int64_t field, ByteSpan value, bool always = false);
    /// UTF-8 text; the empty text is never written.
    void string(int64_t field, std::string_view value);
    /// A nested message filled by `fill` on a fresh writer; written even when empty.
    template <typename Fill> void message(int64_t field, Fill&& fill) {
        ProtoWriter nested;
        std::forward<Fill>(fill)(nested);
        bytes(field, nested.bytes_, true);
    }

    const Bytes& bytes() const { return bytes_; }
    Bytes take() { return std::move(bytes_); }

private:
    void key(int64_t field, uint8_t wireType);
    void varint(uint64_t value);

    Bytes bytes_;
};

/// A parsed message: every field in wire order, repeated occurrences kept.
class ProtoMessage {
public:
    using Field = std::pair<int64_t, ProtoValue>;

    ProtoMessage() = default;
    explicit ProtoMessage(std::vector<Field> fields) : fields(std::move(fields)) {}

    /// Parses the whole input; the first malformed element fails it all.
    static std::expected<ProtoMessage, ProtoError> parse(ByteSpan input);

    /// A packed run of varints; nothing when one is cut off or longer than 10 bytes.
    static std::optional<std::vector<uint64_t>> packedVarints(ByteSpan input);

    /// The first occurrence, or null.
    const ProtoValue* first(int64_t field) const;
    /// Every occurrence, in wire order.
    std::vector<const ProtoValue*> all(int64_t field) const;
    bool has(int64_t field) const { return first(field) != nullptr; }

    /// The first occurrence when it is a varint, else 0.
    uint64_t uint(int64_t field) const;
    /// Whether the first occurrence is a non-zero varint.
    bool boolean(int64_t field) const { return uint(field) != 0; }
    /// The first occurrence as lossy UTF-8 when it is length-delimited, else empty.
    std::string string(int64_t field) const;
    /// The bytes of the first occurrence when it is length-delimited, else empty.
    ByteSpan data(int64_t field) const;
    /// Nothing when the field is absent; the parse of its first occurrence when that is
    /// length-delimited (failing when malformed); an empty message for another wire type.
    std::expected<std::optional<ProtoMessage>, ProtoError> sub(int64_t field) const;

    bool operator==(const ProtoMessage&) const = default;

    std::vector<Field> fields;
};

/// The framing of every control message, requests and host answers alike: the request
/// identifier as field 1 (left out when 0), then `field` holding the nested message that `fill`
/// writes (written even when empty).
template <typename Fill> Bytes protoCarrier(uint64_t requestID, int64_t field, Fill&& fill) {
    ProtoWriter w;
    w.uint(1, requestID);
    w.message(field, std::forward<Fill>(fill));
    return w.take();
}

/// What a control message carries in one of its fields.
struct ProtoCarried {
    /// Field 1 of the message when it is a varint, else 0.
    uint64_t requestID = 0;
    /// The parse of the field's first occurrence; empty when that is not length-delimited.
    ProtoMessage body;
};

/// The content of `field` of a control message: nothing when the bytes are not protobuf, the
/// field is absent or its content does not parse.
std::optional<ProtoCarried> protoCarried(ByteSpan bytes, int64_t field);

} // namespace vx
