#pragma once
// For the rendezvous tests: a UDP peer on loopback that records what reaches it and sends what a
// test tells it (a scripted service, a fake QUIC server or client, a peer), and polling on the
// test's own thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VXLink/VXUDPSocket.h"
#include "VXWire/rendezvous/VXRendezvous.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/DispatchQueue.h"

namespace vx::test {

/// Polls `check` until it holds or `timeout` passes.
template <typename F>
bool until(F check, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline VXSocketAddress loopback(uint16_t port) {
    return *VXSocketAddress::make(Bytes{127, 0, 0, 1}, port);
}

class UdpPeer {
public:
    struct Datagram {
        VXSocketAddress from;
        Bytes bytes;
    };

    /// On 127.0.0.1; `port` 0 takes a free one.
    explicit UdpPeer(uint16_t port = 0) {
        socket_ = queue_.sync([&] {
            return *VXUDPSocket::make(
                false, true, port, queue_, [this](const VXSocketAddress& from, ByteSpan bytes) {
                    std::lock_guard lock(mutex_);
                    seen_.push_back({from, Bytes(bytes.begin(), bytes.end())});
                });
        });
    }
    ~UdpPeer() {
        queue_.sync([&] { socket_->close(); });
        queue_.stop();
    }

    uint16_t port() const { return socket_->localPort(); }
    VXSocketAddress address() const { return loopback(port()); }

    bool send(ByteSpan bytes, const VXSocketAddress& to) {
        return queue_.sync([&] { return socket_->send(bytes, to); });
    }
    void send(const VXRendezvous::RoomID& room, VXRendezvous::Packet packet,
              const VXSocketAddress& to) {
        send(VXRendezvous::Message{room, std::move(packet)}.encode(), to);
    }

    std::vector<Datagram> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    /// The control messages received, in order.
    std::vector<std::pair<VXSocketAddress, VXRendezvous::Message>> messages() {
        std::vector<std::pair<VXSocketAddress, VXRendezvous::Message>> out;
        for (const auto& d : seen())
            if (auto m = VXRendezvous::Message::parse(d.bytes)) out.emplace_back(d.from, *m);
        return out;
    }

private:
    DispatchQueue queue_{"vx.test.udp"};
    std::shared_ptr<VXUDPSocket> socket_;
    std::mutex mutex_;
    std::vector<Datagram> seen_;
};

} // namespace vx::test
