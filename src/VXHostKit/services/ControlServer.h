#pragma once
// The daemon's local control socket (~/.vextor/control.sock): processes of the same user send one
// JSON object per line and get one JSON object per line back, in order. The server answers
// "ping" itself and hands every other request to the daemon's handler, one at a time, on its
// serial queue "vx.control". A client may keep its connection for several requests; the handler
// can learn which connection asked and when it ends, so that what a client holds while it runs
// goes with it, however the client ends.

#include <sys/un.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/DispatchQueue.h"

namespace vx {

/// What went wrong on either side of the control socket.
struct ControlFailure {
    enum class Kind {
        socket,     // "socket de controle: " + text
        inUse,      // "outro host já atende em " + path (text)
        notRunning, // "o host não está rodando (sem resposta em " + path (text) + ")"
        io,         // text
        system,     // the system's own description (text)
    };
    Kind kind;
    std::string text;

    std::string description() const;
    friend bool operator==(const ControlFailure&, const ControlFailure&) = default;
};

class ControlServer {
public:
    using Failure = ControlFailure;
    /// Answers one request (an object) with one reply object.
    using Handler = std::function<nlohmann::json(const nlohmann::json&)>;
    /// Numbers the connections, never the same twice in one server's life.
    using ConnectionID = uint64_t;
    /// Answers one request, knowing which connection it came on.
    using ConnectionHandler =
        std::function<nlohmann::json(const nlohmann::json&, ConnectionID connection)>;
    /// A connection ended: its peer closed it or went away, it failed, or it sent too much
    /// without a newline. Not called for the connections `stop` closes.
    using ClosedHandler = std::function<void(ConnectionID connection)>;

    /// The most a connection may send without a newline.
    static constexpr size_t maxLine = 65'536;
    static constexpr size_t maxConnections = 8;

    /// ~/.vextor/control.sock of the current user.
    static std::string defaultPath();

    /// The socket address of `path`; more than 103 bytes is refused ("caminho longo demais: ").
    static std::expected<sockaddr_un, ControlFailure> address(const std::string& path);

    /// Nothing is opened until `start`.
    ControlServer(std::string path, Handler handler);
    /// As above; both handlers run on the server's queue.
    ControlServer(std::string path, ConnectionHandler handler, ClosedHandler closed);
    /// Stops serving (as `stop`).
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& path() const { return path_; }

    /// Makes the socket's folder private, refuses when another host answers on the path or when
    /// something else is there, replaces a stale socket, and starts accepting. Two servers
    /// starting together on one path take turns (a lock file beside the socket), so one listens
    /// and the other finds it.
    std::expected<void, ControlFailure> start();

    /// Closes every connection and the listening socket, and removes the socket file while it is
    /// still the one this server made. Must not be called from the handler.
    void stop();

    struct Core; // state confined to the queue

private:
    std::string path_;
    DispatchQueue queue_{"vx.control"};
    std::shared_ptr<Core> core_;
};

} // namespace vx
