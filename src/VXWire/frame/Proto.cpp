/*
 * Reads and writes the protobuf wire format without a schema. The writer appends key and value
 * pairs to one growing buffer; the parser turns a buffer into a flat list of numbered values in
 * wire order, duplicates included. Lookups scan that list, and nested messages stay plain bytes
 * until sub() parses them on request. One malformed field fails the whole parse, so callers never
 * see a partial message.
 */
#include "VXWire/frame/Proto.h"

#include <fmt/format.h>

#include "base/Text.h"

namespace vx {

namespace {

constexpr uint8_t wireVarint = 0;
constexpr uint8_t wireFixed64 = 1;
constexpr uint8_t wireBytes = 2;
constexpr uint8_t wireFixed32 = 5;
// Nine groups of 7 bits hold 63 bits, so a full 64-bit value needs a tenth byte.
constexpr size_t maxVarintBytes = 10;

/// Reads one varint at p. Returns the position after it, or null when a byte with bit 7 set is
/// the last of the input or is the 10th byte. The 10th byte contributes only bit 63.
inline const uint8_t* readVarint(const uint8_t* p, const uint8_t* end, uint64_t& value) {
    uint64_t v = 0;
    for (size_t i = 0; i < maxVarintBytes; ++i) {
        if (p == end) return nullptr;
        uint8_t b = *p++;
        // Low groups come first: the bytes AC 02 give 44 + (2 << 7) = 300.
        v |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            value = v;
            return p;
        }
    }
    return nullptr;
}

} // namespace

std::string describe(const ProtoError& error) {
    switch (error.kind) {
    case ProtoError::Kind::truncated:
        return "truncated";
    case ProtoError::Kind::badWireType:
        return fmt::format("badWireType({})", error.wireType);
    }
    return "?";
}

std::string ProtoValue::string() const {
    return kind_ == Kind::bytes ? text::decodeLossy(ByteSpan(data_)) : "";
}

void ProtoWriter::varint(uint64_t value) {
    while (value >= 0x80) {
        // The narrowing cast keeps the low seven bits plus the continuation bit, so 300 is written
        // as AC, then 02.
        bytes_.push_back(uint8_t(value | 0x80));
        value >>= 7;
    }
    bytes_.push_back(uint8_t(value));
}

void ProtoWriter::key(int64_t field, uint8_t wireType) {
    assert(field >= 0 && "field numbers are never negative");
    // Field 2 with wire type 2 becomes (2 << 3) | 2 = 0x12.
    varint((uint64_t(field) << 3) | wireType);
}

void ProtoWriter::uint(int64_t field, uint64_t value, bool always) {
    // A left-out zero reads back as 0 through ProtoMessage::uint(); `always` is for fields whose
    // presence itself must show on the wire.
    if (value == 0 && !always) return;
    key(field, wireVarint);
    varint(value);
}

void ProtoWriter::boolean(int64_t field, bool value) {
    if (!value) return;
    key(field, wireVarint);
    bytes_.push_back(1);
}

void ProtoWriter::bytes(int64_t field, ByteSpan value, bool always) {
    if (value.empty() && !always) return;
    key(field, wireBytes);
    varint(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void ProtoWriter::string(int64_t field, std::string_view value) {
    bytes(field, ByteSpan(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

std::expected<ProtoMessage, ProtoError> ProtoMessage::parse(ByteSpan input) {
    ProtoMessage message;
    const uint8_t* p = input.data();
    const uint8_t* end = p + input.size();
    while (p < end) {
        uint64_t key;
        p = readVarint(p, end, key);
        // Must be tested before the next use, as readVarint signals failure through the position
        // itself.
        if (!p) return std::unexpected(ProtoError::truncated());
        auto field = static_cast<int64_t>(key >> 3);
        uint64_t type = key & 7;
        switch (type) {
        case wireVarint: {
            uint64_t v;
            p = readVarint(p, end, v);
            if (!p) return std::unexpected(ProtoError::truncated());
            message.fields.emplace_back(field, ProtoValue::varint(v));
            break;
        }
        case wireFixed64:
            // Measured as the distance left, so no pointer is formed beyond the input.
            if (end - p < 8) return std::unexpected(ProtoError::truncated());
            message.fields.emplace_back(field, ProtoValue::fixed64(loadLE64(p)));
            p += 8;
            break;
        case wireFixed32:
            if (end - p < 4) return std::unexpected(ProtoError::truncated());
            message.fields.emplace_back(field, ProtoValue::fixed32(loadLE32(p)));
            p += 4;
            break;
        case wireBytes: {
            uint64_t length;
            p = readVarint(p, end, length);
            // Compared as 64-bit against what is left, so no announced length can wrap.
            if (!p || length > uint64_t(end - p)) return std::unexpected(ProtoError::truncated());
            message.fields.emplace_back(field, ProtoValue::bytes(Bytes(p, p + length)));
            p += length;
            break;
        }
        default:
            // The remaining types, group markers among them, are refused rather than skipped,
            // because the parser has no length to skip by.
            return std::unexpected(ProtoError::badWireType(type));
        }
    }
    return message;
}

// The input is the content of a packed field: bare varints without keys. Empty input gives an
// empty list, while one cut-off value discards them all.
std::optional<std::vector<uint64_t>> ProtoMessage::packedVarints(ByteSpan input) {
    std::vector<uint64_t> values;
    const uint8_t* p = input.data();
    const uint8_t* end = p + input.size();
    while (p < end) {
        uint64_t v;
        p = readVarint(p, end, v);
        if (!p) return std::nullopt;
        values.push_back(v);
    }
    return values;
}

// The earliest occurrence wins when a field repeats; all() returns every one. The pointers lead
// into `fields` and die with it or when it is changed.
const ProtoValue* ProtoMessage::first(int64_t field) const {
    for (const auto& [number, value] : fields)
        if (number == field) return &value;
    return nullptr;
}

std::vector<const ProtoValue*> ProtoMessage::all(int64_t field) const {
    std::vector<const ProtoValue*> out;
    for (const auto& [number, value] : fields)
        if (number == field) out.push_back(&value);
    return out;
}

uint64_t ProtoMessage::uint(int64_t field) const {
    const ProtoValue* v = first(field);
    return v ? v->uint() : 0;
}

std::string ProtoMessage::string(int64_t field) const {
    const ProtoValue* v = first(field);
    return v ? v->string() : std::string();
}

// A view into this message, not a copy, so the message must outlive it. An absent field and an
// empty one look alike here.
ByteSpan ProtoMessage::data(int64_t field) const {
    const ProtoValue* v = first(field);
    return v ? ByteSpan(v->data()) : ByteSpan();
}

// Three outcomes to tell apart: an absent field is a success holding nothing, a field that is not
// bytes becomes an empty message, and bytes that do not parse are an error.
std::expected<std::optional<ProtoMessage>, ProtoError> ProtoMessage::sub(int64_t field) const {
    const ProtoValue* v = first(field);
    if (!v) return std::nullopt;
    if (v->kind() != ProtoValue::Kind::bytes) return ProtoMessage();
    auto parsed = parse(v->data());
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(*parsed);
}

std::optional<ProtoCarried> protoCarried(ByteSpan bytes, int64_t field) {
    auto outer = ProtoMessage::parse(bytes);
    if (!outer) return std::nullopt;
    auto body = outer->sub(field);
    // The first test covers a nested parse error, the second an absent field. An empty nested
    // message still counts as carried.
    if (!body || !*body) return std::nullopt;
    return ProtoCarried{outer->uint(1), std::move(**body)};
}

} // namespace vx
