/*
 * Sends JSON requests over a Unix stream socket with blocking calls and reads newline-terminated
 * replies. The free request() opens a connection for a single exchange, while a kept Connection
 * can repeat the exchange on one descriptor. Time-outs are set on the socket itself, before the
 * connect and again for each request, so they bound single system calls and not the whole
 * exchange. Bytes beyond a reply's newline stay buffered in the connection until the next request.
 */
#include "VXHostKit/services/ControlClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/SystemErrorText.h"

namespace vx::ControlClient {

namespace {

// Closes the descriptor on each early return from open().
struct Socket {
    int fd;
    explicit Socket(int d) : fd(d) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

ControlFailure io(std::string text) {
    return {ControlFailure::Kind::io, std::move(text)};
}

timeval toTimeval(double seconds) {
    // A zero time-out would mean "wait for ever" to the socket.
    if (!(seconds >= 0.001)) seconds = 0.001;
    seconds = std::min(seconds, 86400.0);
    timeval tv{};
    tv.tv_sec = time_t(seconds);
    tv.tv_usec = suseconds_t(std::lround((seconds - double(tv.tv_sec)) * 1e6));
    // Rounding can reach a full second, which is not a valid microsecond count: 1.9999997 gives 1
    // s and 1,000,000 µs, carried here to 2 s and 0 µs.
    if (tv.tv_usec >= 1'000'000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1'000'000;
    }
    return tv;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the
        // process. A send may also take only part of the bytes, hence the loop.
        ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += size_t(n);
    }
    return true;
}

void setTimeouts(int fd, double timeout) {
    const timeval tv = toTimeval(timeout);
    // The send time-out also bounds connect on a server whose backlog is full.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

} // namespace

std::expected<Connection, ControlFailure> Connection::open(const std::string& path,
                                                           double timeout) {
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return std::unexpected(io(systemErrorText(errno)));
    setTimeouts(s.fd, timeout);
    auto addr = ControlServer::address(path);
    if (!addr) return std::unexpected(addr.error());
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected(ControlFailure{ControlFailure::Kind::notRunning, path});
    // Leaves -1 behind, so the Socket destructor does not close the descriptor now owned by the
    // Connection.
    return Connection(std::exchange(s.fd, -1));
}

std::expected<nlohmann::json, ControlFailure> Connection::request(const nlohmann::json& request,
                                                                  double timeout) {
    if (fd_ < 0) return std::unexpected(io("o host não respondeu"));
    std::string line;
    try {
        // dump() throws on a string that is not valid UTF-8.
        line = request.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(io(e.what()));
    }
    line.push_back('\n');
    setTimeouts(fd_, timeout);
    auto failed = [this](std::string text) {
        close();
        return std::unexpected(io(std::move(text)));
    };
    if (!sendAll(fd_, line)) return failed("não consegui mandar o pedido");

    char buffer[4096];
    for (;;) {
        // Searched before receiving, since an earlier read may already have brought in bytes past
        // the previous reply.
        if (auto end = received_.find('\n'); end != std::string::npos) {
            // With exceptions turned off, bad JSON yields a discarded value, which is not an
            // object and so fails the check below.
            auto object = nlohmann::json::parse(received_.begin(),
                                                received_.begin() + ptrdiff_t(end), nullptr, false);
            received_.erase(0, end + 1);
            if (!object.is_object()) return failed("resposta inválida");
            return object;
        }
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Covers both a time-out, where recv returns -1, and a peer that closed, where it returns
        // 0.
        if (n <= 0) return failed("o host não respondeu");
        received_.append(buffer, size_t(n));
        // Counts all buffered bytes, newline included, and runs before the next search: 65,536
        // bytes pass, 65,537 are refused even if a full line is among them.
        if (received_.size() > maxReply) return failed("resposta grande demais");
    }
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far has to be closed before it is overwritten, or it would leak.
        close();
        fd_ = std::exchange(other.fd_, -1);
        received_ = std::move(other.received_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    received_.clear();
}

std::expected<nlohmann::json, ControlFailure> request(const nlohmann::json& request,
                                                      const std::string& path, double timeout) {
    auto connection = Connection::open(path, timeout);
    if (!connection) return std::unexpected(connection.error());
    // The connection is local, so its socket closes on return, whether or not the exchange
    // succeeded.
    return connection->request(request, timeout);
}

} // namespace vx::ControlClient
