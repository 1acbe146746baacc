#pragma once
// GnuTLS for QUIC: TLS 1.3 only, one mandatory ALPN, the server's identity, the client's host-key
// check, and the exporter.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/Bytes.h"
#include "platform/crypto/TlsIdentity.h"
#include "platform/quic/QuicTypes.h"

namespace vx {

/// What a session's pointer holds: ngtcp2's connection reference first (its GnuTLS glue reads the
/// pointer as one), then the client's host-key check. Owned by the connection, outlives the
/// session.
struct QuicTlsBinding {
    ngtcp2_crypto_conn_ref ref{};
    const QuicHostKeyCheck* verify = nullptr;
};
static_assert(std::is_standard_layout_v<QuicTlsBinding>);

/// Credentials and priorities shared by every session of one endpoint (or one client connection).
class QuicTlsContext {
public:
    /// A server context presenting `identity` and accepting only `alpn`; fails when GnuTLS
    /// refuses the pair or no protocol is named.
    static std::expected<std::shared_ptr<QuicTlsContext>, std::string>
    server(const TlsIdentity& identity, std::string alpn);
    /// A client context: no certificate of its own, the server is checked by the session's
    /// host-key check.
    static std::expected<std::shared_ptr<QuicTlsContext>, std::string> client(std::string alpn);

    ~QuicTlsContext();
    QuicTlsContext(const QuicTlsContext&) = delete;
    QuicTlsContext& operator=(const QuicTlsContext&) = delete;

    bool isServer() const { return server_; }

    /// A new session wired to ngtcp2 through `binding`; a client session calls the binding's
    /// host-key check from its certificate check.
    std::expected<gnutls_session_t, std::string> newSession(QuicTlsBinding* binding) const;

private:
    QuicTlsContext() = default;
    bool server_ = false;
    std::string alpn_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

/// The 65-byte uncompressed P-256 public key of the leaf certificate the peer presented.
std::optional<std::array<uint8_t, 65>> quicPeerPublicKey(gnutls_session_t session);

/// RFC 5705 / RFC 8446 exporter with no context; empty before the handshake completed.
std::optional<std::array<uint8_t, 32>> quicExporter(gnutls_session_t session, ByteSpan label);

/// The TLS priority string: TLS 1.3 only, no middlebox compatibility mode (RFC 9001 8.4).
inline constexpr const char* kQuicTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

} // namespace vx
