#pragma once
// The data packets of the most recent media frames, kept for the device's retransmission
// requests. A frame's datagrams live in one VXMediaPackets buffer that the pacer's job and this
// store share: nothing is copied per datagram, and a buffer that both have let go of is handed
// to a later frame, so that once buffers have grown to the largest frames, packetising a frame
// allocates nothing. Parity packets share the buffer but are never handed out again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "VXWire/media/VXMediaPacketizer.h"
#include "base/Bytes.h"

namespace vx {

class MediaRetransmitStore {
public:
    /// Frames whose packets stay available.
    static constexpr size_t defaultFrames = 64;
    /// Buffers kept for reuse beyond those the store and the pacer hold.
    static constexpr size_t spareBuffers = 4;

    explicit MediaRetransmitStore(size_t frames = defaultFrames) : limit_(frames) {}

    /// An empty buffer for the next frame: a recycled one when there is one.
    std::shared_ptr<VXMediaPackets> acquire();
    /// Gives a buffer back; it is reused once no one else holds it.
    void release(std::shared_ptr<VXMediaPackets>&& packets);

    /// Keeps the first `dataPackets` datagrams of `packets` under `frameID`, replacing an
    /// earlier frame of the same identifier; the oldest frame beyond the limit leaves.
    void remember(uint32_t frameID, std::shared_ptr<VXMediaPackets> packets, size_t dataPackets);
    /// The data-packet count of a frame still held.
    std::optional<size_t> dataPackets(uint32_t frameID) const;
    /// Data packet `index` of a frame still held; nothing when the frame left or the index is
    /// not one of its data packets.
    std::optional<ByteSpan> packet(uint32_t frameID, size_t index) const;
    /// Forgets every frame.
    void clear();

    size_t size() const { return frames_.size(); }
    size_t limit() const { return limit_; }

private:
    struct Frame {
        uint32_t frameID = 0;
        std::shared_ptr<VXMediaPackets> packets;
        size_t dataPackets = 0;
    };
    const Frame* find(uint32_t frameID) const;

    size_t limit_;
    std::deque<Frame> frames_; // oldest first
    std::vector<std::shared_ptr<VXMediaPackets>> spare_;
};

} // namespace vx
