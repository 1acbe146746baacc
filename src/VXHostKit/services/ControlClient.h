#pragma once
// One request over the daemon's control socket: connect, send one JSON line, return the first
// reply line. Synchronous: each send and each read waits at most the time-out, so callers with a
// user interface run it off their main thread.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "VXHostKit/services/ControlServer.h"

namespace vx::ControlClient {

using Failure = ControlFailure;

/// The largest reply accepted, in bytes.
inline constexpr size_t maxReply = 65'536;

/// Sends `request` (an object) to the server at `path` and returns its reply object. Fails with
/// `notRunning` when nothing listens there, `io` "não consegui mandar o pedido", "o host não
/// respondeu", "resposta grande demais" or "resposta inválida", and `socket` for a path too long.
std::expected<nlohmann::json, ControlFailure> request(const nlohmann::json& request,
                                                      const std::string& path, double timeout);

/// One connection that carries several requests in turn, each answered before the next goes.
/// The server sees it end when this object goes or the process ends, however it ends, so what a
/// client holds for as long as it runs can be tied to it.
class Connection {
public:
    /// Connects to the server at `path`; fails as `request` does.
    static std::expected<Connection, ControlFailure> open(const std::string& path,
                                                          double timeout);
    /// One request and its reply, failing as `request` does. After a failure the connection is
    /// closed (a late reply would pass for the next one's), and every later request fails.
    std::expected<nlohmann::json, ControlFailure> request(const nlohmann::json& request,
                                                          double timeout);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

private:
    explicit Connection(int fd) : fd_(fd) {}
    void close();

    int fd_ = -1;
    /// Bytes received after the last reply's line.
    std::string received_;
};

} // namespace vx::ControlClient
