#pragma once
// The commands of a --do script (and of a test driving the device in code): pointer moves and
// taps, keys and text, waits, announcements, focus hints, file and clipboard transfers, system
// gestures and the semantic presses, each parsed from one line.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VXWire/input/VXSystemGesture.h"
#include "VXWire/media/VXFocusHint.h"
#include "base/Bytes.h"
#include "device/DeviceTransfers.h"

namespace vx::device {

/// One scripted input command, parsed.
struct InputCommand {
    enum class Kind : uint8_t {
        move,
        tap,
        key,
        text,
        wait,
        announce,
        report,
        wake,
        hint,
        transfer,
        gesture,
        press,
        focus,
        pressAt,
        moveBy,
        display
    };
    Kind kind = Kind::wait;
    double x = 0, y = 0;
    /// A relative pointer move, in points (positive: right and down).
    int16_t dx = 0, dy = 0;
    /// The display `display` asks the host to stream.
    uint32_t displayID = 0;
    /// A focus hint's reason and size (its origin is x, y).
    VXFocusHint::Reason reason = VXFocusHint::Reason::clear;
    double w = 0, h = 0;
    uint32_t hidUsage = 0;
    uint32_t modifiers = 0;
    /// The text typed, the report sent.
    std::string text;
    uint64_t waitMs = 0;
    /// What `announce` announces; the MAC address `wake` asks for.
    std::vector<std::string> capabilities;
    Bytes mac;
    /// A file or clipboard command: the script goes on once the host answered it.
    TransferCommand transfer;
    VXSystemGesture gesture = VXSystemGesture::showDesktop;
    /// The element a press or focus acts on, and the snapshot generation it names (absent: the
    /// newest one held).
    uint32_t element = 0;
    std::optional<uint32_t> generation;

    /// The line it was given as, for the messages about it; empty for one made in code.
    std::string line;

    /// The command of a script line; the error says what is wrong with it.
    static std::expected<InputCommand, std::string> parse(std::string_view line);
    /// The system-gesture and semantic commands; nothing when `words` starts with another verb.
    static std::optional<std::expected<InputCommand, std::string>>
    parseSemantic(std::span<const std::string_view> words);
};

/// A gesture's name on the command line ("showDesktop", "spaceLeft", ...), and back.
std::string_view gestureName(VXSystemGesture gesture);
std::optional<VXSystemGesture> gestureNamed(std::string_view name);

} // namespace vx::device
