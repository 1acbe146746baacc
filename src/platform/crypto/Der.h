#pragma once
// The few DER encoding rules our self-signed certificate needs. Writing only, definite lengths,
// every element built from already-encoded parts.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/Bytes.h"

namespace vx::DER {

/// Length octets: one byte below 128; otherwise 0x80 plus the count of length bytes, then the
/// length big-endian without leading zero bytes.
Bytes length(size_t n);

/// Tag, length of `content`, content.
Bytes tlv(uint8_t tag, ByteSpan content);

/// SEQUENCE (0x30) of the parts in order.
Bytes seq(std::initializer_list<ByteSpan> parts);

/// SET (0x31) of the parts in order (the caller gives them in DER order).
Bytes set(std::initializer_list<ByteSpan> parts);

/// INTEGER from big-endian unsigned bytes: leading zeros dropped, empty or zero becomes 0x00, a
/// 0x00 in front when the top bit is set.
Bytes integer(ByteSpan bigEndianUnsigned);

/// UTCTime (0x17) "YYMMDDHHMMSSZ" of a Unix time, in UTC on the Gregorian calendar.
Bytes utcTime(int64_t unixSeconds);

/// A certificate validity time: UTCTime for the years 1950 to 2049, GeneralizedTime (0x18)
/// "YYYYMMDDHHMMSSZ" outside them, where two year digits would name the wrong century.
Bytes validityTime(int64_t unixSeconds);

/// UTF8String (0x0C).
Bytes utf8String(std::string_view text);

/// OBJECT IDENTIFIER (0x06) from its already-encoded arcs.
Bytes oid(ByteSpan encodedArcs);

/// BIT STRING (0x03) of whole bytes: 0x00 (no unused bits), then the bytes.
Bytes bitString(ByteSpan bytes);

/// Context-specific constructed [n] EXPLICIT wrapper (tag 0xA0 + n).
Bytes explicitTag(uint8_t n, ByteSpan content);

} // namespace vx::DER
