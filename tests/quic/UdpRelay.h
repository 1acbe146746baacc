#pragma once
// A UDP relay between a client and a server on loopback that notes the size of every datagram it
// forwards: what a packet on the wire really weighs.

#include <asio/ip/udp.hpp>

#include <array>
#include <mutex>
#include <vector>

#include "base/DispatchQueue.h"

namespace vx::test {

class UdpRelay {
public:
    explicit UdpRelay(uint16_t serverPort);
    ~UdpRelay();
    uint16_t port() const { return port_; }

    /// Sizes forwarded so far toward the server and toward the client; `clear` forgets them.
    std::vector<size_t> toServer();
    std::vector<size_t> toClient();
    void clear();

private:
    void readFront();
    void readBack();

    DispatchQueue queue_{"vx.test.relay"};
    asio::ip::udp::socket front_; // faces the client
    asio::ip::udp::socket back_;  // connected to the server
    asio::ip::udp::endpoint client_;
    asio::ip::udp::endpoint from_;
    std::array<uint8_t, 65536> frontBuffer_{};
    std::array<uint8_t, 65536> backBuffer_{};
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<size_t> toServer_;
    std::vector<size_t> toClient_;
};

} // namespace vx::test
