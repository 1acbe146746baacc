// The impairing relay the media tests judge a link by: what it holds back still leaves in order
// when its thread comes late to the timers, as on a machine busy with a parallel test suite.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "support/UdpRelay.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using Direction = UdpRelay::Direction;

TEST(UdpRelay, WhatItHeldLeavesBeforeWhatCameLaterEvenWhenItsTimersRunLate) {
    asio::io_context io;
    asio::ip::udp::socket server(io, {asio::ip::make_address("127.0.0.1"), 0});
    UdpRelay relay(server.local_endpoint().port());
    asio::ip::udp::socket client(io, {asio::ip::make_address("127.0.0.1"), 0});
    const asio::ip::udp::endpoint front{asio::ip::make_address("127.0.0.1"), relay.port()};

    // The client's first datagram opens the way back.
    client.send_to(asio::buffer("hello", 5), front);
    std::array<uint8_t, 64> buffer{};
    asio::ip::udp::endpoint upstream;
    server.receive_from(asio::buffer(buffer), upstream);

    // Toward the client: the first three are held for 5 ms; judging the fourth keeps the relay's
    // thread busy until long after they were due, and lets it through at once.
    relay.setJudge([](Direction d, size_t, uint64_t index) -> UdpRelay::Verdict {
        if (d != Direction::toClient) return 0us;
        if (index < 3) return 5ms;
        if (index == 3) std::this_thread::sleep_for(30ms);
        return 0us;
    });
    for (uint8_t i = 0; i < 5; ++i)
        server.send_to(asio::buffer(&i, 1), upstream);

    // A lost datagram fails the test instead of hanging it.
    const timeval wait{2, 0};
    setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<uint8_t> order;
    for (int i = 0; i < 5; ++i) {
        std::error_code ec;
        const size_t n = client.receive(asio::buffer(buffer), 0, ec);
        ASSERT_FALSE(ec) << "after " << order.size() << " datagrams: " << ec.message();
        ASSERT_EQ(n, 1u);
        order.push_back(buffer[0]);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
}

} // namespace
} // namespace vx::test
