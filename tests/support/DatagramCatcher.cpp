/*
 * Binds one UDP socket per requested port and turns what arrives into text lines ordered by kernel
 * timestamp. The constructor keeps an entry even for a port it could not bind, with fd -1, which
 * ok() reports and the destructor skips. Call ok() before receive, since a failed port would
 * simply stay silent. receive polls the sockets together, takes destination and time from the
 * control data of each datagram, and sorts at the end.
 */
#include "support/DatagramCatcher.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Hex.h"

namespace vx::test {

DatagramCatcher::DatagramCatcher(std::vector<uint16_t> ports) {
    for (uint16_t port : ports) {
        Socket s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), port};
        const int on = 1;
        ::setsockopt(s.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        ::setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // The zeroed address is INADDR_ANY, which is what lets broadcasts in. The options above
        // are set before the bind so that the first datagram already carries them.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        if (s.fd >= 0 && ::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            ::close(s.fd);
            s.fd = -1;
        }
        sockets_.push_back(s);
    }
}

DatagramCatcher::~DatagramCatcher() {
    for (const Socket& s : sockets_)
        if (s.fd >= 0) ::close(s.fd);
}

bool DatagramCatcher::ok() const {
    return std::all_of(sockets_.begin(), sockets_.end(), [](const Socket& s) { return s.fd >= 0; });
}

std::string DatagramCatcher::receive(size_t expected, std::chrono::milliseconds limit) {
    struct Got {
        int64_t ns;
        std::string line;
    };
    std::vector<Got> got;
    std::vector<pollfd> fds;
    for (const Socket& s : sockets_)
        fds.push_back({s.fd, POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The count is checked between rounds, and a round reads one datagram from each ready socket,
    // so more than `expected` can come back: two ready sockets give two lines when one was asked
    // for.
    while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            uint8_t data[2048];
            alignas(cmsghdr) char control[256];
            iovec io{data, sizeof data};
            msghdr msg{};
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // MSG_DONTWAIT because a socket poll reported as readable can still have nothing to
            // read. A result of 0 is an empty datagram and is kept; payloads beyond 2048 bytes are
            // cut.
            const ssize_t n = ::recvmsg(fds[i].fd, &msg, MSG_DONTWAIT);
            if (n < 0) continue;
            std::string to = "?";
            int64_t ns = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    char text[INET_ADDRSTRLEN];
                    ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                    to = text;
                } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    ns = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
                }
            }
            got.push_back({ns, std::to_string(sockets_[i].port) + " " + to + " " +
                                   hex(ByteSpan(data, size_t(n)))});
        }
    }
    // Sockets are read in port-list order, not arrival order, so only the timestamps can order
    // datagrams across ports; equal ones keep their reading order.
    std::stable_sort(got.begin(), got.end(),
                     [](const Got& a, const Got& b) { return a.ns < b.ns; });
    std::string out;
    for (const Got& g : got)
        out += g.line + "\n";
    return out;
}

} // namespace vx::test
