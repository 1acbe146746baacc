#pragma once
// A rendezvous and relay service for tests and for trying the rendezvous path by hand. It
// answers registrations with the address it saw, pairs a room's host and client registrations
// into peer lists (the observed address first, then the registrant's own), tells both sides once
// both registered for the relay, relays flow data between the two relay addresses, answers an
// unknown keepalive with unknownRoom and a third member with roomFull. It never expires anything
// on its own clock beyond the registration lifetime it announces.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VXLink/VXUDPSocket.h"
#include "VXWire/rendezvous/VXRendezvous.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/DispatchQueue.h"

namespace vx::tools {

class RendezvousServer {
public:
    struct Stats {
        int64_t registrations = 0;
        int64_t keepalives = 0;
        int64_t peerLists = 0;
        int64_t relayReady = 0;
        int64_t relayedPackets = 0;
        int64_t relayedBytes = 0;
        int64_t refused = 0; ///< datagrams that were neither control messages nor relayable
        bool operator==(const Stats&) const = default;
    };

    /// How long a registration lives without a keepalive, as announced in `registered`.
    static constexpr uint16_t ttlSecs = 60;

    /// Listens on `port` (0: any free one), on loopback or on every IPv4 address.
    static std::expected<std::unique_ptr<RendezvousServer>, std::string> make(uint16_t port,
                                                                              bool loopback);
    ~RendezvousServer();

    uint16_t port() const { return port_; }
    /// 127.0.0.1 at the port.
    VXSocketAddress address() const;
    Stats stats();
    /// Whether the service answers at all (false: every datagram is read and ignored).
    void setSilent(bool silent);

private:
    struct Member {
        VXSocketAddress address;
        VXRendezvous::Role role = VXRendezvous::Role::host;
        VXRendezvous::Mode mode = VXRendezvous::Mode::rendezvous;
        uint64_t nonce = 0;
        std::vector<VXSocketAddress> locals;
        uint64_t seenUs = 0;
    };
    struct Room {
        std::vector<Member> members;
    };

    RendezvousServer() = default;
    void receive(const VXSocketAddress& from, ByteSpan bytes);
    void control(const VXSocketAddress& from, const VXRendezvous::Message& message);
    void registerMember(const VXSocketAddress& from, const VXRendezvous::RoomID& room,
                        const VXRendezvous::Packet::Register& p);
    void relay(const VXSocketAddress& from, ByteSpan bytes);
    void send(const VXSocketAddress& to, const VXRendezvous::RoomID& room,
              VXRendezvous::Packet packet);
    const Member* find(const Room& room, VXRendezvous::Role role, VXRendezvous::Mode mode) const;

    std::unique_ptr<DispatchQueue> queue_;
    std::shared_ptr<VXUDPSocket> socket_;
    uint16_t port_ = 0;
    std::map<VXRendezvous::RoomID, Room> rooms_;
    Stats stats_;
    bool silent_ = false;
};

} // namespace vx::tools
