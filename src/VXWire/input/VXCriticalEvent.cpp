/*
 * Turns critical input into protobuf messages and back. The variant's index picks the top-level
 * field, and writeFields fills the nested message with the case's own fields; the event form
 * appends its identity fields to that same body. Decoding runs the other way: decodeCase finds the
 * field and parses its body, then readCase rebuilds the input. The field numbers in writeFields,
 * readCase and identityFields have to agree.
 */
#include "VXWire/input/VXCriticalEvent.h"

namespace vx {

namespace {

using Input = VXCriticalInput;

/// Where the identity fields follow each case's own fields; 0 where a case has none.
struct IdentityFields {
    int64_t clientEventID;
    int64_t deadlineHostUs;
};

// Indexed like the Payload variant: key, button, text, release-all. Each row starts right behind
// the case's last own field, so a key with fields 1 to 5 has them at 6 and 7; a field added to a
// case must not reuse these numbers.
constexpr IdentityFields identityFields[] = {{6, 7}, {8, 9}, {3, 4}, {2, 0}};

// Reordering the variant's alternatives would change the wire format: index 0 (key) is field 1,
// index 3 (release-all) is field 4.
int64_t caseField(const Input::Payload& p) {
    return int64_t(p.index()) + 1;
}

// Wider wire values wrap instead of failing: 2^32 + 5 reads as 5.
uint32_t low32(const ProtoMessage& m, int64_t field) {
    return static_cast<uint32_t>(m.uint(field));
}

void writeFields(ProtoWriter& w, const Input::Payload& payload) {
    struct Writer {
        ProtoWriter& w;
        void operator()(const Input::Key& k) {
            w.uint(1, k.seq);
            w.uint(2, k.hidUsage);
            w.boolean(3, k.down);
            w.uint(4, k.modifiers);
            w.uint(5, k.tClientUs);
        }
        void operator()(const Input::Button& b) {
            w.uint(1, b.seq);
            w.uint(2, b.button);
            w.boolean(3, b.down);
            w.uint(4, b.displayID);
            w.uint(5, b.x);
            w.uint(6, b.y);
            w.uint(7, b.tClientUs);
        }
        void operator()(const Input::Text& t) {
            w.uint(1, t.seq);
            w.string(2, t.text);
        }
        void operator()(const Input::ReleaseAll& r) { w.uint(1, r.seq); }
    };
    std::visit(Writer{w}, payload);
}

Input readCase(int64_t field, const ProtoMessage& m) {
    switch (field) {
    case 1:
        return Input::key(low32(m, 1), low32(m, 2), m.boolean(3), low32(m, 4), m.uint(5));
    case 2:
        return Input::button(low32(m, 1), low32(m, 2), m.boolean(3), low32(m, 4), low32(m, 5),
                             low32(m, 6), m.uint(7));
    case 3:
        return Input::text(low32(m, 1), m.string(2));
    default:
        // Stands for field 4 alone, since decodeCase tries no field beyond it.
        return Input::releaseAll(low32(m, 1));
    }
}

/// The case field that decides and its body, or nothing when the message names no case.
std::expected<std::optional<std::pair<int64_t, ProtoMessage>>, ProtoError>
decodeCase(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    if (!m) return std::unexpected(m.error());
    // Tried by ascending field number, not wire order: when 3 comes first and 1 after it, 1 still
    // wins and the body of 3 is not looked at.
    for (int64_t field = 1; field <= 4; ++field) {
        auto body = m->sub(field);
        if (!body) return std::unexpected(body.error());
        if (*body) return std::pair{field, std::move(**body)};
    }
    return std::nullopt;
}

} // namespace

uint32_t VXCriticalInput::seq() const {
    return std::visit([](const auto& c) { return c.seq; }, payload_);
}

VXCriticalInput VXCriticalInput::withSeq(uint32_t seq) const {
    VXCriticalInput copy = *this;
    std::visit([seq](auto& c) { c.seq = seq; }, copy.payload_);
    return copy;
}

VXInputEventKind VXCriticalInput::kind() const {
    if (const Key* k = as<Key>())
        return k->down ? VXInputEventKind::press : VXInputEventKind::release;
    if (const Button* b = as<Button>())
        return b->down ? VXInputEventKind::press : VXInputEventKind::release;
    if (as<Text>()) return VXInputEventKind::text;
    // Whatever is left counts as a release-all, so a new case needs its own branch above.
    return VXInputEventKind::releaseAll;
}

Bytes VXCriticalInput::encode() const {
    ProtoWriter w;
    w.message(caseField(payload_), [&](ProtoWriter& body) { writeFields(body, payload_); });
    return w.take();
}

std::expected<std::optional<VXCriticalInput>, ProtoError> VXCriticalInput::decode(ByteSpan bytes) {
    auto found = decodeCase(bytes);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    return readCase((*found)->first, (*found)->second);
}

Bytes VXCriticalEvent::encode() const {
    const Input::Payload& payload = input.payload();
    const IdentityFields ids = identityFields[payload.index()];
    ProtoWriter w;
    w.message(caseField(payload), [&](ProtoWriter& body) {
        writeFields(body, payload);
        body.uint(ids.clientEventID, clientEventID);
        // A 0 in the table means the case has no such field; it must not be used as a field
        // number.
        if (ids.deadlineHostUs != 0) body.uint(ids.deadlineHostUs, deadlineHostUs);
    });
    return w.take();
}

std::expected<std::optional<VXCriticalEvent>, ProtoError> VXCriticalEvent::decode(ByteSpan bytes) {
    auto found = decodeCase(bytes);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    const auto& [field, body] = **found;
    // The field is 1 to 4 here, so the index stays within the four rows.
    const IdentityFields ids = identityFields[field - 1];
    uint64_t deadline = ids.deadlineHostUs != 0 ? body.uint(ids.deadlineHostUs) : 0;
    return VXCriticalEvent(readCase(field, body), body.uint(ids.clientEventID), deadline);
}

} // namespace vx
