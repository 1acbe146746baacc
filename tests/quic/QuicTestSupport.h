#pragma once
// Shared by the QUIC tests: a host identity made with GnuTLS's own X.509 API, and polling of
// state that lives on a queue.

#include <chrono>
#include <thread>

#include "base/DispatchQueue.h"
#include "platform/quic/QuicTypes.h"

namespace vx::test {

/// A fresh P-256 key and a self-signed certificate for it.
QuicIdentity makeQuicIdentity();

/// The 65-byte public point of an identity's private key (its first 65 bytes).
inline Bytes publicKeyOf(const QuicIdentity& identity) {
    return Bytes(identity.privateKey.begin(), identity.privateKey.begin() + 65);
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
