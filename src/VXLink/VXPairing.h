#pragma once
// The code flow of pairing: the device commits to a secret nonce before it learns the host's,
// then reveals it; both sides derive the same 6-digit code from both key fingerprints and both
// nonces, and the computer's owner compares the two codes.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace vx {

struct VXPairing {
    static constexpr size_t nonceLength = 32;
    /// How long a pairing window stays open.
    static constexpr double windowSeconds = 120;
    /// Pairing attempts allowed within one window.
    static constexpr int maxAttempts = 5;

    /// 32 bytes from the key-grade random generator.
    static Bytes nonce();

    /// SHA-256 over the commitment label, the public key, then the nonce.
    static Bytes commitment(ByteSpan publicKey, ByteSpan nonce);

    /// The 6-digit code: the first 4 bytes of SHA-256 over the code label, the host fingerprint,
    /// the device fingerprint, the host nonce and the device nonce, read big-endian, modulo
    /// 1,000,000, with leading zeros.
    static std::string sas(ByteSpan hostFingerprint, ByteSpan deviceFingerprint, ByteSpan hostNonce,
                           ByteSpan deviceNonce);

    /// "123456" as "123 456"; a text of any other character count unchanged.
    static std::string display(std::string_view code);

    /// Equality whose time does not depend on where the arrays differ (lengths may leak).
    static bool equal(ByteSpan a, ByteSpan b);
};

} // namespace vx
