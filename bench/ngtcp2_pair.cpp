// The yardstick for quic_datagrams: plain ngtcp2 and GnuTLS with nothing of ours, one connection
// between two processes over loopback, the server sending 1200-byte DATAGRAM frames as fast as
// the congestion controller lets them go. One packet per sendto, a plain poll loop.
//
//   ngtcp2_pair --serve SECONDS          prints "port N", then serves one connection
//   ngtcp2_pair --receive PORT SECONDS   prints "received N datagrams in S s"
//
// The receiver counts from the first datagram for SECONDS; the server sends for a little longer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Only the library's names: the two ngtcp2 lines spell a few calls differently.
#include "platform/quic/Ngtcp2Compat.h"

using vx::ngcompat::setOriginalDcid;

namespace {

// Runs either end of a single QUIC connection from one poll loop and measures how fast DATAGRAM
// frames arrive. main sets up a Side, which holds the socket, the connection, the TLS session and
// the counters, and passes it to run. The client creates its connection before entering the loop,
// while the server creates its own in readIn from the first acceptable packet. Each turn of the
// loop then polls, reads, handles expired timers and writes, in that order, so acknowledgements
// and retransmissions leave in the same turn. The ngtcp2 callbacks reach the Side through the user
// pointer and update ready and the receive counters.
constexpr size_t kDatagram = 1200;
constexpr size_t kMaxUdpPayload = 1452;
// QUIC carries TLS 1.3 alone, so the older versions are removed. It also forbids the middlebox
// compatibility mode, which the last keyword turns off.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// The 10 is the length of the string without its terminator. Both roles use this same value, and
// tlsSession makes a match mandatory, so a name changed on one side fails the handshake.
const gnutls_datum_t kAlpn{reinterpret_cast<unsigned char*>(const_cast<char*>("vx-bench/1")), 10};

// Monotonic, because ngtcp2 needs timestamps that do not run backwards, and initial_ts in settings
// must come from the same clock as the later calls.
uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "ngtcp2_pair: %s\n", what);
    std::exit(1);
}

// One end of the connection. Its address must stay fixed once tlsSession has run: ref.user_data,
// the TLS session and the ngtcp2 callbacks hold pointers into it.
struct Side {
    bool server = false;
    int fd = -1;
    sockaddr_in local{}, remote{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    // Set when the handshake completes. Until then writeOut sends no DATAGRAM frames and the
    // server's sending period has not begun.
    bool ready = false;
    uint64_t received = 0;
    // Arrival times of the first and the latest counted datagram. The first one starts the
    // receiver's measuring period in run.
    uint64_t firstNs = 0, lastNs = 0;
    std::vector<uint8_t> tx = std::vector<uint8_t>(kMaxUdpPayload);
};

ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Side*>(ref->user_data)->conn;
}

void randomBytes(uint8_t* out, size_t n) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, out, n) != 0) die("gnutls_rnd");
}

void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    randomBytes(dest, len);
}

int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

int handshakeCompleted(ngtcp2_conn*, void* user) {
    static_cast<Side*>(user)->ready = true;
    return 0;
}

// Counts full-size datagrams and ignores other lengths. The first one sets firstNs as well as
// lastNs, so the interval covers received - 1 gaps and is zero after a single datagram.
int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t*, size_t len, void* user) {
    auto* s = static_cast<Side*>(user);
    if (len != kDatagram) return 0;
    const uint64_t t = nowNs();
    if (s->received++ == 0) s->firstNs = t;
    s->lastNs = t;
    return 0;
}

// The crypto helpers do the TLS and packet protection work, and the local callbacks supply
// randomness, connection IDs and bookkeeping. The first handshake step differs by role: a client
// produces the Initial and may get a Retry, a server receives the Initial.
ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = newConnectionId;
    cb.handshake_completed = handshakeCompleted;
    cb.recv_datagram = recvDatagram;
    return cb;
}

ngtcp2_settings settings() {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowNs();
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // The default 333 ms holds the handshake back behind pacing.
    s.initial_rtt = 50 * NGTCP2_MILLISECONDS;
    // Matches the size of Side::tx, so a packet of the largest permitted size fits the buffer
    // writeOut passes.
    s.max_tx_udp_payload_size = kMaxUdpPayload;
    return s;
}

ngtcp2_transport_params transportParams() {
    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_data = 1 << 20;
    tp.initial_max_stream_data_bidi_local = 1 << 18;
    tp.initial_max_stream_data_bidi_remote = 1 << 18;
    tp.initial_max_streams_bidi = 4;
    tp.max_idle_timeout = 10 * NGTCP2_SECONDS;
    // The default of 0 tells the peer that DATAGRAM frames are not accepted, so the receiver must
    // advertise a value above the frame size for the server to be able to send them.
    tp.max_datagram_frame_size = 65535;
    return tp;
}

// The socket must be non-blocking, since readIn drains it until recvfrom reports EAGAIN. The 4 MiB
// receive buffer is a request that the kernel may cap; it absorbs bursts while the loop is busy
// elsewhere.
int openSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket");
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return fd;
}

// Builds the TLS session and ties it to the connection in both directions. s.conn must exist
// already, because the last line hands it the session; the server must call this before it feeds
// the first packet to ngtcp2.
void tlsSession(Side& s) {
    if (gnutls_init(&s.session, (s.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK) != 0)
        die("gnutls_init");
    const int configured = s.server ? ngtcp2_crypto_gnutls_configure_server_session(s.session)
                                    : ngtcp2_crypto_gnutls_configure_client_session(s.session);
    if (configured != 0) die("configure session");
    if (gnutls_priority_set_direct(s.session, kPriority, nullptr) != 0) die("priority");
    if (gnutls_certificate_allocate_credentials(&s.cred) != 0) die("credentials");
    if (s.server) {
        // A fresh self-signed P-256 certificate; the client takes any.
        gnutls_x509_privkey_t key;
        gnutls_x509_crt_t crt;
        gnutls_x509_privkey_init(&key);
        gnutls_x509_crt_init(&crt);
        if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) != 0)
            die("key");
        const unsigned char serial = 1;
        gnutls_x509_crt_set_version(crt, 3);
        gnutls_x509_crt_set_serial(crt, &serial, 1);
        // Starting a minute in the past leaves the certificate valid at once even if the clocks
        // differ slightly.
        gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 60);
        gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 3600);
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "pair", 4);
        gnutls_x509_crt_set_key(crt, key);
        if (gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) != 0) die("sign");
        if (gnutls_certificate_set_x509_key(s.cred, &crt, 1, key) != 0) die("set key");
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(key);
    }
    gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.cred);
    gnutls_alpn_set_protocols(s.session, &kAlpn, 1,
                              GNUTLS_ALPN_MANDATORY |
                                  (s.server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0));
    s.ref.get_conn = connOf;
    s.ref.user_data = &s;
    // The ngtcp2 GnuTLS hooks expect the session pointer to be an ngtcp2_crypto_conn_ref, and get
    // from it to the connection through connOf. Storing the Side itself here would break them.
    gnutls_session_set_ptr(s.session, &s.ref);
    ngtcp2_conn_set_tls_native_handle(s.conn, s.session);
}

ngtcp2_path pathOf(Side& s) {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&s.local), sizeof s.local},
                       {reinterpret_cast<sockaddr*>(&s.remote), sizeof s.remote},
                       nullptr};
}

// Retries until the kernel takes the packet. A full send buffer leads to a wait of up to 10 ms and
// another try, so it does not turn into packet loss; other errors return false and end the burst.
bool sendPacket(Side& s, const uint8_t* data, size_t n) {
    for (;;) {
        const ssize_t sent =
            sendto(s.fd, data, n, 0, reinterpret_cast<sockaddr*>(&s.remote), sizeof s.remote);
        if (sent >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{s.fd, POLLOUT, 0};
            poll(&p, 1, 10);
            continue;
        }
        return false;
    }
}

// Everything the connection has to send; with `datagrams`, 1200-byte DATAGRAM frames until the
// congestion window (or pacing) says no more.
void writeOut(Side& s, bool datagrams) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    static uint8_t payload[kDatagram];
    const ngtcp2_tstamp ts = nowNs();
    // The cap of 256 packets returns control to run, so incoming acknowledgements and timers get
    // their turn even when the window stays open.
    for (int packets = 0; packets < 256; ++packets) {
        ngtcp2_ssize n;
        // The 40 bytes leave room for QUIC's overhead. With the client's 8-byte connection ID that
        // is at most 1 + 8 + 4 for the header, 16 for the tag and 3 for the frame type and length:
        // 1232 bytes in total, under 1240. Before path MTU discovery gets that far, the other
        // branch runs and lets the handshake and probes proceed.
        if (datagrams && s.ready &&
            ngtcp2_conn_get_path_max_tx_udp_payload_size(s.conn) >= kDatagram + 40) {
            ngtcp2_vec v{payload, kDatagram};
            int accepted = 0;
            n = ngtcp2_conn_writev_datagram(s.conn, &ps.path, &pi, s.tx.data(), s.tx.size(),
                                            &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1,
                                            ts);
        } else {
            // Stream -1 means no stream data: ngtcp2 writes whatever else is pending, such as
            // handshake data, acknowledgements or probes.
            n = ngtcp2_conn_writev_stream(s.conn, &ps.path, &pi, s.tx.data(), s.tx.size(), nullptr,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        }
        if (n < 0) die(ngtcp2_strerror(int(n)));
        // Zero means nothing may be sent now, because of the congestion window, pacing or a lack
        // of pending frames.
        if (n == 0) break;
        if (!sendPacket(s, s.tx.data(), size_t(n))) break;
    }
    // Must follow the burst, with the same timestamp: ngtcp2 works out from it when pacing allows
    // the next packet.
    ngtcp2_conn_update_pkt_tx_time(s.conn, ts);
}

// Reads what waits on the socket; false when the connection ended.
bool readIn(Side& s) {
    uint8_t buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // An empty socket or an interrupted call counts as a normal end, and run polls again.
        // Other errors end the run.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // The server has no connection until a valid Initial arrives; packets that ngtcp2_accept
        // rejects are skipped. The accepted packet then falls through to ngtcp2_conn_read_pkt
        // below, since it carries the client's first handshake data.
        if (s.server && !s.conn) {
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, buf, size_t(n)) != 0) continue;
            s.remote = from;
            ngtcp2_cid scid;
            scid.datalen = 16;
            randomBytes(scid.data, scid.datalen);
            ngtcp2_transport_params tp = transportParams();
            // The client checks that the server echoes the destination ID of its first Initial,
            // and without this parameter it would abort the handshake.
            setOriginalDcid(tp, hd.dcid);
            const ngtcp2_callbacks cb = callbacks(true);
            const ngtcp2_settings st = settings();
            const ngtcp2_path path = pathOf(s);
            if (ngtcp2_conn_server_new(&s.conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &tp,
                                       nullptr, &s) != 0)
                die("server_new");
            tlsSession(s);
        }
        if (!s.conn) continue;
        const ngtcp2_path path = pathOf(s);
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(s.conn, &path, &pi, buf, size_t(n), nowNs());
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) return false;
        if (rv != 0) die(ngtcp2_strerror(rv));
    }
}

int run(Side& s, double seconds) {
    uint64_t sendUntil = 0;
    // Limits the whole run even if no peer appears. With 2 seconds asked for, the loop ends about
    // 12 seconds after it starts.
    const uint64_t giveUpNs = nowNs() + uint64_t((seconds + 10) * 1e9);
    for (;;) {
        const uint64_t now = nowNs();
        if (now > giveUpNs) break;
        if (!s.server && s.received > 0 && now >= s.firstNs + uint64_t(seconds * 1e9)) break;
        // The server's period starts at the handshake and lasts one second longer than asked, so
        // the receiver, which starts counting later, still sees traffic to the end of its own
        // period.
        if (s.server && s.ready && sendUntil == 0) sendUntil = now + uint64_t((seconds + 1) * 1e9);
        if (s.server && sendUntil && now >= sendUntil) break;
        int timeout = 100;
        if (s.conn) {
            const uint64_t expiry = ngtcp2_conn_get_expiry(s.conn);
            // The cap is applied before the cast, so a connection with no timer, whose expiry is
            // the largest 64-bit value, gives 100 ms and not an overflow. Division rounds down:
            // 2.5 ms becomes 2, and the loop wakes slightly early.
            timeout = expiry <= now ? 0 : int(std::min<uint64_t>((expiry - now) / 1'000'000, 100));
        }
        pollfd p{s.fd, POLLIN, 0};
        // A sender with room in the window does not wait for the network.
        if (s.server && s.ready && s.conn && ngtcp2_conn_get_cwnd_left(s.conn) > 0) timeout = 0;
        poll(&p, 1, timeout);
        if ((p.revents & POLLIN) && !readIn(s)) break;
        if (!s.conn) continue;
        // Handled before writeOut, so that what a timer makes due, such as a loss probe or a
        // delayed acknowledgement, goes out straight away.
        if (ngtcp2_conn_get_expiry(s.conn) <= nowNs()) {
            const int rv = ngtcp2_conn_handle_expiry(s.conn, nowNs());
            if (rv != 0) die(ngtcp2_strerror(rv));
        }
        writeOut(s, s.server);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Side s;
    s.fd = openSocket();
    s.local.sin_family = AF_INET;
    s.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (argc == 3 && std::string(argv[1]) == "--serve") {
        s.server = true;
        if (bind(s.fd, reinterpret_cast<sockaddr*>(&s.local), sizeof s.local) != 0) die("bind");
        socklen_t length = sizeof s.local;
        // Port 0 let the kernel choose, so the real port is read back, both for the printed line
        // and for the local address in pathOf.
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.local), &length);
        std::printf("port %u\n", unsigned(ntohs(s.local.sin_port)));
        // Output to a pipe is fully buffered, and a parent waiting for the port would otherwise
        // see nothing until the process exits.
        std::fflush(stdout);
        return run(s, std::atof(argv[2]));
    }
    if (argc == 4 && std::string(argv[1]) == "--receive") {
        if (bind(s.fd, reinterpret_cast<sockaddr*>(&s.local), sizeof s.local) != 0) die("bind");
        socklen_t length = sizeof s.local;
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.local), &length);
        s.remote.sin_family = AF_INET;
        s.remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s.remote.sin_port = htons(uint16_t(std::atoi(argv[2])));
        ngtcp2_cid dcid, scid;
        dcid.datalen = 16;
        scid.datalen = 8;
        randomBytes(dcid.data, dcid.datalen);
        randomBytes(scid.data, scid.datalen);
        const ngtcp2_callbacks cb = callbacks(false);
        const ngtcp2_settings st = settings();
        const ngtcp2_transport_params tp = transportParams();
        const ngtcp2_path path = pathOf(s);
        if (ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp,
                                   nullptr, &s) != 0)
            die("client_new");
        tlsSession(s);
        // Sends the first Initial now; run writes only after a poll, which could delay it.
        writeOut(s, false);
        run(s, std::atof(argv[3]));
        // A rate needs two arrivals, so one datagram or none reports 0 seconds.
        const double elapsed = s.received > 1 ? double(s.lastNs - s.firstNs) / 1e9 : 0;
        std::printf("received %llu datagrams in %.3f s\n",
                    static_cast<unsigned long long>(s.received), elapsed);
        return s.received > 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: ngtcp2_pair --serve SECONDS | --receive PORT SECONDS\n");
    return 2;
}
