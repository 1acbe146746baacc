#pragma once
// Fixed facts of the QUIC link that the host's server and the device side's client share.

#include <cstddef>
#include <string_view>

#include "VXWire/frame/VXFrame.h"
#include "VXWire/session/VXQuicFlow.h"

namespace vx::VXQuic {

/// The one application protocol of the link.
inline constexpr std::string_view alpn = "vxlab/1";
/// The service type under which the host's QUIC listener is advertised.
inline constexpr std::string_view bonjourType = "_vxlab._udp";
/// The host's media datagrams never exceed this many bytes.
inline constexpr size_t maxDatagram = 1200;

} // namespace vx::VXQuic
