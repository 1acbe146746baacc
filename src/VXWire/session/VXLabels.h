#pragma once
// The fixed ASCII labels mixed into hashes, signatures and the TLS exporter so that a digest or a
// signature made for one use of this protocol can never be replayed as another. Host and device
// must hold the same bytes; changing any of them breaks every paired device and every QR code in
// circulation, so they live here once and nowhere else.

#include <string_view>

namespace vx {

struct VXLabels {
    /// Prefix of the device's commitment to its pairing nonce (SHA-256 input).
    static constexpr std::string_view commitment = "vx-pair-commit-v1";
    /// Prefix of the digest from which the 6-digit pairing code is taken.
    static constexpr std::string_view sas = "vx-sas-v1";
    /// Prefix of the message the host signs for a pairing QR body.
    static constexpr std::string_view qrSignature = "vx-pair-qr-v1";
    /// Prefix of the message a device signs in its "vxd1:" credential.
    static constexpr std::string_view credential = "vxd1|";
    /// TLS exporter label binding a device credential to its QUIC connection.
    static constexpr std::string_view tlsExporter = "EXPORTER-vx-device-cred-v1";
    /// Prefix of the digest that names a device's rendezvous room.
    static constexpr std::string_view room = "vx-room-v1";
};

static_assert(VXLabels::commitment.size() == 17);
static_assert(VXLabels::sas.size() == 9);
static_assert(VXLabels::qrSignature.size() == 13);
static_assert(VXLabels::credential.size() == 5);
static_assert(VXLabels::tlsExporter.size() == 26);
static_assert(VXLabels::room.size() == 10);

} // namespace vx
