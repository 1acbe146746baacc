/*
 * Derives rendezvous rooms from a shared secret and a time window, and carries that secret to the
 * device as a grant. Request and response travel under the same carrier field, and the request
 * body is empty. The field numbers written in the response must match those read by the parser.
 */
#include "VXWire/rendezvous/VXRendezvousGrant.h"

#include "VXWire/frame/Proto.h"

namespace vx {

namespace {
constexpr int64_t grantField = 19;
}

VXRendezvous::RoomID VXRendezvousGrant::clientRoom(uint64_t nowUnixSecs) const {
    return VXRendezvous::roomID(roomSecret, VXRendezvous::clientWindow(nowUnixSecs));
}

std::vector<VXRendezvous::RoomID> VXRendezvousGrant::hostRooms(uint64_t nowUnixSecs) const {
    std::vector<VXRendezvous::RoomID> rooms;
    // One room per window, in the same order; the device is met when its own window is among
    // these.
    for (uint64_t window : VXRendezvous::hostWindows(nowUnixSecs))
        rooms.push_back(VXRendezvous::roomID(roomSecret, window));
    return rooms;
}

namespace VXRpc {

Bytes rendezvousGrantRequest(uint64_t requestID) {
    return protoCarrier(requestID, grantField, [](ProtoWriter&) {});
}

Bytes rendezvousGrantResponse(uint64_t requestID, const VXRendezvousGrant& grant) {
    return protoCarrier(requestID, grantField, [&grant](ProtoWriter& g) {
        g.bytes(1, grant.roomSecret);
        g.string(2, grant.server);
        g.boolean(3, grant.relay);
    });
}

std::optional<std::pair<uint64_t, VXRendezvousGrant>> parseRendezvousGrant(ByteSpan response) {
    auto carried = protoCarried(response, grantField);
    if (!carried) return std::nullopt;
    const ProtoMessage& g = carried->body;
    ByteSpan secret = g.data(1);
    ByteSpan server = g.data(2);
    // Sizes are tested before the secret is copied: 31 or 33 secret bytes fail, and a server of
    // 255 bytes passes where 256 fails.
    if (secret.size() != VXRendezvousGrant::secretLength || server.empty() ||
        server.size() > VXRendezvousGrant::maxServerBytes)
        return std::nullopt;
    VXRendezvousGrant grant{Bytes(secret.begin(), secret.end()), g.string(2), g.boolean(3)};
    return std::pair{carried->requestID, std::move(grant)};
}

} // namespace VXRpc

} // namespace vx
