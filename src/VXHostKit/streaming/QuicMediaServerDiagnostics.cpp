// Diagnostic records of the media server for the daemon's metrics. They never influence sending,
// and every one of them is bounded so that a daemon that never drains keeps a fixed amount of
// memory.

#include <algorithm>

#include "VXHostKit/streaming/QuicMediaServer.h"

namespace vx {

namespace {

/// (x − origin) in ms, negative when x is earlier.
double offsetMs(uint64_t x, uint64_t origin) {
    // The unsigned subtraction wraps when x is earlier and the signed cast undoes it: x = 1000 and
    // origin = 3000 give −2000 µs, so −2.0 ms.
    return double(int64_t(x - origin)) / 1000.0;
}

} // namespace

// Records the silence that this arrival ends, in uplinkGaps_ for probe and in upWindow_ for
// drainUplinkGaps. A silence still going on is in neither. Zero in lastUplinkUs_ means nothing was
// heard before, and atUs > lastUplinkUs_ keeps the subtraction from wrapping.
void QuicMediaServer::noteUplink(uint64_t atUs) {
    if (lastUplinkUs_ != 0 && atUs > lastUplinkUs_ && atUs - lastUplinkUs_ > uplinkGapUs) {
        const uint64_t gap = atUs - lastUplinkUs_;
        uplinkGaps_.push_back({lastUplinkUs_, gap});
        while (uplinkGaps_.size() > maxUplinkGaps)
            uplinkGaps_.pop_front();
        ++upWindow_.count;
        upWindow_.maxUs = std::max(upWindow_.maxUs, gap);
        size_t bucket = 0;
        // The last edge the gap reaches wins; a gap below every edge stays in bucket 0.
        for (size_t k = 0; k < uplinkGapEdgesMs.size(); ++k)
            if (gap >= uplinkGapEdgesMs[k] * 1000) bucket = k;
        ++upWindow_.histogram[bucket];
    }
    lastUplinkUs_ = atUs;
}

QuicMediaServer::SendLog QuicMediaServer::drainSendLog(uint64_t settleUs) {
    return onQueue([this, settleUs] {
        SendLog log;
        const uint64_t t = now();
        std::deque<uint32_t> keep;
        // Frames leave in the order they were enqueued. An ID whose record was already trimmed
        // from frameSends_ is skipped and forgotten; the records themselves stay, since probe
        // still looks them up.
        for (uint32_t frameID : frameLogOrder_) {
            auto it = frameSends_.find(frameID);
            if (it == frameSends_.end()) continue;
            const FrameSend& f = it->second;
            // A drop ends a frame just as its last packet does. lastSendUs is set only once the
            // whole frame was handed to the link, so 0 in both means unfinished. The wait of
            // settleUs lets late retransmissions be counted: with 500,000, a frame finished
            // 300,000 µs ago stays for a later drain.
            const uint64_t end = f.droppedUs != 0 ? f.droppedUs : f.lastSendUs;
            if (end == 0 || t < end || t - end < settleUs) {
                keep.push_back(frameID); // still being sent, or not settled yet
                continue;
            }
            log.frames.push_back({frameID, f.flags, uint64_t(f.bytes), uint64_t(f.dataPackets),
                                  uint64_t(f.parityPackets), f.captureUs, f.enqueuedUs,
                                  f.firstSendUs, f.lastSendUs, uint64_t(f.retransmits),
                                  f.droppedUs});
        }
        frameLogOrder_ = std::move(keep);
        log.nacks.assign(std::make_move_iterator(nackLog_.begin()),
                         std::make_move_iterator(nackLog_.end()));
        nackLog_.clear();
        log.retransmitsFlushed = retransmitsFlushed_;
        retransmitsFlushed_ = 0;
        return log;
    });
}

QuicMediaServer::UplinkGaps QuicMediaServer::drainUplinkGaps() {
    // Only the window starts over; uplinkGaps_ keeps its entries for probe.
    return onQueue([this] { return std::exchange(upWindow_, UplinkGaps{}); });
}

RateController::Window QuicMediaServer::drainRateWindow() {
    return onQueue([this] { return controller_.drainWindow(); });
}

std::vector<nlohmann::json> QuicMediaServer::probe(const std::vector<DownGap>& downGaps) {
    return onQueue([this, &downGaps] {
        std::vector<nlohmann::json> rows;
        rows.reserve(downGaps.size());
        for (const DownGap& down : downGaps) {
            const uint64_t a = down.startUs, b = down.durUs;
            nlohmann::json row = {
                {"down_start_us", a}, {"down_ms", double(b) / 1000.0}, {"frame_id", down.frameID}};

            const UplinkGap* best = nullptr;
            int64_t bestOverlap = 0;
            // Newest first. Gaps are appended as they end, so once one ended too early the older
            // ones did too and the search can stop.
            for (auto it = uplinkGaps_.rbegin(); it != uplinkGaps_.rend(); ++it) {
                // Silences that ended more than 200 ms before the downlink gap cannot explain it.
                if (it->startUs + it->durUs + 200'000 < a) break;
                // Negative when the two gaps are disjoint, and bestOverlap starts at 0, so only a
                // real overlap is picked. Down 1000 to 1300 ms and up 1100 to 1250 ms overlap by
                // 150 ms.
                const int64_t overlap = int64_t(std::min(a + b, it->startUs + it->durUs)) -
                                        int64_t(std::max(a, it->startUs));
                if (overlap > bestOverlap) {
                    bestOverlap = overlap;
                    best = &*it;
                }
            }
            row["up_overlap_ms"] = double(bestOverlap) / 1000.0;
            if (best) {
                row["up_gap_ms"] = double(best->durUs) / 1000.0;
                row["up_start_offset_ms"] = offsetMs(best->startUs, a);
            }
            if (auto it = frameSends_.find(down.frameID); it != frameSends_.end()) {
                const FrameSend& f = it->second;
                row["capture_offset_ms"] = offsetMs(f.captureUs, a);
                // A zero time means not sent yet; the key is left out, as the offset would
                // otherwise be a huge negative number.
                if (f.firstSendUs != 0) row["first_send_offset_ms"] = offsetMs(f.firstSendUs, a);
                if (f.lastSendUs != 0) row["last_send_offset_ms"] = offsetMs(f.lastSendUs, a);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

} // namespace vx
