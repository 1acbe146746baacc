#include "rendezvous/RendezvousServer.h"

#include <algorithm>

#include "base/MonoClock.h"

namespace vx::tools {

using VXRendezvous::Message;
using VXRendezvous::Mode;
using VXRendezvous::Packet;
using VXRendezvous::Role;
using VXRendezvous::RoomID;

std::expected<std::unique_ptr<RendezvousServer>, std::string>
RendezvousServer::make(uint16_t port, bool loopback) {
    std::unique_ptr<RendezvousServer> server(new RendezvousServer());
    server->queue_ = std::make_unique<DispatchQueue>("vx.rendezvous.server");
    auto* raw = server.get();
    auto socket = server->queue_->sync([&] {
        return VXUDPSocket::make(
            false, loopback, port, *raw->queue_,
            [raw](const VXSocketAddress& from, ByteSpan bytes) { raw->receive(from, bytes); });
    });
    if (!socket) return std::unexpected(socket.error().description());
    server->socket_ = std::move(*socket);
    server->port_ = server->socket_->localPort();
    return server;
}

RendezvousServer::~RendezvousServer() {
    queue_->sync([this] { socket_->close(); });
    queue_->stop();
    socket_.reset();
}

VXSocketAddress RendezvousServer::address() const {
    return *VXSocketAddress::make(Bytes{127, 0, 0, 1}, port_);
}

RendezvousServer::Stats RendezvousServer::stats() {
    return queue_->sync([this] { return stats_; });
}

void RendezvousServer::setSilent(bool silent) {
    queue_->sync([this, silent] { silent_ = silent; });
}

void RendezvousServer::send(const VXSocketAddress& to, const RoomID& room, Packet packet) {
    socket_->send(Message{room, std::move(packet)}.encode(), to);
}

const RendezvousServer::Member* RendezvousServer::find(const Room& room, Role role,
                                                       Mode mode) const {
    for (const auto& m : room.members)
        if (m.role == role && m.mode == mode) return &m;
    return nullptr;
}

void RendezvousServer::receive(const VXSocketAddress& from, ByteSpan bytes) {
    if (silent_) return;
    if (!VXRendezvous::isControl(bytes)) {
        relay(from, bytes);
        return;
    }
    auto message = Message::parse(bytes);
    if (!message) {
        // A header of another version is answered so that the sender knows why.
        if (bytes.size() >= VXRendezvous::headerLength && bytes[1] != VXRendezvous::version) {
            RoomID room{};
            std::copy_n(bytes.begin() + 2, room.size(), room.begin());
            send(from, room, Packet::error(VXRendezvous::ErrorCode::badVersion));
        }
        ++stats_.refused;
        return;
    }
    control(from, *message);
}

void RendezvousServer::control(const VXSocketAddress& from, const Message& message) {
    const auto& packet = message.packet.value;
    if (auto* p = std::get_if<Packet::Register>(&packet)) {
        registerMember(from, message.room, *p);
    } else if (auto* p = std::get_if<Packet::Keepalive>(&packet)) {
        ++stats_.keepalives;
        auto room = rooms_.find(message.room);
        const Member* member = nullptr;
        if (room != rooms_.end())
            for (auto& m : room->second.members)
                if (m.role == p->role && m.address == from) {
                    m.seenUs = MonoClock::nowUs();
                    if (!member) member = &m;
                }
        if (!member) {
            send(from, message.room, Packet::error(VXRendezvous::ErrorCode::unknownRoom));
            return;
        }
        send(from, message.room, Packet::registered(p->role, member->nonce, ttlSecs, from));
    }
    // Registered, peer lists, probes, relay notices and errors are not for the service.
}

void RendezvousServer::registerMember(const VXSocketAddress& from, const RoomID& roomID,
                                      const Packet::Register& p) {
    ++stats_.registrations;
    const uint64_t now = MonoClock::nowUs();
    auto& room = rooms_[roomID];
    const auto live = [&](const Member& m) {
        return now - m.seenUs < uint64_t(ttlSecs) * 1'000'000;
    };
    for (const auto& m : room.members)
        if (m.role == p.role && m.address != from && live(m)) {
            send(from, roomID, Packet::error(VXRendezvous::ErrorCode::roomFull));
            return;
        }
    std::erase_if(room.members, [&](const Member& m) {
        return m.role == p.role && (m.address != from || m.mode == p.mode);
    });
    room.members.push_back(Member{from, p.role, p.mode, p.nonce, p.locals, now});
    send(from, roomID, Packet::registered(p.role, p.nonce, ttlSecs, from));

    const Role other = VXRendezvous::other(p.role);
    const Member* mine = find(room, p.role, p.mode);
    const Member* theirs = find(room, other, p.mode);
    if (!theirs) return;
    if (p.mode == Mode::rendezvous) {
        const auto candidates = [](const Member& m) {
            std::vector<VXSocketAddress> list{m.address};
            list.insert(list.end(), m.locals.begin(), m.locals.end());
            return list;
        };
        send(mine->address, roomID, Packet::peer(other, candidates(*theirs)));
        send(theirs->address, roomID, Packet::peer(p.role, candidates(*mine)));
        stats_.peerLists += 2;
    } else {
        send(mine->address, roomID, Packet::relayReady(p.role));
        send(theirs->address, roomID, Packet::relayReady(other));
        stats_.relayReady += 2;
    }
}

void RendezvousServer::relay(const VXSocketAddress& from, ByteSpan bytes) {
    if (!VXRendezvous::Flow::decode(bytes)) {
        ++stats_.refused;
        return;
    }
    for (const auto& [id, room] : rooms_) {
        for (const auto& m : room.members) {
            if (m.mode != Mode::relay || m.address != from) continue;
            const Member* to = find(room, VXRendezvous::other(m.role), Mode::relay);
            if (!to) continue;
            ++stats_.relayedPackets;
            stats_.relayedBytes += int64_t(bytes.size());
            socket_->send(bytes, to->address);
            return;
        }
    }
    ++stats_.refused;
}

} // namespace vx::tools
