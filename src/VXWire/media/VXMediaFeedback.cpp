/*
 * Encodes and parses the device's feedback datagrams. Resend requests and reference
 * acknowledgements are little-endian lists counted by their second byte, while the statistics
 * report is a protobuf message behind its kind byte. The two list encoders cut what exceeds their
 * limits, and their parsers refuse a datagram that ends before what it announces.
 */
#include "VXWire/media/VXMediaFeedback.h"

#include <algorithm>

#include "VXWire/frame/Proto.h"

namespace vx {

Bytes VXMediaNack::encode() const {
    Bytes out;
    out.reserve(maxEncodedLength);
    out.push_back(kind);
    out.push_back(0);
    uint8_t count = 0;
    for (const Entry& entry : entries) {
        if (count == 255) break;
        // What is written is always even, so a 6-byte whole-frame entry accepted here (at most
        // 994 bytes before it) still ends within the limit.
        const size_t written = out.size();
        if (written > maxEncodedLength - 5) break;
        // An entry takes 6 bytes plus 2 per index: after 900 bytes, (1000 - 6 - 900) / 2 = 47
        // indices fit. The condition keeps the unsigned subtraction from wrapping.
        const size_t room =
            written <= maxEncodedLength - 6 ? (maxEncodedLength - 6 - written) / 2 : 0;
        const size_t take = std::min(room, entry.indices.size());
        // An entry without indices asks for the whole frame, so one whose indices all fail to fit
        // must be left out, not written empty.
        if (!entry.indices.empty() && take == 0) break;
        const size_t at = out.size();
        out.resize(at + 6 + 2 * take);
        uint8_t* p = out.data() + at;
        storeLE32(p, entry.frameID);
        storeLE16(p + 4, uint16_t(take));
        for (size_t i = 0; i < take; ++i)
            storeLE16(p + 6 + 2 * i, entry.indices[i]);
        ++count;
    }
    // Filled in last, because the loop may stop before the final entry.
    out[1] = count;
    return out;
}

std::optional<VXMediaNack> VXMediaNack::parse(ByteSpan datagram) {
    if (datagram.size() < 2 || datagram[0] != kind) return std::nullopt;
    ByteReader r(datagram.subspan(2));
    VXMediaNack nack;
    nack.entries.resize(datagram[1]);
    for (Entry& entry : nack.entries) {
        auto frameID = r.u32le();
        auto count = r.u16le();
        if (!frameID || !count) return std::nullopt;
        // The indices are taken as one block, so a count running past the end is refused before
        // entry.indices is resized for it.
        auto raw = r.bytes(size_t(*count) * 2);
        if (!raw) return std::nullopt;
        entry.frameID = *frameID;
        entry.indices.resize(*count);
        for (size_t i = 0; i < *count; ++i)
            entry.indices[i] = loadLE16(raw->data() + 2 * i);
    }
    return nack;
}

namespace {

// The report's fields in protobuf field-number order (1...13).
constexpr std::array<uint32_t VXReceiverReport::*, 13> reportFields{
    &VXReceiverReport::streamID,         &VXReceiverReport::framesDecoded,
    &VXReceiverReport::framesDropped,    &VXReceiverReport::packetsLost,
    &VXReceiverReport::jitterUs,         &VXReceiverReport::decodeP95Us,
    &VXReceiverReport::presentP95Us,     &VXReceiverReport::estimatedBandwidthKbps,
    &VXReceiverReport::lastFrameID,      &VXReceiverReport::packetsReceived,
    &VXReceiverReport::packetsRecovered, &VXReceiverReport::queueDelayUs,
    &VXReceiverReport::packetsDelayed,
};

} // namespace

Bytes VXReceiverReport::encode() const {
    ProtoWriter w;
    // Table position i stands for field number i + 1 here and in parse(), so reordering the table
    // changes the wire format.
    for (size_t i = 0; i < reportFields.size(); ++i)
        w.uint(int64_t(i + 1), this->*reportFields[i]);
    const Bytes& body = w.bytes();
    Bytes out;
    out.reserve(1 + body.size());
    out.push_back(kind);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<VXReceiverReport> VXReceiverReport::parse(ByteSpan datagram) {
    if (datagram.empty() || datagram[0] != kind) return std::nullopt;
    auto message = ProtoMessage::parse(datagram.subspan(1));
    if (!message) return std::nullopt;
    VXReceiverReport report;
    for (size_t i = 0; i < reportFields.size(); ++i)
        report.*reportFields[i] = uint32_t(message->uint(int64_t(i + 1)));
    return report;
}

Bytes VXLtrAck::encode() const {
    // Identifiers past the 32nd are dropped, so 40 held frames give 2 + 4 x 32 = 130 bytes.
    const size_t n = std::min(frameIDs.size(), maxFrames);
    Bytes out(2 + 4 * n);
    out[0] = kind;
    out[1] = uint8_t(n);
    for (size_t i = 0; i < n; ++i)
        storeLE32(out.data() + 2 + 4 * i, frameIDs[i]);
    return out;
}

std::optional<VXLtrAck> VXLtrAck::parse(ByteSpan datagram) {
    if (datagram.size() < 2 || datagram[0] != kind) return std::nullopt;
    const size_t n = datagram[1];
    // Three identifiers need 14 bytes; a longer datagram is accepted and its extra bytes ignored.
    if (datagram.size() < 2 + 4 * n) return std::nullopt;
    VXLtrAck ack;
    ack.frameIDs.resize(n);
    for (size_t i = 0; i < n; ++i)
        ack.frameIDs[i] = loadLE32(datagram.data() + 2 + 4 * i);
    return ack;
}

} // namespace vx
