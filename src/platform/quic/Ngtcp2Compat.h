#pragma once
// The two ngtcp2 lines this QUIC layer builds against, 0.12 (Debian 12) and 1.x (Debian 13),
// behind one set of names: what 1.0 renamed or reshaped, and what each line shows of its loss
// recovery. The rest of the library is spelled alike in both and is called directly; nothing
// outside this header asks which line it is.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <span>

#if NGTCP2_VERSION_NUM >= 0x010000
#define VX_NGTCP2_ONE 1
#else
#define VX_NGTCP2_ONE 0
#endif

namespace vx::ngcompat {

/// A CONNECTION_CLOSE to send, or the one the peer sent.
#if VX_NGTCP2_ONE
using CloseError = ngtcp2_ccerr;
#else
using CloseError = ngtcp2_connection_close_error;
#endif

inline CloseError applicationClose(uint64_t code) {
    CloseError cc;
#if VX_NGTCP2_ONE
    ngtcp2_ccerr_set_application_error(&cc, code, nullptr, 0);
#else
    ngtcp2_connection_close_error_set_application_error(&cc, code, nullptr, 0);
#endif
    return cc;
}

/// The transport error that stands for a library error code (NGTCP2_ERR_*).
inline CloseError libraryErrorClose(int error) {
    CloseError cc;
#if VX_NGTCP2_ONE
    ngtcp2_ccerr_set_liberr(&cc, error, nullptr, 0);
#else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, error, nullptr, 0);
#endif
    return cc;
}

inline CloseError tlsAlertClose(uint8_t alert) {
    CloseError cc;
#if VX_NGTCP2_ONE
    ngtcp2_ccerr_set_tls_alert(&cc, alert, nullptr, 0);
#else
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
#endif
    return cc;
}

/// What the peer's CONNECTION_CLOSE said (after NGTCP2_ERR_DRAINING).
inline CloseError peerClose(ngtcp2_conn* conn) {
#if VX_NGTCP2_ONE
    return *ngtcp2_conn_get_ccerr(conn);
#else
    CloseError cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    return cc;
#endif
}

inline bool isApplicationClose(const CloseError& cc) {
#if VX_NGTCP2_ONE
    return cc.type == NGTCP2_CCERR_TYPE_APPLICATION;
#else
    return cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
#endif
}

inline bool isTransportClose(const CloseError& cc) {
#if VX_NGTCP2_ONE
    return cc.type == NGTCP2_CCERR_TYPE_TRANSPORT;
#else
    return cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
#endif
}

/// The connection sent or received a CONNECTION_CLOSE: it may send nothing more.
inline bool closingOrDraining(ngtcp2_conn* conn) {
#if VX_NGTCP2_ONE
    return ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn);
#else
    return ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn);
#endif
}

/// Resets both directions of a stream with an application error code.
inline int shutdownStream(ngtcp2_conn* conn, int64_t id, uint64_t code) {
#if VX_NGTCP2_ONE
    return ngtcp2_conn_shutdown_stream(conn, 0, id, code);
#else
    return ngtcp2_conn_shutdown_stream(conn, id, code);
#endif
}

/// The token of an Initial packet (a Retry's or a NEW_TOKEN's); empty when it carries none.
inline std::span<const uint8_t> token(const ngtcp2_pkt_hd& header) {
#if VX_NGTCP2_ONE
    return {header.token, header.tokenlen};
#else
    return {header.token.base, header.token.len};
#endif
}

/// A server's token that validated the client's address: the library then lifts the
/// amplification limit. The bytes must outlive the call that makes the connection.
inline void setToken(ngtcp2_settings& settings, std::span<const uint8_t> token) {
#if VX_NGTCP2_ONE
    settings.token = token.data();
    settings.tokenlen = token.size();
#else
    settings.token = {const_cast<uint8_t*>(token.data()), token.size()};
#endif
}

/// A server's transport parameters name the destination id of the client's first Initial.
inline void setOriginalDcid(ngtcp2_transport_params& params, const ngtcp2_cid& cid) {
    params.original_dcid = cid;
#if VX_NGTCP2_ONE
    params.original_dcid_present = 1;
#endif
}

/// BBR's second version. 1.x has that one only, under the plain name; 0.12 has both.
#if VX_NGTCP2_ONE
inline constexpr ngtcp2_cc_algo kBbr2 = NGTCP2_CC_ALGO_BBR;
#else
inline constexpr ngtcp2_cc_algo kBbr2 = NGTCP2_CC_ALGO_BBR2;
#endif

/// What the loss recovery shows of itself on both lines. The rest of what 0.12 showed (the loss
/// timer, the probe timeouts, when the last packet left, the pacing rate) the connection records
/// or derives itself.
struct Recovery {
    uint64_t congestionWindow = 0;
    uint64_t bytesInFlight = 0;
    ngtcp2_duration smoothedRtt = 0;
    ngtcp2_duration minRtt = UINT64_MAX; // UINT64_MAX before the first sample
    /// Some packet in flight is one the library's loss timer watches: its probe timeout runs.
    /// 0.12 leaves a packet that carries only DATAGRAM frames (and acknowledgements) unwatched,
    /// so its timer is read there; 1.x watches every packet in flight.
    bool lossTimerRuns = false;
};

inline Recovery recovery(ngtcp2_conn* conn) {
    Recovery r;
#if VX_NGTCP2_ONE
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn, &info);
    r.congestionWindow = info.cwnd;
    r.bytesInFlight = info.bytes_in_flight;
    r.smoothedRtt = info.smoothed_rtt;
    r.minRtt = info.min_rtt;
    r.lossTimerRuns = info.bytes_in_flight > 0;
#else
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn, &cs);
    r.congestionWindow = cs.cwnd;
    r.bytesInFlight = cs.bytes_in_flight;
    r.smoothedRtt = cs.smoothed_rtt;
    r.minRtt = cs.min_rtt;
    r.lossTimerRuns = cs.loss_detection_timer != UINT64_MAX;
#endif
    return r;
}

} // namespace vx::ngcompat

#undef VX_NGTCP2_ONE
