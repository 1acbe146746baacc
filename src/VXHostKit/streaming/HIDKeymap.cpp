/*
 * Translates USB HID keyboard usages into Mac virtual key codes and XKB key names through one
 * constant table. entry() finds a row by binary search, macKeyCode() reads its answer from that
 * row, and table() exposes the whole list for walking. Nothing here changes at run time, so
 * lookups need no lock and the returned pointers and span stay valid for the life of the program.
 */
#include "VXHostKit/streaming/HIDKeymap.h"

#include <algorithm>
#include <array>

namespace vx {
namespace {

using E = HIDKeymap::Entry;

// Each row holds the usage, the Mac key code and the XKB name, in ascending usage order. Change
// the size along with the rows: a size too large leaves zeroed rows at the end, whose usage 0
// after 231 breaks the order checked below.
constexpr std::array<E, 82> entries{{
    // letters A to Z
    {4, 0, "AC01"},
    {5, 11, "AB05"},
    {6, 8, "AB03"},
    {7, 2, "AC03"},
    {8, 14, "AD03"},
    {9, 3, "AC04"},
    {10, 5, "AC05"},
    {11, 4, "AC06"},
    {12, 34, "AD08"},
    {13, 38, "AC07"},
    {14, 40, "AC08"},
    {15, 37, "AC09"},
    {16, 46, "AB07"},
    {17, 45, "AB06"},
    {18, 31, "AD09"},
    {19, 35, "AD10"},
    {20, 12, "AD01"},
    {21, 15, "AD04"},
    {22, 1, "AC02"},
    {23, 17, "AD05"},
    {24, 32, "AD07"},
    {25, 9, "AB04"},
    {26, 13, "AD02"},
    {27, 7, "AB02"},
    {28, 16, "AD06"},
    {29, 6, "AB01"},
    // digits 1 to 9, 0
    {30, 18, "AE01"},
    {31, 19, "AE02"},
    {32, 20, "AE03"},
    {33, 21, "AE04"},
    {34, 23, "AE05"},
    {35, 22, "AE06"},
    {36, 26, "AE07"},
    {37, 28, "AE08"},
    {38, 25, "AE09"},
    {39, 29, "AE10"},
    // Return, Escape, Backspace, Tab, Space
    {40, 36, "RTRN"},
    {41, 53, "ESC"},
    {42, 51, "BKSP"},
    {43, 48, "TAB"},
    {44, 49, "SPCE"},
    // minus, equals, brackets, backslash
    {45, 27, "AE11"},
    {46, 24, "AE12"},
    {47, 33, "AD11"},
    {48, 30, "AD12"},
    {49, 42, "BKSL"},
    // semicolon, quote, grave accent, comma, period, slash
    {51, 41, "AC10"},
    {52, 39, "AC11"},
    {53, 50, "TLDE"},
    {54, 43, "AB08"},
    {55, 47, "AB09"},
    {56, 44, "AB10"},
    {57, 57, "CAPS"},
    // F1 to F12
    {58, 122, "FK01"},
    {59, 120, "FK02"},
    {60, 99, "FK03"},
    {61, 118, "FK04"},
    {62, 96, "FK05"},
    {63, 97, "FK06"},
    {64, 98, "FK07"},
    {65, 100, "FK08"},
    {66, 101, "FK09"},
    {67, 109, "FK10"},
    {68, 103, "FK11"},
    {69, 111, "FK12"},
    // Home, Page Up, Forward Delete, End, Page Down
    {74, 115, "HOME"},
    {75, 116, "PGUP"},
    {76, 117, "DELE"},
    {77, 119, "END"},
    {78, 121, "PGDN"},
    // arrows: right, left, down, up
    {79, 124, "RGHT"},
    {80, 123, "LEFT"},
    {81, 125, "DOWN"},
    {82, 126, "UP"},
    // left and right Control, Shift, Option (Alt), Command (Super)
    {224, 59, "LCTL"},
    {225, 56, "LFSH"},
    {226, 58, "LALT"},
    {227, 55, "LWIN"},
    {228, 62, "RCTL"},
    {229, 60, "RTSH"},
    {230, 61, "RALT"},
    {231, 54, "RWIN"},
}};

// The binary search in entry() relies on this order, so a misplaced row stops the build. Equal
// neighbours pass, and the search would then find only the first of them.
static_assert(std::is_sorted(entries.begin(), entries.end(),
                             [](const E& a, const E& b) { return a.usage < b.usage; }));

} // namespace

std::span<const HIDKeymap::Entry> HIDKeymap::table() {
    return entries;
}

const HIDKeymap::Entry* HIDKeymap::entry(uint32_t usage) {
    // Finds the first row not below the usage, which may be a different key: 50 has no row and
    // lands on 51, so the equality test turns it into null. Above 231 the search reaches the end,
    // which must be tested before the row is read.
    auto it = std::lower_bound(entries.begin(), entries.end(), usage,
                               [](const E& e, uint32_t u) { return e.usage < u; });
    return it != entries.end() && it->usage == usage ? &*it : nullptr;
}

std::optional<uint16_t> HIDKeymap::macKeyCode(uint32_t usage) {
    // Absence needs the empty optional because 0 is a real key code: usage 4 maps to it.
    if (const Entry* e = entry(usage)) return e->macKeyCode;
    return std::nullopt;
}

} // namespace vx
