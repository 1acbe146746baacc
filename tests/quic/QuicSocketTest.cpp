// Batched sends of the QUIC socket: one call, many datagrams, each as the peer must see it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <vector>

#include "platform/quic/QuicSocket.h"

namespace vx {
namespace {

// A plain UDP socket on loopback that the batches are sent to.
struct Receiver {
    int fd = -1;
    QuicAddress address;

    // Port 0 lets the kernel choose a free port. getsockname then writes the chosen port back into
    // address, which has to happen before a batch can be sent there.
    Receiver() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Asks for 4 MiB, since a whole batch is sent before drain reads anything and must wait in
        // the socket's buffer.
        const int buffer = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        address = *QuicAddress::parse("127.0.0.1", 0);
        bind(fd, address.get(), address.length);
        getsockname(fd, address.get(), &address.length);
    }
    ~Receiver() { close(fd); }

    // The datagrams that arrive until none comes for a while.
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> got;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // A quiet 300 ms ends the collection, and so does a failing poll. Datagrams lost on
            // the way therefore show up as a short count, not as a hang.
            if (poll(&p, 1, 300) <= 0) return got;
            // Larger than any UDP payload, so recv cannot cut a datagram short and hide a batch
            // that arrived unsplit.
            std::vector<uint8_t> d(65536);
            const ssize_t n = recv(fd, d.data(), d.size(), 0);
            if (n < 0) return got;
            d.resize(size_t(n));
            got.push_back(std::move(d));
        }
    }
};

TEST(QuicSocket, ABatchArrivesAsItsDatagramsTheLastOneShorter) {
    struct Case {
        const char* name;
        const char* bindTo; // the sender's address; "0.0.0.0" sends with a source address
        size_t segment, size;
    };
    // Computed for the same segment size as the case that uses it, so that case is filled with
    // whole segments up to the limit.
    const size_t most = QuicUdpSocket::maxBatch(1452);
    const Case cases[] = {
        {"one datagram", "127.0.0.1", 1200, 1200},
        {"equal datagrams", "127.0.0.1", 1200, 1200 * 5},
        {"a shorter last one", "127.0.0.1", 1200, 1200 * 3 + 77},
        {"as many as one call takes", "127.0.0.1", 1452, 1452 * most},
        {"from an address of a socket bound to every address", "0.0.0.0", 1300, 1300 * 4 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto sender = std::make_shared<QuicUdpSocket>(io);
        ASSERT_FALSE(sender->bind(*QuicAddress::parse(c.bindTo, 0), 1 << 20));
        const QuicAddress from = *QuicAddress::parse("127.0.0.1", 0);
        Receiver receiver;
        std::vector<uint8_t> bytes(c.size);
        // i * 7 alone repeats every 256 bytes. The i / 251 term shifts the pattern, so byte 256 is
        // 1 where byte 0 is 0, and swapped or misplaced pieces are noticed.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + i / 251);
        const auto sent =
            sender->sendBatch(&from, receiver.address, bytes.data(), bytes.size(), c.segment);
        // Division rounded up: 3677 bytes in segments of 1200 give 4 datagrams, the last holding
        // 77.
        const size_t count = (c.size + c.segment - 1) / c.segment;
        EXPECT_EQ(sent.error, 0);
        EXPECT_EQ(sent.datagrams, count);
        const auto got = receiver.drain();
        // Must stop the test on a mismatch, because the loop below indexes got up to count.
        ASSERT_EQ(got.size(), count);
        for (size_t k = 0; k < count; ++k) {
            const size_t at = k * c.segment;
            // The end is clamped to the batch size. For the 3677-byte case the last piece runs
            // from 3600 to 3677, not to 4800.
            const std::vector<uint8_t> want(bytes.begin() + ptrdiff_t(at),
                                            bytes.begin() +
                                                ptrdiff_t(std::min(at + c.segment, c.size)));
            EXPECT_EQ(got[k], want) << "datagram " << k;
        }
        sender->close();
    }
}

TEST(QuicSocket, OneCallTakesNoMoreThanTheKernelSegments) {
    // 64 segments, and no more bytes than one UDP datagram holds.
    EXPECT_EQ(QuicUdpSocket::maxBatch(1000), 64u);
    // With segments this large the byte limit decides instead of the segment count, rounded down
    // to whole segments.
    EXPECT_EQ(QuicUdpSocket::maxBatch(1452), QuicUdpSocket::maxBatchBytes / 1452);
    EXPECT_LE(QuicUdpSocket::maxBatch(1452) * 1452, QuicUdpSocket::maxBatchBytes);
    // 65507 is the largest UDP payload over IPv4, so a second segment can never fit.
    EXPECT_EQ(QuicUdpSocket::maxBatch(65507), 1u);
}

} // namespace
} // namespace vx
