#pragma once

#include <cstdint>

namespace vx::device {

/// The packets the link lost, told from the order in which a stream's data packets arrive. The
/// host sends each frame's data packets in index order and its frames in ID order, so a packet
/// still unseen when a later one arrives was lost on the way (links seldom reorder). Unlike the
/// packets the receiver declares missing, a tail that was only slow to come (a busy sender, a
/// queue, an outage that held everything back) is not a loss. A frame never seen counts 1, its
/// size being unknown; what comes again (retransmissions, copies) counts nothing.
class LinkLoss {
public:
    /// The data packet `index` of `count` of frame `frameID` arrived: the packets it shows lost.
    uint32_t arrived(uint32_t frameID, uint16_t index, uint16_t count);
    /// A new stream: nothing before its first packet counts.
    void reset() { started_ = false; }

    /// A jump of more frames than this is a new stream, not a loss.
    static constexpr uint32_t maxFramesSkipped = 1'000;

private:
    bool started_ = false;
    uint32_t frame_ = 0;
    /// The next index expected of frame_, and its packet count.
    uint32_t next_ = 0;
    uint32_t count_ = 0;
};

} // namespace vx::device
