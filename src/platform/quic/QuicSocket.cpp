/*
 * Wraps a non-blocking UDP socket on Asio for QUIC, reading and writing with `recvmsg` and
 * `sendmsg` so that ancillary data can carry source addresses, receive times and segment sizes.
 * `bind` or `connect` opens the socket, then `startReceiving` stores the handlers and arms one
 * wait; each wake-up reads a batch, hands the datagrams out synchronously from one shared buffer
 * and arms the next wait. Sends go straight to the kernel and report EAGAIN instead of queueing,
 * and `whenWritable` tells the caller when to try again. Handlers may close the socket in the
 * middle of a batch, so `dispatching_` delays their destruction until the read returns.
 */
#include "platform/quic/QuicSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace vx {

namespace {
// Larger than any payload a 16-bit UDP length can describe, so a read never cuts a datagram short.
constexpr size_t kMaxDatagram = 65536;
// Caps the `recvmsg` calls of one wake-up, so that a busy socket still lets other work on the
// io_context run.
constexpr int kReadBatch = 64;
// The kernel's limits for one segmented send: 64 segments, and what fits one UDP datagram.
constexpr size_t kMaxSegments = 64;
#ifndef UDP_SEGMENT
// Headers may lack the name; if the kernel refuses the option too, `sendBatch` falls back to
// single sends.
constexpr int UDP_SEGMENT = 103;
#endif
} // namespace

uint16_t QuicAddress::port() const {
    // Ports are stored in network order, hence the swap here and the opposite one in `setPort`.
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    // An empty address has family 0 and ends here.
    return 0;
}

// Does nothing on an empty address, since the family decides which field holds the port.
void QuicAddress::setPort(uint16_t port) {
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

bool QuicAddress::isLoopback() const {
    if (family() == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) ==
               127;
    }
    if (family() == AF_INET6) {
        const auto* a = &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(a) || (IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127);
    }
    return false;
}

// The span points into this object's own `storage`, so it must not outlive the address or be held
// while the address changes.
std::span<const uint8_t> QuicAddress::ip() const {
    if (family() == AF_INET) {
        const auto* a = &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
        return {reinterpret_cast<const uint8_t*>(a), 4};
    }
    if (family() == AF_INET6) {
        const auto* a = &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
        return {reinterpret_cast<const uint8_t*>(a), 16};
    }
    return {};
}

std::string QuicAddress::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host,
                  sizeof host);
        return fmt::format("{}:{}", host, port());
    }
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host,
                  sizeof host);
        return fmt::format("[{}]:{}", host, port());
    }
    return "?";
}

// A null pointer or a length beyond `storage` gives an empty address (family 0, length 0) rather
// than a partial copy.
QuicAddress QuicAddress::from(const sockaddr* address, socklen_t length) {
    QuicAddress a;
    if (address && length <= socklen_t(sizeof a.storage)) {
        std::memcpy(&a.storage, address, length);
        a.length = length;
    }
    return a;
}

QuicAddress QuicAddress::from(const asio::ip::udp::endpoint& endpoint) {
    return from(endpoint.data(), socklen_t(endpoint.size()));
}

// `inet_pton` takes numeric text only, so a host name gives nothing and no lookup takes place.
std::optional<QuicAddress> QuicAddress::parse(const std::string& host, uint16_t port) {
    QuicAddress a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
        return a;
    }
    // Start from zeroes again, so that nothing from the IPv4 attempt is left in the IPv6 fields.
    a = QuicAddress{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

namespace {

uint64_t clockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

} // namespace

QuicUdpSocket::~QuicUdpSocket() {
    close();
}

namespace {

// Reads `errno`, so call it before anything else that could overwrite it.
std::error_code lastError() {
    return std::error_code(errno, std::system_category());
}

// Errors that a peer or the path brings about; the socket itself is still sound after them.
bool peerCaused(int error) {
    // The answer steers `readBatch`: true reports the error and reads on, false ends reading
    // through `fail`.
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EMSGSIZE:
    case ENOMEM:
    case ENOBUFS:
    case EPROTO:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Zero or less keeps the system's default size.
void setBuffers(int fd, int receiveBuffer) {
    if (receiveBuffer > 0) {
        // Best effort: the kernel caps it at net.core.rmem_max.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
}

} // namespace

// The packet-info options are set before `::bind`, so no datagram can be queued without its
// arrival address. Every failure closes the socket again before the error is returned.
std::error_code QuicUdpSocket::bind(const QuicAddress& local, int receiveBuffer) {
    std::error_code ec;
    auto protocol = local.family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
    socket_.open(protocol, ec);
    if (ec) return ec;
    int fd = socket_.native_handle();
    int on = 1;
    // Takes `errno` before closing, because `close` may change it.
    auto failed = [this] {
        std::error_code error = lastError();
        socket_.close();
        return error;
    };
    // Without the arrival address of each datagram, replies from a socket bound to every
    // address could leave from the wrong one: no listener then.
    if (local.family() == AF_INET6) {
        // With IPV6_V6ONLY an IPv4 socket can hold the same port beside this one.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
            setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
            return failed();
    } else if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        return failed();
    }
    setBuffers(fd, receiveBuffer);
    if (::bind(fd, local.get(), local.length) != 0) return failed();
    socket_.native_non_blocking(true, ec);
    if (ec) {
        socket_.close();
        return ec;
    }
    // Ask the kernel what it bound: for port 0 this is where the chosen port becomes known.
    QuicAddress bound;
    bound.length = sizeof bound.storage;
    if (getsockname(fd, bound.get(), &bound.length) != 0) return failed();
    local_ = bound;
    // Only a socket bound to every address needs a source named on each send; `address` reads this
    // flag.
    if (local.family() == AF_INET) {
        wildcard_ = reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr.s_addr ==
                    htonl(INADDR_ANY);
    } else {
        wildcard_ = IN6_IS_ADDR_UNSPECIFIED(
            &reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_addr);
    }
    return ec;
}

std::error_code QuicUdpSocket::connect(const QuicAddress& remote, int receiveBuffer,
                                       const std::optional<QuicAddress>& local) {
    std::error_code ec;
    auto protocol = remote.family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
    socket_.open(protocol, ec);
    if (ec) return ec;
    int fd = socket_.native_handle();
    setBuffers(fd, receiveBuffer);
    // Must come before `::connect`, which would otherwise pick the source address and port itself.
    if (local && ::bind(fd, local->get(), local->length) != 0) {
        ec = lastError();
        socket_.close();
        return ec;
    }
    // On UDP this sends nothing: it fixes the peer, filters out datagrams from others and lets
    // ICMP errors reach this socket.
    if (::connect(fd, remote.get(), remote.length) != 0) {
        ec = lastError();
        socket_.close();
        return ec;
    }
    socket_.native_non_blocking(true, ec);
    if (ec) {
        socket_.close();
        return ec;
    }
    // After connecting, the kernel has settled on a concrete source address. Reads report this
    // one, since no packet info is requested here.
    QuicAddress bound;
    bound.length = sizeof bound.storage;
    if (getsockname(fd, bound.get(), &bound.length) != 0) {
        ec = lastError();
        socket_.close();
        return ec;
    }
    local_ = bound;
    connected_ = true;
    return ec;
}

void QuicUdpSocket::reportArrivalTimes() {
    int on = 1;
    // Kernel times are on the wall clock; without them the read time stands in.
    if (socket_.is_open())
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    arrivalTimes_ = true;
}

void QuicUdpSocket::startReceiving(DatagramHandler onDatagram, BatchEndHandler onBatchEnd,
                                   ErrorHandler onError, ErrorHandler onFailed) {
    onDatagram_ = std::move(onDatagram);
    onBatchEnd_ = std::move(onBatchEnd);
    onError_ = std::move(onError);
    onFailed_ = std::move(onFailed);
    // Allocated once and reused for every datagram, which is why handlers must copy the bytes they
    // want to keep.
    if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(kMaxDatagram);
    armRead();
}

// Keeps at most one read wait pending; `reading_` makes a repeated call harmless.
void QuicUdpSocket::armRead() {
    if (reading_ || !socket_.is_open()) return;
    reading_ = true;
    // A weak pointer, so that a pending wait does not keep a released socket alive.
    std::weak_ptr<QuicUdpSocket> weak = weak_from_this();
    socket_.async_wait(asio::ip::udp::socket::wait_read, [weak](const std::error_code& ec) {
        auto self = weak.lock();
        if (!self) return;
        self->reading_ = false;
        // Closing the socket cancels the wait with `operation_aborted`; that is no failure and
        // must not reach `onFailed_`.
        if (!self->socket_.is_open() || ec == asio::error::operation_aborted) return;
        if (ec) {
            self->fail(ec);
            return;
        }
        self->readBatch();
    });
}

// Takes `onFailed_` out first because `dropHandlers` clears it, and calls it last, when no other
// handler is left. No new read is armed and the socket is not closed here.
void QuicUdpSocket::fail(std::error_code ec) {
    auto failed = std::move(onFailed_);
    dropHandlers();
    if (failed) failed(ec);
}

void QuicUdpSocket::readBatch() {
    // A handler may release the last outside reference; without this one the object would be
    // destroyed in the middle of the loop.
    auto keep = shared_from_this();
    int fd = socket_.native_handle();
    QuicAddress remote;
    QuicAddress local = local_;
    // Room for packet info of either family plus a timestamp, aligned for the `cmsghdr` that
    // starts it.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) +
                                     CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
    bool any = false;
    // The open check is repeated on each pass because a handler may have closed the socket, after
    // which `fd` must not be used.
    for (int i = 0; i < kReadBatch && socket_.is_open(); ++i) {
        iovec iov{buffer_.get(), kMaxDatagram};
        msghdr msg{};
        msg.msg_name = &remote.storage;
        msg.msg_namelen = sizeof remote.storage;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Zero is a valid result: an empty datagram, delivered like any other, not an end of
        // stream.
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            // An interrupted call uses up one of the batch's passes, as a reported error does.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (!peerCaused(errno)) {
                fail(lastError());
                return;
            }
            // On a connected socket: the ICMP error of an earlier send (refused, unreachable).
            dispatching_ = true;
            if (onError_) onError_(lastError());
            dispatching_ = false;
            continue;
        }
        remote.length = msg.msg_namelen;
        // Start from the bound address each time, so that a datagram without packet info does not
        // inherit the previous one's address.
        local = local_;
        uint64_t arrivalNs = 0;
        std::optional<timespec> kernelTime;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                // Copied out with `memcpy`, since control data need not be aligned for the type it
                // holds.
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                kernelTime = ts;
                continue;
            }
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // Only the address is replaced; the port stays that of the bound socket.
                reinterpret_cast<sockaddr_in*>(&local.storage)->sin_addr = info.ipi_addr;
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                auto* l6 = reinterpret_cast<sockaddr_in6*>(&local.storage);
                l6->sin6_addr = info.ipi6_addr;
                // A link-local address means something only together with its interface. The index
                // kept here goes back into `ipi6_ifindex` when a reply uses this address; 0 leaves
                // the choice to routing.
                l6->sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? info.ipi6_ifindex : 0;
            }
        }
        if (arrivalTimes_) {
            arrivalNs = clockNs(CLOCK_MONOTONIC);
            if (kernelTime) {
                // The wait in the queue, measured on the clock the kernel used, comes off the
                // read time; a wall clock that stepped meanwhile only makes it look shorter.
                const uint64_t received =
                    uint64_t(kernelTime->tv_sec) * 1'000'000'000u + uint64_t(kernelTime->tv_nsec);
                const uint64_t now = clockNs(CLOCK_REALTIME);
                // Read at 5,000,000 ns with 200,000 ns spent in the queue, the arrival is
                // 4,800,000. The `min` keeps the unsigned result from wrapping below zero.
                if (now > received) arrivalNs -= std::min(now - received, arrivalNs);
            }
        }
        any = true;
        QuicDatagramIn in{&local, &remote, buffer_.get(), size_t(n), arrivalNs};
        // While this is set, `close` leaves the handlers in place, so a running one is not
        // destroyed beneath itself.
        dispatching_ = true;
        if (onDatagram_) onDatagram_(in);
        dispatching_ = false;
    }
    // Skipped when the wake-up brought no datagram, only errors or nothing at all.
    if (any && socket_.is_open() && onBatchEnd_) {
        dispatching_ = true;
        onBatchEnd_();
        dispatching_ = false;
    }
    // Makes up for the drop that `close` put off when a handler called it.
    if (!socket_.is_open()) {
        dropHandlers();
        return;
    }
    // If the batch limit was reached with datagrams still queued, the socket is still readable and
    // the new wait completes soon.
    armRead();
}

size_t QuicUdpSocket::address(msghdr& msg, uint8_t* control, const QuicAddress* local,
                              const QuicAddress& remote) const {
    // A connected socket already has its destination and source, so the message needs neither.
    if (connected_) return 0;
    msg.msg_name = const_cast<sockaddr*>(remote.get());
    msg.msg_namelen = remote.length;
    // A socket bound to one address sends from it anyway, and a source of the other family cannot
    // be used: only the destination is set.
    if (!wildcard_ || !local || local->family() != local_.family()) return 0;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (local->family() == AF_INET) {
        in_pktinfo info{};
        // When sending, `ipi_spec_dst` selects the source address; the arrival address was read
        // from `ipi_addr`.
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local->storage)->sin_addr;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    in6_pktinfo info{};
    const auto* l6 = reinterpret_cast<const sockaddr_in6*>(&local->storage);
    info.ipi6_addr = l6->sin6_addr;
    info.ipi6_ifindex = l6->sin6_scope_id;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
}

// Gives 0 or an errno, with EWOULDBLOCK folded into EAGAIN so that callers test a single value.
int QuicUdpSocket::sendMessage(const msghdr& msg) {
    for (;;) {
        ssize_t n = sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

int QuicUdpSocket::send(const QuicAddress* local, const QuicAddress& remote, const uint8_t* data,
                        size_t size) {
    if (!socket_.is_open()) return EBADF;
    iovec iov{const_cast<uint8_t*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    // Control data is attached only when `address` wrote some; otherwise the kernel picks the
    // source.
    if (size_t used = address(msg, control, local, remote); used > 0) {
        msg.msg_control = control;
        msg.msg_controllen = used;
    }
    return sendMessage(msg);
}

size_t QuicUdpSocket::maxBatch(size_t segment) {
    // For 1200-byte segments 65507 / 1200 gives 54; for 1000 bytes 65 is cut to 64. A segment
    // above 65507 would give 0 and is raised to 1.
    return segment == 0 ? 1 : std::clamp<size_t>(maxBatchBytes / segment, 1, kMaxSegments);
}

QuicUdpSocket::BatchSent QuicUdpSocket::sendBatch(const QuicAddress* local,
                                                  const QuicAddress& remote, const uint8_t* data,
                                                  size_t size, size_t segment) {
    if (!socket_.is_open()) return {0, EBADF};
    if (segment == 0 || size == 0) return {};
    // Rounds up to count a short last datagram: 3000 bytes in segments of 1200 make 3 (1200, 1200,
    // 600).
    const size_t count = (size + segment - 1) / segment;
    // A single datagram gains nothing from segmentation, and a batch beyond the limits goes
    // through the loop below instead.
    if (count > 1 && segmentation_ && count <= maxBatch(segment)) {
        iovec iov{const_cast<uint8_t*>(data), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr)
            uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
        size_t used = address(msg, control, local, remote);
        // `used` is a CMSG_SPACE size or 0, so the segment size lands aligned right after the
        // source address, or at the start when there is none.
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control + used);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The cast loses nothing: at least two segments within 65507 bytes means `segment` is at
        // most 32753.
        const uint16_t gso = uint16_t(segment);
        std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
        msg.msg_control = control;
        msg.msg_controllen = used + CMSG_SPACE(sizeof(uint16_t));
        const int err = sendMessage(msg);
        if (err == 0) return {count, 0};
        // Nothing of the batch went out, so the caller can offer all of it again later.
        if (err == EAGAIN) return {0, EAGAIN};
        // A kernel or device that cannot segment (no UDP_SEGMENT, no checksum offload on the
        // route's device) refuses the whole batch: from here on datagrams go one by one.
        if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EOPNOTSUPP) return {0, err};
        // Never set back on this socket. The refused batch sent nothing, so the loop below sends
        // it from the start.
        segmentation_ = false;
    }
    BatchSent sent;
    for (size_t at = 0; at < size; at += segment) {
        const int err = send(local, remote, data + at, std::min(segment, size - at));
        if (err == EAGAIN) {
            // `sent.datagrams` marks where to resume: after 2 datagrams of 1200 bytes, at offset
            // 2400.
            sent.error = EAGAIN;
            return sent;
        }
        // Another error loses this datagram the way the network would; the rest still go.
        if (err != 0) sent.error = err;
        // A lost datagram counts as well, so that the resume offset stays right and it is not sent
        // twice.
        ++sent.datagrams;
    }
    return sent;
}

void QuicUdpSocket::whenWritable(std::function<void()> then) {
    writableWaiters_.push_back(std::move(then));
    // One pending wait serves every waiter; later calls only join the list.
    if (waitingWritable_ || !socket_.is_open()) return;
    waitingWritable_ = true;
    std::weak_ptr<QuicUdpSocket> weak = weak_from_this();
    socket_.async_wait(asio::ip::udp::socket::wait_write, [weak](const std::error_code& ec) {
        auto self = weak.lock();
        if (!self) return;
        self->waitingWritable_ = false;
        if (ec || !self->socket_.is_open()) return;
        // The list is moved out before any callback runs, so one that calls `whenWritable` again
        // joins a fresh list and arms a new wait.
        auto waiters = std::move(self->writableWaiters_);
        self->writableWaiters_.clear();
        for (auto& w : waiters)
            w();
    });
}

// May be called repeatedly, and the destructor calls it too. Waiters still in the list are
// discarded without being run.
void QuicUdpSocket::close() {
    if (socket_.is_open()) {
        std::error_code ignored;
        socket_.close(ignored);
    }
    writableWaiters_.clear();
    // A handler that closes its own socket is still running: it goes once the read returns.
    if (!dispatching_) dropHandlers();
}

// Also releases whatever the handlers captured, which ends any ownership cycle through them.
void QuicUdpSocket::dropHandlers() {
    onDatagram_ = nullptr;
    onBatchEnd_ = nullptr;
    onError_ = nullptr;
    onFailed_ = nullptr;
}

} // namespace vx
