/*
 * Passes datagrams both ways between a client and a loopback server, noting each size. Two receive
 * loops on one queue do the work, each handler forwarding what it got and then arming the next
 * receive. The size lists are shared with the calling test under a mutex.
 */
#include "quic/UdpRelay.h"

namespace vx::test {

UdpRelay::UdpRelay(uint16_t serverPort) : front_(queue_.context()), back_(queue_.context()) {
    auto loopback = asio::ip::make_address("127.0.0.1");
    front_.open(asio::ip::udp::v4());
    // Port 0 lets the system pick a free port, read back below for clients to aim at.
    front_.bind({loopback, 0});
    port_ = front_.local_endpoint().port();
    back_.open(asio::ip::udp::v4());
    back_.connect({loopback, serverPort});
    queue_.sync([this] {
        readFront();
        readBack();
    });
}

UdpRelay::~UdpRelay() {
    // Closing cancels the pending receives, whose aborted handlers return without rearming.
    queue_.sync([this] {
        front_.close();
        back_.close();
    });
    queue_.stop();
}

void UdpRelay::readFront() {
    front_.async_receive_from(asio::buffer(frontBuffer_), from_,
                              [this](const std::error_code& ec, size_t n) {
                                  if (ec == asio::error::operation_aborted) return;
                                  if (!ec) {
                                      // Replies go to whoever sent last; a failed receive leaves
                                      // this address alone.
                                      client_ = from_;
                                      {
                                          std::lock_guard lock(mutex_);
                                          toServer_.push_back(n);
                                      }
                                      std::error_code ignored;
                                      back_.send(asio::buffer(frontBuffer_.data(), n), 0, ignored);
                                  }
                                  readFront();
                              });
}

void UdpRelay::readBack() {
    back_.async_receive(asio::buffer(backBuffer_), [this](const std::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            {
                std::lock_guard lock(mutex_);
                toClient_.push_back(n);
            }
            std::error_code ignored;
            front_.send_to(asio::buffer(backBuffer_.data(), n), client_, 0, ignored);
        }
        // Rearmed after other errors too: on a connected UDP socket, a server not yet listening
        // can surface as connection refused.
        readBack();
    });
}

// Returns a copy, so the caller can inspect it while forwarding continues.
std::vector<size_t> UdpRelay::toServer() {
    std::lock_guard lock(mutex_);
    return toServer_;
}

std::vector<size_t> UdpRelay::toClient() {
    std::lock_guard lock(mutex_);
    return toClient_;
}

void UdpRelay::clear() {
    std::lock_guard lock(mutex_);
    toServer_.clear();
    toClient_.clear();
}

} // namespace vx::test
