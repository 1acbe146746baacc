#include "VXHostKit/services/ControlServer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "VXHostKit/services/ControlClient.h"
#include "VXHostKit/services/HomeDirectory.h"
#include "base/SystemErrorText.h"

namespace vx {

namespace {

using json = nlohmann::json;
using Protocol = asio::local::stream_protocol;

constexpr int kBacklog = 4;
constexpr size_t kReadSize = 4096;
// A reply that makes no progress for this long means a peer that does not read.
constexpr auto kWriteStall = std::chrono::seconds(2);
// After an accept error (out of descriptors, say), wait before trying again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

ControlFailure socketFailure(std::string text) {
    return {ControlFailure::Kind::socket, std::move(text)};
}

ControlFailure systemFailure(const std::string& what) {
    return {ControlFailure::Kind::system, what + ": " + systemErrorText(errno)};
}

/// Holds an exclusive lock on a file beside the socket while the socket is checked, replaced
/// or removed, so that two servers never unlink each other's fresh socket.
class PathLock {
public:
    explicit PathLock(const std::string& socketPath) {
        const std::string path = socketPath + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            failure_ = systemFailure(path);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            failure_ = systemFailure(path);
            return;
        }
    }
    ~PathLock() {
        if (fd_ >= 0) ::close(fd_); // also unlocks
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;
    const std::optional<ControlFailure>& failure() const { return failure_; }

private:
    int fd_ = -1;
    std::optional<ControlFailure> failure_;
};

/// Makes `dir` and its missing parents with mode 0700, then sets `dir` itself to 0700.
std::expected<void, ControlFailure> makePrivateFolder(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(systemFailure(partial.string()));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(systemFailure(dir.string()));
    return {};
}

struct Connection {
    Connection(asio::io_context& io, Protocol::socket s, uint64_t n)
        : id(n), socket(std::move(s)), writeTimer(io) {}
    const uint64_t id;
    Protocol::socket socket;
    asio::steady_timer writeTimer;
    std::array<char, kReadSize> buffer{};
    // Received bytes from `start` on are not answered yet; `scanned` of them hold no newline.
    std::string pending;
    size_t start = 0;
    size_t scanned = 0;
    // The reply being written, and how much of it is out.
    std::string out;
    size_t written = 0;
    bool writing = false;
    uint64_t writeRound = 0;
    bool open = true;
};

using ConnectionPtr = std::shared_ptr<Connection>;

} // namespace

std::string ControlFailure::description() const {
    switch (kind) {
    case Kind::socket:
        return "socket de controle: " + text;
    case Kind::inUse:
        return "outro host já atende em " + text;
    case Kind::notRunning:
        return "o host não está rodando (sem resposta em " + text + ")";
    case Kind::io:
    case Kind::system:
        return text;
    }
    return text;
}

struct ControlServer::Core : std::enable_shared_from_this<ControlServer::Core> {
    Core(asio::io_context& context, std::string socketPath, ConnectionHandler h, ClosedHandler c)
        : io(context), path(std::move(socketPath)), handler(std::move(h)), closed(std::move(c)),
          acceptRetry(context) {}

    asio::io_context& io;
    const std::string path;
    ConnectionHandler handler;
    ClosedHandler closed;
    uint64_t lastID = 0;
    std::optional<Protocol::acceptor> acceptor;
    asio::steady_timer acceptRetry;
    std::set<ConnectionPtr> connections;
    // The socket file this server bound, to remove it only while it is still that one.
    bool bound = false;
    dev_t device = 0;
    ino_t inode = 0;

    std::expected<void, ControlFailure> start();
    void stop();
    bool stillOurs() const;
    void acceptNext();
    void admit(Protocol::socket socket);
    void readNext(const ConnectionPtr& c);
    void answerLines(const ConnectionPtr& c);
    void writeSome(const ConnectionPtr& c);
    /// Closes the connection; the closed handler hears of it unless the server is stopping.
    void drop(const ConnectionPtr& c, bool stopping = false);
    std::string answer(std::string_view line, ConnectionID connection);
};

std::expected<void, ControlFailure> ControlServer::Core::start() {
    if (acceptor) return {};
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        if (auto made = makePrivateFolder(folder); !made) return made;

    PathLock lock(path);
    if (lock.failure()) return std::unexpected(*lock.failure());

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            return std::unexpected(socketFailure(path + " existe e não é um socket deste usuário"));
        if (ControlClient::request({{"cmd", "ping"}}, path, 0.5))
            return std::unexpected(ControlFailure{ControlFailure::Kind::inUse, path});
        ::unlink(path.c_str()); // nobody answers: left behind by a host that died
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(socketFailure(systemErrorText(errno)));
    auto addr = ControlServer::address(path);
    if (!addr) {
        ::close(fd);
        return std::unexpected(addr.error());
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        const std::string reason = systemErrorText(errno);
        ::close(fd);
        return std::unexpected(socketFailure("bind: " + reason));
    }
    ::chmod(path.c_str(), 0600);
    struct stat made {};
    ::lstat(path.c_str(), &made);
    if (::listen(fd, kBacklog) != 0) {
        const std::string reason = systemErrorText(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(socketFailure("listen: " + reason));
    }
    asio::error_code ec;
    acceptor.emplace(io);
    acceptor->assign(Protocol(), fd, ec);
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) {
        acceptor.reset();
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(socketFailure(systemErrorText(ec)));
    }
    bound = true;
    device = made.st_dev;
    inode = made.st_ino;
    acceptNext();
    return {};
}

void ControlServer::Core::stop() {
    acceptRetry.cancel();
    // The file goes before the listener closes: only while the listener is open does its file
    // tell itself apart from a newer one.
    if (bound) {
        bound = false;
        PathLock lock(path);
        if (stillOurs()) ::unlink(path.c_str());
    }
    if (acceptor) {
        asio::error_code ignored;
        acceptor->close(ignored);
        acceptor.reset();
    }
    for (const auto& c : std::set<ConnectionPtr>(connections))
        drop(c, true);
}

bool ControlServer::Core::stillOurs() const {
    // A bound socket keeps its file's inode taken for as long as the socket is open, so while our
    // listener is, no newer file can have our inode number. Once it is closed the number may be
    // given out again, and no probe tells the files apart: a child forked meanwhile that has not
    // yet closed its copy of the listener answers for it.
    struct stat st {};
    return acceptor && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void ControlServer::Core::acceptNext() {
    if (!acceptor) return;
    std::weak_ptr<Core> weak = weak_from_this();
    acceptor->async_accept([weak](const asio::error_code& ec, Protocol::socket socket) {
        auto core = weak.lock();
        if (!core || !core->acceptor || ec == asio::error::operation_aborted) return;
        if (ec) {
            core->acceptRetry.expires_after(kAcceptRetry);
            core->acceptRetry.async_wait([weak](const asio::error_code& waited) {
                if (auto again = weak.lock(); again && !waited) again->acceptNext();
            });
            return;
        }
        core->admit(std::move(socket));
        core->acceptNext();
    });
}

void ControlServer::Core::admit(Protocol::socket socket) {
    asio::error_code ignored;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid() || connections.size() >= maxConnections) {
        socket.close(ignored);
        return;
    }
    socket.non_blocking(true, ignored);
    auto c = std::make_shared<Connection>(io, std::move(socket), ++lastID);
    connections.insert(c);
    readNext(c);
}

void ControlServer::Core::readNext(const ConnectionPtr& c) {
    std::weak_ptr<Core> weak = weak_from_this();
    c->socket.async_read_some(asio::buffer(c->buffer),
                              [weak, c](const asio::error_code& ec, size_t n) {
                                  auto core = weak.lock();
                                  if (!core || !c->open) return;
                                  if (ec || n == 0) {
                                      core->drop(c);
                                      return;
                                  }
                                  c->pending.append(c->buffer.data(), n);
                                  core->answerLines(c);
                              });
}

void ControlServer::Core::answerLines(const ConnectionPtr& c) {
    if (c->writing || !c->open) return;
    const size_t end = c->pending.find('\n', c->start + c->scanned);
    if (end != std::string::npos) {
        // An over-long line is refused even when its newline came in the same read.
        if (end - c->start > maxLine) {
            drop(c);
            return;
        }
        std::string_view line(c->pending.data() + c->start, end - c->start);
        c->out = answer(line, c->id);
        c->start = end + 1;
        c->scanned = 0;
        c->written = 0;
        c->writing = true;
        // The connection's next line waits for this reply.
        writeSome(c);
        return;
    }
    c->scanned = c->pending.size() - c->start;
    if (c->scanned > maxLine) {
        drop(c);
        return;
    }
    c->pending.erase(0, c->start);
    c->start = 0;
    readNext(c);
}

void ControlServer::Core::writeSome(const ConnectionPtr& c) {
    std::weak_ptr<Core> weak = weak_from_this();
    const uint64_t round = ++c->writeRound;
    c->writeTimer.expires_after(kWriteStall);
    c->writeTimer.async_wait([weak, c, round](const asio::error_code& ec) {
        auto core = weak.lock();
        if (ec || !core || !c->open || !c->writing || c->writeRound != round) return;
        core->drop(c);
    });
    c->socket.async_write_some(asio::buffer(c->out.data() + c->written, c->out.size() - c->written),
                               [weak, c](const asio::error_code& ec, size_t n) {
                                   auto core = weak.lock();
                                   if (!core || !c->open) return;
                                   if (ec || n == 0) {
                                       core->drop(c);
                                       return;
                                   }
                                   c->written += n;
                                   if (c->written < c->out.size()) {
                                       core->writeSome(c);
                                       return;
                                   }
                                   c->writing = false;
                                   ++c->writeRound;
                                   c->writeTimer.cancel();
                                   c->out.clear();
                                   core->answerLines(c);
                               });
}

void ControlServer::Core::drop(const ConnectionPtr& c, bool stopping) {
    if (!c->open) return;
    c->open = false;
    asio::error_code ignored;
    c->writeTimer.cancel();
    c->socket.close(ignored);
    connections.erase(c);
    if (!stopping && closed) closed(c->id);
}

std::string ControlServer::Core::answer(std::string_view line, ConnectionID connection) {
    const json request = json::parse(line.begin(), line.end(), nullptr, false);
    json reply;
    if (!request.is_object()) {
        reply = {{"ok", false}, {"error", "pedido inválido (uma linha JSON)"}};
    } else if (auto cmd = request.find("cmd"); cmd != request.end() && *cmd == "ping") {
        reply = {{"ok", true}};
    } else if (handler) {
        try {
            reply = handler(request, connection);
        } catch (const std::exception&) {
            reply = nullptr;
        }
    }
    std::string bytes;
    try {
        // An object's keys come out sorted.
        bytes = reply.is_object() ? reply.dump() : R"({"ok":false})";
    } catch (const json::exception&) {
        bytes = R"({"ok":false})";
    }
    bytes.push_back('\n');
    return bytes;
}

std::string ControlServer::defaultPath() {
    return (homeDirectory() / ".vextor" / "control.sock").string();
}

std::expected<sockaddr_un, ControlFailure> ControlServer::address(const std::string& path) {
    sockaddr_un addr{};
    // One byte of the path field stays zero: the path is always terminated.
    constexpr size_t kLongest = 103;
    if (path.size() > kLongest)
        return std::unexpected(socketFailure("caminho longo demais: " + path));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

ControlServer::ControlServer(std::string path, Handler handler)
    : ControlServer(std::move(path),
                    handler ? ConnectionHandler([handler = std::move(handler)](
                                                    const json& request, ConnectionID) {
                        return handler(request);
                    })
                            : ConnectionHandler(),
                    nullptr) {}

ControlServer::ControlServer(std::string path, ConnectionHandler handler, ClosedHandler closed)
    : path_(std::move(path)), core_(std::make_shared<Core>(queue_.context(), path_,
                                                           std::move(handler), std::move(closed))) {}

ControlServer::~ControlServer() {
    stop();
    // No handler may run once the members go.
    queue_.stop();
}

std::expected<void, ControlFailure> ControlServer::start() {
    if (queue_.isCurrent()) return core_->start();
    return queue_.sync([this] { return core_->start(); });
}

void ControlServer::stop() {
    if (queue_.isCurrent()) {
        core_->stop();
        return;
    }
    queue_.sync([this] { core_->stop(); });
}

} // namespace vx
