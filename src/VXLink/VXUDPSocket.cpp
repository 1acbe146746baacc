/*
 * Binds a non-blocking UDP socket for one address family and delivers its datagrams to a callback
 * through an asio context. make opens, binds and hands the descriptor to the asio socket;
 * startReceiving then arms a wait that, each time data is ready, drains the socket and arms itself
 * again. Pending waits hold only a weak reference, so dropping the last owner ends the reception,
 * as close does. send writes directly, without queueing.
 */
#include "VXLink/VXUDPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vx {

namespace {

// Larger than the biggest UDP payload (65507 bytes over IPv4), so recvfrom does not cut a datagram
// short.
constexpr size_t kBufferBytes = 65536;

// Ports lie in network byte order in the system's structures and are converted here; a family
// other than IPv4 or IPv6 gives nothing.
std::optional<VXSocketAddress> addressOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        return VXSocketAddress::make(ByteSpan(reinterpret_cast<const uint8_t*>(&in.sin_addr), 4),
                                     ntohs(in.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        return VXSocketAddress::make(ByteSpan(reinterpret_cast<const uint8_t*>(&in6.sin6_addr), 16),
                                     ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

} // namespace

std::string VXUDPSocket::Failure::description() const {
    return std::string(kind == Case::socket ? "socket: " : "bind: ") +
           std::system_category().message(error);
}

VXUDPSocket::VXUDPSocket(DispatchQueue& queue, bool ipv6)
    : queue_(queue), isIPv6_(ipv6), socket_(queue.context()) {}

std::expected<std::shared_ptr<VXUDPSocket>, VXUDPSocket::Failure>
VXUDPSocket::make(bool ipv6, bool loopback, uint16_t port, DispatchQueue& queue, Receive receive) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return std::unexpected(Failure{Failure::Case::socket, errno});
    // UDP raises no SIGPIPE on Linux, so only non-blocking reads and writes are asked for.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);

    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        in.sin_port = htons(port);
        length = sizeof in;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        // Saved at once, because the close below may change errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(Failure{Failure::Case::bind, error});
    }

    std::shared_ptr<VXUDPSocket> made(new VXUDPSocket(queue, ipv6));
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the system picks a free port at bind, and asking the socket is how localPort_
    // learns the real number.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
        if (auto a = addressOf(bound)) made->localPort_ = a->port();
    std::error_code ec;
    // From here the asio socket owns the descriptor. If assign fails, ownership has not passed, so
    // it is closed by hand.
    made->socket_.assign(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(Failure{Failure::Case::socket, ec.value()});
    }
    made->buffer_.resize(kBufferBytes);
    // Must wait until the shared_ptr exists, since wait uses weak_from_this, and until the buffer
    // has its size.
    if (receive) made->startReceiving(std::move(receive));
    return made;
}

void VXUDPSocket::startReceiving(Receive receive) {
    // A second call changes nothing: the first callback stays in place and no second wait is
    // armed.
    if (reading_ || closed_) return;
    reading_ = true;
    // Set before the first wait, so that the queue never reads it while it is being written.
    onReceive_ = std::move(receive);
    wait();
}

VXUDPSocket::~VXUDPSocket() {
    std::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
}

bool VXUDPSocket::setDontFragment() {
    if (closed_) return false;
    const int fd = socket_.native_handle();
    int value = IP_PMTUDISC_DO;
    if (isIPv6_) {
        int on = 1;
        return ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on) == 0;
    }
    // IP_PMTUDISC_DO sets the don't-fragment bit, so a datagram above the known path MTU fails to
    // send instead of being split.
    return ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) == 0;
}

void VXUDPSocket::wait() {
    std::weak_ptr<VXUDPSocket> weak = weak_from_this();
    socket_.async_wait(asio::ip::udp::socket::wait_read, [weak](const std::error_code& ec) {
        // The locked pointer keeps the socket alive through drain, even if the callback drops the
        // last outside reference.
        auto self = weak.lock();
        if (!self || self->closed_ || ec == asio::error::operation_aborted) return;
        self->drain();
        // async_wait reports once only, so it is armed again after each drain unless the callback
        // closed the socket.
        if (!self->closed_) self->wait();
    });
}

void VXUDPSocket::drain() {
    const int fd = socket_.native_handle();
    // Reads until recvfrom fails, normally because nothing is left, so one wake-up serves all
    // waiting datagrams. closed_ is tested on each pass because the callback may close the socket.
    while (!closed_) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Zero is not an end here: an empty datagram is valid and reaches the callback as an empty
        // span.
        if (n < 0) return;
        auto source = addressOf(from);
        if (!source || !onReceive_) continue;
        // A copy of the callback: it may replace itself or close the socket.
        auto receive = onReceive_;
        // The span points into buffer_, which the next recvfrom overwrites, so a receiver that
        // needs the bytes later must copy them.
        receive(*source, ByteSpan(buffer_.data(), size_t(n)));
    }
}

bool VXUDPSocket::send(ByteSpan bytes, const VXSocketAddress& to) {
    // The two flags are equal exactly when the families differ: an IPv4 target on an IPv6 socket
    // (both true) or an IPv6 target on an IPv4 socket (both false).
    if (closed_ || to.isIPv4() == isIPv6_) return false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (isIPv6_) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, to.ip().data(), 16);
        in6.sin6_port = htons(to.port());
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, to.ip().data(), 4);
        in.sin_port = htons(to.port());
        length = sizeof in;
    }
    const ssize_t n = ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&storage), length);
    // A full send buffer also gives false, as the socket does not block; the datagram is then not
    // sent and nothing retries it.
    return n >= 0 && size_t(n) == bytes.size();
}

void VXUDPSocket::close() {
    if (closed_) return;
    closed_ = true;
    // Releases whatever the callback captured. A callback running in drain is unaffected, because
    // drain calls its own copy.
    onReceive_ = nullptr;
    std::error_code ec;
    socket_.close(ec);
}

} // namespace vx
