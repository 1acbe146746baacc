#pragma once
// A UDP relay between clients and a server on loopback. It notes the size of every datagram it
// forwards (what a packet on the wire really weighs) and can impair the path: a seeded one-way
// delay with jitter, a share of datagrams held back so that later ones overtake them, and
// scripted drops. Each client address gets its own upstream socket, as the device opens one QUIC
// connection per channel and role.

#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/DispatchQueue.h"

namespace vx::test {

class UdpRelay {
public:
    enum class Direction { toServer, toClient };

    struct Impairment {
        uint64_t seed = 1;
        /// One-way delay of every datagram, each direction.
        std::chrono::microseconds delay{0};
        /// Added to the delay: uniform in [−jitter, +jitter]. Datagrams still leave in order
        /// unless held back below.
        std::chrono::microseconds jitter{0};
        /// Per mille of datagrams held back by `reorderDelay`, so that later ones overtake them.
        int reorderPermille = 0;
        std::chrono::microseconds reorderDelay{5'000};
    };

    /// Decides per datagram: true drops it. `index` counts the datagrams of that direction.
    using DropRule = std::function<bool(Direction direction, size_t size, uint64_t index)>;
    /// What becomes of one datagram, judged as it reaches the relay: nothing drops it, a delay
    /// holds it back that long beyond the impairment's own. A datagram never overtakes an
    /// earlier one of its direction this way, as on a link that queues what it cannot carry.
    using Verdict = std::optional<std::chrono::microseconds>;
    using Judge = std::function<Verdict(Direction direction, size_t size, uint64_t index)>;

    explicit UdpRelay(uint16_t serverPort);
    UdpRelay(uint16_t serverPort, Impairment impairment);
    ~UdpRelay();
    uint16_t port() const { return port_; }

    /// Sizes forwarded so far toward the server and toward the client; `clear` forgets them.
    std::vector<size_t> toServer();
    std::vector<size_t> toClient();
    void clear();

    /// Replaces the drop rule; none drops nothing.
    void setDrop(DropRule rule);
    /// Replaces the judge, asked after the drop rule; none delivers everything at once.
    void setJudge(Judge judge);
    /// Datagrams dropped by the rule or the judge, and datagrams overtaken by a later one.
    int64_t dropped();
    int64_t reordered();

private:
    struct Upstream {
        asio::ip::udp::socket socket;
        asio::ip::udp::endpoint client;
        std::array<uint8_t, 65536> buffer{};
        explicit Upstream(asio::io_context& io) : socket(io) {}
    };

    void readFront();
    void readBack(const std::shared_ptr<Upstream>& up);
    /// Forwards `bytes` now or after the delay; on the queue.
    void forward(Direction direction, const uint8_t* data, size_t n,
                 std::function<void(const std::vector<uint8_t>&)> send);

    DispatchQueue queue_{"vx.test.relay"};
    asio::ip::udp::socket front_; // faces the clients
    asio::ip::udp::endpoint serverEndpoint_;
    asio::ip::udp::endpoint from_;
    std::array<uint8_t, 65536> frontBuffer_{};
    std::map<asio::ip::udp::endpoint, std::shared_ptr<Upstream>> upstreams_;
    uint16_t port_ = 0;
    Impairment impairment_;
    std::mt19937_64 random_;
    std::array<std::chrono::steady_clock::time_point, 2> lastDue_{};
    /// Datagrams of each direction held in order whose timer has not run yet. A timer can run
    /// late on a busy machine, after its time: while one waits, nothing of its direction may
    /// go straight through.
    std::array<uint64_t, 2> waiting_{};
    std::array<uint64_t, 2> counts_{};
    bool closing_ = false;

    std::mutex mutex_;
    std::vector<size_t> toServer_;
    std::vector<size_t> toClient_;
    DropRule drop_;
    Judge judge_;
    int64_t dropped_ = 0;
    int64_t reordered_ = 0;
};

} // namespace vx::test
