/*
 * Builds, checks and serialises clipboard items. Both parsers end in parseBody, which hands out an
 * item only after isValid. The builders and writers check nothing, so a sender that needs the
 * limits kept has to call isValid first. isWebURL serves twice: it chooses the type of pasted text
 * and later judges link items in isValid.
 */
#include "VXWire/records/VXClipboardItem.h"

#include <algorithm>

#include "base/Text.h"

namespace vx {

namespace {

constexpr int64_t rpcClipboardSetField = 14;
constexpr int64_t hostClipboardField = 22;

} // namespace

VXClipboardItem VXClipboardItem::text(std::string_view text, uint64_t changeID) {
    return VXClipboardItem(std::string(mimeText), bytesOf(text), changeID);
}

VXClipboardItem VXClipboardItem::pasted(std::string_view text, uint64_t changeID) {
    std::string_view trimmed = text::trimWhiteSpaceAndNewlines(text);
    if (isWebURL(trimmed))
        return VXClipboardItem(std::string(mimeURIList), bytesOf(trimmed), changeID);
    return VXClipboardItem::text(text, changeID);
}

bool VXClipboardItem::isWebURL(std::string_view text) {
    // Bytes, not characters: a CR LF pair counts as two, and both are ASCII.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    if (text.find_first_of(" \r\n") != std::string_view::npos) return false;
    return (text.starts_with("https://") || text.starts_with("http://")) && text.size() > 7;
}

std::optional<size_t> VXClipboardItem::maxBytes(std::string_view mime) {
    if (mime == mimeText || mime == mimeURIList) return maxTextBytes;
    if (mime == mimePNG) return maxImageBytes;
    return std::nullopt;
}

bool VXClipboardItem::isValid() const {
    auto limit = maxBytes(mime);
    // The limit is inclusive: text of 262,144 bytes passes and one byte more fails.
    if (!limit || data.empty() || data.size() > *limit) return false;
    // The size test has to come before std::equal, which would otherwise read past the end of
    // shorter data. Only the 8 signature bytes are compared; the image is not decoded.
    if (mime == mimePNG)
        return data.size() >= pngMagic.size() &&
               std::equal(pngMagic.begin(), pngMagic.end(), data.begin());
    if (!text::isValidUtf8(ByteSpan(data))) return false;
    return mime == mimeText || isWebURL(textOf(data));
}

std::optional<std::string> VXClipboardItem::string() const {
    if (mime == mimePNG) return std::nullopt;
    return text::decodeStrict(ByteSpan(data));
}

void VXClipboardItem::write(ProtoWriter& w) const {
    w.string(1, mime);
    w.bytes(2, data);
    w.uint(3, changeID);
}

Bytes VXClipboardItem::rpcRequest(uint64_t requestID) const {
    return protoCarrier(requestID, rpcClipboardSetField, [&](ProtoWriter& body) { write(body); });
}

Bytes VXClipboardItem::rpcResponse() const {
    return protoCarrier(0, hostClipboardField, [&](ProtoWriter& body) { write(body); });
}

std::optional<VXClipboardItem> VXClipboardItem::parseBody(ByteSpan body) {
    auto m = ProtoMessage::parse(body);
    if (!m) return std::nullopt;
    ByteSpan data = m->data(2);
    VXClipboardItem item(m->string(1), Bytes(data.begin(), data.end()), m->uint(3));
    if (!item.isValid()) return std::nullopt;
    return item;
}

std::optional<VXClipboardItem> VXClipboardItem::parse(ByteSpan rpcResponse) {
    auto outer = ProtoMessage::parse(rpcResponse);
    if (!outer || !outer->has(hostClipboardField)) return std::nullopt;
    return parseBody(outer->data(hostClipboardField));
}

} // namespace vx
