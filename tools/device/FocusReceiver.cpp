/*
 * Puts focus-stream images back together from their datagrams, in whatever order these arrive.
 * push() files each payload under its frame and returns the frame when the last missing part comes
 * in. Completing a frame discards the older unfinished ones, so frames come out in increasing
 * order and some may be skipped.
 */
#include "device/FocusReceiver.h"

#include <algorithm>

#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/session/VXSeq.h"

namespace vx::device {

std::optional<FocusReceiver::Frame> FocusReceiver::push(ByteSpan datagram) {
    const auto header = VXMediaHeader::parse(datagram);
    if (!header || header->streamID != VXMediaHeader::focusStream || header->isParity())
        return std::nullopt;
    const uint32_t id = header->frameID;
    // Late datagrams of the newest finished frame, or of older ones, stop here and can't open a
    // new entry.
    if (newest_ && vxSeqDiff(id, *newest_) <= 0) return std::nullopt;

    auto it = std::find_if(held_.begin(), held_.end(),
                           [id](const Partial& p) { return p.frameID == id; });
    if (it == held_.end()) {
        // A ninth unfinished frame pushes out the oldest by sequence, not by arrival.
        if (held_.size() >= maxHeld) {
            auto oldest =
                std::min_element(held_.begin(), held_.end(), [](const auto& a, const auto& b) {
                    return vxSeqDiff(a.frameID, b.frameID) < 0;
                });
            held_.erase(oldest);
            ++givenUp_;
        }
        held_.push_back({id, header->captureTsUs, 0, std::vector<Bytes>(header->packetCount)});
        it = held_.end() - 1;
    }
    // A frame whose datagrams disagree on their count is not one frame.
    if (it->parts.size() != header->packetCount) return std::nullopt;
    Bytes& part = it->parts[header->packetIndex];
    const ByteSpan payload = datagram.subspan(VXMediaHeader::length);
    // An empty part means not yet received, so an empty payload can't fill a slot and a repeat
    // isn't counted twice. For three parts arriving as 2, 0, 2, 1, have goes 1, 2, 2, 3.
    if (!part.empty() || payload.empty()) return std::nullopt;
    part.assign(payload.begin(), payload.end());
    if (++it->have < it->parts.size()) return std::nullopt;

    Frame done{id, it->captureTsUs, {}};
    size_t total = 0;
    for (const Bytes& p : it->parts)
        total += p.size();
    done.payload.reserve(total);
    for (const Bytes& p : it->parts)
        done.payload.insert(done.payload.end(), p.begin(), p.end());
    held_.erase(it);
    newest_ = id;
    // What is older can no longer be shown.
    const auto before = held_.size();
    // If frame 7 completes while 5, 6 and 8 are held, 5 and 6 are given up and 8 goes on.
    std::erase_if(held_, [id](const Partial& p) { return vxSeqDiff(p.frameID, id) < 0; });
    givenUp_ += int64_t(before - held_.size());
    return done;
}

} // namespace vx::device
