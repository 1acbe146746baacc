#pragma once
// What both ends of the QUIC link agree on before any message flows: the text each flow sends
// first to authenticate itself, the one-byte channel tag of every datagram, and the tests that
// tell a stream flow from a datagram flow and a loopback peer from a remote one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "VXWire/frame/VXFrame.h"
#include "base/Bytes.h"

namespace vx {

/// The three datagram flows of a device session; the raw value is the name.
enum class VXDatagramRole : uint8_t { video, pointer, feedback };

inline constexpr std::array<VXDatagramRole, 3> vxDatagramRoleAllCases{
    VXDatagramRole::video, VXDatagramRole::pointer, VXDatagramRole::feedback};

constexpr std::string_view rawValue(VXDatagramRole role) {
    constexpr std::array<std::string_view, 3> names{"video", "pointer", "feedback"};
    return names[static_cast<size_t>(role)];
}

/// Exactly "video", "pointer" or "feedback"; nothing for any other text.
constexpr std::optional<VXDatagramRole> vxDatagramRole(std::string_view raw) {
    for (VXDatagramRole role : vxDatagramRoleAllCases)
        if (rawValue(role) == raw) return role;
    return std::nullopt;
}

/// The flow on which the device sends an uplink datagram of `channel`: `pointer` for real-time
/// input, `feedback` for every other channel.
constexpr VXDatagramRole uplinkRole(VXChannel channel) {
    return channel == VXChannel::inputRealtime ? VXDatagramRole::pointer : VXDatagramRole::feedback;
}

namespace VXQuic {

/// credential + "#" + session, then "#" + role on a datagram flow. Nothing is escaped, so a
/// credential holding "#" can never authenticate.
Bytes authPayload(std::string_view token, std::string_view session,
                  std::optional<VXDatagramRole> role = std::nullopt);

struct Auth {
    std::string token;
    /// Absent when missing or empty.
    std::optional<std::string> session;
    /// Absent without a third part or when it is not exactly a role's name.
    std::optional<VXDatagramRole> role;

    bool operator==(const Auth&) const = default;
};

/// Splits the (lossily decoded) text at the first two "#"; never fails. A stream flow is the
/// one without a role.
Auth parseAuth(ByteSpan bytes);

/// One datagram: the channel's raw value, then the payload.
Bytes tagged(VXChannel channel, ByteSpan payload);

struct Untagged {
    VXChannel channel;
    /// Borrowed from the datagram.
    ByteSpan payload;
};

/// Nothing for an empty datagram or a tag outside 1...6.
std::optional<Untagged> untag(ByteSpan datagram);

/// Whether the first bytes of a new flow begin a stream frame ("VX"): a stream, else a
/// datagram flow.
inline bool looksLikeFrame(ByteSpan bytes) {
    return bytes.size() >= 2 && bytes[0] == VXFrame::magic[0] && bytes[1] == VXFrame::magic[1];
}

/// A host given by name: exactly "localhost", or a name that reads as an IPv4 address in
/// 127.0.0.0/8 or as the IPv6 address ::1.
bool isLoopback(std::string_view host);
/// A host given as an address.
inline bool isLoopback(const asio::ip::address& address) {
    return address.is_loopback();
}

} // namespace VXQuic

} // namespace vx
