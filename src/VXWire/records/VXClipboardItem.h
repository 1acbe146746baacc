#pragma once
// One clipboard value crossing between the host and the device: UTF-8 text, a single web link or
// a PNG image, each with a size limit of its own. The device sets the host's clipboard with a
// control request (method field 14); the host pushes its own changes in field 22 of an unasked
// host message. Parsers never hand out an item that fails isValid().

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VXWire/frame/Proto.h"
#include "base/Bytes.h"

namespace vx {

struct VXClipboardItem {
    static constexpr std::string_view mimeText = "text/plain;charset=utf-8";
    static constexpr std::string_view mimeURIList = "text/uri-list";
    static constexpr std::string_view mimePNG = "image/png";
    static constexpr size_t maxTextBytes = 262'144;
    static constexpr size_t maxImageBytes = 983'040;
    static constexpr std::array<uint8_t, 8> pngMagic{137, 80, 78, 71, 13, 10, 26, 10};

    /// One of the three MIME texts above, compared exactly.
    std::string mime;
    Bytes data;
    /// The sender's counter of clipboard changes.
    uint64_t changeID = 0;

    VXClipboardItem() = default;
    VXClipboardItem(std::string mime, Bytes data, uint64_t changeID)
        : mime(std::move(mime)), data(std::move(data)), changeID(changeID) {}

    /// A plain-text item holding the text's bytes. Checks no limit.
    static VXClipboardItem text(std::string_view text, uint64_t changeID);
    /// An item for text taken from a pasteboard: a link item of the trimmed text when that is a
    /// web link, otherwise a plain-text item of the text as it came. Checks no limit.
    static VXClipboardItem pasted(std::string_view text, uint64_t changeID);

    /// A single http or https link: trailing CR and LF removed, no space, CR or LF left, a
    /// lower-case scheme and more than 7 bytes.
    static bool isWebURL(std::string_view text);
    /// The size limit of a MIME type; nothing for a type this item does not carry.
    static std::optional<size_t> maxBytes(std::string_view mime);

    /// A known type, 1 byte up to the type's limit, and content of the type's form.
    bool isValid() const;
    /// The data as text; nothing for a PNG item or for data that is not UTF-8.
    std::optional<std::string> string() const;

    /// Appends the item's body: 1 mime, 2 data, 3 changeID, each left out when empty or 0.
    void write(ProtoWriter& writer) const;
    /// The device's request: field 1 the request identifier (left out when 0), field 14 the body.
    Bytes rpcRequest(uint64_t requestID) const;
    /// The host's push: field 22 holding the body, no request identifier.
    Bytes rpcResponse() const;

    /// The item of a body, or nothing when the body is not protobuf or the item is not valid. A
    /// carrier field of another wire type than length-delimited is passed here as no bytes.
    static std::optional<VXClipboardItem> parseBody(ByteSpan body);
    /// The item of a host push (device side); nothing when the bytes are not protobuf, have no
    /// field 22 or hold no valid item.
    static std::optional<VXClipboardItem> parse(ByteSpan rpcResponse);

    bool operator==(const VXClipboardItem&) const = default;
};

} // namespace vx
