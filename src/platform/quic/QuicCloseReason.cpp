/*
 * Turns the code and reason of a peer's CONNECTION_CLOSE into a QuicError with a Portuguese text.
 * quicPeerCloseError sorts the close by who issued the code and by its range, and takes the words
 * for a TLS alert from quicAlertText. The peer's own reason, filtered by printable, is appended
 * after a colon in each case.
 */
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
    // GnuTLS names the alerts in English: those a handshake between these programs can meet have
    // words here, any other its number.
    const char* words = nullptr;
    switch (alert) {
    case GNUTLS_A_UNEXPECTED_MESSAGE:
        words = "mensagem inesperada";
        break;
    case GNUTLS_A_HANDSHAKE_FAILURE:
        words = "handshake recusado";
        break;
    case GNUTLS_A_BAD_CERTIFICATE:
        words = "certificado recusado";
        break;
    case GNUTLS_A_UNSUPPORTED_CERTIFICATE:
        words = "certificado não suportado";
        break;
    case GNUTLS_A_CERTIFICATE_UNKNOWN:
        words = "certificado desconhecido";
        break;
    case GNUTLS_A_ILLEGAL_PARAMETER:
        words = "parâmetro inválido";
        break;
    case GNUTLS_A_UNKNOWN_CA:
        words = "autoridade desconhecida";
        break;
    case GNUTLS_A_ACCESS_DENIED:
        words = "acesso negado";
        break;
    case GNUTLS_A_DECODE_ERROR:
        words = "mensagem ilegível";
        break;
    case GNUTLS_A_DECRYPT_ERROR:
        words = "falha ao decifrar";
        break;
    case GNUTLS_A_PROTOCOL_VERSION:
        words = "versão do TLS recusada";
        break;
    case GNUTLS_A_INSUFFICIENT_SECURITY:
        words = "segurança insuficiente";
        break;
    case GNUTLS_A_INTERNAL_ERROR:
        words = "erro interno";
        break;
    case GNUTLS_A_MISSING_EXTENSION:
        words = "extensão faltando";
        break;
    case GNUTLS_A_UNSUPPORTED_EXTENSION:
        words = "extensão não suportada";
        break;
    case GNUTLS_A_NO_APPLICATION_PROTOCOL:
        words = "protocolo da aplicação (ALPN) recusado";
        break;
    default:
        return fmt::format("alerta TLS {}", alert);
    }
    return fmt::format("alerta TLS {} ({})", alert, words);
}

// What the peer's CONNECTION_CLOSE said.
QuicError quicPeerCloseError(const ngcompat::CloseError& cc) {
    // cc only points at the reason's bytes; printable copies them, so the error's text stays valid
    // after the connection is deleted.
    std::string reason = cc.reason && cc.reasonlen ? printable(cc.reason, cc.reasonlen) : "";
    std::string suffix = reason.empty() ? "" : ": " + reason;
    // Tested first because applications number their errors freely: an application's 0x12a must
    // not be read as a TLS alert below.
    if (ngcompat::isApplicationClose(cc)) {
        return {QuicError::Kind::closedByPeer, cc.error_code,
                fmt::format("o outro lado fechou a conexão (erro da aplicação 0x{:x}){}",
                            cc.error_code, suffix)};
    }
    // QUIC carries a TLS alert as 0x100 plus its number, so the low byte gives it back: 0x12a
    // yields 0x2a, alert 42, "certificado recusado".
    if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
        return {QuicError::Kind::tls, cc.error_code & 0xff,
                "o outro lado recusou o handshake: " +
                    quicAlertText(uint8_t(cc.error_code & 0xff)) + suffix};
    }
    // A transport close without an error gets no code in its text, since zero would only look like
    // a failure.
    if (cc.error_code == NGTCP2_NO_ERROR) {
        return {QuicError::Kind::closedByPeer, 0, "o outro lado fechou a conexão" + suffix};
    }
    return {QuicError::Kind::closedByPeer, cc.error_code,
            fmt::format("o outro lado fechou a conexão (erro de transporte 0x{:x}){}",
                        cc.error_code, suffix)};
}

} // namespace vx
