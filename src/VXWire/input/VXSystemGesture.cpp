/*
 * Builds and reads the two gesture messages, a request for one gesture and the announcement of the
 * supported ones. Both sit in the same kind of carrier, told apart by the field number of the
 * body.
 */
#include "VXWire/input/VXSystemGesture.h"

#include "VXWire/frame/Proto.h"

namespace vx {

namespace {

constexpr int64_t rpcGestureRequestField = 26;
constexpr int64_t hostGestureAnnounceField = 28;
/// More numbers than this in one announcement make it unusable as a whole.
constexpr size_t maxAnnouncedNumbers = 16;

} // namespace

Bytes request(VXSystemGesture gesture, uint64_t requestID) {
    return protoCarrier(requestID, rpcGestureRequestField,
                        [&](ProtoWriter& body) { body.uint(1, rawValue(gesture), true); });
}

Bytes announce(std::span<const VXSystemGesture> gestures) {
    // Indexed by raw value, with slot 0 unused. Marking slots sorts and removes repeats in one go:
    // gestures 5, 1, 5 give the run 01 05.
    std::array<bool, 7> present{};
    for (VXSystemGesture g : gestures) {
        uint32_t raw = rawValue(g);
        if (raw < present.size()) present[raw] = true;
    }
    // Every raw value is below 128, so each varint of the run is its single byte.
    Bytes run;
    for (uint8_t raw = 1; raw < present.size(); ++raw)
        if (present[raw]) run.push_back(raw);
    return protoCarrier(0, hostGestureAnnounceField,
                        [&](ProtoWriter& body) { body.bytes(1, run); });
}

std::optional<std::set<VXSystemGesture>> parseAnnounce(ByteSpan rpcResponse) {
    auto outer = ProtoMessage::parse(rpcResponse);
    if (!outer || !outer->has(hostGestureAnnounceField)) return std::nullopt;
    auto body = ProtoMessage::parse(outer->data(hostGestureAnnounceField));
    // From here on the message is known to be an announcement, so unusable content gives an empty
    // set rather than nothing.
    if (!body) return std::set<VXSystemGesture>{};

    std::vector<uint64_t> numbers;
    for (const ProtoValue* v : body->all(1)) {
        if (v->kind() == ProtoValue::Kind::varint) {
            numbers.push_back(v->uint());
        } else if (v->kind() == ProtoValue::Kind::bytes) {
            // Protobuf allows repeated numbers singly or packed, even mixed, so both forms are
            // gathered. A run that does not decode adds no numbers.
            if (auto run = ProtoMessage::packedVarints(v->data()))
                numbers.insert(numbers.end(), run->begin(), run->end());
        }
        // Repeats and unknown numbers count too: 16 pass, a 17th empties the result.
        if (numbers.size() > maxAnnouncedNumbers) return std::set<VXSystemGesture>{};
    }
    std::set<VXSystemGesture> out;
    for (uint64_t n : numbers)
        if (auto g = vxSystemGesture(n)) out.insert(*g);
    return out;
}

} // namespace vx
