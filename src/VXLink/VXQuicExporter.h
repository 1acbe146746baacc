#pragma once
// The TLS exporter that binds a device credential to the QUIC connection it travels on. Both ends
// compute it on the same connection with the same label and get the same 32 bytes; a credential
// signed over it is worthless on any other connection.

#include <array>
#include <cstdint>
#include <optional>

#include "platform/quic/QuicConnection.h"
#include "platform/quic/QuicFlow.h"

namespace vx::VXQuic {

/// The connection's exporter with the device-credential label, no context, 32 bytes; absent
/// before the handshake completed and after the connection ended.
std::optional<std::array<uint8_t, 32>> exporter(const QuicConnection& connection);
/// The same for the connection a flow belongs to; absent when that connection is gone.
std::optional<std::array<uint8_t, 32>> exporter(const QuicFlow& flow);

} // namespace vx::VXQuic
