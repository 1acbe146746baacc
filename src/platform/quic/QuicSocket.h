#pragma once
// UDP sockets for QUIC on Asio: per-datagram local addresses (IP_PKTINFO) so that a server bound
// to every address answers from the address it was reached on, and batched non-blocking reads.

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vx {

/// A socket address that fits IPv4 and IPv6.
struct QuicAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    uint16_t port() const;
    void setPort(uint16_t port);
    bool isLoopback() const;
    /// The address bytes in network order: 4 for IPv4, 16 for IPv6, none for anything else.
    std::span<const uint8_t> ip() const;
    /// "127.0.0.1:4433" or "[::1]:4433"; "?" when empty.
    std::string text() const;

    static QuicAddress from(const sockaddr* address, socklen_t length);
    static QuicAddress from(const asio::ip::udp::endpoint& endpoint);
    /// Address text (IPv4 or IPv6) and port; nothing when the text is no address.
    static std::optional<QuicAddress> parse(const std::string& host, uint16_t port);
};

/// One UDP datagram as read: the bytes are valid only during the callback.
struct QuicDatagramIn {
    const QuicAddress* local;
    const QuicAddress* remote;
    const uint8_t* data;
    size_t size;
    /// When the kernel received it, on the monotonic clock in nanoseconds: the time it waited
    /// in the socket's queue is taken off the time it was read. 0 when not asked for.
    uint64_t arrivalNs = 0;
};

class QuicUdpSocket : public std::enable_shared_from_this<QuicUdpSocket> {
public:
    using DatagramHandler = std::function<void(const QuicDatagramIn&)>;
    using BatchEndHandler = std::function<void()>;
    using ErrorHandler = std::function<void(std::error_code)>;

    explicit QuicUdpSocket(asio::io_context& io) : socket_(io) {}
    ~QuicUdpSocket();
    QuicUdpSocket(const QuicUdpSocket&) = delete;
    QuicUdpSocket& operator=(const QuicUdpSocket&) = delete;

    /// A socket bound to `local` (port 0: any free port), reporting each datagram's own local
    /// address. IPv6 sockets take IPv6 only.
    std::error_code bind(const QuicAddress& local, int receiveBuffer);
    /// Asks the kernel for each datagram's receive time, given as `arrivalNs`; after `bind`.
    /// Without kernel times (refused), it is the time the datagram was read.
    void reportArrivalTimes();
    /// A socket connected to `remote`, so that ICMP errors (port unreachable, no route) come back
    /// as read errors.
    std::error_code connect(const QuicAddress& remote, int receiveBuffer,
                            const std::optional<QuicAddress>& local = std::nullopt);

    const QuicAddress& localAddress() const { return local_; }
    bool isOpen() const { return socket_.is_open(); }

    /// Reads until closed: every waiting datagram (at most `batch` per wake-up) goes to
    /// `onDatagram`, then `onBatchEnd` runs once. Errors a peer causes (an ICMP report of an
    /// earlier send, a datagram too large) go to `onError` and reading goes on; an error of the
    /// socket itself ends reading for good and goes to `onFailed`.
    void startReceiving(DatagramHandler onDatagram, BatchEndHandler onBatchEnd,
                        ErrorHandler onError, ErrorHandler onFailed = {});

    /// Sends one datagram from `local` (when set, for sockets bound to every address) to
    /// `remote` (ignored on a connected socket). Returns 0, EAGAIN when the kernel buffer is full,
    /// or another errno.
    int send(const QuicAddress* local, const QuicAddress& remote, const uint8_t* data, size_t size);

    /// What `sendBatch` did: how many datagrams the kernel took, and then 0, EAGAIN when its
    /// buffer was full, or another errno.
    struct BatchSent {
        size_t datagrams = 0;
        int error = 0;
    };
    /// Sends `size` bytes as datagrams of `segment` bytes (the last may be shorter), handed to
    /// the kernel in one call that it cuts up (UDP GSO) where it can, else one by one.
    BatchSent sendBatch(const QuicAddress* local, const QuicAddress& remote, const uint8_t* data,
                        size_t size, size_t segment);
    /// The most datagrams of `segment` bytes that one `sendBatch` takes, and the most bytes.
    static size_t maxBatch(size_t segment);
    static constexpr size_t maxBatchBytes = 65507;

    /// Runs `then` once the socket can take another datagram.
    void whenWritable(std::function<void()> then);

    void close();

private:
    void armRead();
    void readBatch();
    void fail(std::error_code ec);
    void dropHandlers();
    /// The message for one send: the destination unless connected, and the source address as
    /// ancillary data for a socket bound to every address. Returns the control bytes used.
    size_t address(msghdr& msg, uint8_t* control, const QuicAddress* local,
                   const QuicAddress& remote) const;
    int sendMessage(const msghdr& msg);

    asio::ip::udp::socket socket_;
    QuicAddress local_;
    bool connected_ = false;
    bool wildcard_ = false;
    bool reading_ = false;
    bool dispatching_ = false;
    bool waitingWritable_ = false;
    bool segmentation_ = true; // the kernel cuts batches up (until it refuses once)
    bool arrivalTimes_ = false;
    std::vector<std::function<void()>> writableWaiters_;
    DatagramHandler onDatagram_;
    BatchEndHandler onBatchEnd_;
    ErrorHandler onError_;
    ErrorHandler onFailed_;
    std::unique_ptr<uint8_t[]> buffer_;
};

} // namespace vx
