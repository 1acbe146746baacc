#pragma once
// Values shared by the QUIC endpoint types: the server's TLS identity, the transport parameters
// of both sides, and the errors that end connections, flows and sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/Bytes.h"
#include "platform/crypto/TlsIdentity.h"

namespace vx {

enum class QuicCongestionControl { cubic, bbr, reno, bbr2 };

/// Transport settings common to both sides. The defaults are the link's own choices.
struct QuicTransport {
    /// The one application protocol offered (client) or accepted (server); a peer offering no
    /// protocol, or another one, fails the handshake. The owner names it: none makes no
    /// endpoint.
    std::string alpn;
    /// Largest DATAGRAM frame accepted from the peer; 0 turns DATAGRAM frames off.
    uint64_t maxDatagramFrameSize = 65535;
    std::chrono::milliseconds idleTimeout{15000};
    std::chrono::milliseconds handshakeTimeout{10000};
    /// Bidirectional streams the peer may open at once; one more is allowed as each one closes.
    uint64_t peerBidiStreams = 16;
    /// Receive window of an authenticated stream and of the whole connection.
    uint64_t streamWindow = 2 * 1024 * 1024;
    uint64_t connectionWindow = 16 * 1024 * 1024;
    /// BBR: on a path with random loss (Wi-Fi) CUBIC reads every lost packet as congestion.
    /// Measured with quic_bench over 20 ms and 1 % loss, CUBIC carried about 10 Mbit/s and held a
    /// 30 Mbit/s stream to 9 Mbit/s with 77 ms of delay; BBR carried 390 Mbit/s and the whole
    /// 30 Mbit/s at 11 ms. On clean loopback both go past 800 Mbit/s.
    QuicCongestionControl congestion = QuicCongestionControl::bbr;
    /// The first round-trip estimate. The library's 333 ms default paces the first flights so
    /// slowly that a loopback handshake takes 20 ms; 50 ms suits the local and tailnet links this
    /// endpoint serves and still gives a first retransmission after about 150 ms.
    std::chrono::milliseconds initialRtt{50};
    /// Datagrams waiting for the congestion window, per connection. A send beyond it fails at once
    /// with `QuicError::Kind::congested`.
    size_t datagramQueueLimit = 64;
    /// Kernel receive buffer asked for each socket (the kernel may cap it).
    int socketReceiveBuffer = 4 * 1024 * 1024;
};

/// What a server endpoint needs: its identity, where it listens, and its bounds on strangers.
struct QuicServerParameters {
    /// The certificate and key the server presents; the key stays inside the crypto layer.
    std::optional<TlsIdentity> identity;
    QuicTransport transport;
    /// Listen on the loopback addresses only.
    bool loopbackOnly = false;
    /// Connections at once. When full, a new one closes a connection that has no authenticated
    /// flow (the owner's choice, else the oldest quiet one, else the oldest); when every
    /// connection has one, the newcomer is refused.
    size_t maxConnections = 32;
    /// First datagrams of new connections waiting for their turn: packets of connections already
    /// made are handled as they are read, and at most `handshakesPerTurn` newcomers between two
    /// reads of the sockets. Beyond this many the oldest makes way; one that waited longer than
    /// `newcomerMaxWait` (from its arrival in the kernel) is dropped. A dropped client sends its
    /// first datagram again.
    size_t waitingNewcomers = 128;
    size_t handshakesPerTurn = 8;
    std::chrono::milliseconds newcomerMaxWait{200};
    /// Once this many connections have no authenticated flow, a newcomer first proves that it
    /// receives at its address (a Retry, one more round trip): a stranger that never answers, a
    /// half-open handshake or a forged source, then costs one small packet and no connection.
    /// Below it nobody pays the round trip. 0 asks it of everyone.
    size_t retryFromUnauthenticated = 8;
    /// Bytes a peer may send on a stream before its owner marks the flow authenticated. The
    /// authentication frame is about 1 KiB at most.
    uint64_t unauthenticatedStreamWindow = 8 * 1024;
    /// A connection with no authenticated flow this long after its handshake is closed.
    std::chrono::milliseconds authenticationTimeout{5000};
};

/// What the handshake could read of the server's certificate.
struct QuicPeerCertificate {
    /// The 65-byte uncompressed P-256 public key (0x04 || X || Y); empty when the server
    /// presented no certificate or no readable P-256 key.
    std::span<const uint8_t> publicKey;
    /// Whether the peer's certificate chain could be asked for at all (an X.509 chain).
    bool chainReadable = false;
    /// Whether that chain held a certificate.
    bool certificatePresented = false;
};

/// Called during the handshake; answers whether to trust the server's key. Without a key the
/// handshake fails whatever it answers. It runs on the connection's queue inside packet
/// processing: it must not call the connection.
using QuicHostKeyCheck = std::function<bool(const QuicPeerCertificate& peer)>;

struct QuicClientParameters {
    QuicTransport transport;
    /// Accept only loopback addresses for the server (a name resolving elsewhere fails).
    bool loopbackOnly = false;
    /// Send a PING after this long without traffic; zero sends none.
    std::chrono::milliseconds keepAlive{0};
    /// The local address to send from ("127.0.0.2"); empty: the kernel's choice.
    std::string localAddress;
};

/// Why a connection, a flow or a send ended.
struct QuicError {
    enum class Kind : uint8_t {
        cancelled,        // closed or cancelled on this side
        finished,         // a stream that both sides finished normally
        resetByPeer,      // the peer reset the stream; `code` is its application error code
        closedByPeer,     // the peer closed the connection; `code` is its error code
        idleTimeout,      // nothing heard from the peer for the idle timeout
        handshakeTimeout, // the handshake did not complete in time
        tls,              // the TLS handshake failed (`code` is the TLS alert)
        protocol,         // a QUIC protocol violation or an internal library error
        network,          // a socket error or a name that could not be resolved
        tooLarge,         // a datagram larger than the connection can carry now
        congested,        // a datagram refused because the send queue is full
        unsupported,      // the peer takes no DATAGRAM frames
    };
    Kind kind = Kind::cancelled;
    uint64_t code = 0;
    std::string text; // a short description in the programs' language: it reaches people

    bool operator==(const QuicError&) const = default;
};

} // namespace vx
