#include "platform/quic/QuicCloseReason.h"

#include <gnutls/gnutls.h>

#include <fmt/format.h>

namespace vx {

namespace {

std::string printable(const uint8_t* text, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && i < 200; ++i) {
        char c = char(text[i]);
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

} // namespace

std::string quicAlertText(uint8_t alert) {
    const char* name = gnutls_alert_get_strname(gnutls_alert_description_t(alert));
    return fmt::format("TLS alert {} ({})", alert, name ? name : "?");
}

// What the peer's CONNECTION_CLOSE said.
QuicError quicPeerCloseError(const ngcompat::CloseError& cc) {
    std::string reason = cc.reason && cc.reasonlen ? printable(cc.reason, cc.reasonlen) : "";
    std::string suffix = reason.empty() ? "" : ": " + reason;
    if (ngcompat::isApplicationClose(cc)) {
        return {QuicError::Kind::closedByPeer, cc.error_code,
                fmt::format("connection closed by peer (application error 0x{:x}){}", cc.error_code,
                            suffix)};
    }
    if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
        return {QuicError::Kind::tls, cc.error_code & 0xff,
                "handshake refused by peer: " + quicAlertText(uint8_t(cc.error_code & 0xff)) +
                    suffix};
    }
    if (cc.error_code == NGTCP2_NO_ERROR) {
        return {QuicError::Kind::closedByPeer, 0, "connection closed by peer" + suffix};
    }
    return {
        QuicError::Kind::closedByPeer, cc.error_code,
        fmt::format("connection closed by peer (transport error 0x{:x}){}", cc.error_code, suffix)};
}

} // namespace vx
