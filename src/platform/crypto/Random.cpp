/*
 * Fills buffers from GnuTLS's key-grade generator; randomBytes allocates and delegates to
 * randomFill, where a failure prints the reason and aborts.
 */
#include "platform/crypto/Random.h"

#include <cstdio>
#include <cstdlib>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace vx {

void randomFill(std::span<uint8_t> out) {
    // An empty span needs no random bytes, so the generator is not called.
    if (out.empty()) return;
    int rc = gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size());
    if (rc < 0) {
        std::fprintf(stderr, "fatal: random generator failed: %s\n", gnutls_strerror(rc));
        std::abort();
    }
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    randomFill(out);
    return out;
}

} // namespace vx
