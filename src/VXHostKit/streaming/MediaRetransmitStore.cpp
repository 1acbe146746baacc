/*
 * Holds recent frames, oldest first, and recycles their packet buffers. A buffer goes from acquire
 * through remember into frames_; when its frame is replaced, pushed out or cleared, release moves
 * it to spare_ if nobody else holds it and there is room.
 */
#include "VXHostKit/streaming/MediaRetransmitStore.h"

#include <algorithm>

namespace vx {

std::shared_ptr<VXMediaPackets> MediaRetransmitStore::acquire() {
    if (spare_.empty()) return std::make_shared<VXMediaPackets>();
    auto packets = std::move(spare_.back());
    spare_.pop_back();
    packets->clear();
    return packets;
}

// The parameter is a reference and adds no owner, so a count of 1 means the caller's pointer is
// the last. Every path leaves that pointer null.
void MediaRetransmitStore::release(std::shared_ptr<VXMediaPackets>&& packets) {
    if (!packets) return;
    // Held elsewhere: whoever lets go last hands it back.
    if (packets.use_count() != 1) {
        packets.reset();
        return;
    }
    if (spare_.size() < spareBuffers) spare_.push_back(std::move(packets));
    packets.reset();
}

void MediaRetransmitStore::remember(uint32_t frameID, std::shared_ptr<VXMediaPackets> packets,
                                    size_t dataPackets) {
    auto same = std::ranges::find(frames_, frameID, &Frame::frameID);
    if (same != frames_.end()) {
        // Moved out before the erase, which would otherwise drop the store's reference before
        // release could recycle the buffer.
        auto old = std::move(same->packets);
        frames_.erase(same);
        release(std::move(old));
    }
    frames_.push_back({frameID, std::move(packets), dataPackets});
    while (frames_.size() > limit_) {
        auto old = std::move(frames_.front().packets);
        frames_.pop_front();
        release(std::move(old));
    }
}

const MediaRetransmitStore::Frame* MediaRetransmitStore::find(uint32_t frameID) const {
    // Requests are for recent frames: search from the newest.
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
        if (it->frameID == frameID) return &*it;
    return nullptr;
}

std::optional<size_t> MediaRetransmitStore::dataPackets(uint32_t frameID) const {
    const Frame* f = find(frameID);
    if (!f) return std::nullopt;
    return f->dataPackets;
}

std::optional<ByteSpan> MediaRetransmitStore::packet(uint32_t frameID, size_t index) const {
    const Frame* f = find(frameID);
    // Parity packets share the buffer, so its size alone is no limit: with 10 data packets among
    // 12, index 10 returns nothing.
    if (!f || index >= f->dataPackets || index >= f->packets->size()) return std::nullopt;
    return (*f->packets)[index];
}

void MediaRetransmitStore::clear() {
    while (!frames_.empty()) {
        auto old = std::move(frames_.front().packets);
        frames_.pop_front();
        // Going through release lets buffers refill spare_ instead of all being freed.
        release(std::move(old));
    }
}

} // namespace vx
