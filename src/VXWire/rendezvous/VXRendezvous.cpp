/*
 * Writes and reads the datagrams of the rendezvous service and derives the rooms they are
 * addressed to. A control message is a fixed header followed by a body: writing picks the body by
 * the packet's variant case, reading by the kind byte. Nothing on the wire names or delimits the
 * body's fields, so BodyWriter and readBody must keep the same fields in the same order. Flow data
 * has its own small header and does not pass through either. The room functions turn a time into
 * windows, and a secret with a window into the identifier placed in the header. No function here
 * keeps state or touches a socket.
 */
#include "VXWire/rendezvous/VXRendezvous.h"

#include <algorithm>

#include "VXWire/session/VXLabels.h"
#include "platform/crypto/Hmac.h"

namespace vx::VXRendezvous {

namespace {

// Largest body: a register with its 4 addresses, each at most 19 bytes.
constexpr size_t maxEncodedLength = headerLength + 11 + maxLocalCandidates * 19;

// The family byte implies the address length, which is not written: 7 bytes in all for IPv4, 19
// for IPv6. readAddress relies on the same mapping.
void writeAddress(ByteWriter& w, const VXSocketAddress& address) {
    w.u8(address.isIPv4() ? 4 : 6);
    w.u16le(address.port());
    w.bytes(address.ip());
}

// Entries past the limit are dropped from the end, so the order of the list matters: with a limit
// of 4, a list of 6 goes out as count 4 and its first four addresses.
void writeAddresses(ByteWriter& w, const std::vector<VXSocketAddress>& list, size_t limit) {
    const size_t count = std::min(list.size(), limit);
    w.u8(uint8_t(count));
    for (size_t i = 0; i < count; ++i)
        writeAddress(w, list[i]);
}

struct BodyWriter {
    ByteWriter& w;

    void operator()(const Packet::Register& p) const {
        w.u8(rawValue(p.role));
        w.u8(rawValue(p.mode));
        // Numbers in a body are little-endian, unlike the window hashed by roomID, which is
        // big-endian.
        w.u64le(p.nonce);
        writeAddresses(w, p.locals, maxLocalCandidates);
    }
    void operator()(const Packet::Registered& p) const {
        w.u8(rawValue(p.role));
        w.u64le(p.nonce);
        w.u16le(p.ttlSecs);
        writeAddress(w, p.observed);
    }
    void operator()(const Packet::Peer& p) const {
        w.u8(rawValue(p.role));
        writeAddresses(w, p.candidates, maxPeerCandidates);
    }
    void operator()(const Packet::Probe& p) const {
        w.u8(rawValue(p.role));
        w.u64le(p.nonce);
    }
    void operator()(const Packet::ProbeAck& p) const {
        w.u8(rawValue(p.role));
        w.u64le(p.nonce);
    }
    void operator()(const Packet::RelayReady& p) const { w.u8(rawValue(p.role)); }
    void operator()(const Packet::Error& p) const { w.u8(rawValue(p.code)); }
    void operator()(const Packet::Keepalive& p) const { w.u8(rawValue(p.role)); }
};

// A reader with no byte left and an undefined role both give nothing; callers refuse the datagram
// either way.
std::optional<Role> readRole(ByteReader& r) {
    auto raw = r.u8();
    return raw ? roleFromRaw(*raw) : std::nullopt;
}

std::optional<VXSocketAddress> readAddress(ByteReader& r) {
    auto family = r.u8();
    auto port = r.u16le();
    if (!family || !port) return std::nullopt;
    // Zero stands for an unknown family. Its address length cannot be known, so the rest of the
    // body could not be read either.
    size_t length = *family == 4 ? 4 : *family == 6 ? 16 : 0;
    if (length == 0) return std::nullopt;
    auto ip = r.bytes(length);
    if (!ip) return std::nullopt;
    return VXSocketAddress::make(*ip, *port);
}

std::optional<std::vector<VXSocketAddress>> readAddresses(ByteReader& r, size_t limit) {
    auto count = r.u8();
    // Tested before the reserve and the loop, so a count byte of 255 costs no allocation.
    if (!count || *count > limit) return std::nullopt;
    std::vector<VXSocketAddress> list;
    list.reserve(*count);
    for (uint8_t i = 0; i < *count; ++i) {
        auto address = readAddress(r);
        if (!address) return std::nullopt;
        list.push_back(*address);
    }
    return list;
}

// Reads just the fields of the given kind and leaves it to Message::parse to refuse leftover
// bytes. Fixed fields are tested before an address list is read.
std::optional<Packet> readBody(uint8_t kind, ByteReader& r) {
    switch (kind) {
    case Kind::register_: {
        auto role = readRole(r);
        auto modeRaw = r.u8();
        auto mode = modeRaw ? modeFromRaw(*modeRaw) : std::nullopt;
        auto nonce = r.u64le();
        if (!role || !mode || !nonce) return std::nullopt;
        auto locals = readAddresses(r, maxLocalCandidates);
        if (!locals) return std::nullopt;
        return Packet::register_(*role, *mode, *nonce, std::move(*locals));
    }
    case Kind::registered: {
        auto role = readRole(r);
        auto nonce = r.u64le();
        auto ttl = r.u16le();
        if (!role || !nonce || !ttl) return std::nullopt;
        auto observed = readAddress(r);
        if (!observed) return std::nullopt;
        return Packet::registered(*role, *nonce, *ttl, *observed);
    }
    case Kind::peer: {
        auto role = readRole(r);
        if (!role) return std::nullopt;
        auto candidates = readAddresses(r, maxPeerCandidates);
        if (!candidates) return std::nullopt;
        return Packet::peer(*role, std::move(*candidates));
    }
    // Both kinds share one layout, so only the kind byte tells a probe from its acknowledgement.
    case Kind::probe:
    case Kind::probeAck: {
        auto role = readRole(r);
        auto nonce = r.u64le();
        if (!role || !nonce) return std::nullopt;
        return kind == Kind::probe ? Packet::probe(*role, *nonce) : Packet::probeAck(*role, *nonce);
    }
    case Kind::relayReady:
    case Kind::keepalive: {
        auto role = readRole(r);
        if (!role) return std::nullopt;
        return kind == Kind::relayReady ? Packet::relayReady(*role) : Packet::keepalive(*role);
    }
    case Kind::error: {
        auto raw = r.u8();
        auto code = raw ? errorCodeFromRaw(*raw) : std::nullopt;
        if (!code) return std::nullopt;
        return Packet::error(*code);
    }
    default:
        return std::nullopt;
    }
}

} // namespace

Bytes Message::encode() const {
    ByteWriter w(maxEncodedLength);
    // The kind is the variant index + 1, so ProbeAck at index 4 is sent as 5. Reordering the
    // variant would change the wire format and break the match with the Kind constants used by
    // readBody.
    w.u8(packet.kind());
    w.u8(version);
    w.bytes(room);
    std::visit(BodyWriter{w}, packet.value);
    return w.take();
}

std::optional<Message> Message::parse(ByteSpan datagram) {
    // The length test makes the fixed offsets below valid: kind at 0, version at 1, room at 2 to
    // 17. isControl looks at bit 0x40 only, so a first byte such as 0x80 passes here and is
    // refused by readBody.
    if (datagram.size() < headerLength || !isControl(datagram)) return std::nullopt;
    if (datagram[1] != version) return std::nullopt;
    ByteReader r(datagram.subspan(headerLength));
    auto packet = readBody(datagram[0], r);
    // A probe is exactly 18 + 1 + 8 = 27 bytes; a 28th byte makes it invalid.
    if (!packet || !r.atEnd()) return std::nullopt;
    RoomID room;
    std::copy_n(datagram.begin() + 2, roomLength, room.begin());
    return Message{room, std::move(*packet)};
}

namespace Flow {

std::optional<Bytes> encode(uint32_t flowID, ByteSpan packet) {
    // The parameter is wider than the 14-bit id so that a too large value is refused here instead
    // of being silently cut to another flow's id.
    if (flowID < 1 || flowID > maxID) return std::nullopt;
    // Inside Flow, headerLength is 2 and hides the 18 of control datagrams.
    ByteWriter w(headerLength + packet.size());
    // Id 0x1234 gives the bytes 0x52 and 0x34. The limit 0x3FFF keeps the upper part within 6
    // bits, clear of the 0x40 marker.
    w.u8(uint8_t(0x40 | (flowID >> 8)));
    w.u8(uint8_t(flowID));
    w.bytes(packet);
    return w.take();
}

std::optional<Data> decode(ByteSpan datagram) {
    // The top two bits must be exactly 01. A first byte of 0xC0 is therefore refused here,
    // although isControl does not count it as control either.
    if (datagram.size() <= headerLength || (datagram[0] & 0xC0) != 0x40) return std::nullopt;
    const uint16_t flowID = uint16_t((datagram[0] & 0x3F) << 8 | datagram[1]);
    if (flowID == 0) return std::nullopt;
    return Data{flowID, datagram.subspan(headerLength)};
}

} // namespace Flow

RoomID roomID(ByteSpan secret, uint64_t window) {
    uint8_t windowBytes[8];
    // Both sides must hash the same eight bytes; another byte order would lead them to different
    // rooms.
    storeBE64(windowBytes, window);
    const ByteSpan label(reinterpret_cast<const uint8_t*>(VXLabels::room.data()),
                         VXLabels::room.size());
    HmacSha256 mac(secret);
    mac.update(label).update(windowBytes);
    const Sha256Digest digest = mac.finish();
    RoomID room;
    std::copy_n(digest.begin(), roomLength, room.begin());
    return room;
}

// The current window comes first. At 10600 s, 3400 s into window 2, the result is {2, 3}; at 7300
// s it is {2, 1}; at 9000 s just {2}.
std::vector<uint64_t> hostWindows(uint64_t nowUnixSecs) {
    const uint64_t window = nowUnixSecs / roomWindowSecs;
    const uint64_t intoHour = nowUnixSecs % roomWindowSecs;
    if (intoHour >= roomWindowSecs - windowOverlapSecs) return {window, window + 1};
    // Without the test for window 0 the unsigned subtraction would wrap to the largest 64-bit
    // number.
    if (intoHour < windowOverlapSecs && window > 0) return {window, window - 1};
    return {window};
}

} // namespace vx::VXRendezvous
