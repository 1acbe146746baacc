#pragma once
// What the clipboard bridge needs of a pasteboard: a change counter, the types of the current
// content, the content of one type, and a way to replace the whole content. The host's X11
// clipboard adopts it; tests use one kept in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VXWire/records/VXClipboardItem.h"
#include "base/Bytes.h"

namespace vx {

/// Pasteboard type names: the X selection target names of each kind of content.
namespace PasteboardType {
inline constexpr const char* string = "UTF8_STRING";
inline constexpr const char* url = "text/uri-list";
inline constexpr const char* png = "image/png";
inline constexpr const char* tiff = "image/tiff";
} // namespace PasteboardType

class PasteboardLike {
public:
    virtual ~PasteboardLike() = default;

    virtual int64_t changeCount() = 0;
    /// Nothing when the pasteboard reports no types.
    virtual std::optional<std::vector<std::string>> types() = 0;
    virtual std::optional<std::string> string(const std::string& type) = 0;
    virtual std::optional<Bytes> data(const std::string& type) = 0;
    /// Replaces the whole content with the item and returns the change counter after the write;
    /// nothing when the write did not happen.
    virtual std::optional<int64_t> replace(const VXClipboardItem& item) = 0;
};

} // namespace vx
