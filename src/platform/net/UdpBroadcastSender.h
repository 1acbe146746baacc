#pragma once
// An IPv4 UDP socket allowed to send to broadcast addresses (SO_BROADCAST), for datagrams that
// go out once and expect no answer.

#include <array>
#include <cstdint>
#include <memory>

#include "base/Bytes.h"

namespace vx {

class UdpBroadcastSender {
public:
    /// Nothing when the socket cannot be made or broadcasting cannot be switched on.
    static std::unique_ptr<UdpBroadcastSender> open();
    ~UdpBroadcastSender();
    UdpBroadcastSender(const UdpBroadcastSender&) = delete;
    UdpBroadcastSender& operator=(const UdpBroadcastSender&) = delete;

    /// Sends `payload` once to the address and port; true when all of it went out.
    bool send(const std::array<uint8_t, 4>& address, uint16_t port, ByteSpan payload);

private:
    explicit UdpBroadcastSender(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace vx
