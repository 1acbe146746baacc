/*
 * Sends single IPv4 datagrams from an unbound socket that open() has prepared for broadcasting.
 * The object owns the descriptor from construction until its destructor closes it.
 */
#include "platform/net/UdpBroadcastSender.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vx {

std::unique_ptr<UdpBroadcastSender> UdpBroadcastSender::open() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<UdpBroadcastSender>(new UdpBroadcastSender(fd));
}

UdpBroadcastSender::~UdpBroadcastSender() {
    ::close(fd_);
}

bool UdpBroadcastSender::send(const std::array<uint8_t, 4>& address, uint16_t port,
                              ByteSpan payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port arrives in host byte order and is swapped here; the four address bytes are already
    // in network order and are copied as they are.
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, address.data(), 4);
    const ssize_t sent = ::sendto(fd_, payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // An empty payload counts as sent when sendto returns 0.
    return sent >= 0 && size_t(sent) == payload.size();
}

} // namespace vx
