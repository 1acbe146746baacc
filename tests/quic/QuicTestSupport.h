#pragma once
// Shared by the QUIC tests: a host identity made with GnuTLS's own X.509 API, and polling of
// state that lives on a queue.

#include <chrono>
#include <thread>

#include "base/DispatchQueue.h"
#include "platform/quic/QuicTypes.h"

namespace vx::test {

/// The ALPN of the QUIC layer's own tests: the layer itself names none.
inline constexpr const char* kTestAlpn = "vx-test/1";

/// A fresh P-256 key and a self-signed certificate for it.
TlsIdentity makeQuicIdentity();

/// The 65-byte public point of an identity's private key.
inline Bytes publicKeyOf(const TlsIdentity& identity) {
    return identity.privateKey().publicKeyX963();
}

/// Polls `check` on `queue` until it answers true or `timeout` passes.
template <typename F>
bool eventually(DispatchQueue& queue, F check,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (queue.sync(check)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return queue.sync(check);
}

} // namespace vx::test
