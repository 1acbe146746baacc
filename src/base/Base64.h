#pragma once
// Standard base64 (RFC 4648 section 4: A-Z, a-z, 0-9, "+", "/") with "=" padding.

#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace vx {

/// The bytes in padded standard base64, without line breaks.
std::string base64Encode(ByteSpan bytes);

/// The bytes of a padded standard base64 text, or nothing when the text is not exactly what
/// base64Encode writes: a length that is not a multiple of 4, a character outside the alphabet
/// (white space included), "=" anywhere but as the one or two last characters, or non-zero spare
/// bits before the padding. The empty text gives no bytes.
std::optional<Bytes> base64Decode(std::string_view text);

} // namespace vx
