/*
 * Builds the host's answers to control requests and reads them back. Each answer carries the
 * request identifier in field 1 and its outcome in a field of its own, so a reader recognises the
 * kind of answer by which field is present. Each parser looks for its own field alone and returns
 * nothing when it is missing, which lets a caller try them in turn.
 */
#include "VXWire/frame/VXRpcResponse.h"

#include "VXWire/frame/Proto.h"
#include "base/Text.h"

namespace vx::VXRpc {

namespace {

constexpr int64_t requestIDField = 1;
constexpr int64_t errorField = 2;
constexpr int64_t displaysField = 10;
constexpr int64_t okField = 11;

} // namespace

Bytes okResponse(uint64_t requestID) {
    ProtoWriter w;
    w.uint(requestIDField, requestID);
    w.bytes(okField, {}, true);
    return w.take();
}

std::optional<uint64_t> parseOk(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    // Presence alone decides: the content and wire type of the field are not examined.
    if (!m || !m->has(okField)) return std::nullopt;
    return m->uint(requestIDField);
}

Bytes errorResponse(uint64_t requestID, VXRpcErrorCode code, std::string_view message,
                    bool retryable) {
    ProtoWriter w;
    w.uint(requestIDField, requestID);
    w.message(errorField, [&](ProtoWriter& body) {
        body.uint(1, rawValue(code));
        body.string(2, text::prefixCharacters(message, maxErrorMessageCharacters));
        body.boolean(3, retryable);
    });
    return w.take();
}

std::optional<ErrorResponse> parseError(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    if (!m) return std::nullopt;
    auto body = m->sub(errorField);
    if (!body || !*body) return std::nullopt;
    std::string message = (*body)->string(2);
    // The cut is applied again on reading because the sender may not have made it. The prefix is
    // used only for its byte length, which is computed before the string shrinks.
    message.resize(text::prefixCharacters(message, maxErrorMessageCharacters).size());
    // An error code without a known case becomes unspecified, so the answer is still reported as
    // an error.
    return ErrorResponse{m->uint(requestIDField),
                         vxRpcErrorCode((*body)->uint(1)).value_or(VXRpcErrorCode::unspecified),
                         std::move(message)};
}

Bytes listDisplaysResponse(uint64_t requestID, std::span<const VXDisplay> displays) {
    ProtoWriter w;
    w.uint(requestIDField, requestID);
    // The list is written even without displays, so parseListDisplays returns an empty vector
    // rather than nothing.
    w.message(displaysField, [&](ProtoWriter& list) {
        for (const VXDisplay& d : displays)
            list.message(1, [&](ProtoWriter& entry) { d.write(entry); });
    });
    return w.take();
}

std::optional<std::vector<VXDisplay>> parseListDisplays(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    if (!m) return std::nullopt;
    auto list = m->sub(displaysField);
    if (!list || !*list) return std::nullopt;
    std::vector<VXDisplay> displays;
    for (const auto& [field, value] : (*list)->fields) {
        if (field != 1) continue;
        // An entry of another wire type has no bytes and reads as a display of zeros.
        auto entry = ProtoMessage::parse(value.data());
        // A malformed entry is skipped and the rest are kept, so the result can be shorter than
        // the list sent.
        if (entry) displays.push_back(VXDisplay::read(*entry));
    }
    return displays;
}

} // namespace vx::VXRpc
