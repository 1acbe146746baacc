#include "VXWire/media/VXMediaReassembler.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/session/VXSeq.h"

namespace vx {
namespace {

// Capture times come from the wire, so differences between them may be anything: arithmetic on
// them saturates instead of overflowing.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturatingMul4(uint64_t a) {
    return a > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                        : a * 4;
}

int64_t toSigned(uint64_t v) {
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(v);
}

bool contains(const std::vector<uint16_t>& indices, uint16_t index) {
    return std::find(indices.begin(), indices.end(), index) != indices.end();
}

} // namespace

// Payloads go back to back into one buffer per frame, in arrival order, and each packet index
// has a small plain slot. Slots live in pages of 256 made ready only where an index is touched: a
// datagram announcing 65535 packets with a high index costs one page, not a table of them all,
// and a frame that arrived in order is handed over without a copy.
struct VXMediaReassembler::Partial {
    struct Slot {
        uint64_t nackLastUs;
        uint32_t offset; // of the payload in its buffer
        uint32_t length;
        int32_t nackCount;
        bool held;
        bool declared;
    };
    static_assert(std::is_trivial_v<Slot>);

    uint32_t frameID = 0;
    uint8_t flags = 0;
    uint8_t streamID = 0;
    uint64_t captureTsUs = 0;
    /// Data packets of the frame; 0 while nothing of it arrived (a placeholder).
    size_t packetCount = 0;
    static constexpr size_t kPageShift = 8;
    static constexpr size_t kPageSize = size_t(1) << kPageShift;
    // Page k holds slots k × kPageSize onwards; it is this frame's when its stamp is `generation`.
    // Pages keep their memory from frame to frame.
    std::vector<std::unique_ptr<Slot[]>> pages;
    std::vector<uint64_t> pageStamps;
    uint64_t generation = 1;
    size_t pageSpan = 0; // pages below it may be this frame's; none above
    Bytes data; // data payloads, in arrival order
    size_t received = 0;
    int64_t maxIndexSeen = -1;
    uint64_t firstSeenUs = 0;
    uint64_t lastPacketUs = 0;
    uint64_t completedUs = 0;
    int wholeFrameNacks = 0;
    uint64_t lastWholeFrameNackUs = 0;
    size_t fecCount = 0;
    std::vector<Slot> parity; // the first fecCount are the frame's
    Bytes parityData;
    size_t parityReceived = 0;
    size_t nackedIndices = 0;   // slots asked for at least once
    size_t declaredIndices = 0; // slots in the declared set
    bool declaredWhole = false;
    bool tailHeld = false;
    // Until when none of the first `askedUpto` slots may be asked for again (at spacing
    // `askSpacingUs`): a frame declared with tens of thousands of packets is not walked slot by
    // slot at every tick.
    size_t askedUpto = 0;
    uint64_t nextAskUs = 0;
    uint64_t askSpacingUs = 0;
    // Every slot below it is held or was asked for as often as it may be.
    size_t askFrom = 0;

    void reset(uint32_t id, uint64_t nowUs) {
        frameID = id;
        flags = streamID = 0;
        captureTsUs = 0;
        packetCount = received = 0;
        maxIndexSeen = -1;
        firstSeenUs = lastPacketUs = nowUs;
        completedUs = 0;
        wholeFrameNacks = 0;
        lastWholeFrameNackUs = 0;
        fecCount = parityReceived = 0;
        nackedIndices = declaredIndices = 0;
        declaredWhole = tailHeld = false;
        askedUpto = 0;
        nextAskUs = 0;
        askFrom = 0;
    }

    /// Takes the frame's shape from its first packet.
    void start(const VXMediaHeader& h) {
        flags = h.flags;
        captureTsUs = h.captureTsUs;
        streamID = h.streamID;
        packetCount = h.packetCount;
        ++generation;
        pageSpan = 0;
        askedUpto = 0;
        nextAskUs = 0;
        askFrom = 0;
        data.clear();
        if (h.fecCount > 0 && h.fecScheme == VXMediaFEC::xorInterleaved) {
            fecCount = h.fecCount;
            if (parity.size() < fecCount) parity.resize(fecCount);
            std::fill_n(parity.begin(), fecCount, Slot{});
            parityData.clear();
        }
    }

    bool pageReady(size_t page) const {
        return page < pageSpan && pageStamps[page] == generation;
    }

    /// Slot i, made ready.
    Slot& at(size_t i) {
        const size_t page = i >> kPageShift;
        if (!pageReady(page)) {
            if (pages.size() <= page) {
                pages.resize(page + 1);
                pageStamps.resize(page + 1, 0);
            }
            if (!pages[page]) pages[page] = std::make_unique_for_overwrite<Slot[]>(kPageSize);
            std::fill_n(pages[page].get(), kPageSize, Slot{});
            pageStamps[page] = generation;
            pageSpan = std::max(pageSpan, page + 1);
        }
        return pages[page][i & (kPageSize - 1)];
    }
    /// Slot i, which must be ready.
    const Slot& slot(size_t i) const { return pages[i >> kPageShift][i & (kPageSize - 1)]; }
    /// Slot i when it is ready, else null (an untouched slot: nothing held, nothing asked).
    const Slot* find(size_t i) const {
        return pageReady(i >> kPageShift) ? &slot(i) : nullptr;
    }
    bool held(size_t i) const {
        const Slot* s = find(i);
        return s && s->held;
    }
    /// Calls f(index, slot) for every ready slot, in index order.
    template <typename F>
    void forEachReady(F&& f) {
        for (size_t page = 0; page < pageSpan; ++page) {
            if (pageStamps[page] != generation) continue;
            Slot* slots = pages[page].get();
            for (size_t k = 0; k < kPageSize; ++k)
                f((page << kPageShift) + k, slots[k]);
        }
    }

    ByteSpan payload(size_t i) const {
        return ByteSpan(data).subspan(slot(i).offset, slot(i).length);
    }
    ByteSpan parityPayload(size_t j) const {
        return ByteSpan(parityData).subspan(parity[j].offset, parity[j].length);
    }

    static void store(Slot& slot, Bytes& buffer, ByteSpan payload) {
        slot.offset = uint32_t(buffer.size());
        slot.length = uint32_t(payload.size());
        slot.held = true;
        buffer.insert(buffer.end(), payload.begin(), payload.end());
    }

    bool hasPacket() const { return packetCount != 0; }
    bool complete() const { return packetCount != 0 && received == packetCount; }
    bool resync() const { return (flags & VXMediaHeader::resync) != 0; }
    bool skippableDelta() const { return hasPacket() && (flags & VXMediaHeader::delta) != 0; }
};

// ---- Memories of frames no longer held ----

VXMediaReassembler::Memory::Entry* VXMediaReassembler::Memory::find(uint32_t frameID) {
    for (Entry& e : entries)
        if (e.frameID == frameID) return &e;
    return nullptr;
}

VXMediaReassembler::Memory::Entry& VXMediaReassembler::Memory::put(uint32_t frameID) {
    if (Entry* old = find(frameID)) erase(old);
    if (entries.size() >= limit && !entries.empty()) {
        // The oldest entry makes room and lends its memory to the new one.
        std::rotate(entries.begin(), entries.begin() + 1, entries.end());
    } else {
        entries.emplace_back();
    }
    Entry& e = entries.back();
    e.frameID = frameID;
    e.indices.clear();
    e.whole = false;
    return e;
}

void VXMediaReassembler::Memory::erase(Entry* entry) {
    entries.erase(entries.begin() + (entry - entries.data()));
}

// ---- Construction ----

VXMediaReassembler::VXMediaReassembler(uint64_t deadlineUs, uint64_t tailGapUs,
                                       int maxNacksPerFrame, uint64_t nackSpacingUs,
                                       int maxInFlight, DeadlineAnchor deadlineAnchor)
    : tailGapUs(tailGapUs), deadlineUs_(deadlineUs), deadlineAnchor_(deadlineAnchor),
      maxNacksPerFrame_(maxNacksPerFrame), nackSpacingUs_(nackSpacingUs),
      maxInFlight_(std::max(2, maxInFlight)) {
    recentNacked_.limit = size_t(maxInFlight_);
    recentDeclared_.limit = size_t(maxInFlight_);
}

VXMediaReassembler::~VXMediaReassembler() = default;

uint64_t VXMediaReassembler::adaptiveTailGap(double jitterUs, uint64_t floorUs,
                                             uint64_t ceilingUs) {
    const double twice = 2 * jitterUs;
    // Written so that NaN and values beyond 64 bits never reach the conversion.
    if (!(twice > double(floorUs))) return std::min(floorUs, ceilingUs);
    if (!(twice < double(ceilingUs))) return ceilingUs;
    return uint64_t(twice);
}

// ---- Held frames ----

size_t VXMediaReassembler::orderStart() const {
    if (!next_) return 0;
    auto it = std::lower_bound(held_.begin(), held_.end(), *next_,
                               [](const auto& p, uint32_t id) { return p->frameID < id; });
    return it == held_.end() ? 0 : size_t(it - held_.begin());
}

VXMediaReassembler::Partial& VXMediaReassembler::inOrder(size_t start, size_t k) const {
    return *held_[(start + k) % held_.size()];
}

VXMediaReassembler::Partial* VXMediaReassembler::find(uint32_t frameID) {
    auto it = std::lower_bound(held_.begin(), held_.end(), frameID,
                               [](const auto& p, uint32_t id) { return p->frameID < id; });
    return it != held_.end() && (*it)->frameID == frameID ? it->get() : nullptr;
}

VXMediaReassembler::Partial& VXMediaReassembler::create(uint32_t frameID, uint64_t nowUs) {
    std::unique_ptr<Partial> p;
    if (spare_.empty()) {
        p = std::make_unique<Partial>();
    } else {
        p = std::move(spare_.back());
        spare_.pop_back();
    }
    p->reset(frameID, nowUs);
    auto it = std::lower_bound(held_.begin(), held_.end(), frameID,
                               [](const auto& q, uint32_t id) { return q->frameID < id; });
    return **held_.insert(it, std::move(p));
}

void VXMediaReassembler::remove(Partial& p) {
    // Packets declared missing and filled since are remembered, so that their own copies, when
    // they turn up after the frame left, count as delayed rather than lost.
    const bool whole = p.declaredWhole && p.hasPacket();
    bool filled = false;
    if (p.declaredIndices > 0)
        p.forEachReady([&](size_t, const Partial::Slot& s) { filled |= s.declared && s.held; });
    if (filled || whole) {
        Memory::Entry& e = recentDeclared_.put(p.frameID);
        if (filled)
            p.forEachReady([&](size_t i, const Partial::Slot& s) {
                if (s.declared && s.held) e.indices.push_back(uint16_t(i));
            });
        e.whole = whole;
    }
    auto it = std::lower_bound(held_.begin(), held_.end(), p.frameID,
                               [](const auto& q, uint32_t id) { return q->frameID < id; });
    spare_.push_back(std::move(*it));
    held_.erase(it);
}

// While waiting for a restart, frames may be kept when they are newer than a keyframe or
// recovery frame still being assembled. When several are held, the oldest in frame order is the
// reference: it keeps the most frames, and the choice never depends on how the table is stored.
const VXMediaReassembler::Partial* VXMediaReassembler::oldestResyncWithPacket() const {
    const size_t start = orderStart();
    for (size_t k = 0; k < held_.size(); ++k) {
        const Partial& p = inOrder(start, k);
        if (p.hasPacket() && p.resync()) return &p;
    }
    return nullptr;
}

const VXMediaReassembler::Partial*
VXMediaReassembler::newestCompleteResync(std::optional<uint32_t> except) const {
    const size_t start = orderStart();
    for (size_t k = held_.size(); k-- > 0;) {
        const Partial& p = inOrder(start, k);
        if (p.complete() && p.resync() && (!except || p.frameID != *except)) return &p;
    }
    return nullptr;
}

void VXMediaReassembler::removeOlderThan(uint32_t frameID, int64_t Stats::*counter) {
    for (size_t i = 0; i < held_.size();) {
        if (vxSeqDiff(held_[i]->frameID, frameID) < 0) {
            remove(*held_[i]);
            ++(stats_.*counter);
        } else {
            ++i;
        }
    }
}

void VXMediaReassembler::loseNext() {
    next_.reset();
    keyframeNeeded_ = true;
}

void VXMediaReassembler::dropUntilResync() {
    loseNext();
}

void VXMediaReassembler::recycle(Bytes&& frameData) {
    if (spareFrames_.size() < size_t(maxInFlight_)) spareFrames_.push_back(std::move(frameData));
}

// ---- Push ----

std::vector<VXAssembledFrame> VXMediaReassembler::push(ByteSpan datagram, uint64_t nowUs) {
    std::vector<VXAssembledFrame> out;
    push(datagram, nowUs, out);
    return out;
}

void VXMediaReassembler::push(ByteSpan datagram, uint64_t nowUs,
                              std::vector<VXAssembledFrame>& out) {
    const auto parsed = VXMediaHeader::parse(datagram);
    if (!parsed) {
        ++stats_.packetsInvalid;
        return;
    }
    const VXMediaHeader& h = *parsed;
    ++stats_.packetsReceived;
    noteArrival(h, nowUs);
    const uint32_t id = h.frameID;
    const ByteSpan payload = datagram.subspan(VXMediaHeader::length);

    // Waiting for a restart forgets the next frame, not those delivered: a retransmission that
    // crossed one's completion would start it afresh, have it asked for whole and delivered again.
    const std::optional<uint32_t> first =
        next_ ? next_ : (delivered_ ? std::optional<uint32_t>(*delivered_ + 1) : std::nullopt);
    if (first && vxSeqDiff(id, *first) < 0) {
        ++stats_.packetsLate;
        if (h.isParity()) {
            ++stats_.parityLate;
            return;
        }
        const Memory::Entry* asked = recentNacked_.find(id);
        if (asked && (asked->whole || contains(asked->indices, h.packetIndex)))
            ++stats_.retransmitsUnnecessary;
        lateCopy(id, h.packetIndex);
        return;
    }

    if (!next_ && (h.flags & VXMediaHeader::resync) == 0) {
        const Partial* ref = oldestResyncWithPacket();
        if (!ref || !vxSeqNewer(id, ref->frameID)) {
            ++stats_.packetsWhileWaitingKeyframe;
            return;
        }
    }

    // Frames of which nothing arrived become visible to deadlines and whole-frame NACKs.
    if (next_ && vxSeqNewer(id, *next_)) {
        for (int i = 0; i < maxInFlight_; ++i) {
            const uint32_t f = *next_ + uint32_t(i);
            if (f == id) break;
            if (!find(f)) create(f, nowUs);
        }
    }

    Partial* p = find(id);
    if (!p || !p->hasPacket()) {
        // A packet that its own frame would refuse creates nothing: a run of refused packets
        // with fresh identifiers must not grow the table, which only stored packets trim.
        const size_t fec = h.fecScheme == VXMediaFEC::xorInterleaved ? h.fecCount : 0;
        if (size_t(h.packetIndex) >= size_t(h.packetCount) + fec) {
            ++stats_.packetsInvalid;
            return;
        }
        if (!p) p = &create(id, nowUs);
        p->start(h);
    }
    if (h.packetCount != p->packetCount || size_t(h.packetIndex) >= p->packetCount + p->fecCount) {
        ++stats_.packetsInvalid;
        return;
    }

    // Slots address their payloads with 32 bits; no real frame comes near 4 GiB.
    if (std::max(p->data.size(), p->parityData.size()) + payload.size() >
        std::numeric_limits<uint32_t>::max()) {
        ++stats_.packetsInvalid;
        return;
    }
    if (h.packetIndex >= p->packetCount) {
        const size_t j = h.packetIndex - p->packetCount;
        Partial::Slot& slot = p->parity[j];
        if (slot.held) {
            ++stats_.packetsDuplicate;
            return;
        }
        Partial::store(slot, p->parityData, payload);
        ++p->parityReceived;
        ++stats_.parityReceived;
        p->lastPacketUs = nowUs;
        rebuild(*p, j);
        if (p->complete() && p->completedUs == 0) p->completedUs = nowUs;
    } else {
        Partial::Slot& slot = p->at(h.packetIndex);
        if (slot.held) {
            ++stats_.packetsDuplicate;
            if (p->wholeFrameNacks > 0 || slot.nackCount > 0) ++stats_.retransmitsUnnecessary;
            if (slot.declared) {
                slot.declared = false;
                --p->declaredIndices;
                ++stats_.packetsDelayed;
            } else if (p->declaredWhole) {
                p->declaredWhole = false;
                ++stats_.packetsDelayed;
            }
            return;
        }
        Partial::store(slot, p->data, payload);
        ++p->received;
        p->maxIndexSeen = std::max<int64_t>(p->maxIndexSeen, h.packetIndex);
        p->lastPacketUs = nowUs;
        if (slot.nackCount > 0 || p->wholeFrameNacks > 0) ++stats_.packetsRecovered;
        if (p->fecCount > 0) rebuild(*p, h.packetIndex % p->fecCount);
        if (p->complete() && p->completedUs == 0) p->completedUs = nowUs;
    }
    trim();
    release(nowUs, out);
}

void VXMediaReassembler::noteArrival(const VXMediaHeader& h, uint64_t nowUs) {
    const uint64_t gap = nowUs - lastArrivalUs_;
    if (offChannelAware && lastArrivalUs_ != 0 && lastArrivalUs_ < nowUs && gap >= heldGapUs) {
        // A silence that the capture times do not explain: the host kept sending, the radio
        // was away.
        const int64_t captureGap = int64_t(h.captureTsUs - lastCaptureUs_);
        if (saturatingSub(toSigned(gap), captureGap) >= heldJumpUs) {
            ++stats_.offChannelGaps;
            offChannelUntilUs_ = saturatingAdd(nowUs, offChannelHoldUs);
        }
        if (nowUs < offChannelUntilUs_ && gap <= freezeMaxUs) {
            // The silence did not count against the frames: their clocks move past it.
            for (const auto& held : held_) {
                Partial& p = *held;
                p.lastPacketUs = std::min(saturatingAdd(p.lastPacketUs, gap), nowUs);
                auto shift = [&](uint64_t& t) { t = t > lastArrivalUs_ ? nowUs : t + gap; };
                if (p.nackedIndices > 0)
                    p.forEachReady([&](size_t, Partial::Slot& s) {
                        if (s.nackCount > 0) shift(s.nackLastUs);
                    });
                if (p.wholeFrameNacks > 0) shift(p.lastWholeFrameNackUs);
            }
        }
    }
    lastArrivalUs_ = nowUs;
    if (lastCaptureUs_ == 0 || int64_t(h.captureTsUs - lastCaptureUs_) > 0)
        lastCaptureUs_ = h.captureTsUs;
}

void VXMediaReassembler::lateCopy(uint32_t frameID, uint16_t index) {
    Memory::Entry* e = recentDeclared_.find(frameID);
    if (!e) return;
    auto it = std::find(e->indices.begin(), e->indices.end(), index);
    if (it != e->indices.end()) {
        e->indices.erase(it);
        ++stats_.packetsDelayed;
    } else if (e->whole) {
        e->whole = false;
        ++stats_.packetsDelayed;
    }
    if (e->indices.empty() && !e->whole) recentDeclared_.erase(e);
}

void VXMediaReassembler::rebuild(Partial& p, size_t group) {
    if (p.fecCount == 0 || group >= p.fecCount || !p.parity[group].held) return;
    size_t missing = p.packetCount;
    scratch_.clear();
    for (size_t i = group; i < p.packetCount; i += p.fecCount) {
        if (p.held(i)) {
            scratch_.push_back(p.payload(i));
        } else {
            if (missing != p.packetCount) return; // two lost: parity cannot help
            missing = i;
        }
    }
    if (missing == p.packetCount) return;
    if (!VXMediaFEC::recover(scratch_, p.parityPayload(group), rebuilt_) ||
        p.data.size() + rebuilt_.size() > std::numeric_limits<uint32_t>::max())
        return;
    Partial::Slot& slot = p.at(missing);
    Partial::store(slot, p.data, rebuilt_);
    ++p.received;
    p.maxIndexSeen = std::max<int64_t>(p.maxIndexSeen, int64_t(missing));
    ++stats_.packetsRecoveredByFec;
    ++stats_.packetsRecovered;
    if (slot.nackCount == 0 && p.wholeFrameNacks == 0) {
        ++stats_.packetsMissing;
        if (!slot.declared) {
            slot.declared = true;
            ++p.declaredIndices;
        }
    }
}

void VXMediaReassembler::trim() {
    while (held_.size() > size_t(maxInFlight_)) {
        Partial& oldest = inOrder(orderStart(), 0);
        const bool wasNext = next_ && oldest.frameID == *next_;
        remove(oldest);
        ++stats_.framesDroppedDeadline;
        if (wasNext) loseNext();
    }
}

// ---- Release ----

bool VXMediaReassembler::pausedAt(uint64_t nowUs) const {
    if (!offChannelAware || nowUs >= offChannelUntilUs_) return false;
    const uint64_t silence = nowUs - lastArrivalUs_;
    return silence >= suspendAfterUs && silence < freezeMaxUs;
}

void VXMediaReassembler::release(uint64_t nowUs, std::vector<VXAssembledFrame>& out) {
    for (;;) {
        if (!next_) {
            // Restart point: the newest complete keyframe or recovery frame.
            const Partial* restart = newestCompleteResync(std::nullopt);
            if (!restart) {
                const Partial* ref = oldestResyncWithPacket();
                const std::optional<uint32_t> refID =
                    ref ? std::optional<uint32_t>(ref->frameID) : std::nullopt;
                for (size_t i = 0; i < held_.size();) {
                    Partial& p = *held_[i];
                    if (p.complete() && !p.resync() && !(refID && vxSeqNewer(p.frameID, *refID))) {
                        remove(p);
                        ++stats_.framesDroppedNoKeyframe;
                    } else {
                        ++i;
                    }
                }
                return;
            }
            const uint32_t k = restart->frameID;
            removeOlderThan(k, &Stats::framesDroppedNoKeyframe);
            next_ = k;
        }
        // A newer complete keyframe or recovery frame lets decoding jump ahead.
        if (const Partial* jump = newestCompleteResync(next_);
            jump && vxSeqNewer(jump->frameID, *next_)) {
            const uint32_t j = jump->frameID;
            removeOlderThan(j, &Stats::framesSkippedByKeyframe);
            next_ = j;
        }
        if (!deliverInOrder(nowUs, out)) return;
    }
}

// Delivers from next_ on; true when it lost next_ to its deadline and the restart point must be
// looked for again.
bool VXMediaReassembler::deliverInOrder(uint64_t nowUs, std::vector<VXAssembledFrame>& out) {
    for (;;) {
        Partial* p = find(*next_);
        if (p && p->complete()) {
            const uint32_t id = *next_;
            assemble(*p, out);
            remove(*p);
            delivered_ = id;
            next_ = id + 1;
            continue;
        }
        if (pausedAt(nowUs)) return false;
        const uint64_t t =
            !p ? nowUs
               : (deadlineAnchor_ == DeadlineAnchor::lastPacket ? p->lastPacketUs : p->firstSeenUs);
        bool newerHeld = false;
        for (const auto& q : held_)
            newerHeld = newerHeld || vxSeqNewer(q->frameID, *next_);
        const bool overdue = p && newerHeld && nowUs - t > deadlineUs_;
        // A frame with nothing newer behind it is given four times the deadline.
        const bool abandoned = p && !newerHeld && nowUs - t > saturatingMul4(deadlineUs_);
        if (!overdue && !abandoned) return false;
        const bool skip = skipLostDeltas && p->skippableDelta();
        remove(*p);
        ++stats_.framesDroppedDeadline;
        if (skip) {
            ++stats_.deltasSkipped;
            next_ = *next_ + 1;
            continue;
        }
        loseNext();
        return overdue;
    }
}

void VXMediaReassembler::assemble(Partial& p, std::vector<VXAssembledFrame>& out) {
    ++stats_.framesCompleted;
    if (p.nackedIndices > 0 || p.wholeFrameNacks > 0) {
        Memory::Entry& e = recentNacked_.put(p.frameID);
        if (p.nackedIndices > 0)
            p.forEachReady([&](size_t i, const Partial::Slot& s) {
                if (s.nackCount > 0) e.indices.push_back(uint16_t(i));
            });
        e.whole = p.wholeFrameNacks > 0;
    }
    Bytes data;
    if (!spareFrames_.empty()) {
        data = std::move(spareFrames_.back());
        spareFrames_.pop_back();
    }
    data.clear();
    bool inOrder = true;
    for (size_t i = 0, at = 0; i < p.packetCount && inOrder; at += p.slot(i++).length)
        inOrder = p.slot(i).offset == at;
    if (inOrder) {
        // The buffer already is the frame; the partial keeps the recycled one instead.
        data.swap(p.data);
    } else {
        data.reserve(p.data.size());
        for (size_t i = 0; i < p.packetCount; ++i) {
            ByteSpan part = p.payload(i);
            data.insert(data.end(), part.begin(), part.end());
        }
    }
    out.push_back(VXAssembledFrame{
        .header = VXMediaHeader{.streamID = p.streamID,
                                .flags = p.flags,
                                .packetIndex = 0,
                                .packetCount = 1,
                                .frameID = p.frameID,
                                .captureTsUs = p.captureTsUs},
        .data = std::move(data),
        .firstPacketUs = p.firstSeenUs,
        .completedUs = p.completedUs,
    });
}

// ---- Tick and NACKs ----

VXMediaReassembler::TickResult VXMediaReassembler::tick(uint64_t nowUs) {
    TickResult r;
    r.nack = tick(nowUs, r.frames);
    return r;
}

std::optional<VXMediaNack> VXMediaReassembler::tick(uint64_t nowUs,
                                                    std::vector<VXAssembledFrame>& frames) {
    release(nowUs, frames);
    return makeNack(nowUs);
}

std::optional<VXMediaNack> VXMediaReassembler::makeNack(uint64_t nowUs) {
    const uint64_t spacing = std::max(tailGapUs, nackSpacingUs_);
    const bool windowOpen = offChannelAware && nowUs < offChannelUntilUs_;
    if (pausedAt(nowUs)) return std::nullopt;

    VXMediaNack nack;
    // What one request datagram carries (its two-byte head, six bytes an entry, two an index):
    // what does not fit is asked for at the next tick, not counted as asked and never sent.
    size_t room = VXMediaNack::maxEncodedLength - 2;
    constexpr size_t kMaxEntries = 255;
    const size_t start = orderStart();
    // While waiting, the frames kept behind a restart frame in progress are to follow it: left
    // unrepaired, they would miss their deadlines by the time it is whole and call for another.
    const Partial* restart = next_ ? nullptr : oldestResyncWithPacket();
    for (size_t k = 0; k < held_.size() && nack.entries.size() < kMaxEntries; ++k) {
        Partial& p = inOrder(start, k);
        if (!p.hasPacket()) {
            if (room < 6) break;
            if (next_ && p.wholeFrameNacks < maxNacksPerFrame_ &&
                (p.wholeFrameNacks == 0 || nowUs - p.lastWholeFrameNackUs >= spacing)) {
                nack.entries.push_back({p.frameID, {}});
                room -= 6;
                if (p.wholeFrameNacks == 0) {
                    ++stats_.packetsMissing;
                    p.declaredWhole = true;
                }
                ++p.wholeFrameNacks;
                p.lastWholeFrameNackUs = nowUs;
            }
            continue;
        }
        if (p.complete() ||
            (!next_ && !p.resync() && !(restart && vxSeqNewer(p.frameID, restart->frameID))))
            continue;

        bool tailDue = nowUs - p.lastPacketUs >= tailGapUs;
        // The radio may be away again right after this frame's last packet: its tail is most
        // likely still on the way.
        if (tailDue && windowOpen && p.lastPacketUs >= lastArrivalUs_ &&
            nowUs - p.lastPacketUs < tailHoldUs) {
            tailDue = false;
            if (!p.tailHeld) {
                p.tailHeld = true;
                ++stats_.tailNacksHeld;
            }
        }
        size_t upto = 0;
        if (tailDue)
            upto = p.packetCount;
        else if (p.parityReceived == p.fecCount && p.maxIndexSeen > 0)
            upto = size_t(p.maxIndexSeen); // with parity outstanding, it may still fill gaps

        if (upto <= p.askedUpto && nowUs < p.nextAskUs && spacing == p.askSpacingUs) continue;
        if (room < 8) break;
        const size_t fits = (room - 6) / 2;
        VXMediaNack::Entry entry{p.frameID, {}};
        uint64_t nextAskUs = UINT64_MAX;
        for (size_t i = p.askFrom; i < upto; ++i) {
            if (p.held(i)) {
                if (i == p.askFrom) ++p.askFrom;
                continue;
            }
            if (entry.indices.size() == fits) {
                nextAskUs = nowUs; // the rest, at the next tick
                break;
            }
            Partial::Slot& slot = p.at(i);
            if (slot.nackCount > 0) {
                if (slot.nackCount >= maxNacksPerFrame_) {
                    if (i == p.askFrom) ++p.askFrom;
                    continue;
                }
                if (nowUs - slot.nackLastUs < spacing) {
                    nextAskUs = std::min(nextAskUs, slot.nackLastUs + spacing);
                    continue;
                }
                ++slot.nackCount;
            } else {
                slot.nackCount = 1;
                ++p.nackedIndices;
                ++stats_.packetsMissing;
                if (!slot.declared) {
                    slot.declared = true;
                    ++p.declaredIndices;
                }
            }
            slot.nackLastUs = nowUs;
            if (slot.nackCount < maxNacksPerFrame_)
                nextAskUs = std::min(nextAskUs, nowUs + spacing);
            entry.indices.push_back(uint16_t(i));
        }
        p.askedUpto = upto;
        p.nextAskUs = nextAskUs;
        p.askSpacingUs = spacing;
        if (!entry.indices.empty()) {
            room -= 6 + 2 * entry.indices.size();
            nack.entries.push_back(std::move(entry));
        }
    }
    if (nack.entries.empty()) return std::nullopt;
    ++stats_.nackMessages;
    for (const auto& e : nack.entries)
        stats_.nackedPackets += std::max<int64_t>(1, int64_t(e.indices.size()));
    return nack;
}

} // namespace vx
