#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace vx {

/// Lower-case hexadecimal of the bytes.
std::string hex(ByteSpan bytes);
/// Upper-case hexadecimal of the bytes.
std::string hexUpper(ByteSpan bytes);
/// Bytes of a hexadecimal text, either case. Odd length or any pair that is not two hex digits
/// gives nothing.
std::optional<Bytes> parseHex(std::string_view text);

}  // namespace vx
