/*
 * Gathers packets of one size and path into a single buffer, gives them to the socket in one call
 * and keeps whatever a full socket buffer leaves over. A packet is written at tail(), add()
 * settles which batch owns it, its completions go into the vector returned, and added() decides
 * whether the batch leaves at once. Leftovers queue in unsent_; the caller drains them oldest
 * first with sendWaiting() and then calls unblock(), since nothing here clears blocked_ by itself.
 */
#include "platform/quic/QuicPacketBatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx {

namespace {

bool sameAddress(const QuicAddress& a, const QuicAddress& b) {
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

} // namespace

void QuicPacketBatcher::reserve(size_t maxPacket) {
    // Uses resize() because packets are written through a raw pointer and copied by iterator
    // range, which need elements that exist.
    batch_.bytes.resize(QuicUdpSocket::maxBatchBytes + maxPacket);
}

std::vector<QuicPacketBatcher::Completion>& QuicPacketBatcher::add(QuicUdpSocket& socket,
                                                                   const QuicAddress& local,
                                                                   const QuicAddress& remote,
                                                                   size_t size) {
    // With a segment of 1200, a packet of 1300 cannot join, while one of 900 can, as the last.
    if (batch_.packets > 0 && (size > batch_.segment || !sameAddress(local, batch_.local) ||
                               !sameAddress(remote, batch_.remote) ||
                               batch_.packets >= QuicUdpSocket::maxBatch(batch_.segment))) {
        // The packet starts a batch of its own, after the one before has left.
        const size_t at = batch_.length;
        const bool sent = send(socket);
        // send() resets the length but leaves the bytes alone, so the new packet still lies at the
        // old offset. The ranges can overlap: 1300 bytes behind a batch of 1200.
        std::memmove(batch_.bytes.data(), batch_.bytes.data() + at, size);
        if (!sent) {
            // Its bytes wait behind the earlier batch.
            Batch waiting;
            waiting.bytes.assign(batch_.bytes.begin(), batch_.bytes.begin() + ptrdiff_t(size));
            waiting.length = size;
            waiting.segment = size;
            waiting.packets = 1;
            waiting.local = local;
            waiting.remote = remote;
            unsent_.push_back(std::move(waiting));
            // Later push_back() calls on a deque leave references to its elements valid.
            return unsent_.back().done;
        }
    }
    if (batch_.packets == 0) {
        batch_.segment = size;
        batch_.local = local;
        batch_.remote = remote;
    }
    batch_.length += size;
    ++batch_.packets;
    return batch_.done;
}

bool QuicPacketBatcher::added(QuicUdpSocket& socket, size_t size) {
    if (blocked_) return false;
    // Only the last packet of a batch may be shorter than the others.
    return size < batch_.segment ? send(socket) : true;
}

bool QuicPacketBatcher::send(QuicUdpSocket& socket) {
    if (batch_.packets > 0) {
        const QuicUdpSocket::BatchSent sent = socket.sendBatch(
            &batch_.local, batch_.remote, batch_.bytes.data(), batch_.length, batch_.segment);
        packetsSent_ += sent.datagrams;
        if (sent.error == EAGAIN) {
            // The kernel buffer is full: what it did not take waits, and so does all writing.
            const size_t taken = std::min(sent.datagrams * batch_.segment, batch_.length);
            Batch waiting;
            waiting.bytes.assign(batch_.bytes.begin() + ptrdiff_t(taken),
                                 batch_.bytes.begin() + ptrdiff_t(batch_.length));
            waiting.length = batch_.length - taken;
            waiting.segment = batch_.segment;
            waiting.packets = batch_.packets - sent.datagrams;
            waiting.local = batch_.local;
            waiting.remote = batch_.remote;
            waiting.done = empty();
            unsent_.push_back(std::move(waiting));
            blocked_ = true;
            return false;
        }
        // Other errors lose the packets like the network would; recovery resends what mattered.
        packetsSent_ += batch_.packets - sent.datagrams;
    }
    for (auto& d : empty())
        if (d) d(std::nullopt);
    return true;
}

bool QuicPacketBatcher::sendWaiting(QuicUdpSocket& socket) {
    // Needs waiting() to be true, as front() of an empty deque is undefined.
    Batch& b = unsent_.front();
    const QuicUdpSocket::BatchSent sent =
        socket.sendBatch(&b.local, b.remote, b.bytes.data(), b.length, b.segment);
    packetsSent_ += sent.datagrams;
    if (sent.error == EAGAIN) {
        const size_t taken = std::min(sent.datagrams * b.segment, b.length);
        b.bytes.erase(b.bytes.begin(), b.bytes.begin() + ptrdiff_t(taken));
        b.length -= taken;
        b.packets -= sent.datagrams;
        return false;
    }
    packetsSent_ += b.packets - sent.datagrams;
    // Moved out before pop_front() destroys the batch, so the completions run with the queue
    // already up to date.
    auto done = std::move(b.done);
    unsent_.pop_front();
    for (auto& d : done)
        if (d) d(std::nullopt);
    return true;
}

std::vector<QuicPacketBatcher::Completion> QuicPacketBatcher::drop() {
    // Hands the completions back uncalled, the open batch's before those of unsent_.
    std::vector<Completion> done = empty();
    for (auto& b : unsent_)
        for (auto& d : b.done)
            done.push_back(std::move(d));
    unsent_.clear();
    return done;
}

std::vector<QuicPacketBatcher::Completion> QuicPacketBatcher::empty() {
    // The bytes stay in place, which add() relies on; only tail() moves back to the front.
    batch_.length = batch_.packets = 0;
    auto done = std::move(batch_.done);
    batch_.done.clear();
    return done;
}

} // namespace vx
