#pragma once
// Critical input: key presses, pointer button presses and releases, typed text and the order to
// release everything held. Each must reach the host exactly once, in order and in time, so it
// travels on its own reliable channel numbered by the sender's sequence number and identified by
// the device's event identifier, optionally with a deadline on the host clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "VXWire/frame/Proto.h"
#include "base/Bytes.h"

namespace vx {

/// Modifier keys held during a key event; the raw value is the wire value.
struct VXModifiers {
    uint32_t rawValue = 0;

    static constexpr uint32_t shiftBit = 1;
    static constexpr uint32_t controlBit = 2;
    static constexpr uint32_t optionBit = 4;
    static constexpr uint32_t commandBit = 8;
    static constexpr uint32_t capsLockBit = 16;
    static constexpr uint32_t fnBit = 32;

    static constexpr VXModifiers shift() { return {shiftBit}; }
    static constexpr VXModifiers control() { return {controlBit}; }
    static constexpr VXModifiers option() { return {optionBit}; }
    static constexpr VXModifiers command() { return {commandBit}; }
    static constexpr VXModifiers capsLock() { return {capsLockBit}; }
    static constexpr VXModifiers fn() { return {fnBit}; }

    /// Whether every flag of `other` is set here.
    constexpr bool contains(VXModifiers other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr void insert(VXModifiers other) { rawValue |= other.rawValue; }
    constexpr void remove(VXModifiers other) { rawValue &= ~other.rawValue; }

    constexpr VXModifiers operator|(VXModifiers other) const { return {rawValue | other.rawValue}; }
    constexpr VXModifiers operator&(VXModifiers other) const { return {rawValue & other.rawValue}; }
    constexpr VXModifiers& operator|=(VXModifiers other) {
        rawValue |= other.rawValue;
        return *this;
    }
    constexpr VXModifiers& operator&=(VXModifiers other) {
        rawValue &= other.rawValue;
        return *this;
    }

    bool operator==(const VXModifiers&) const = default;
};

enum class VXInputEventKind : uint8_t { press, release, text, releaseAll };

/// One input action. Every case carries the sender's sequence number.
class VXCriticalInput {
public:
    struct Key {
        uint32_t seq = 0;
        /// USB HID usage code.
        uint32_t hidUsage = 0;
        bool down = false;
        /// VXModifiers raw value held at that moment.
        uint32_t modifiers = 0;
        /// The device's timestamp.
        uint64_t tClientUs = 0;
        bool operator==(const Key&) const = default;
    };
    struct Button {
        uint32_t seq = 0;
        uint32_t button = 0;
        bool down = false;
        uint32_t displayID = 0;
        uint32_t x = 0;
        uint32_t y = 0;
        uint64_t tClientUs = 0;
        bool operator==(const Button&) const = default;
    };
    struct Text {
        uint32_t seq = 0;
        /// Not bounded here: whoever types it decides how much it types.
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct ReleaseAll {
        uint32_t seq = 0;
        bool operator==(const ReleaseAll&) const = default;
    };

    /// The alternatives in wire order: index + 1 is the case's top-level field.
    using Payload = std::variant<Key, Button, Text, ReleaseAll>;

    static VXCriticalInput key(uint32_t seq, uint32_t hidUsage, bool down, uint32_t modifiers,
                               uint64_t tClientUs) {
        return VXCriticalInput(std::in_place_type<Key>, seq, hidUsage, down, modifiers, tClientUs);
    }
    static VXCriticalInput button(uint32_t seq, uint32_t button, bool down, uint32_t displayID,
                                  uint32_t x, uint32_t y, uint64_t tClientUs) {
        return VXCriticalInput(std::in_place_type<Button>, seq, button, down, displayID, x, y,
                               tClientUs);
    }
    static VXCriticalInput text(uint32_t seq, std::string text) {
        return VXCriticalInput(std::in_place_type<Text>, seq, std::move(text));
    }
    static VXCriticalInput releaseAll(uint32_t seq) {
        return VXCriticalInput(std::in_place_type<ReleaseAll>, seq);
    }

    /// Builds the case in place: moving a variant that may hold a text trips a false
    /// maybe-uninitialized warning of g++ 12.
    template <typename Case, typename... Args>
    explicit VXCriticalInput(std::in_place_type_t<Case> c, Args&&... args)
        : payload_(c, Case{std::forward<Args>(args)...}) {}

    const Payload& payload() const { return payload_; }
    template <typename T> const T* as() const { return std::get_if<T>(&payload_); }

    uint32_t seq() const;
    VXCriticalInput withSeq(uint32_t seq) const;
    VXInputEventKind kind() const;

    /// The event message without the identity fields.
    Bytes encode() const;
    /// The first of the top-level fields 1 to 4 present decides the case, wherever it stands in
    /// the message; nothing when none is. Fails on malformed protobuf, the case's body included.
    static std::expected<std::optional<VXCriticalInput>, ProtoError> decode(ByteSpan bytes);

    bool operator==(const VXCriticalInput&) const = default;

private:
    Payload payload_;
};

struct VXCriticalEvent {
    VXCriticalInput input;
    /// The device's identifier of the event; 0 for none.
    uint64_t clientEventID = 0;
    /// Host-clock time after which the event must not be applied; 0 for no deadline. A
    /// release-all is never late, so its deadline is neither written nor read.
    uint64_t deadlineHostUs = 0;

    explicit VXCriticalEvent(VXCriticalInput input, uint64_t clientEventID = 0,
                             uint64_t deadlineHostUs = 0)
        : input(std::move(input)), clientEventID(clientEventID), deadlineHostUs(deadlineHostUs) {}

    VXInputEventKind kind() const { return input.kind(); }

    /// The case's fields followed by clientEventID and deadlineHostUs in the same nested message.
    Bytes encode() const;
    /// Nothing and failures as VXCriticalInput::decode.
    static std::expected<std::optional<VXCriticalEvent>, ProtoError> decode(ByteSpan bytes);

    bool operator==(const VXCriticalEvent&) const = default;
};

} // namespace vx
