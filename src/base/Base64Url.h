#pragma once
// Base64url (the URL-safe alphabet: A-Z, a-z, 0-9, "-", "_") without "=" padding.

#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace vx {

/// The bytes in base64url without padding: a final group of 1 or 2 bytes gives 2 or 3
/// characters.
std::string base64urlEncode(ByteSpan bytes);

/// The bytes of an unpadded base64url text, or nothing when the text is not in exactly the form
/// base64urlEncode writes: a length of 4k + 1, any character outside the alphabet ("=" and white
/// space included) or non-zero spare bits in a final group of 2 or 3 characters. The empty text
/// gives no bytes.
std::optional<Bytes> base64urlDecode(std::string_view text);

} // namespace vx
