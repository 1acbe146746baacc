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

} // namespace vx::ControlClient
