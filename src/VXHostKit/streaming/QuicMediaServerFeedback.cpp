// The receiving and supervising half of the media server: the device's feedback datagrams,
// retransmission requests, receiver reports, and the watchdog that pauses sending while the
// device is silent.

#include <fmt/format.h>

#include <algorithm>

#include "VXHostKit/streaming/QuicMediaServer.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {

void QuicMediaServer::datagram(VXChannel channel, ByteSpan bytes) {
    // Heard again after a silence, perhaps an outage shorter than a stall: lost probes may
    // have backed the video connection's loss timer off while the device was away.
    const uint64_t heard = now();
    // Must be read before noteUplink, which overwrites lastUplinkUs_ with this arrival.
    const bool afterSilence = lastUplinkUs_ != 0 && heard > lastUplinkUs_ + uplinkGapUs;
    // endStall tells the link itself that the peer is back, so the shorter silence is handled only
    // when no stall ended.
    if (stall_.feedback(heard))
        endStall();
    else if (afterSilence)
        link_->peerIsBackOnQueue(std::chrono::microseconds(heard - lastUplinkUs_));
    const uint64_t t = now();
    // Runs for a datagram of whatever channel or content, so even one that no parser accepts
    // counts as a sign of life.
    noteUplink(t);

    const bool ping = channel == VXChannel::media && VXRadioPing::matches(bytes);
    if (offChannel_.uplink(t, ping)) {
        // Both consumers of loss figures get the same deadline, so neither the bitrate nor the
        // parity is judged on its own view of the radio's absence.
        controller_.holdForOffChannel(offChannel_.holdUntilUs());
        fec_.holdForOffChannel(offChannel_.holdUntilUs());
    }

    if (channel == VXChannel::media) {
        if (ping) {
            std::lock_guard guard(lock_);
            ++radioPings_;
        } else if (auto nack = VXMediaNack::parse(bytes)) {
            // The parsers are tried in turn and the first that accepts the bytes wins; a payload
            // none accepts is ignored.
            handleNack(*nack);
        } else if (auto ltr = VXLtrAck::parse(bytes)) {
            if (onLtrAck) onLtrAck(ltr->frameIDs);
        } else if (auto ack = VXDeltaAck::parse(bytes)) {
            if (onDeltaAck) onDeltaAck(*ack);
        } else if (auto region = VXRegionNack::parse(bytes)) {
            if (onRegionNack) onRegionNack(*region);
        } else if (auto miss = VXCacheMiss::parse(bytes)) {
            if (onCacheMiss) onCacheMiss(*miss);
        } else if (auto report = VXReceiverReport::parse(bytes)) {
            fec_.observe(*report, t);
            // The controller compares the device's receive count with sentPackets_, which pace
            // raises for frames, retransmissions and focus datagrams alike. It returns a decision
            // only when the encoder should be retuned.
            if (auto decision = controller_.update(*report, sentPackets_, t))
                applyDecision(*decision);
        }
    } else if (channel == VXChannel::inputRealtime) {
        // Pointer datagrams are handled as if they had come on a stream.
        if (onFrame)
            onFrame(VXFrame(VXChannel::inputRealtime, 0, Bytes(bytes.begin(), bytes.end())));
    }
}

// Sorts each requested packet into queued, not yet sent or already queued, and logs one row per
// entry. An entry without indices asks for all data packets of its frame. Nothing is sent here
// directly: the packets wait in retransmit_ until pace reaches them.
void QuicMediaServer::handleNack(const VXMediaNack& nack) {
    {
        std::lock_guard guard(lock_);
        ++nacks_;
    }
    const uint64_t t = now();
    for (const auto& entry : nack.entries) {
        std::vector<uint64_t> row;
        if (auto count = store_.dataPackets(entry.frameID)) {
            const size_t c = *count;
            // Without a job the frame has gone out in full. With one, only the packets below
            // job->next have been sent.
            size_t sent = c;
            auto job = std::ranges::find(jobs_, entry.frameID, &Job::frameID);
            if (job != jobs_.end()) sent = job->next;
            const size_t wanted = entry.indices.empty() ? c : entry.indices.size();
            uint64_t queued = 0, notYetSent = 0, alreadyQueued = 0;
            for (size_t k = 0; k < wanted; ++k) {
                const size_t i = entry.indices.empty() ? k : entry.indices[k];
                // Beyond the data packets: a parity index, never sent again.
                if (i >= c) continue;
                if (i >= sent) {
                    ++notYetSent; // it goes out anyway
                    continue;
                }
                // The key packs frame and index, so frame 7, index 3 is 7 · 65536 + 3 = 458755.
                // queued_ mirrors retransmit_: a packet asked for twice before it goes out is sent
                // once, and pace erases the key when it takes the packet.
                if (queued_.insert(uint64_t(entry.frameID) << 16 | i).second) {
                    retransmit_.emplace_back(entry.frameID, uint16_t(i));
                    ++queued;
                } else {
                    ++alreadyQueued;
                }
            }
            // Columns: time, frame, wanted, queued, frame unknown, not yet sent, already queued.
            // Parity indices count in wanted only, so the others may add up to less.
            row = {t, entry.frameID, wanted, queued, 0, notYetSent, alreadyQueued};
        } else {
            // Older than the frames kept, or never sent.
            row = {t, entry.frameID, entry.indices.size(), 0, 1, 0, 0};
        }
        nackLog_.push_back(std::move(row));
        while (nackLog_.size() > maxNackLog)
            nackLog_.pop_front();
    }
    kick();
}

void QuicMediaServer::applyDecision(const RateController::Decision& decision) {
    // setPace takes lock_ itself, so it stays outside the guard below; the callback also runs with
    // the lock released.
    setPace(decision.paceMbps);
    {
        std::lock_guard guard(lock_);
        targetKbps_ = decision.targetKbps;
    }
    if (onRateDecision) onRateDecision(decision);
}

void QuicMediaServer::startWatchdog() {
    // Zero keeps the first tick from measuring lag against a tick of an earlier run.
    lastWatchdogUs_ = 0;
    armTicker(&QuicMediaServer::watchdog_, watchdogInterval, watchdogInterval,
              &QuicMediaServer::watchdogTick);
}

void QuicMediaServer::watchdogTick() {
    const uint64_t t = now();
    if (lastWatchdogUs_ != 0 && lastWatchdogUs_ < t) {
        const uint64_t interval = uint64_t(watchdogInterval.count());
        const uint64_t gap = t - lastWatchdogUs_;
        // Only the excess over the interval is lag: a tick due after 50,000 µs that comes after
        // 62,000 reports 12,000.
        stage("server_queue_lag", gap > interval ? gap - interval : 0);
    }
    lastWatchdogUs_ = t;
    if (stall_.check(t)) beginStall();
    // The stall check above runs even when halted; only the rate control is skipped.
    if (halted_) return;
    if (auto decision = controller_.checkSilence(sentPackets_, t)) applyDecision(*decision);
}

void QuicMediaServer::beginStall() {
    {
        std::lock_guard guard(lock_);
        ++stalls_;
    }
    VXQuic::log([&] {
        return fmt::format("host: {} ms sem notícia do aparelho; vídeo em pausa",
                           stall_.thresholdUs() / 1000);
    });
    // The jobs stay in jobs_, and enqueue may add more during the pause, since kick and pace
    // return while stalled. endStall drops the whole backlog.
    stopPacer();
    if (onStall) onStall(true);
}

// Throws away what piled up during the silence and starts afresh. Queues, store and counters are
// settled before the first callback, so onStall and onDrop meet a consistent server. Focus
// datagrams are kept and go out with the final kick.
void QuicMediaServer::endStall() {
    const uint64_t t = now();
    std::deque<Job> dropped = std::move(jobs_);
    // A moved-from deque has no guaranteed content, so it is emptied explicitly.
    jobs_.clear();
    for (const auto& job : dropped) {
        // The drop time lets drainSendLog treat the frame as finished; without it the frame would
        // wait there as still being sent.
        if (auto it = frameSends_.find(job.frameID); it != frameSends_.end())
            it->second.droppedUs = t;
    }
    retransmitsFlushed_ += int64_t(retransmit_.size());
    retransmit_.clear();
    queued_.clear();
    // Later requests for these frames find nothing in the store and are logged as unknown instead
    // of reviving stale packets.
    store_.clear();
    bucket_.restart();

    const int64_t n = int64_t(dropped.size());
    const uint64_t stallUs = stall_.lastStallUs();
    {
        std::lock_guard guard(lock_);
        inFlight_ = std::max<int64_t>(inFlight_ - n, 0);
        staleDropped_ += n;
        lastStallUs_ = stallUs;
    }
    VXQuic::log([&] {
        return fmt::format("host: enlace voltou depois de {} ms; {} quadro(s) velho(s) fora",
                           stallUs / 1000, n);
    });
    if (onStall) onStall(false);
    // The video waits on the connection's probe timer otherwise, backed off over the stall.
    link_->peerIsBackOnQueue(std::chrono::microseconds(stallUs));
    for (auto& job : dropped) {
        store_.release(std::move(job.packets));
        if (job.onDrop) job.onDrop();
    }
    kick();
}

} // namespace vx
