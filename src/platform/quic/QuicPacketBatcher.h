#pragma once
// The packets a QUIC connection writes, on their way to its socket. They are written back to
// back into a batch and leave in one call (the kernel cuts it into datagrams) once the batch is
// full, a packet of another size or path comes, or the write loop ends. The completions of the
// datagrams inside wait for the batch to leave. When the socket's buffer is full, what it did
// not take waits in order, and so does all writing, until the socket is writable again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/quic/QuicSocket.h"
#include "platform/quic/QuicTypes.h"

namespace vx {

class QuicPacketBatcher {
public:
    /// Called once the datagram it belongs to has left, or failed.
    using Completion = std::function<void(const std::optional<QuicError>& error)>;

    /// Room for the largest batch, and behind it for the packet of `maxPacket` bytes that may
    /// not join it.
    void reserve(size_t maxPacket);
    /// Where the next packet is written.
    uint8_t* tail() { return batch_.bytes.data() + batch_.length; }

    /// Adds the packet of `size` bytes just written at tail(), from `local` to `remote`. A packet
    /// that cannot join the open batch starts one of its own after that batch has left through
    /// `socket`. The completions of the datagrams inside the packet go into the vector this
    /// returns, before added().
    std::vector<Completion>& add(QuicUdpSocket& socket, const QuicAddress& local,
                                 const QuicAddress& remote, size_t size);
    /// Ends the adding of the packet of `size` bytes: one shorter than the batch's others is its
    /// last, and the batch leaves. False when sending is blocked.
    bool added(QuicUdpSocket& socket, size_t size);
    /// The completions that leave with the open batch.
    std::vector<Completion>& done() { return batch_.done; }
    /// Hands the open batch to `socket`; false when its buffer is full and the batch waits.
    bool send(QuicUdpSocket& socket);

    /// The socket's buffer was full: batches wait for it.
    bool blocked() const { return blocked_; }
    bool waiting() const { return !unsent_.empty(); }
    /// Hands the oldest waiting batch to `socket`; false when it is still full.
    bool sendWaiting(QuicUdpSocket& socket);
    /// Nothing waits any more: writing goes on.
    void unblock() { blocked_ = false; }

    /// Everything that never left, dropped; the completions of its datagrams.
    std::vector<Completion> drop();
    /// Packets handed to the socket; a packet the socket failed to send counts, as the network
    /// would have lost it.
    uint64_t packetsSent() const { return packetsSent_; }

private:
    struct Batch {
        std::vector<uint8_t> bytes;
        size_t length = 0;
        size_t segment = 0; // every packet's size, but the last one's
        size_t packets = 0;
        QuicAddress local, remote;
        std::vector<Completion> done;
    };
    /// The open batch, emptied, and what it held the completions of.
    std::vector<Completion> empty();

    Batch batch_; // its bytes reserved to hold the largest batch
    std::deque<Batch> unsent_;
    bool blocked_ = false;
    uint64_t packetsSent_ = 0;
};

} // namespace vx
