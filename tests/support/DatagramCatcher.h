#pragma once
// UDP sockets on ports of a test's choice (every local address) that note, per datagram, the
// address it was sent to (IP_PKTINFO) and when the kernel took it in, so that broadcasts a
// program sends can be checked in the order they went out. Meant for a network namespace of the
// test's own: ports below 1024 need its root.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::test {

class DatagramCatcher {
public:
    explicit DatagramCatcher(std::vector<uint16_t> ports);
    ~DatagramCatcher();
    DatagramCatcher(const DatagramCatcher&) = delete;
    DatagramCatcher& operator=(const DatagramCatcher&) = delete;

    /// Every port is bound.
    bool ok() const;

    /// "<port> <destination> <hex of the payload>" per datagram, a line each, in the order the
    /// kernel received them; returns once `expected` arrived or `limit` passed.
    std::string receive(size_t expected, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    struct Socket {
        int fd = -1;
        uint16_t port = 0;
    };
    std::vector<Socket> sockets_;
};

} // namespace vx::test
