/*
 * Defines the data model of a trace: a record pairs a time with one event, and the event holds one
 * of the case structs in a variant. A caller builds a record from a case, gets its text from
 * line() and adds the line break itself; parse and parseTrace lead back to records, whose case is
 * then found with is() or as(). The order of the enumerators and of the variant's alternatives
 * matters, because the name tables in the implementation are indexed by it.
 */
#pragma once
// One event of a session trace and its single-line JSON form. The reader accepts the writer's
// format and a little whitespace, nothing else, so a trace file from elsewhere cannot smuggle in
// values the link profile would misread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx {

// Add an enumerator to any of these four together with its name, at the same position, in the
// implementation's table and with an entry in the matching array below.
enum class VXTraceRoute { lan, tailnet, p2p, relay, iroh, awdl, unknown };
enum class VXTraceSide { host, client };
enum class VXTracePermission { screenRecording, accessibility };
enum class VXTraceGesture { tap, drag, scroll, pinch, longPress, key };

// These arrays list every enumerator by hand, in declaration order, and their sizes are spelled
// out too.
inline constexpr std::array<VXTraceRoute, 7> allTraceRoutes{
    VXTraceRoute::lan,  VXTraceRoute::tailnet, VXTraceRoute::p2p,    VXTraceRoute::relay,
    VXTraceRoute::iroh, VXTraceRoute::awdl,    VXTraceRoute::unknown};
inline constexpr std::array<VXTraceSide, 2> allTraceSides{VXTraceSide::host, VXTraceSide::client};
inline constexpr std::array<VXTracePermission, 2> allTracePermissions{
    VXTracePermission::screenRecording, VXTracePermission::accessibility};
inline constexpr std::array<VXTraceGesture, 6> allTraceGestures{
    VXTraceGesture::tap,   VXTraceGesture::drag,      VXTraceGesture::scroll,
    VXTraceGesture::pinch, VXTraceGesture::longPress, VXTraceGesture::key};

// The returned views point at string literals and stay valid for the whole run.
std::string_view rawValue(VXTraceRoute value);
std::string_view rawValue(VXTraceSide value);
std::string_view rawValue(VXTracePermission value);
std::string_view rawValue(VXTraceGesture value);

struct VXTraceEvent {
    struct Start {
        uint32_t v = 0;
        VXTraceSide side = VXTraceSide::host;
        bool operator==(const Start&) const = default;
    };
    struct Packet {
        uint64_t frame = 0;
        // The field widths are also the reader's limits: a line with idx 65536 is rejected, not
        // truncated.
        uint16_t idx = 0;
        uint32_t bytes = 0;
        bool operator==(const Packet&) const = default;
    };
    struct Lost {
        uint64_t frame = 0;
        uint16_t count = 0;
        bool operator==(const Lost&) const = default;
    };
    struct Queue {
        uint32_t depth = 0;
        bool operator==(const Queue&) const = default;
    };
    struct Rtt {
        uint32_t us = 0;
        bool operator==(const Rtt&) const = default;
    };
    struct Nack {
        uint64_t frame = 0;
        uint16_t count = 0;
        bool operator==(const Nack&) const = default;
    };
    struct RecoveryReq {
        uint64_t frame = 0;
        bool operator==(const RecoveryReq&) const = default;
    };
    struct RecoveryResp {
        uint64_t frame = 0;
        bool idr = false;
        bool operator==(const RecoveryResp&) const = default;
    };
    struct Route {
        VXTraceRoute from = VXTraceRoute::unknown;
        VXTraceRoute to = VXTraceRoute::unknown;
        bool operator==(const Route&) const = default;
    };
    struct Keyframe {
        uint64_t frame = 0;
        bool operator==(const Keyframe&) const = default;
    };
    struct Reconnect {
        uint16_t attempt = 0;
        bool operator==(const Reconnect&) const = default;
    };
    struct Permission {
        VXTracePermission which = VXTracePermission::screenRecording;
        bool granted = false;
        bool operator==(const Permission&) const = default;
    };
    struct Gesture {
        VXTraceGesture kind = VXTraceGesture::tap;
        bool operator==(const Gesture&) const = default;
    };

    using Case = std::variant<Start, Packet, Lost, Queue, Rtt, Nack, RecoveryReq, RecoveryResp,
                              Route, Keyframe, Reconnect, Permission, Gesture>;

    // Implicit, so a case struct can be passed wherever an event is expected. The constraint
    // removes this constructor for types the variant cannot be built from.
    template <typename T>
    requires std::is_constructible_v<Case, T> VXTraceEvent(T value) : value(value) {}

    /// The kind name written under k.
    std::string_view kind() const;
    template <typename T> bool is() const { return std::holds_alternative<T>(value); }
    // Null when another case is held; otherwise the pointer leads into this event and is valid
    // only as long as the event lives and keeps that case.
    template <typename T> const T* as() const { return std::get_if<T>(&value); }

    Case value;
    // Equal means the same case with equal fields, so Lost{5, 2} and Nack{5, 2} differ.
    bool operator==(const VXTraceEvent&) const = default;
};

struct VXTraceRecord {
    static constexpr uint32_t version = 1;
    // Counted without the line end. The longest line the writer can produce, a packet with every
    // number at its maximum, has 105 bytes; a new case must stay within the limit to be readable.
    static constexpr size_t maxLineBytes = 256;

    uint64_t t = 0; // microseconds on the writer's clock
    VXTraceEvent e;

    VXTraceRecord(uint64_t t, VXTraceEvent e) : t(t), e(e) {}

    /// One JSON object, no spaces, no newline.
    std::string line() const;

    /// One line, optionally ending in line feeds and carriage returns.
    static std::optional<VXTraceRecord> parse(std::string_view line);

    struct Parsed {
        std::vector<VXTraceRecord> records;
        // Blank lines are not included.
        int rejected = 0;
    };
    /// Every line of `text`; lines that do not parse are counted, never fatal.
    static Parsed parseTrace(std::string_view text);

    bool operator==(const VXTraceRecord&) const = default;
};

} // namespace vx
