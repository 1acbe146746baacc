#pragma once
// The device's receiving half of the media datagram layer: rebuilds whole frames, in frame order,
// from the datagrams of one stream, asks for lost packets and frames again, rebuilds single lost
// packets from XOR parity, gives up on frames that miss their deadline and says when decoding can
// only restart from a keyframe. It tells real loss from delay and from the short silences in
// which a phone's Wi-Fi radio leaves the channel: during such an off-channel window it freezes its
// timers instead of declaring frames lost.
//
// One owner drives it with the current time: push() per datagram, tick() on its own timer. It
// reads no clock and takes no lock. Every datagram goes through push(), so in the steady state a
// push allocates nothing: frame slots and their packet buffers are pooled and keep their memory,
// and the buffers of delivered frames can be handed back through recycle().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VXWire/media/VXMediaFeedback.h"
#include "VXWire/media/VXMediaHeader.h"
#include "base/Bytes.h"

namespace vx {

/// One frame rebuilt from its datagrams.
struct VXAssembledFrame {
    /// The frame's stream, flags, identifier and capture time; packetIndex 0, packetCount 1,
    /// no parity.
    VXMediaHeader header;
    /// The payloads of all data packets, in packet order.
    Bytes data;
    /// When the frame was first held (its first packet, or the placeholder that stood for it).
    uint64_t firstPacketUs = 0;
    /// When its last missing data packet arrived or was rebuilt.
    uint64_t completedUs = 0;

    bool isKeyframe() const { return (header.flags & VXMediaHeader::keyframe) != 0; }
    bool isResync() const { return (header.flags & VXMediaHeader::resync) != 0; }

    bool operator==(const VXAssembledFrame&) const = default;
};

class VXMediaReassembler {
public:
    /// Which time of a pending frame its deadline counts from.
    enum class DeadlineAnchor : uint8_t { lastPacket, firstPacket };

    struct Stats {
        int64_t framesCompleted = 0;
        /// Given up for time, or trimmed for space.
        int64_t framesDroppedDeadline = 0;
        /// Thrown away while waiting for a keyframe.
        int64_t framesDroppedNoKeyframe = 0;
        /// Thrown away because a newer complete keyframe or recovery frame let decoding jump.
        int64_t framesSkippedByKeyframe = 0;
        int64_t packetsReceived = 0;
        /// Arrived after being asked for, or rebuilt from parity.
        int64_t packetsRecovered = 0;
        int64_t packetsDuplicate = 0;
        /// For a frame older than the next expected one.
        int64_t packetsLate = 0;
        int64_t packetsWhileWaitingKeyframe = 0;
        /// No valid header, or a packet count that disagrees with the frame's.
        int64_t packetsInvalid = 0;
        int64_t nackMessages = 0;
        /// Per NACK, the indices asked for; a whole frame counts 1.
        int64_t nackedPackets = 0;
        /// First declared missing: first NACK of it, or rebuilt from parity before anyone asked.
        int64_t packetsMissing = 0;
        /// A copy of a packet that was asked for but was already there.
        int64_t retransmitsUnnecessary = 0;
        int64_t packetsRecoveredByFec = 0;
        int64_t parityReceived = 0;
        /// Declared missing, then its own copy arrived after the gap was filled.
        int64_t packetsDelayed = 0;
        int64_t parityLate = 0;
        int64_t offChannelGaps = 0;
        /// Frames whose tail NACK was held back during an off-channel window.
        int64_t tailNacksHeld = 0;
        /// Lost region-delta frames skipped without waiting for a keyframe.
        int64_t deltasSkipped = 0;

        bool operator==(const Stats&) const = default;
    };

    struct TickResult {
        std::vector<VXAssembledFrame> frames;
        std::optional<VXMediaNack> nack;
    };

    /// `deadlineUs`: how long the next expected frame may stay incomplete once a newer frame is
    /// held. `tailGapUs`: silence of a frame after which its tail is asked for. A packet or a
    /// whole frame is asked for at most `maxNacksPerFrame` times, at least max(`nackSpacingUs`,
    /// `tailGapUs`) apart. At most `maxInFlight` (at least 2) frames are held.
    VXMediaReassembler(uint64_t deadlineUs, uint64_t tailGapUs, int maxNacksPerFrame,
                       uint64_t nackSpacingUs, int maxInFlight,
                       DeadlineAnchor deadlineAnchor = DeadlineAnchor::lastPacket);
    ~VXMediaReassembler();
    VXMediaReassembler(const VXMediaReassembler&) = delete;
    VXMediaReassembler& operator=(const VXMediaReassembler&) = delete;

    /// Takes one datagram of the stream and returns the frames it made deliverable, in order.
    std::vector<VXAssembledFrame> push(ByteSpan datagram, uint64_t nowUs);
    /// The same, appending to `out`, which the owner can keep from call to call.
    void push(ByteSpan datagram, uint64_t nowUs, std::vector<VXAssembledFrame>& out);

    /// Delivers what became deliverable or gave up on what cannot be, then makes the NACK to send.
    TickResult tick(uint64_t nowUs);
    /// The same, appending frames to `frames`.
    std::optional<VXMediaNack> tick(uint64_t nowUs, std::vector<VXAssembledFrame>& frames);

    /// The owner asked the host for a keyframe.
    void keyframeRequested() { keyframeNeeded_ = false; }
    /// The decoder cannot go on: deliver nothing until a keyframe or recovery frame is complete.
    /// Held frames stay.
    void dropUntilResync();

    /// Gives the buffer of a delivered frame back for a later frame to fill.
    void recycle(Bytes&& frameData);

    const Stats& stats() const { return stats_; }
    /// The owner should ask the host for a keyframe; cleared only by keyframeRequested().
    bool keyframeNeeded() const { return keyframeNeeded_; }
    /// An off-channel window is open at the last arrival.
    bool offChannel() const {
        return offChannelUntilUs_ != 0 && lastArrivalUs_ < offChannelUntilUs_;
    }
    /// Frames held, placeholders included.
    size_t framesHeld() const { return held_.size(); }

    uint64_t deadlineUs() const { return deadlineUs_; }
    DeadlineAnchor deadlineAnchor() const { return deadlineAnchor_; }
    int maxNacksPerFrame() const { return maxNacksPerFrame_; }
    uint64_t nackSpacingUs() const { return nackSpacingUs_; }
    int maxInFlight() const { return maxInFlight_; }

    /// min(max(floorUs, 2 × jitterUs), ceilingUs), the fraction dropped: a tail gap that follows
    /// the link's jitter.
    static uint64_t adaptiveTailGap(double jitterUs, uint64_t floorUs, uint64_t ceilingUs);

    // Settings the owner may change at any time.

    /// Silence of a frame after which its tail is asked for; also a lower bound of NACK spacing.
    uint64_t tailGapUs;
    /// Whether off-channel gaps are detected and honoured.
    bool offChannelAware = true;
    /// Whether a lost region-delta frame may be skipped instead of waiting for a keyframe.
    bool skipLostDeltas = false;
    /// Arrival silence that is examined as a possible off-channel gap.
    uint64_t heldGapUs = 50'000;
    /// By how much the arrival gap must exceed the capture-time gap to count as off-channel.
    int64_t heldJumpUs = 40'000;
    /// How long after a detected gap the off-channel window stays open.
    uint64_t offChannelHoldUs = 2'000'000;
    /// Silence inside the window after which releasing and NACKs pause.
    uint64_t suspendAfterUs = 25'000;
    /// Longest silence that freezes timers or pauses; longer ones are loss.
    uint64_t freezeMaxUs = 250'000;
    /// How long a tail NACK may be held back inside the window.
    uint64_t tailHoldUs = 200'000;

private:
    struct Partial;
    // What was asked for, or declared missing, in frames no longer held.
    struct Memory {
        struct Entry {
            uint32_t frameID = 0;
            std::vector<uint16_t> indices;
            bool whole = false;
        };
        std::vector<Entry> entries; // insertion order, oldest first
        size_t limit = 0;

        Entry* find(uint32_t frameID);
        /// A fresh entry for the frame at the end, evicting the oldest beyond the limit.
        Entry& put(uint32_t frameID);
        void erase(Entry* entry);
    };

    void noteArrival(const VXMediaHeader& header, uint64_t nowUs);
    void lateCopy(uint32_t frameID, uint16_t index);
    Partial* find(uint32_t frameID);
    Partial& create(uint32_t frameID, uint64_t nowUs);
    void remove(Partial& p);
    void rebuild(Partial& p, size_t group);
    void trim();
    void release(uint64_t nowUs, std::vector<VXAssembledFrame>& out);
    bool deliverInOrder(uint64_t nowUs, std::vector<VXAssembledFrame>& out);
    void assemble(Partial& p, std::vector<VXAssembledFrame>& out);
    std::optional<VXMediaNack> makeNack(uint64_t nowUs);
    void loseNext();
    bool pausedAt(uint64_t nowUs) const;

    // Held frames in frame order: the k-th is held_[(orderStart() + k) % size].
    size_t orderStart() const;
    Partial& inOrder(size_t start, size_t k) const;
    const Partial* oldestResyncWithPacket() const;
    const Partial* newestCompleteResync(std::optional<uint32_t> except) const;
    void removeOlderThan(uint32_t frameID, int64_t Stats::*counter);

    uint64_t deadlineUs_;
    DeadlineAnchor deadlineAnchor_;
    int maxNacksPerFrame_;
    uint64_t nackSpacingUs_;
    int maxInFlight_;

    Stats stats_;
    uint64_t lastArrivalUs_ = 0;
    uint64_t lastCaptureUs_ = 0;
    uint64_t offChannelUntilUs_ = 0;
    bool keyframeNeeded_ = false;
    /// The next frame to deliver; absent while waiting for a keyframe or recovery frame.
    std::optional<uint32_t> next_;
    /// The last frame delivered, which waiting for a restart does not forget.
    std::optional<uint32_t> delivered_;

    /// Frames being assembled, placeholders included, sorted by plain identifier.
    std::vector<std::unique_ptr<Partial>> held_;
    std::vector<std::unique_ptr<Partial>> spare_;
    std::vector<Bytes> spareFrames_;
    std::vector<ByteSpan> scratch_;
    Bytes rebuilt_;
    Memory recentNacked_;
    Memory recentDeclared_;
};

} // namespace vx
