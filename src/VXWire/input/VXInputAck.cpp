/*
 * Writes the host's input acknowledgement as protobuf and reads it back. Reading is lenient with
 * single entries, which are skipped when unusable, but gives up on the whole message when it is
 * not protobuf or reports too little to act on.
 */
#include "VXWire/input/VXInputAck.h"

#include <algorithm>

#include "VXWire/frame/Proto.h"

namespace vx {

std::string_view name(VXInputAckStatus status) {
    switch (status) {
    case VXInputAckStatus::applied:
        return "applied";
    case VXInputAckStatus::duplicate:
        return "duplicate";
    case VXInputAckStatus::expired:
        return "expired";
    case VXInputAckStatus::denied:
        return "denied";
    }
    return "";
}

Bytes VXInputAck::encode() const {
    ProtoWriter w;
    w.uint(1, highestContiguousSeq);
    for (const Event& e : events) {
        w.message(2, [&](ProtoWriter& entry) {
            entry.uint(1, e.clientEventID);
            entry.uint(2, uint64_t(rawValue(e.status)), true);
            entry.uint(3, e.tAppliedHostUs);
        });
    }
    w.uint(3, pointerSeq);
    w.uint(4, pointerX);
    w.uint(5, pointerY);
    w.uint(6, tHostUs);
    w.uint(7, displayWidthPt);
    w.uint(8, displayHeightPt);
    return w.take();
}

std::optional<VXInputAck> VXInputAck::parse(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    if (!m) return std::nullopt;
    auto low32 = [&](int64_t field) { return static_cast<uint32_t>(m->uint(field)); };
    auto coordinate = [&](int64_t field) {
        // Clamped while still 64 bits wide: 70000 becomes 65535, and 2^32 + 1 does too, where
        // narrowing first would have turned it into 1.
        return static_cast<uint32_t>(std::min<uint64_t>(m->uint(field), maxPointerCoordinate));
    };

    VXInputAck ack;
    ack.highestContiguousSeq = low32(1);
    ack.pointerSeq = low32(3);
    ack.pointerX = coordinate(4);
    ack.pointerY = coordinate(5);
    ack.tHostUs = m->uint(6);
    ack.displayWidthPt = low32(7);
    ack.displayHeightPt = low32(8);

    size_t seen = 0;
    for (const auto& [field, value] : m->fields) {
        if (field != 2) continue;
        // Counts entries before they are checked, so dropped ones use up the limit as well; the
        // 257th ends the loop.
        if (seen++ == maxEvents) break;
        auto entry = ProtoMessage::parse(value.data());
        if (!entry) continue;
        const ProtoValue* status = entry->first(2);
        // An entry without a status must not pass as applied, the default of Event, so a missing
        // or differently typed field drops it.
        if (!status || status->kind() != ProtoValue::Kind::varint) continue;
        auto known = vxInputAckStatus(status->uint());
        if (!known) continue;
        ack.events.push_back(Event{entry->uint(1), *known, entry->uint(3)});
    }

    // Looks at the events that survived the loop. The contiguous sequence number does not count: a
    // message holding only field 1 gives nothing.
    if (ack.events.empty() && ack.pointerSeq == 0 && ack.tHostUs == 0) return std::nullopt;
    return ack;
}

} // namespace vx
