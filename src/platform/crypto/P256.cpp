/*
 * Moves P-256 keys between raw X9.63 bytes and GnuTLS handles, and signs and verifies with them.
 * Received points go through importValidPoint before use, and signatures pass a strict DER parse
 * before GnuTLS sees them. Private keys from generate and fromX963 meet in adopt, which takes over
 * the handle, checks the curve and caches the public point. Copies of a private key share that one
 * state, and a mutex in it serialises signing.
 */
#include "platform/crypto/P256.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace vx {

namespace {

struct PubkeyDeleter {
    void operator()(gnutls_pubkey_t k) const { gnutls_pubkey_deinit(k); }
};
using PubkeyPtr = std::unique_ptr<gnutls_pubkey_st, PubkeyDeleter>;

// Owns a buffer that GnuTLS allocated for an output datum. Copying is disabled because two owners
// would free the same memory twice.
struct DatumFree {
    gnutls_datum_t d{nullptr, 0};
    DatumFree() = default;
    DatumFree(const DatumFree&) = delete;
    DatumFree& operator=(const DatumFree&) = delete;
    ~DatumFree() {
        if (d.data) {
            // Private scalars pass through here; do not leave them in freed memory.
            std::fill_n(d.data, d.size, 0);
            gnutls_free(d.data);
        }
    }
    ByteSpan span() const { return {d.data, d.size}; }
};

// The datum borrows the bytes, so the span must stay alive until the GnuTLS call that takes it has
// returned.
gnutls_datum_t datumOf(ByteSpan b) {
    // GnuTLS takes non-const pointers for input it does not modify.
    return {const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

std::string describe(int code) {
    return gnutls_strerror(code);
}

/// A big-endian number as exactly 32 bytes. GnuTLS may hand numbers back shorter (leading zeros
/// dropped) or with a 0x00 in front; both forms mean the same value.
bool appendFixed32(ByteSpan number, Bytes& out) {
    // An all-zero number leaves nothing after this scan, so len is 0 and 32 zero bytes are
    // written.
    size_t first = 0;
    while (first < number.size() && number[first] == 0)
        ++first;
    size_t len = number.size() - first;
    if (len > P256::coordinateBytes) return false;
    // Padding goes in front because the number is big-endian: 31 bytes gain one 0x00, while 33
    // bytes with a leading 0x00 were already cut to 32 and gain none.
    out.insert(out.end(), P256::coordinateBytes - len, 0);
    out.insert(out.end(), number.begin() + ptrdiff_t(first), number.end());
    return true;
}

/// A GnuTLS public key from a 65-byte point, without any check of the point.
PubkeyPtr importPoint(ByteSpan publicKey) {
    if (publicKey.size() != P256::publicKeyBytes || publicKey[0] != 0x04) return nullptr;
    gnutls_pubkey_t raw = nullptr;
    if (gnutls_pubkey_init(&raw) < 0) return nullptr;
    // Ownership passes to the smart pointer before the import, so a failed import still releases
    // the handle.
    PubkeyPtr key(raw);
    // X fills bytes 1 to 32 and Y bytes 33 to 64, after the 0x04 at index 0.
    gnutls_datum_t x = datumOf(publicKey.subspan(1, 32));
    gnutls_datum_t y = datumOf(publicKey.subspan(33, 32));
    if (gnutls_pubkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_SECP256R1, &x, &y) < 0)
        return nullptr;
    return key;
}

/// A checked public key: 65 bytes, 0x04, coordinates below p and on the curve.
PubkeyPtr importValidPoint(ByteSpan publicKey) {
    PubkeyPtr key = importPoint(publicKey);
    // The import alone accepts coordinates that are not on the curve; this call is what rejects
    // them.
    if (!key || gnutls_pubkey_verify_params(key.get()) < 0) return nullptr;
    return key;
}

/// One DER INTEGER at `pos`, minimal and non-negative; advances `pos`.
bool readDERUnsignedInteger(ByteSpan s, size_t& pos) {
    // The subtraction is unsigned, so pos must not exceed s.size(). isDERSignature ensures that by
    // matching the outer length first, and each successful read stays within the span.
    if (s.size() - pos < 2 || s[pos] != 0x02) return false;
    size_t len = s[pos + 1];
    // Integers of a P-256 signature are at most 33 bytes, so only the short length form occurs.
    if (len == 0 || len >= 0x80 || s.size() - pos - 2 < len) return false;
    const uint8_t* v = s.data() + pos + 2;
    if (v[0] & 0x80) return false;                            // negative
    // A leading 0x00 is allowed only to keep the number from reading as negative: 02 02 00 80
    // passes, 02 02 00 7F does not.
    if (len > 1 && v[0] == 0 && !(v[1] & 0x80)) return false; // needless leading zero
    pos += 2 + len;
    return true;
}

} // namespace

std::optional<Bytes> P256::pointFromCoordinates(ByteSpan x, ByteSpan y) {
    Bytes out;
    out.reserve(publicKeyBytes);
    out.push_back(0x04);
    if (!appendFixed32(x, out) || !appendFixed32(y, out)) return std::nullopt;
    return out;
}

bool P256::isValidPublicKey(ByteSpan publicKey) {
    return importValidPoint(publicKey) != nullptr;
}

bool P256::isDERSignature(ByteSpan s) {
    // Eight bytes is the smallest possible form: two header bytes and two INTEGERs of three bytes
    // each (tag, length, one value byte).
    if (s.size() < 8 || s[0] != 0x30) return false;
    size_t len = 0;
    size_t pos = 0;
    if (s[1] < 0x80) {
        len = s[1];
        pos = 2;
    } else if (s[1] == 0x81 && s.size() >= 3 && s[2] >= 0x80) {
        // The 0x81 form counts only for lengths of 128 and up, since DER demands the shortest
        // length encoding.
        len = s[2];
        pos = 3;
    } else {
        return false;
    }
    // The declared length must cover the rest exactly. For a 72-byte signature starting 30 46, len
    // is 70 and pos is 2, which adds up.
    if (pos + len != s.size()) return false;
    // The first call moves pos to the second INTEGER, so the order matters; the final comparison
    // refuses bytes left over after it.
    return readDERUnsignedInteger(s, pos) && readDERUnsignedInteger(s, pos) && pos == s.size();
}

bool P256::verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature) {
    if (!isDERSignature(signature)) return false;
    PubkeyPtr key = importValidPoint(publicKey);
    if (!key) return false;
    gnutls_datum_t m = datumOf(message);
    gnutls_datum_t sig = datumOf(signature);
    // GnuTLS hashes the message itself, so callers pass the message and not its digest. A negative
    // code covers both a mismatch and an internal error, and both become false.
    return gnutls_pubkey_verify_data2(key.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &m, &sig) >= 0;
}

std::optional<std::string> P256::publicKeyPEM(ByteSpan publicKey) {
    PubkeyPtr key = importValidPoint(publicKey);
    if (!key) return std::nullopt;
    DatumFree out;
    if (gnutls_pubkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &out.d) < 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out.d.data), out.d.size);
}

// The state shared by copies of a key. They hold it as const, which is why the mutex is mutable;
// the handle is released when the last copy goes.
struct P256PrivateKey::Impl {
    gnutls_privkey_t key = nullptr;
    Bytes publicKey;
    // GnuTLS does not promise that one key signs safely from several threads at once.
    mutable std::mutex signLock;

    ~Impl() {
        if (key) gnutls_privkey_deinit(key);
    }
};

// Owns `key` from the first lines on: each failing return destroys impl, which releases the
// handle. Callers must not release it after calling this, whatever the result.
std::expected<P256PrivateKey, std::string> P256PrivateKey::adopt(gnutls_privkey_t key) {
    auto impl = std::make_shared<Impl>();
    impl->key = key;
    gnutls_ecc_curve_t curve{};
    // Only the public coordinates are exported; the null argument below leaves the private scalar
    // out.
    DatumFree x, y;
    int rc =
        gnutls_privkey_export_ecc_raw2(key, &curve, &x.d, &y.d, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ);
    if (rc < 0) return std::unexpected(describe(rc));
    if (curve != GNUTLS_ECC_CURVE_SECP256R1) return std::unexpected("a chave não é P-256");
    auto point = P256::pointFromCoordinates(x.span(), y.span());
    if (!point) return std::unexpected("coordenada da chave com mais de 32 bytes");
    impl->publicKey = std::move(*point);
    return P256PrivateKey(std::move(impl));
}

std::expected<P256PrivateKey, std::string> P256PrivateKey::generate() {
    gnutls_privkey_t key = nullptr;
    int rc = gnutls_privkey_init(&key);
    if (rc < 0) return std::unexpected(describe(rc));
    // GnuTLS takes the curve through the bits argument, encoded by this macro, rather than as a
    // plain key size.
    rc = gnutls_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc < 0) {
        // adopt has not been reached yet, so the handle is still this function's to release.
        gnutls_privkey_deinit(key);
        return std::unexpected(describe(rc));
    }
    return adopt(key);
}

std::expected<P256PrivateKey, std::string> P256PrivateKey::fromX963(ByteSpan bytes) {
    if (bytes.size() != P256::privateKeyBytes)
        return std::unexpected(
            fmt::format("{} bytes em vez de {}", bytes.size(), P256::privateKeyBytes));
    if (bytes[0] != 0x04)
        return std::unexpected(fmt::format("primeiro byte 0x{:02x} em vez de 0x04", bytes[0]));
    gnutls_privkey_t key = nullptr;
    int rc = gnutls_privkey_init(&key);
    if (rc < 0) return std::unexpected(describe(rc));
    // The three 32-byte numbers start at offsets 1, 33 and 65, and the length check above
    // guarantees that they are there.
    gnutls_datum_t x = datumOf(bytes.subspan(1, 32));
    gnutls_datum_t y = datumOf(bytes.subspan(33, 32));
    gnutls_datum_t d = datumOf(bytes.subspan(65, 32));
    rc = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_SECP256R1, &x, &y, &d);
    // The import takes the numbers as given; only this check ties D to the point and the point
    // to the curve.
    if (rc >= 0) rc = gnutls_privkey_verify_params(key);
    if (rc < 0) {
        gnutls_privkey_deinit(key);
        return std::unexpected(describe(rc));
    }
    return adopt(key);
}

const Bytes& P256PrivateKey::publicKeyX963() const {
    return impl_->publicKey;
}

std::optional<Bytes> P256PrivateKey::x963() const {
    gnutls_ecc_curve_t curve{};
    DatumFree x, y, d;
    Bytes out;
    // A failure part way through may leave some of the three buffers filled; their destructors
    // wipe and free them on either path.
    if (gnutls_privkey_export_ecc_raw2(impl_->key, &curve, &x.d, &y.d, &d.d,
                                       GNUTLS_EXPORT_FLAG_NO_LZ) < 0)
        return std::nullopt;
    out.reserve(P256::privateKeyBytes);
    out.push_back(0x04);
    if (!appendFixed32(x.span(), out) || !appendFixed32(y.span(), out) ||
        !appendFixed32(d.span(), out))
        return std::nullopt;
    return out;
}

std::expected<Bytes, std::string> P256PrivateKey::sign(ByteSpan message) const {
    gnutls_datum_t m = datumOf(message);
    DatumFree sig;
    int rc;
    {
        // The lock covers just the GnuTLS call; the signature buffer is local, so copying it needs
        // no lock.
        std::lock_guard lock(impl_->signLock);
        rc = gnutls_privkey_sign_data(impl_->key, GNUTLS_DIG_SHA256, 0, &m, &sig.d);
    }
    if (rc < 0) return std::unexpected(describe(rc));
    ByteSpan s = sig.span();
    return Bytes(s.begin(), s.end());
}

// Work done through this pointer does not take signLock, which only sign holds.
gnutls_privkey_st* P256PrivateKey::native() const {
    return impl_->key;
}

} // namespace vx
