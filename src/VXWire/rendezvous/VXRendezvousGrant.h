#pragma once
// What a paired device needs from the host to meet it through the rendezvous service: the room
// secret both derive their hourly rooms from, where the service is, and whether the host accepts
// relayed connections. The device asks for it over the control RPC (field 19 of a request and of
// its response).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VXWire/rendezvous/VXRendezvous.h"
#include "base/Bytes.h"

namespace vx {

struct VXRendezvousGrant {
    static constexpr size_t secretLength = 32;
    static constexpr size_t maxServerBytes = 255;

    /// `secretLength` bytes in a valid grant; checked only when a grant is parsed.
    Bytes roomSecret;
    /// "host:port" of the rendezvous service, 1 to `maxServerBytes` UTF-8 bytes.
    std::string server;
    /// The host allows relayed connections.
    bool relay = false;

    /// The room of the device's current hour window.
    VXRendezvous::RoomID clientRoom(uint64_t nowUnixSecs) const;
    /// The rooms of the host's windows, current first.
    std::vector<VXRendezvous::RoomID> hostRooms(uint64_t nowUnixSecs) const;

    bool operator==(const VXRendezvousGrant&) const = default;
};

namespace VXRpc {

/// Asks for the grant: the request identifier (left out when 0), then an empty field 19.
Bytes rendezvousGrantRequest(uint64_t requestID);

/// The request identifier (left out when 0), then field 19 holding the secret (1), the server
/// (2) and the relay flag (3), each left out when empty or false. Lengths are not checked.
Bytes rendezvousGrantResponse(uint64_t requestID, const VXRendezvousGrant& grant);

/// The request identifier (0 unless a varint) and the grant of a response; nothing unless field
/// 19 is a well-formed message with a secret of exactly 32 bytes and a server of 1 to 255 bytes.
std::optional<std::pair<uint64_t, VXRendezvousGrant>> parseRendezvousGrant(ByteSpan response);

} // namespace VXRpc

} // namespace vx
