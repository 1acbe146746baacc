// The sending half of the media server: frames cut into datagrams with parity, remembered for
// retransmission and paced out by the token bucket with retransmissions and focus datagrams.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/media/VXMediaHeader.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {

namespace {

/// The datagram tag byte and the media header, which every data packet carries.
constexpr int64_t packetOverhead = 1 + int64_t(VXMediaHeader::length);

} // namespace

void QuicMediaServer::sendMedia(Bytes message, bool /*keyframe*/, std::function<void()> onDrop,
                                std::function<void()> onSent) {
    // Checked before the frame is counted, and what allows enqueue to dereference the parsed
    // header without a test. A message that fails here runs neither callback.
    if (!VXMediaHeader::parse(message)) return;
    {
        std::lock_guard guard(lock_);
        // Counted on the caller's thread, before the hop to the queue, so a frame still waiting
        // for the queue is already included.
        ++inFlight_;
    }
    const uint64_t enqueuedUs = now();
    // The queued task must not keep the server alive; if it is gone or halted by then, nothing is
    // enqueued.
    std::weak_ptr<QuicMediaServer> weak = weak_from_this();
    queue().async([weak, message = std::move(message), enqueuedUs, onDrop = std::move(onDrop),
                   onSent = std::move(onSent)]() mutable {
        if (auto self = weak.lock(); self && !self->halted_)
            self->enqueue(std::move(message), enqueuedUs, std::move(onDrop), std::move(onSent));
    });
}

// Turns one frame into a Job on the queue. The parity count is needed before cutting, because it
// shrinks the packets, so it is worked out from an estimated packet count; the real count is read
// back afterwards.
void QuicMediaServer::enqueue(Bytes message, uint64_t enqueuedUs, std::function<void()> onDrop,
                              std::function<void()> onSent) {
    const VXMediaHeader header = *VXMediaHeader::parse(message);
    const ByteSpan payload = ByteSpan(message).subspan(VXMediaHeader::length);

    // The minimum is taken as size_t before the cast, so a huge value cannot turn negative. When
    // the link reports no size, the default is used.
    const auto usable = link_->usableDatagramSizeOnQueue();
    const int64_t size =
        usable ? std::clamp<int64_t>(int64_t(std::min<size_t>(*usable, defaultDatagramSize)),
                                     minDatagramSize, defaultDatagramSize)
               : defaultDatagramSize;
    bool changed;
    {
        std::lock_guard guard(lock_);
        changed = datagramSize_ != size;
        datagramSize_ = size;
    }
    // The comparison was made under the lock; the logging happens outside it.
    if (changed)
        VXQuic::log([&] { return fmt::format("host: datagramas de vídeo agora com {} B", size); });

    const int64_t perPacket = size - packetOverhead;
    // Rounds up: 2500 bytes at 1000 per packet make 3. An empty payload still takes one packet.
    const int64_t estimated =
        std::max<int64_t>(1, (int64_t(payload.size()) + perPacket - 1) / perPacket);
    const bool resync = (header.flags & VXMediaHeader::resync) != 0;
    const int64_t parity = fec_.parity(estimated, resync);

    // A parity packet is two bytes longer than the longest data packet it covers.
    const int64_t maxDatagram =
        parity == 0 ? size - 1 : size - 1 - int64_t(VXMediaFEC::parityOverhead);
    auto packets = store_.acquire();
    if (!VXMediaPacketizer::packetize(header.streamID, header.frameID, header.captureTsUs,
                                      header.flags, payload, maxDatagram, *packets)) {
        // More datagrams than a 16-bit packet count can number: the frame cannot be sent.
        store_.release(std::move(packets));
        {
            std::lock_guard guard(lock_);
            inFlight_ = std::max<int64_t>(inFlight_ - 1, 0);
        }
        VXQuic::log([&] {
            return fmt::format("host: quadro {} de {} B não cabe em 65535 datagramas; descartado",
                               header.frameID, payload.size());
        });
        if (onDrop) onDrop();
        return;
    }
    // Read before protect appends the parity packets, so that the difference below is what was
    // really added.
    const size_t dataPackets = packets->size();
    if (parity >= 1) VXMediaFEC::protect(*packets, int(parity));
    const int64_t parityPackets = int64_t(packets->size() - dataPackets);
    if (parityPackets > 0) {
        std::lock_guard guard(lock_);
        paritySent_ += parityPackets;
    }
    // The store also gets the number of data packets, by which handleNack tells data indices from
    // parity ones.
    store_.remember(header.frameID, packets, dataPackets);

    FrameSend record;
    record.captureUs = header.captureTsUs;
    record.flags = header.flags;
    record.bytes = int64_t(payload.size());
    record.dataPackets = int64_t(dataPackets);
    record.parityPackets = parityPackets;
    record.enqueuedUs = enqueuedUs;
    // A frame ID must stand only once in frameSendOrder_. With 5, 6, 5 in it, trimming the first 5
    // would erase the record just written for the second.
    if (frameSends_.contains(header.frameID)) std::erase(frameSendOrder_, header.frameID);
    frameSends_[header.frameID] = record;
    frameSendOrder_.push_back(header.frameID);
    frameLogOrder_.push_back(header.frameID);
    // The two lists have separate limits, so an ID here may outlive its record; drainSendLog copes
    // with that.
    while (frameLogOrder_.size() > maxFrameLog)
        frameLogOrder_.pop_front();
    while (frameSendOrder_.size() > maxFrameSends) {
        frameSends_.erase(frameSendOrder_.front());
        frameSendOrder_.pop_front();
    }

    Job job;
    job.frameID = header.frameID;
    // Adds a fixed cost per packet to the content, so a frame cut into many small packets weighs
    // more when pace derives its rate from this figure.
    job.bytes = double(packets->byteCount() + packets->size() * size_t(perPacketOverhead));
    job.packets = std::move(packets);
    job.enqueuedUs = enqueuedUs;
    job.onSent = std::move(onSent);
    job.onDrop = std::move(onDrop);
    jobs_.push_back(std::move(job));
    kick();
}

void QuicMediaServer::sendFocus(std::vector<Bytes> datagrams) {
    std::weak_ptr<QuicMediaServer> weak = weak_from_this();
    queue().async([weak, datagrams = std::move(datagrams)]() mutable {
        auto self = weak.lock();
        if (!self || self->halted_) return;
        for (auto& d : datagrams)
            self->focusQueue_.push_back(std::move(d));
        // When too many wait, the oldest go first, so the newest focus datagrams survive.
        while (self->focusQueue_.size() > maxFocusQueued)
            self->focusQueue_.pop_front();
        self->kick();
    });
}

void QuicMediaServer::setPace(double mbps) {
    bucket_.setPace(mbps);
    // bucket_ is changed without the lock; currentPace_ is the copy kept under it.
    std::lock_guard guard(lock_);
    currentPace_ = mbps;
}

// Call after adding work. It sends at once what the tokens allow, and arms the timer only if
// something is left over and no timer runs yet. Pace stops that timer when the queues are empty,
// so each addition has to come through here again.
void QuicMediaServer::kick() {
    if (halted_ || stall_.stalled()) return;
    pace();
    if (pacer_.running || idle()) return;
    armTicker(&QuicMediaServer::pacer_, pacerFirstFire, pacerInterval, &QuicMediaServer::pace);
}

// One sending pass, run by kick and by the pacer timer. Retransmissions go first, then focus
// datagrams, then the oldest frame. The choice is made anew for each packet, so urgent datagrams
// slip in between the packets of a large frame.
void QuicMediaServer::pace() {
    if (halted_ || stall_.stalled()) return;
    const uint64_t t = now();
    // The front job's size and the frame interval set the refill rate; without a job the plain
    // pace applies.
    const double rate = jobs_.empty()
                            ? bucket_.bytesPerUs
                            : MediaTokenBucket::jobRate(jobs_.front().bytes, bucket_.bytesPerUs,
                                                        bucket_.maxBytesPerUs, frameIntervalUs_);
    bucket_.refill(t, rate);

    // The QUIC layer fails a datagram beyond its send queue as congested. What it would refuse
    // waits here instead, uncharged, for a later pass: a frame counts as sent only once all of it
    // was taken, and the first keyframe after a blackout is not lost to a queue still full of the
    // blackout's datagrams.
    size_t room = link_->datagramRoomOnQueue().value_or(SIZE_MAX);
    // A positive balance is enough to send a whole packet, whatever its size. halted_ is read
    // again each round because onSent runs inside the loop.
    while (bucket_.tokens > 0 && room > 0 && !halted_) {
        if (!retransmit_.empty()) {
            const auto [frameID, index] = retransmit_.front();
            retransmit_.pop_front();
            // Freed before sending, so the device can ask for the same packet again if this copy
            // is lost too.
            queued_.erase(uint64_t(frameID) << 16 | index);
            // Gone from the store (a newer frame pushed it out): dropped, nothing charged.
            const auto packet = store_.packet(frameID, index);
            if (!packet) continue;
            link_->sendDatagramOnQueue(VXChannel::media, *packet);
            --room;
            if (auto it = frameSends_.find(frameID); it != frameSends_.end())
                ++it->second.retransmits;
            ++sentPackets_;
            bucket_.charge(packet->size());
            std::lock_guard guard(lock_);
            ++retransmitted_;
        } else if (!focusQueue_.empty()) {
            const Bytes datagram = std::move(focusQueue_.front());
            focusQueue_.pop_front();
            link_->sendDatagramOnQueue(VXChannel::media, datagram);
            --room;
            ++sentPackets_;
            bucket_.charge(datagram.size());
        } else if (!jobs_.empty()) {
            Job& job = jobs_.front();
            // Both stamps use the time at which the pass began, so a frame sent whole in one pass
            // has equal first and last times.
            if (job.next == 0) {
                if (auto it = frameSends_.find(job.frameID); it != frameSends_.end())
                    it->second.firstSendUs = t;
            }
            const ByteSpan packet = (*job.packets)[job.next];
            link_->sendDatagramOnQueue(VXChannel::media, packet);
            --room;
            ++sentPackets_;
            bucket_.charge(packet.size());
            // next is the index of the packet to send and, for handleNack, the number already
            // sent. A job of three packets continues at 1 and 2 and is finished at 3.
            if (++job.next < job.packets->size()) continue;

            // The job leaves the queue before its callback runs; the reference into jobs_ is no
            // longer valid after pop_front.
            Job done = std::move(job);
            jobs_.pop_front();
            if (auto it = frameSends_.find(done.frameID); it != frameSends_.end())
                it->second.lastSendUs = t;
            // enqueuedUs may be later than t, which was read at the start of the pass; the minimum
            // then gives 0 instead of a wrapped difference.
            stage("pacer_queue", t - std::min(t, done.enqueuedUs));
            {
                std::lock_guard guard(lock_);
                inFlight_ = std::max<int64_t>(inFlight_ - 1, 0);
            }
            store_.release(std::move(done.packets));
            if (done.onSent) done.onSent();
        } else {
            break;
        }
    }
    if (idle()) stopPacer();
}

} // namespace vx
