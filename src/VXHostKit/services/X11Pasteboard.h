#pragma once
// The host's pasteboard: the X CLIPBOARD selection. Text is read as UTF8_STRING, or as
// "text/plain;charset=utf-8" from owners that offer only that; each kind of content is read up
// to the size the device may receive, so a huge selection is never held in full. Writing makes
// this process the owner, for as long as it runs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VXHostKit/services/PasteboardLike.h"

namespace vx {

class X11Clipboard;

class X11Pasteboard : public PasteboardLike {
public:
    static constexpr const char* mimeTextType = "text/plain;charset=utf-8";

    explicit X11Pasteboard(std::shared_ptr<X11Clipboard> clipboard);
    /// The process's clipboard of `display`; nothing when the display cannot be used.
    static std::unique_ptr<X11Pasteboard> forDisplay(const std::string& display);

    int64_t changeCount() override;
    std::optional<std::vector<std::string>> types() override;
    std::optional<std::string> string(const std::string& type) override;
    std::optional<Bytes> data(const std::string& type) override;
    std::optional<int64_t> replace(const VXClipboardItem& item) override;

    /// The item limit of `type`'s kind: longer content is read only one byte past it, enough
    /// to be known as too large.
    static size_t readLimit(const std::string& type);

private:
    std::shared_ptr<X11Clipboard> clipboard_;
    /// Whether the owner last listed UTF8_STRING itself.
    bool hasUTF8String_ = true;
};

} // namespace vx
