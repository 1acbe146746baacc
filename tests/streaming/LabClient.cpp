/*
 * Builds VX frames by hand and moves them over one blocking loopback socket. Writes loop until the
 * kernel has taken everything. Reads go through readSome() into buffer_, and readFrame() feeds
 * them to decoder_ while waitClosed() throws them away, so what waitClosed() consumes is lost to a
 * later readFrame(). A negative fd_ means no connection, and reads and writes then fail at once.
 */
#include "streaming/LabClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::test {

Bytes frameBytes(VXChannel channel, ByteSpan payload, uint16_t flags, uint32_t seq) {
    Bytes out(VXFrame::headerLength + payload.size());
    out[0] = 'V';
    out[1] = 'X';
    out[2] = 1;
    out[3] = rawValue(channel);
    storeBE16(out.data() + 4, flags);
    storeBE32(out.data() + 8, seq);
    storeBE32(out.data() + 12, uint32_t(payload.size()));
    // An empty span may carry a null pointer, which memcpy does not allow even for zero bytes.
    if (!payload.empty())
        std::memcpy(out.data() + VXFrame::headerLength, payload.data(), payload.size());
    return out;
}

LabClient::LabClient(uint16_t port, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // This has to come before connect(), because the TCP window scale is settled in the handshake.
    if (receiveBuffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

LabClient::~LabClient() {
    close();
}

void LabClient::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LabClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor lets the destructor run after an explicit close() without closing a
    // reused number.
    fd_ = -1;
}

bool LabClient::write(ByteSpan bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
        // whole test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return fd_ >= 0;
}

bool LabClient::sendFrame(VXChannel channel, ByteSpan payload, uint16_t flags, uint32_t seq) {
    return write(frameBytes(channel, payload, flags, seq));
}

bool LabClient::sendToken(std::string_view token) {
    return sendFrame(VXChannel::rpc, bytesOf(token));
}

long LabClient::readSome(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(timeout.count()));
    if (ready <= 0) return -1;
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    // A reset counts as the end of the stream, since a host that closes with unread input resets
    // the connection.
    if (n < 0) return errno == ECONNRESET ? 0 : -1;
    return long(n);
}

std::optional<VXFrame> LabClient::readFrame(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // An empty outer value is a decoding error, an empty inner one means more bytes are
        // needed. Frames already buffered are returned without touching the socket.
        auto next = decoder_.next();
        if (!next) return std::nullopt;
        if (*next) return std::move(**next);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const long n = readSome(left);
        if (n <= 0) return std::nullopt;
        decoder_.append(ByteSpan(buffer_.data(), size_t(n)));
    }
}

bool LabClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const long n = readSome(left);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

} // namespace vx::test
