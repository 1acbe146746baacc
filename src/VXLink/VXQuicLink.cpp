/*
 * Fills the QUIC parameters for both ends and renders a path as text. The two builders each spell
 * out the same ALPN, idle timeout and stream count, so a change in one does not reach the other;
 * the ALPN must match or the handshake fails.
 */
#include "VXLink/VXQuicLink.h"

#include "VXLink/VXQuic.h"

namespace vx::VXQuic {

QuicServerParameters serverParameters(const TlsIdentity& identity,
                                      std::optional<QuicLinkKind> requiredInterface,
                                      bool peerToPeer) {
    (void)peerToPeer;
    QuicServerParameters p;
    p.identity = identity;
    p.transport.alpn = std::string(alpn);
    p.transport.maxDatagramFrameSize = 65535;
    p.transport.idleTimeout = std::chrono::milliseconds(15000);
    p.transport.peerBidiStreams = 16;
    // An empty optional compares unequal to loopback, so having no required interface leaves this
    // false.
    p.loopbackOnly = requiredInterface == QuicLinkKind::loopback;
    return p;
}

QuicClientParameters clientParameters(std::optional<QuicLinkKind> requiredInterface, bool datagram,
                                      bool peerToPeer) {
    (void)peerToPeer;
    QuicClientParameters p;
    p.transport.alpn = std::string(alpn);
    // Zero announces no DATAGRAM support, which keeps stream connections free of them.
    p.transport.maxDatagramFrameSize = datagram ? 65535 : 0;
    p.transport.idleTimeout = std::chrono::milliseconds(15000);
    p.transport.peerBidiStreams = 16;
    p.loopbackOnly = requiredInterface == QuicLinkKind::loopback;
    return p;
}

std::string describe(const std::optional<QuicPath>& path) {
    if (!path) return "?";
    std::string text(linkKindText(path->kind));
    if (!path->interfaceName.empty()) text += ":" + path->interfaceName;
    return text;
}

} // namespace vx::VXQuic
