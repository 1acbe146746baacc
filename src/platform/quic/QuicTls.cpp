/*
 * Sets up GnuTLS for ngtcp2's QUIC handshake and reads keys out of the resulting sessions. A
 * context, made by `server` or `client`, holds the credentials, priorities and single ALPN
 * protocol that `newSession` applies to each session. Server sessions refuse a client without a
 * selected protocol; client sessions pass the peer's public key to the check in their
 * `QuicTlsBinding`, reached through the session pointer. Sessions use the context's credentials
 * without copying them, so the context must outlive them.
 */
#include "platform/quic/QuicTls.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

namespace vx {

namespace {

std::string tlsError(const char* what, int rv) {
    return std::string(what) + ": " + gnutls_strerror(rv);
}

// GnuTLS hands integers back without leading zeros, or with one extra zero byte when the top bit
// is set; the point needs them as exactly 32 bytes.
bool putCoordinate(uint8_t* out, const gnutls_datum_t& value) {
    const uint8_t* p = value.data;
    size_t n = value.size;
    // Drops only the zeros in excess of 32 bytes: 33 bytes with a leading zero become 32, while a
    // zero inside a 32-byte value stays.
    while (n > 32 && *p == 0) {
        ++p;
        --n;
    }
    // Still too long with a nonzero top byte: the value does not fit a coordinate.
    if (n > 32) return false;
    // Short values are padded on the left, as the number is big-endian: 31 bytes get one zero in
    // front.
    std::memset(out, 0, 32 - n);
    std::memcpy(out + 32 - n, p, n);
    return true;
}

// Owns a buffer that GnuTLS allocated, so it is released with `gnutls_free`; the null start covers
// an export that never filled it.
struct Datum {
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
};

// A ClientHello without any ALPN extension passes GNUTLS_ALPN_MANDATORY; only an application
// protocol actually selected lets the handshake go on.
int requireAlpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    gnutls_datum_t selected;
    // Runs as a hook once the ClientHello has been processed; returning an error aborts the
    // handshake.
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

// Runs on the client during the handshake; a nonzero result ends it.
int verifyHostKey(gnutls_session_t session) {
    auto* binding = static_cast<QuicTlsBinding*>(gnutls_session_get_ptr(session));
    const QuicHostKeyCheck* check = binding ? binding->verify : nullptr;
    auto key = quicPeerPublicKey(session);
    QuicPeerCertificate peer;
    // The check is called even without a readable key; the fields below let it tell a missing
    // certificate from one whose key cannot be used.
    if (key) peer.publicKey = *key;
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_X509) {
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        peer.chainReadable = chain != nullptr;
        peer.certificatePresented = chain && count > 0;
    }
    bool accepted = false;
    // With no binding or no check set, `accepted` stays false and the peer is refused.
    if (check && *check) accepted = (*check)(peer);
    // Both are required: a check that accepts cannot make up for a missing key.
    return key && accepted ? 0 : -1;
}

} // namespace

std::expected<std::shared_ptr<QuicTlsContext>, std::string>
QuicTlsContext::server(const TlsIdentity& identity, std::string alpn) {
    if (alpn.empty()) return std::unexpected(std::string("ALPN: nenhum protocolo"));
    // Owned from the start, so that an early return below frees through the destructor whatever
    // was already allocated.
    std::shared_ptr<QuicTlsContext> ctx(new QuicTlsContext);
    ctx->server_ = true;
    ctx->alpn_ = std::move(alpn);
    int rv = gnutls_certificate_allocate_credentials(&ctx->credentials_);
    if (rv != 0) return std::unexpected(tlsError("identidade TLS", rv));
    // The key goes from the crypto layer's own object to GnuTLS, never through plain bytes.
    if (auto installed = identity.install(ctx->credentials_); !installed)
        return std::unexpected("identidade TLS: " + installed.error());
    rv = gnutls_priority_init(&ctx->priority_, kQuicTlsPriority, nullptr);
    if (rv != 0) return std::unexpected(tlsError("prioridades TLS", rv));
    return ctx;
}

std::expected<std::shared_ptr<QuicTlsContext>, std::string>
QuicTlsContext::client(std::string alpn) {
    if (alpn.empty()) return std::unexpected(std::string("ALPN: nenhum protocolo"));
    std::shared_ptr<QuicTlsContext> ctx(new QuicTlsContext);
    ctx->alpn_ = std::move(alpn);
    int rv = gnutls_certificate_allocate_credentials(&ctx->credentials_);
    // Runs only if the allocation succeeded, so `rv` holds the first error.
    if (rv == 0) rv = gnutls_priority_init(&ctx->priority_, kQuicTlsPriority, nullptr);
    if (rv != 0) return std::unexpected(tlsError("contexto TLS", rv));
    return ctx;
}

QuicTlsContext::~QuicTlsContext() {
    // Either handle may still be null when a factory gave up halfway.
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
    if (priority_) gnutls_priority_deinit(priority_);
}

// The caller owns the returned session and must deinit it. `binding` is stored as a pointer, so it
// has to stay valid while the session is in use.
std::expected<gnutls_session_t, std::string>
QuicTlsContext::newSession(QuicTlsBinding* binding) const {
    gnutls_session_t session = nullptr;
    // The extra server flag stops GnuTLS from sending session tickets on its own after the
    // handshake.
    unsigned flags = server_ ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT;
    int rv = gnutls_init(&session, flags);
    if (rv != 0) return std::unexpected(tlsError("gnutls_init", rv));
    // Every failure after `gnutls_init` goes through here, so no half-configured session leaks.
    auto fail = [&](const char* what, int code) {
        gnutls_deinit(session);
        return std::unexpected(tlsError(what, code));
    };
    rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session)
                 : ngtcp2_crypto_gnutls_configure_client_session(session);
    // The ngtcp2 helper's result is not a GnuTLS code, so a general one supplies the error text.
    if (rv != 0) return fail("configuração QUIC da sessão", GNUTLS_E_INTERNAL_ERROR);
    if ((rv = gnutls_priority_set(session, priority_)) != 0) return fail("prioridades", rv);
    if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_)) != 0) {
        return fail("credenciais", rv);
    }
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                         unsigned(alpn_.size())};
    unsigned alpnFlags = GNUTLS_ALPN_MANDATORY;
    if (server_) alpnFlags |= GNUTLS_ALPN_SERVER_PRECEDENCE;
    if ((rv = gnutls_alpn_set_protocols(session, &proto, 1, alpnFlags)) != 0) {
        return fail("ALPN", rv);
    }
    if (server_) {
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           requireAlpn);
    } else {
        // Without a verify function a GnuTLS client accepts any certificate: this is the check.
        gnutls_session_set_verify_function(session, verifyHostKey);
    }
    // ngtcp2's GnuTLS glue reads the session pointer as its ngtcp2_crypto_conn_ref.
    gnutls_session_set_ptr(session, binding);
    return session;
}

// Gives the P-256 key of the peer's own certificate, the first in the chain, as an uncompressed
// point. Another certificate type, key algorithm or curve, or a chain that is absent, gives
// nothing.
std::optional<std::array<uint8_t, 65>> quicPeerPublicKey(gnutls_session_t session) {
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
        return std::nullopt;
    }
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (!chain || count == 0) return std::nullopt;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t pub = nullptr;
    std::optional<std::array<uint8_t, 65>> result;
    // The short circuit stops at the first failing step, leaving the later handles null for the
    // cleanup below.
    if (gnutls_x509_crt_init(&crt) == 0 &&
        gnutls_x509_crt_import(crt, &chain[0], GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_init(&pub) == 0 && gnutls_pubkey_import_x509(pub, crt, 0) == 0 &&
        gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_ECDSA) {
        gnutls_ecc_curve_t curve;
        Datum x, y;
        if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x.d, &y.d, GNUTLS_EXPORT_FLAG_NO_LZ) == 0 &&
            curve == GNUTLS_ECC_CURVE_SECP256R1) {
            // 65 bytes: the 0x04 marker of an uncompressed point, X at offset 1 and Y at offset
            // 33.
            std::array<uint8_t, 65> point{};
            point[0] = 0x04;
            if (putCoordinate(point.data() + 1, x.d) && putCoordinate(point.data() + 33, y.d)) {
                result = point;
            }
        }
    }
    // Reached on success and failure alike; only handles that were created are released.
    if (pub) gnutls_pubkey_deinit(pub);
    if (crt) gnutls_x509_crt_deinit(crt);
    return result;
}

// Derives 32 bytes from the session's secrets by the TLS exporter. Both ends of one connection get
// the same bytes for the same label, and another connection gets different ones.
std::optional<std::array<uint8_t, 32>> quicExporter(gnutls_session_t session, ByteSpan label) {
    if (!session || label.empty()) return std::nullopt;
    std::array<uint8_t, 32> out{};
    // The 0 and null pointer mean that no context value is mixed in; a peer must export the same
    // way to match.
    int rv = gnutls_prf_rfc5705(session, label.size(), reinterpret_cast<const char*>(label.data()),
                                0, nullptr, out.size(), reinterpret_cast<char*>(out.data()));
    if (rv != 0) return std::nullopt;
    return out;
}

} // namespace vx
