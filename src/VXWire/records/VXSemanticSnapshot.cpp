/*
 * Carries snapshots of interface elements to the device and element actions back to the host. A
 * snapshot is refused whole if one element breaks a rule, because parse ends in isValid;
 * rpcResponse does not check, so a sender shortens labels with truncate beforehand. An action
 * repeats the generation and element id of the snapshot it was based on, and read returns both
 * without looking them up.
 */
#include "VXWire/records/VXSemanticSnapshot.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "base/Text.h"

namespace vx {

namespace {

// Both fields have the number 21 without clashing, because one belongs to host messages and the
// other to requests.
constexpr int64_t snapshotField = 21;
constexpr int64_t actionField = 21;
constexpr int64_t actionTagField = 3;
constexpr std::string_view secureFieldRole = "secure_field";

// Limits the value where a plain cast would wrap: 65536 becomes 65535, not 0. isInside then judges
// the resulting rectangle.
uint16_t clampedUnit(uint64_t v) {
    return static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

} // namespace

bool VXSemanticElement::isActionable() const {
    return contains(VXSemanticSnapshot::actionable, role);
}

std::string VXSemanticSnapshot::truncate(std::string_view label) {
    // The cut never splits a character: 63 ASCII letters followed by a 2-byte character give 63
    // bytes, not 64.
    return std::string(text::prefixFittingBytes(label, maxLabelBytes));
}

bool VXSemanticSnapshot::isValid() const {
    if (elements.size() > maxElements) return false;
    std::unordered_set<uint32_t> seen;
    seen.reserve(elements.size());
    for (const VXSemanticElement& e : elements) {
        // insert reports false for an id already in the set. An id of 0 is accepted, but like the
        // others only once.
        if (!seen.insert(e.id).second) return false;
        if (!contains(roles, e.role)) return false;
        if (e.label.size() > maxLabelBytes) return false;
        // A label on a secure field refuses the whole snapshot and is not just blanked, so the
        // sender has to leave it empty.
        if (e.role == secureFieldRole && !e.label.empty()) return false;
        if (!e.rect.isInside()) return false;
        // The three state bits add up to 1 + 2 + 4 = 7, so a value from 8 up has an undefined bit
        // set.
        if (e.state >= 8) return false;
    }
    return true;
}

Bytes VXSemanticSnapshot::rpcResponse() const {
    return protoCarrier(0, snapshotField, [this](ProtoWriter& b) {
        b.uint(1, generation);
        for (const VXSemanticElement& e : elements) {
            b.message(2, [&](ProtoWriter& m) {
                m.uint(1, e.id);
                m.string(2, e.role);
                m.uint(3, e.rect.x);
                m.uint(4, e.rect.y);
                m.uint(5, e.rect.w);
                m.uint(6, e.rect.h);
                m.string(7, e.label);
                m.uint(8, e.state);
            });
        }
    });
}

std::optional<VXSemanticSnapshot> VXSemanticSnapshot::parse(ByteSpan rpcResponse) {
    auto carried = protoCarried(rpcResponse, snapshotField);
    if (!carried) return std::nullopt;
    const ProtoMessage& b = carried->body;
    auto values = b.all(2);
    // Tested before the reserve and the loop, so an oversized message is refused before its
    // elements are parsed.
    if (values.size() > maxElements) return std::nullopt;
    VXSemanticSnapshot snapshot;
    snapshot.generation = static_cast<uint32_t>(b.uint(1));
    snapshot.elements.reserve(values.size());
    for (const ProtoValue* value : values) {
        // A value of another wire type has no bytes and reads as an empty element.
        auto m = ProtoMessage::parse(value->data());
        if (!m) return std::nullopt;
        // An empty element gets an empty role, which is not among the known ones, so isValid
        // refuses the snapshot.
        snapshot.elements.push_back({
            static_cast<uint32_t>(m->uint(1)),
            m->string(2),
            {clampedUnit(m->uint(3)), clampedUnit(m->uint(4)), clampedUnit(m->uint(5)),
             clampedUnit(m->uint(6))},
            m->string(7),
            static_cast<uint32_t>(m->uint(8)),
        });
    }
    if (!snapshot.isValid()) return std::nullopt;
    return snapshot;
}

std::optional<VXSemanticAction::Kind> VXSemanticAction::kindOf(uint64_t raw) {
    // Compares the full 64-bit value before the cast to 32 bits; 4294967297 would otherwise turn
    // into 1, a press.
    if (raw != 1 && raw != 2) return std::nullopt;
    return static_cast<Kind>(raw);
}

Bytes VXSemanticAction::rpcRequest(uint64_t requestID) const {
    ProtoWriter w;
    w.uint(1, requestID);
    // Stands beside the action field, not inside it. Generation 7 and element 12 give "sem-7-12".
    w.string(actionTagField, fmt::format("sem-{}-{}", generation, elementID));
    w.message(actionField, [this](ProtoWriter& b) {
        b.uint(1, generation);
        b.uint(2, elementID);
        b.uint(3, static_cast<uint32_t>(kind), true);
    });
    return w.take();
}

std::optional<VXSemanticAction> VXSemanticAction::read(const ProtoMessage& body) {
    const ProtoValue* raw = body.first(3);
    // The kind is looked up as a raw value so that a missing field or another wire type is refused
    // before uint() is called.
    if (!raw || raw->kind() != ProtoValue::Kind::varint) return std::nullopt;
    auto kind = kindOf(raw->uint());
    if (!kind) return std::nullopt;
    return VXSemanticAction{static_cast<uint32_t>(body.uint(1)),
                            static_cast<uint32_t>(body.uint(2)), *kind};
}

} // namespace vx
