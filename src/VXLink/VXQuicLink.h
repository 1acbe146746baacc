#pragma once
// The link's QUIC parameters and path description, shared by the host's server and the device
// side's client: the product's choices on top of the generic QUIC layer.

#include <optional>
#include <string>

#include "platform/crypto/TlsIdentity.h"
#include "platform/quic/QuicPath.h"
#include "platform/quic/QuicTypes.h"

namespace vx::VXQuic {

/// The listener's parameters: the single ALPN `VXQuic::alpn`, TLS 1.3 (the only version the
/// QUIC layer speaks), the host's identity, DATAGRAM frames up to 65535 bytes, an idle timeout
/// of 15000 ms and 16 bidirectional streams for the peer, one more as each closes. With
/// `requiredInterface` loopback the listener takes loopback only. Linux gives a listening
/// socket no way to keep to one kind of interface, and has no peer-to-peer links of its own:
/// other kinds and `peerToPeer` change nothing.
QuicServerParameters serverParameters(const TlsIdentity& identity,
                                      std::optional<QuicLinkKind> requiredInterface,
                                      bool peerToPeer);

/// The parameters of every connection of the device-side client: the single ALPN
/// `VXQuic::alpn`, TLS 1.3, an idle timeout of 15000 ms and 16 bidirectional streams for the
/// peer; DATAGRAM frames up to 65535 bytes on a datagram flow (`datagram`), none on a stream
/// connection. With `requiredInterface` loopback the server must be a loopback address. Linux
/// has no way to bind a connection to a kind of interface and no peer-to-peer links of its own:
/// other kinds and `peerToPeer` change nothing.
QuicClientParameters clientParameters(std::optional<QuicLinkKind> requiredInterface, bool datagram,
                                      bool peerToPeer);

/// "?" without a path; else the link kind ("wifi", "cabo", "celular", "loopback", "outro"),
/// followed by ":" and the interface name when the path has one ("cabo:eth0").
std::string describe(const std::optional<QuicPath>& path);

} // namespace vx::VXQuic
