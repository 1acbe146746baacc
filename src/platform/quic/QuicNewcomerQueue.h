#pragma once
// First datagrams of would-be connections, waiting their turn. A handshake costs a server far
// more than any other packet, so under a crowd of them the packets of connections already made
// go first and newcomers wait here: a device's reply to the server's first flight is then never
// stuck behind a queue of strangers' handshakes. The room is fixed at creation; when it is full
// the oldest newcomer makes way, and one that waited too long is dropped when its turn comes:
// its client has sent it again by then, or given up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/quic/QuicSocket.h"

namespace vx {

class QuicNewcomerQueue {
public:
    /// The largest datagram kept: a full Ethernet frame's UDP payload. A client's first datagram
    /// is 1,200 bytes or a little more.
    static constexpr size_t slotBytes = 1500;

    /// One waiting datagram; valid until the next `pop` or `push`.
    struct Entry {
        QuicAddress local;
        QuicAddress remote;
        size_t socket = 0;      // the owner's number for the socket it came on
        uint64_t arrivalNs = 0; // monotonic
        size_t size = 0;
        const uint8_t* data = nullptr;

        QuicDatagramIn datagram() const { return {&local, &remote, data, size, arrivalNs}; }
    };

    QuicNewcomerQueue(size_t capacity, std::chrono::nanoseconds maxWait);

    /// Keeps a copy of `in`, arrived at `in.arrivalNs` (or `nowNs` when that is 0). When the
    /// queue is full, its oldest datagram makes way. False, and nothing kept, for a datagram
    /// larger than `slotBytes`.
    bool push(const QuicDatagramIn& in, size_t socket, uint64_t nowNs);
    /// The oldest datagram that has not waited longer than the longest wait at `nowNs`, after
    /// dropping those that have; null when none is left.
    const Entry* front(uint64_t nowNs);
    /// Lets the front datagram go.
    void pop();

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    /// Datagrams dropped so far: pushed out by newer ones or kept too long.
    uint64_t dropped() const { return dropped_; }

private:
    std::vector<Entry> slots_;
    std::unique_ptr<uint8_t[]> bytes_;
    const uint64_t maxWaitNs_;
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t dropped_ = 0;
};

} // namespace vx
