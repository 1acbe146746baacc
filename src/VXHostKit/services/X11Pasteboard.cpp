/*
 * Adapts the shared X11 clipboard to the pasteboard interface by mapping type names, capping read
 * sizes and offering written text under several targets. types() records whether the owner lists
 * UTF8_STRING itself, and string() picks its read target from that record. After a change of
 * owner, types() therefore has to run before string().
 */
#include "VXHostKit/services/X11Pasteboard.h"

#include <algorithm>

#include "VXHostKit/services/ClipboardBridge.h"
#include "platform/clipboard/X11Clipboard.h"

namespace vx {

X11Pasteboard::X11Pasteboard(std::shared_ptr<X11Clipboard> clipboard)
    : clipboard_(std::move(clipboard)) {}

std::unique_ptr<X11Pasteboard> X11Pasteboard::forDisplay(const std::string& display) {
    auto cb = X11Clipboard::shared(display);
    if (!cb) return nullptr;
    return std::make_unique<X11Pasteboard>(std::move(cb));
}

int64_t X11Pasteboard::changeCount() {
    return int64_t(clipboard_->changeCount());
}

std::optional<std::vector<std::string>> X11Pasteboard::types() {
    auto list = clipboard_->targets();
    if (!list) return std::nullopt;
    auto has = [&](const std::string& t) { return std::ranges::find(*list, t) != list->end(); };
    // Recorded before the line below adds the type to the list; taken afterwards, it would hide
    // that the owner offers only the MIME form. A failed listing leaves the earlier record in
    // place.
    hasUTF8String_ = has(PasteboardType::string);
    if (!hasUTF8String_ && has(mimeTextType)) list->push_back(PasteboardType::string);
    return list;
}

size_t X11Pasteboard::readLimit(const std::string& type) {
    if (type == PasteboardType::png) return VXClipboardItem::maxImageBytes;
    if (type == PasteboardType::tiff) return ClipboardBridge::maxTIFFBytes;
    return VXClipboardItem::maxTextBytes;
}

std::optional<std::string> X11Pasteboard::string(const std::string& type) {
    std::string target = type;
    // types() may have announced UTF8_STRING on the owner's behalf, so the read goes to the target
    // that the owner really has.
    if (type == PasteboardType::string && !hasUTF8String_) target = mimeTextType;
    auto bytes = clipboard_->read(target, readLimit(type));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<Bytes> X11Pasteboard::data(const std::string& type) {
    return clipboard_->read(type, readLimit(type));
}

std::optional<int64_t> X11Pasteboard::replace(const VXClipboardItem& item) {
    X11Clipboard::Content content;
    if (item.mime == VXClipboardItem::mimePNG) {
        content.emplace_back(PasteboardType::png, std::make_shared<const Bytes>(item.data));
    } else {
        std::string text = item.string().value_or("");
        if (item.mime == VXClipboardItem::mimeURIList) {
            // Strips line breaks at both ends but keeps those between entries: "A\r\nB\r\n"
            // becomes "A\r\nB". Text of line breaks alone gives npos and becomes empty, as substr
            // would throw on that position.
            const size_t first = text.find_first_not_of("\r\n");
            const size_t last = text.find_last_not_of("\r\n");
            text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        }
        // One shared buffer backs all the text targets, so the text is not copied for each.
        auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
        if (item.mime == VXClipboardItem::mimeURIList)
            content.emplace_back(PasteboardType::url, bytes);
        content.emplace_back(PasteboardType::string, bytes);
        content.emplace_back(mimeTextType, bytes);
    }
    auto count = clipboard_->own(std::move(content));
    if (!count) return std::nullopt;
    return int64_t(*count);
}

} // namespace vx
