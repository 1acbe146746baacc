#pragma once
// USB HID keyboard usages to keys: the code of the same key on the reference (ANSI) keyboard, and
// the XKB name of the key at that position, which the X server's live keymap turns into a keycode
// so that its own layout picks the symbol.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vx {

struct HIDKeymap {
    struct Entry {
        uint32_t usage;
        uint16_t macKeyCode;
        std::string_view xkbName;
    };

    /// The 82 mapped keys, in ascending usage order.
    static std::span<const Entry> table();
    /// The key of a usage; nothing for an unmapped one.
    static const Entry* entry(uint32_t usage);
    static std::optional<uint16_t> macKeyCode(uint32_t usage);
};

} // namespace vx
