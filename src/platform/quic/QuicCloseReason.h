#pragma once
// What ends a QUIC connection, in words: the peer's CONNECTION_CLOSE and TLS alerts as the
// connection's owner reads them.

#include <cstdint>
#include <string>

#include "platform/quic/Ngtcp2Compat.h"
#include "platform/quic/QuicTypes.h"

namespace vx {

/// The error a CONNECTION_CLOSE from the peer ends the connection with: an application's code, a
/// TLS alert that refused the handshake, or a transport error, with the peer's reason when it
/// gave one (printable characters only, at most 200).
QuicError quicPeerCloseError(const ngcompat::CloseError& close);
/// "alerta TLS 42 (certificado recusado)".
std::string quicAlertText(uint8_t alert);

} // namespace vx
