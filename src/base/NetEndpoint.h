#pragma once
// Where a connection comes from or goes to, in the forms the link code tells apart: a host and
// port (the host a numeric address or a name), an advertised service, or a local socket path.
// Deciding whether a host text is numeric is left to the users (they parse it as they need).

#include <cstdint>
#include <string>
#include <utility>

namespace vx {

struct NetEndpoint {
    enum class Kind : uint8_t { hostPort, service, unixPath };

    Kind kind = Kind::hostPort;
    /// hostPort: the host, a numeric IPv4 or IPv6 address (an IPv6 zone may follow "%") or a
    /// name; service: the service's name; unixPath: the socket's path.
    std::string host;
    /// hostPort only.
    uint16_t port = 0;

    static NetEndpoint hostPort(std::string host, uint16_t port) {
        return {Kind::hostPort, std::move(host), port};
    }
    static NetEndpoint service(std::string name) { return {Kind::service, std::move(name), 0}; }
    static NetEndpoint unixPath(std::string path) { return {Kind::unixPath, std::move(path), 0}; }

    bool operator==(const NetEndpoint&) const = default;
};

} // namespace vx
