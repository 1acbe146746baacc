#pragma once
// Semantic access: the host sends the accessibility elements of the window on the streamed
// display as a snapshot (unasked, field 21 of a host message), and the device presses or focuses
// one element of a given snapshot generation (method 21 of a request).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "VXWire/session/VXUnitRect.h"
#include "base/Bytes.h"

namespace vx {

struct VXSemanticElement {
    static constexpr uint32_t enabled = 1;
    static constexpr uint32_t focused = 2;
    static constexpr uint32_t selected = 4;

    /// Unique within one snapshot and meaningful only with its generation.
    uint32_t id = 0;
    /// One of VXSemanticSnapshot::roles.
    std::string role;
    VXUnitRect rect;
    /// At most 64 bytes of UTF-8; always empty for a "secure_field".
    std::string label;
    /// A set of enabled, focused and selected.
    uint32_t state = 0;

    /// Whether the role is one a press may act on.
    bool isActionable() const;

    bool operator==(const VXSemanticElement&) const = default;
};

struct VXSemanticSnapshot {
    static constexpr size_t maxElements = 300;
    static constexpr size_t maxLabelBytes = 64;
    static constexpr std::array<std::string_view, 14> roles = {
        "button",       "checkbox", "radio", "link", "menu_item", "tab",         "text_field",
        "secure_field", "slider",   "popup", "cell", "image",     "static_text", "other"};
    static constexpr std::array<std::string_view, 8> actionable = {
        "button", "checkbox", "radio", "link", "menu_item", "tab", "popup", "cell"};

    uint32_t generation = 0;
    /// In the host's order.
    std::vector<VXSemanticElement> elements;

    /// The longest run of whole characters of the label that fits in 64 bytes; the label itself
    /// when it fits.
    static std::string truncate(std::string_view label);

    /// At most 300 elements, each with an id not seen before in the list, a known role, a label
    /// of at most 64 bytes (none on a secure field), a rectangle on the display and no state bit
    /// beyond the three defined.
    bool isValid() const;

    /// The whole host message.
    Bytes rpcResponse() const;
    /// The snapshot of a whole host message; nothing when any part of it does not parse, it has
    /// more than 300 elements or it is not valid. Rectangle values above 65535 become 65535.
    static std::optional<VXSemanticSnapshot> parse(ByteSpan rpcResponse);

    bool operator==(const VXSemanticSnapshot&) const = default;
};

struct VXSemanticAction {
    enum class Kind : uint32_t { press = 1, focus = 2 };

    /// The kind of a raw value: only 1 and 2.
    static std::optional<Kind> kindOf(uint64_t raw);

    /// The snapshot generation the device acted on.
    uint32_t generation = 0;
    uint32_t elementID = 0;
    Kind kind = Kind::press;

    /// The whole request: the identifier, the text "sem-<generation>-<elementID>" as field 3,
    /// then method 21 holding the action.
    Bytes rpcRequest(uint64_t requestID) const;

    /// The action of a request body as the host's request parser reads it: nothing unless
    /// field 3 is a varint 1 or 2.
    static std::optional<VXSemanticAction> read(const ProtoMessage& body);

    bool operator==(const VXSemanticAction&) const = default;
};

} // namespace vx
