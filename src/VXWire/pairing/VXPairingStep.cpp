/*
 * Writes pairing steps as protobuf, reads them back, and wraps them in the control message that
 * carries them. write() picks one field by the variant's active alternative, and read() tries the
 * same field numbers in ascending order, so the two and the order of Payload must change together.
 * Limits are enforced only while reading. carry() builds requests and responses alike, and
 * parsePairingResponse() undoes it by unwrapping the carrier and handing its body to read().
 */
#include "VXWire/pairing/VXPairingStep.h"

#include <algorithm>
#include <limits>

namespace vx {

namespace {

constexpr int64_t rpcPairingField = 18;

using Limits = VXPairingStep::Limits;

/// Bytes of a length-delimited value; a value of another wire type counts as empty.
size_t byteLength(const ProtoValue* v) {
    // An absent field counts as 0 bytes, so it passes the upper limits in readStatus().
    return v ? v->data().size() : 0;
}

/// The entries of a repeated text field, or nothing when there are too many or one is too long.
std::optional<std::vector<std::string>> readCapabilities(const ProtoMessage& m, int64_t field) {
    auto entries = m.all(field);
    if (entries.size() > Limits::maxCapabilities) return std::nullopt;
    // Only an upper limit applies: empty entries pass, and a message without entries gives an
    // empty list, not nothing.
    for (const ProtoValue* e : entries)
        if (e->data().size() > Limits::maxCapabilityBytes) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const ProtoValue* e : entries)
        out.push_back(e->string());
    return out;
}

void writeStatus(ProtoWriter& w, const VXPairingStatus& s) {
    w.uint(1, rawValue(s.state));
    for (const auto& c : s.capabilities)
        w.string(2, c);
    w.string(3, s.hostName);
    w.string(4, s.message);
    w.uint(5, s.accessExpiresUnix);
    w.uint(6, s.sessions);
    w.string(7, s.profile);
}

std::optional<VXPairingStatus> readStatus(const ProtoMessage& m) {
    auto capabilities = readCapabilities(m, 2);
    if (!capabilities) return std::nullopt;
    if (byteLength(m.first(3)) > Limits::maxHostNameBytes ||
        byteLength(m.first(4)) > Limits::maxMessageBytes ||
        byteLength(m.first(7)) > Limits::maxProfileBytes)
        return std::nullopt;
    VXPairingStatus s;
    uint64_t state = m.uint(1);
    // The range is tested on the 64-bit value: casting 258 first would give 2, approved. An
    // unknown state such as 9 reads as unspecified and does not refuse the status.
    s.state =
        state >= 1 && state <= 7 ? static_cast<VXPairingState>(state) : VXPairingState::unspecified;
    s.capabilities = std::move(*capabilities);
    s.hostName = m.string(3);
    s.message = m.string(4);
    s.accessExpiresUnix = m.uint(5);
    constexpr uint64_t maxSessions = std::numeric_limits<uint32_t>::max();
    // Clamped rather than refused: 4,294,967,296 becomes 4,294,967,295, where a bare cast would
    // give 0.
    s.sessions = static_cast<uint32_t>(std::min(m.uint(6), maxSessions));
    s.profile = m.string(7);
    return s;
}

/// A digest or nonce field: exactly 32 bytes, length-delimited.
std::optional<Bytes> readDigest(const ProtoValue& v) {
    if (v.kind() != ProtoValue::Kind::bytes || v.data().size() != Limits::digestBytes)
        return std::nullopt;
    return v.data();
}

/// The content of a sub-message field: a value of another wire type reads as empty.
std::optional<ProtoMessage> subMessage(const ProtoValue& v) {
    auto parsed = ProtoMessage::parse(v.data());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Bytes carry(uint64_t requestID, const VXPairingStep& step) {
    return protoCarrier(requestID, rpcPairingField, [&](ProtoWriter& body) { step.write(body); });
}

} // namespace

void VXPairingStep::write(ProtoWriter& w) const {
    // std::visit needs an overload for every alternative, so one added to Payload does not compile
    // until it is handled here.
    struct Writer {
        ProtoWriter& w;
        // The field goes out even when the digest is empty, because its presence is what tells
        // read() which step this is; read() then refuses the step for its length.
        void operator()(const Commit& c) { w.bytes(1, c.digest, true); }
        void operator()(const HostNonce& n) { w.bytes(2, n.nonce, true); }
        void operator()(const DeviceNonce& n) { w.bytes(3, n.nonce, true); }
        void operator()(const Confirm& c) {
            w.message(4, [&](ProtoWriter& m) { m.boolean(1, c.codesMatch); });
        }
        void operator()(const VXPairingStatus& s) {
            w.message(5, [&](ProtoWriter& m) { writeStatus(m, s); });
        }
        void operator()(const QR& q) {
            w.message(6, [&](ProtoWriter& m) {
                m.bytes(1, q.token);
                for (const auto& c : q.capabilities)
                    m.string(2, c);
            });
        }
    };
    std::visit(Writer{w}, payload_);
}

std::optional<VXPairingStep> VXPairingStep::read(const ProtoMessage& m) {
    // A field 1 of the wrong length ends the reading with nothing, even if a valid field 2
    // follows.
    if (const ProtoValue* v = m.first(1)) {
        auto digest = readDigest(*v);
        if (!digest) return std::nullopt;
        return commit(std::move(*digest));
    }
    if (const ProtoValue* v = m.first(2)) {
        auto nonce = readDigest(*v);
        if (!nonce) return std::nullopt;
        return hostNonce(std::move(*nonce));
    }
    if (const ProtoValue* v = m.first(3)) {
        auto nonce = readDigest(*v);
        if (!nonce) return std::nullopt;
        return deviceNonce(std::move(*nonce));
    }
    // A confirm or status whose content does not parse is passed over, not fatal: the next field
    // may still hold the step.
    if (const ProtoValue* v = m.first(4)) {
        // An empty content leaves field 1 at 0 and so reads as codes that do not match.
        if (auto sub = subMessage(*v)) return confirm(sub->uint(1) != 0);
    }
    if (const ProtoValue* v = m.first(5)) {
        if (auto sub = subMessage(*v)) {
            auto s = readStatus(*sub);
            // Content that parsed but breaks a limit is final, unlike content that did not parse,
            // so field 6 is not tried.
            if (!s) return std::nullopt;
            return status(std::move(*s));
        }
    }
    if (const ProtoValue* v = m.first(6)) {
        auto sub = subMessage(*v);
        if (!sub) return std::nullopt;
        const ProtoValue* token = sub->first(1);
        if (!token || token->data().size() != Limits::qrTokenBytes) return std::nullopt;
        auto capabilities = readCapabilities(*sub, 2);
        if (!capabilities) return std::nullopt;
        return qr(token->data(), std::move(*capabilities));
    }
    return std::nullopt;
}

namespace VXRpc {

Bytes pairingRequest(uint64_t requestID, const VXPairingStep& step) {
    return carry(requestID, step);
}

Bytes pairingResponse(uint64_t requestID, const VXPairingStep& step) {
    return carry(requestID, step);
}

std::optional<std::pair<uint64_t, VXPairingStep>> parsePairingResponse(ByteSpan bytes) {
    // Nothing in the carrier marks its direction, so the bytes of pairingRequest() are read here
    // as well.
    auto carried = protoCarried(bytes, rpcPairingField);
    if (!carried) return std::nullopt;
    auto step = VXPairingStep::read(carried->body);
    if (!step) return std::nullopt;
    return std::pair{carried->requestID, std::move(*step)};
}

} // namespace VXRpc

} // namespace vx
