#pragma once
// The host's generic answers to control requests: ok, error and the display list. An answer
// repeats the request's identifier in field 1 (left out when 0) and names its kind by the field
// that holds its body: 2 error, 10 display list, 11 ok.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VXWire/session/VXDisplay.h"
#include "base/Bytes.h"

namespace vx {

/// The raw value is the wire value; 5 and 6 are not assigned.
enum class VXRpcErrorCode : uint64_t {
    unspecified = 0,
    invalidArgument = 1,
    unauthenticated = 2,
    permissionDenied = 3,
    notFound = 4,
    unimplemented = 7,
    unavailable = 8,
    resourceExhausted = 9,
    internalError = 10,
};

constexpr uint64_t rawValue(VXRpcErrorCode code) {
    return static_cast<uint64_t>(code);
}

/// The code of a wire value; nothing for 5, 6 and anything above 10.
constexpr std::optional<VXRpcErrorCode> vxRpcErrorCode(uint64_t raw) {
    if (raw > 10 || raw == 5 || raw == 6) return std::nullopt;
    return static_cast<VXRpcErrorCode>(raw);
}

namespace VXRpc {

/// Error messages are cut to this many characters (grapheme clusters) on both sides.
inline constexpr size_t maxErrorMessageCharacters = 512;

Bytes okResponse(uint64_t requestID);
/// The request identifier of an ok answer (0 when missing); nothing when the bytes are not
/// protobuf or hold no field 11.
std::optional<uint64_t> parseOk(ByteSpan bytes);

/// The body {1 code, 2 message cut to 512 characters, 3 retryable}, each left out when
/// unspecified, empty or false.
Bytes errorResponse(uint64_t requestID, VXRpcErrorCode code, std::string_view message,
                    bool retryable);

struct ErrorResponse {
    uint64_t requestID = 0;
    /// Unassigned wire values read as unspecified.
    VXRpcErrorCode code = VXRpcErrorCode::unspecified;
    /// At most 512 characters.
    std::string message;

    bool operator==(const ErrorResponse&) const = default;
};

/// Nothing when the bytes or the body of field 2 are not protobuf, or there is no field 2. The
/// retryable flag is not read.
std::optional<ErrorResponse> parseError(ByteSpan bytes);

/// Field 10 holding one entry (field 1) per display in the given order; written even when empty.
Bytes listDisplaysResponse(uint64_t requestID, std::span<const VXDisplay> displays);
/// The displays in wire order, entries that are not protobuf skipped; nothing when the bytes or
/// the list body are not protobuf, or there is no field 10.
std::optional<std::vector<VXDisplay>> parseListDisplays(ByteSpan bytes);

} // namespace VXRpc

} // namespace vx
