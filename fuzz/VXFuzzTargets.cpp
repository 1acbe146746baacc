/*
 * Feeds arbitrary bytes to the program's decoders and checks promises about what they accept, such
 * as re-encoding to the same value or staying within a limit. The table at the end pairs a check
 * with a function that builds starting inputs for it, and callers reach it through targets or
 * find. A check returns false for input it does not count as accepted, while a broken promise goes
 * through require, stable or canonical and aborts the process. The checks keep no state of their
 * own between inputs, except that the settings check reuses one folder for the life of the
 * process.
 */
#include "fuzz/VXFuzzTargets.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXHostKit/access/DeviceRegistryFile.h"
#include "VXHostKit/access/HostPairingService.h"
#include "VXHostKit/services/AccessDuration.h"
#include "VXHostKit/services/HostUpdate.h"
#include "VXHostKit/services/TailnetInfo.h"
#include "VXHostKit/streaming/VXClientStats.h"
#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXPeerScope.h"
#include "VXLink/VXWebRTCSignal.h"
#include "VXProtocol/VXLinkProfile.h"
#include "VXProtocol/VXTraceRecord.h"
#include "VXWire/delta/VXCacheMiss.h"
#include "VXWire/delta/VXDeltaApplier.h"
#include "VXWire/delta/VXDeltaFeedback.h"
#include "VXWire/delta/VXDeltaFrame.h"
#include "VXWire/delta/VXTileBloom.h"
#include "VXWire/frame/Proto.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"
#include "VXWire/input/VXPointerEvent.h"
#include "VXWire/input/VXSystemGesture.h"
#include "VXWire/media/AnnexB.h"
#include "VXWire/media/VXAudioPacket.h"
#include "VXWire/media/VXCursorShape.h"
#include "VXWire/media/VXCursorState.h"
#include "VXWire/media/VXFocusFrame.h"
#include "VXWire/media/VXFocusHint.h"
#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/media/VXMediaFeedback.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/media/VXMediaPacketizer.h"
#include "VXWire/media/VXMediaReassembler.h"
#include "VXWire/pairing/VXPairingQRBody.h"
#include "VXWire/pairing/VXPairingQRText.h"
#include "VXWire/pairing/VXPairingStep.h"
#include "VXWire/records/VXClipboardItem.h"
#include "VXWire/records/VXFiles.h"
#include "VXWire/records/VXHostRouteList.h"
#include "VXWire/records/VXSemanticSnapshot.h"
#include "VXWire/records/VXWake.h"
#include "VXWire/rendezvous/VXAgentProtocol.h"
#include "VXWire/rendezvous/VXRendezvous.h"
#include "VXWire/rendezvous/VXRendezvousGrant.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "VXWire/session/VXClockSync.h"
#include "VXWire/session/VXEnvelope.h"
#include "VXWire/session/VXQuicFlow.h"
#include "VXWire/session/VXSessionToken.h"
#include "apps/vx-host-menu/model/SettingsFile.h"
#include "base/Base64.h"
#include "base/Base64Url.h"
#include "platform/compression/Lz4.h"
#include "platform/compression/Lzfse.h"
#include "platform/websocket/WebSocketClient.h"

namespace vx::fuzz {
namespace {

// ---- Helpers ----

[[noreturn]] void broken(std::string_view what) {
    // A string_view need not end in a zero byte, so its length is passed as the precision of the
    // format.
    std::fprintf(stderr, "fuzz: broken promise: %.*s\n", int(what.size()), what.data());
    // Aborting is what makes a broken promise visible: libFuzzer treats the signal as a crash and
    // keeps the input that caused it. An ordinary return would count as a normal run.
    std::abort();
}

// Works in release builds too, unlike assert, which disappears when NDEBUG is defined. The text is
// the only clue printed about which promise failed, so it should be specific to the call.
void require(bool ok, std::string_view what) {
    if (!ok) broken(what);
}

// Borrows the bytes without copying them, so the view is valid only while the span's memory is.
// Nothing checks that the bytes are UTF-8 or free of zeros.
std::string_view text(ByteSpan b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Deterministic filler: the same length and seed give the same bytes, which lets a seed and its
// check build equal keys separately. Bits 16 to 23 of the state are used because the low bits of
// such a generator repeat after very few steps. With seed 1 the first state is 0x41C67EA6 and the
// first byte 0xC6.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed;
    for (auto& v : b) {
        x = x * 1103515245 + 12345;
        v = uint8_t(x >> 16);
    }
    return b;
}

// Inputs that carry several messages, or a sequence of operations, are cut into pieces: a length
// byte, then that many bytes (fewer at the end of the input).
class Pieces {
public:
    // Holds a view only, so the input must outlive this object and the pieces taken from it.
    explicit Pieces(ByteSpan input) : rest_(input) {}
    std::optional<ByteSpan> next() {
        if (rest_.empty()) return std::nullopt;
        // The length byte is cut to what is left, so no input is malformed. For the bytes 3, 65,
        // 66 the length becomes min(3, 2) = 2, the piece is 65, 66 and the next call returns
        // nothing. The subtraction cannot wrap, because the empty case has already returned. A
        // zero length byte gives an empty piece, not the end.
        const size_t n = std::min<size_t>(rest_[0], rest_.size() - 1);
        ByteSpan piece = rest_.subspan(1, n);
        rest_ = rest_.subspan(1 + n);
        return piece;
    }

private:
    ByteSpan rest_;
};

// The inverse of Pieces, used to build seeds. A part longer than 255 bytes is cut to its first
// 255, since its length has to fit one byte; such a part would no longer decode as the whole
// message.
Bytes pieces(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.push_back(uint8_t(std::min<size_t>(p.size(), 255)));
        out.insert(out.end(), p.begin(),
                   p.begin() + std::ptrdiff_t(std::min<size_t>(p.size(), 255)));
    }
    return out;
}

// A decoded value survives its own encoding: what the parser accepted, the encoder writes so
// that the parser reads the same value back.
template <typename T, typename Parse>
void stable(const T& value, const Bytes& encoded, Parse parse, std::string_view what) {
    // Compares values and not bytes, so a parser that accepts several spellings of one value still
    // passes. The parser must return something with has_value whose content compares with T;
    // callers with nested results flatten them first.
    auto back = parse(encoded);
    require(back.has_value() && *back == value, what);
}

// A weaker promise for the pairing records, whose reading normalises: an entry of the wrong wire
// type reads as an empty text that writing leaves out, and byte limits are checked on the wire
// bytes before invalid UTF-8 becomes U+FFFD (three bytes each), so a text can outgrow its limit
// and its re-encoding is refused. The encoding of what was read must then be a fixed point:
// reading it and writing it again changes nothing.
template <typename Encode, typename Parse>
void canonical(const Bytes& encoded, Encode encode, Parse parse, std::string_view what) {
    // A refusal on the second reading is allowed and ends the check. Otherwise the second encoding
    // must equal the first byte for byte, which is stricter than comparing the values.
    auto back = parse(encoded);
    if (back) require(encode(*back) == encoded, what);
}

// ---- Stream frames ----

bool frameDecoder(ByteSpan in) {
    // The first byte is read as a setting just below, so an empty input has to leave before that.
    if (in.empty()) return false;
    // The first byte chooses the size of each read (0: everything at once).
    const size_t step = in[0];
    // Everything after the step byte is the stream itself.
    ByteSpan rest = in.subspan(1);
    // A small limit keeps memory low and lets short inputs reach both sides of it.
    constexpr uint32_t maxPayload = 4096;
    VXFrameDecoder decoder(maxPayload);
    bool any = false;
    // The body runs once even when nothing follows the step byte, so the decoder also meets an
    // empty append.
    do {
        // With a step of 3 and eight bytes left, the appends are 3, 3 and 2 bytes long, so headers
        // and payloads get split at varying places.
        const size_t take = step == 0 ? rest.size() : std::min(step, rest.size());
        decoder.append(rest.first(take));
        rest = rest.subspan(take);
        for (;;) {
            auto frame = decoder.next();
            // Three outcomes are told apart here: an error ends the whole input, an empty optional
            // means more bytes are needed, and a value is a complete frame. Frames decoded before
            // an error still count as accepted.
            if (!frame) return any; // a broken stream ends the connection
            if (!*frame) break;
            any = true;
            require((*frame)->payload.size() <= maxPayload, "frame payload within the limit");
            // A second decoder is needed because the first may still hold bytes of the following
            // frame, which would mix with the re-encoded one.
            VXFrameDecoder again(maxPayload);
            again.append((*frame)->encode());
            auto back = again.next();
            require(back && *back && **back == **frame, "frame re-encodes to itself");
        }
    } while (!rest.empty());
    return any;
}

// The same two frames are wrapped twice: after a leading 0 they arrive in a single append, after a
// leading 3 they arrive three bytes at a time.
std::vector<Bytes> frameSeeds() {
    Bytes two = VXFrame(VXChannel::rpc, 1, bytes("hello")).encode();
    Bytes b = VXFrame(VXChannel::agents, 7, pattern(40, 1), 1).encode();
    two.insert(two.end(), b.begin(), b.end());
    Bytes whole{0};
    whole.insert(whole.end(), two.begin(), two.end());
    Bytes trickle{3};
    trickle.insert(trickle.end(), two.begin(), two.end());
    return {whole, trickle};
}

// ---- Protobuf ----

void walk(const ProtoMessage& m, int depth) {
    // Reads the values in several ways without checking the results: here the calls only have to
    // return. A length-delimited value does not say whether it holds text, a nested message or
    // packed numbers, so all these readings are tried.
    for (const auto& [field, value] : m.fields) {
        (void)value.string();
        (void)m.sub(field);
        // The depth limit bounds the recursion. The outer message is depth 0, so messages down to
        // depth 8 are walked, and the values found there are not opened further.
        if (depth < 8 && value.kind() == ProtoValue::Kind::bytes) {
            if (auto nested = ProtoMessage::parse(value.data())) walk(*nested, depth + 1);
            (void)ProtoMessage::packedVarints(value.data());
        }
    }
}

bool proto(ByteSpan in) {
    (void)ProtoMessage::packedVarints(in);
    auto m = ProtoMessage::parse(in);
    // Only a message that parsed as a whole is walked; the packed reading above is tried on any
    // input.
    if (m) walk(*m, 0);
    return m.has_value();
}

std::vector<Bytes> protoSeeds() {
    ProtoWriter w;
    w.uint(1, 150);
    w.string(2, "texto");
    w.message(3, [](ProtoWriter& n) {
        n.uint(1, 1);
        n.bytes(2, Bytes{1, 2, 3});
    });
    // All 64 bits set gives the longest varint, ten bytes.
    w.uint(4, ~uint64_t(0));
    // Written by hand to give the other two wire types a start. A protobuf tag is the field number
    // times 8 plus the wire type, so 0x2D is 5 × 8 + 5 and 0x31 is 6 × 8 + 1.
    Bytes fixed{0x2D, 1, 2, 3, 4, 0x31, 1, 2, 3, 4, 5, 6, 7, 8}; // fields 5 (fixed32), 6 (fixed64)
    return {w.take(), fixed};
}

// ---- Session envelope ----

bool envelope(ByteSpan in) {
    auto e = VXEnvelope::parse(in);
    if (!e) return false;
    const Bytes again = e->encode();
    // The four-iterator form of std::equal also compares lengths. An envelope that parsed with
    // unread bytes at its end, or from a second spelling of the same value, would therefore fail
    // here.
    require(std::equal(again.begin(), again.end(), in.begin(), in.end()),
            "envelope re-encodes to its bytes");
    return true;
}

std::vector<Bytes> envelopeSeeds() {
    return {VXEnvelope(0x1122334455667788, 3, VXLogicalChannel::control, VXPayloadType::controlRpc,
                       9, 123456, bytes("payload"), VXEnvelopeFlag::ackRequested)
                .encode(),
            VXEnvelope(1, 1, VXLogicalChannel::control, VXPayloadType::controlClock, 0, 0, {})
                .encode()};
}

// ---- Media datagrams and feedback ----

bool mediaHeader(ByteSpan in) {
    auto h = VXMediaHeader::parse(in);
    if (!h) return false;
    const Bytes again = h->encode();
    // Three iterators compare only as many bytes as the header encodes to, because a datagram goes
    // on with its payload after the header. The envelope check above compares whole inputs
    // instead.
    require(std::equal(again.begin(), again.end(), in.begin()), "media header re-encodes");
    // One index runs over data and parity packets, data first. With 3 data and 2 parity packets
    // the valid indices are 0 to 4.
    require(h->packetIndex < uint32_t(h->packetCount) + h->fecCount, "index within frame");
    return true;
}

std::vector<Bytes> mediaHeaderSeeds() {
    std::vector<Bytes> out;
    auto packets =
        VXMediaPacketizer::packetize(0, 7, 1000, VXMediaHeader::keyframe, pattern(100, 2), 60);
    // Adds parity packets after the data packets, so the seeds cover headers of both kinds.
    VXMediaFEC::protect(*packets, 2);
    for (ByteSpan d : *packets)
        out.emplace_back(d.begin(), d.end());
    return out;
}

// The formats are tried one after another on the same bytes, and a match does not stop the later
// ones. Where encoding may shorten a message the check asks for a prefix; the receiver report has
// to survive whole.
bool mediaFeedback(ByteSpan in) {
    bool any = false;
    if (auto nack = VXMediaNack::parse(in)) {
        any = true;
        // Encoding keeps whole entries in order and cuts the rest to fit 1000 bytes.
        const Bytes e = nack->encode();
        require(e.size() <= VXMediaNack::maxEncodedLength, "NACK within 1000 bytes");
        auto back = VXMediaNack::parse(e);
        // Encoding may leave entries out to meet its size limit, so the copy can be shorter than
        // the original but not longer. That also makes it valid to index the original with
        // positions of the copy in the loop below.
        require(back && back->entries.size() <= nack->entries.size(), "NACK cut re-reads");
        for (size_t i = 0; back && i < back->entries.size(); ++i) {
            const auto& a = back->entries[i];
            const auto& b = nack->entries[i];
            // A frame's list of indices may itself be cut, so its length may shrink, but the
            // indices that remain must be the first ones in their original order.
            require(a.frameID == b.frameID && a.indices.size() <= b.indices.size() &&
                        std::equal(a.indices.begin(), a.indices.end(), b.indices.begin()),
                    "NACK cut keeps a prefix");
        }
    }
    if (auto report = VXReceiverReport::parse(in)) {
        any = true;
        stable(*report, report->encode(), VXReceiverReport::parse, "receiver report");
    }
    if (auto ack = VXLtrAck::parse(in)) {
        any = true;
        auto back = VXLtrAck::parse(ack->encode());
        // Encoding drops identifiers past maxFrames, so full equality would fail for a longer
        // list. The expected count is the smaller of the two, and the identifiers kept must be the
        // leading ones.
        const size_t kept = std::min(ack->frameIDs.size(), VXLtrAck::maxFrames);
        require(back && back->frameIDs.size() == kept &&
                    std::equal(back->frameIDs.begin(), back->frameIDs.end(), ack->frameIDs.begin()),
                "LTR ack keeps its first 32");
    }
    return VXRadioPing::matches(in) || any;
}

// One seed for each format the check tries. The NACK includes a frame with no indices, and the
// report carries the largest 32-bit frame number.
std::vector<Bytes> mediaFeedbackSeeds() {
    VXReceiverReport report;
    report.jitterUs = 300;
    report.packetsReceived = 123456;
    report.lastFrameID = 0xFFFFFFFF;
    return {VXMediaNack{{{5, {1, 2, 3}}, {6, {}}}}.encode(), report.encode(),
            VXLtrAck{{1, 2, 3}}.encode(),
            Bytes(VXRadioPing::bytes.begin(), VXRadioPing::bytes.end())};
}

// The same bytes are offered to both parsers, and accepting either is enough. What one accepts has
// to survive its own encoder, whatever the other made of it.
bool deltaFeedback(ByteSpan in) {
    auto ack = VXDeltaAck::parse(in);
    if (ack) stable(*ack, ack->encode(), VXDeltaAck::parse, "delta ack");
    auto nack = VXRegionNack::parse(in);
    if (nack) stable(*nack, nack->encode(), VXRegionNack::parse, "region NACK");
    return ack || nack;
}

std::vector<Bytes> deltaFeedbackSeeds() {
    return {
        VXDeltaAck{true, 9, 100, 2}.encode(),
        VXRegionNack{false, 8, 9, {VXPixelRect{0, 0, 64, 32}, VXPixelRect{64, 64, 2, 2}}}.encode()};
}

bool cacheMiss(ByteSpan in) {
    auto miss = VXCacheMiss::parse(in);
    if (!miss) return false;
    auto again = miss->encode();
    // Encoding can refuse, hence the test of the result before the comparison. For a message that
    // has just been parsed, a refusal is itself a broken promise.
    require(again && std::equal(again->begin(), again->end(), in.begin(), in.end()),
            "cache miss re-encodes to its bytes");
    return true;
}

std::vector<Bytes> cacheMissSeeds() {
    // The optionals are dereferenced unchecked, here and in other seed functions. That is valid
    // only while the literal arguments remain acceptable to the functions called, so keep this in
    // mind when changing a seed.
    VXCacheMiss miss{3, {*VXTileKey::make(pattern(16, 3)), *VXTileKey::make(pattern(16, 4))}};
    return {*miss.encode()};
}

bool tileInventory(ByteSpan in) {
    // This parser returns an inventory for any input and shows refusal by leaving the filter
    // empty, so the filter's presence is the result.
    VXTileInventory inventory = VXTileInventory::parse(in);
    // The lookup uses the key that the seed inserted, built from the same length and seed number,
    // so the unmodified seed takes the path of a hit. The answer is ignored because altered filter
    // bits can give either one.
    if (inventory.bloom) (void)inventory.bloom->mayContain(*VXTileKey::make(pattern(16, 5)));
    return inventory.bloom.has_value();
}

std::vector<Bytes> tileInventorySeeds() {
    VXTileBloom bloom = VXTileBloom::forEntries(10);
    bloom.insert(*VXTileKey::make(pattern(16, 5)));
    return {VXTileInventory::body(bloom, 10, 64)};
}

// ---- Pointer, cursor, focus ----

bool pointer(ByteSpan in) {
    // Decoded events are gathered across all pieces so that coalescing sees a sequence. Pieces
    // that do not parse are skipped and do not end the input.
    std::vector<VXPointerEvent> events;
    Pieces p(in);
    while (auto piece = p.next()) {
        if (auto e = VXPointerEvent::parse(*piece)) {
            stable(*e, e->encode(), VXPointerEvent::parse, "pointer event");
            events.push_back(*e);
        }
    }
    // Only the count is checked here: merging may shorten the list or leave it as it is. The call
    // is also made for an empty list.
    require(vxCoalesce(events).size() <= events.size(), "coalescing never adds events");
    return !events.empty();
}

std::vector<Bytes> pointerSeeds() {
    VXPointerEvent move{.kind = VXPointerEvent::Kind::moveAbs, .seq = 1, .x = 100, .y = 200};
    VXPointerEvent scroll{.kind = VXPointerEvent::Kind::scroll, .seq = 2, .dx = -3, .dy = 5};
    VXPointerEvent rel{.kind = VXPointerEvent::Kind::moveRel, .buttons = 1, .seq = 3, .dx = 7};
    // Putting three kinds of event in one input gives the coalescing step unlike neighbours from
    // the start.
    return {pieces({move.encode(), scroll.encode(), rel.encode()})};
}

bool cursor(ByteSpan in) {
    auto state = VXCursorState::parse(in);
    if (state) stable(*state, state->encode(), VXCursorState::parse, "cursor state");
    auto shape = VXCursorShape::parse(in);
    // A shape has no plain encoding in this check: the full RPC answer is the form that both the
    // parser and the encoder use.
    if (shape) stable(*shape, shape->rpcResponse(), VXCursorShape::parse, "cursor shape");
    return state || shape;
}

std::vector<Bytes> cursorSeeds() {
    VXCursorState state{
        .visible = true, .seq = 9, .x = 1000, .y = 2000, .shapeID = 4, .tHostUs = 99};
    auto shape = VXCursorShape::make(4, 2, 2, 1, 1, pattern(16, 6), 2);
    return {state.encode(), shape->rpcResponse()};
}

bool focus(ByteSpan in) {
    auto hint = VXFocusHint::parse(in);
    if (hint) stable(*hint, hint->encode(), VXFocusHint::parse, "focus hint");
    auto frame = VXFocusFrame::parse(in);
    if (frame) stable(*frame, frame->encode(), VXFocusFrame::parse, "focus frame");
    return hint || frame;
}

std::vector<Bytes> focusSeeds() {
    VXFocusHint hint{.reason = VXFocusHint::Reason::touch, .seq = 3, .rect = {1, 2, 300, 400}};
    VXFocusFrame frame{.key = true,
                       .codec = VXFocusFrame::Codec::jpeg,
                       .rect = {5, 6, 7, 8},
                       .image = pattern(50, 7)};
    return {hint.encode(), frame.encode()};
}

// ---- H.264 and audio ----

bool annexB(ByteSpan in) {
    // The units returned are views into the input, not copies, which is why their addresses can be
    // compared with its bounds.
    const auto units = AnnexB::split(in);
    for (ByteSpan unit : units)
        require(unit.data() >= in.data() && unit.data() + unit.size() <= in.data() + in.size(),
                "units lie within the stream");
    // The first byte chooses the size of the length fields, from 0 to 5, so the reader also meets
    // sizes that AVCC does not use. The test for empty input comes first because both in[0] and
    // subspan(1) need at least one byte.
    const bool converted = !in.empty() && !AnnexB::fromAVCC(in.subspan(1), in[0] % 6).empty();
    return !units.empty() || converted;
}

std::vector<Bytes> annexBSeeds() {
    Bytes stream{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6};
    // The leading 4 selects four-byte lengths (4 % 6 = 4). Then come a unit of length 3 with its
    // three bytes and a unit of length 2 with its two.
    Bytes avcc{4, 0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x65, 9};
    return {stream, avcc};
}

bool audio(ByteSpan in) {
    auto p = VXAudioPacket::parse(in);
    if (!p) return false;
    auto again = p->encode();
    // An encoder may refuse a packet, but not one that the parser has just produced. This has to
    // hold before the result is dereferenced in the next step.
    require(again.has_value(), "audio packet encodes");
    stable(*p, *again, VXAudioPacket::parse, "audio packet");
    return true;
}

std::vector<Bytes> audioSeeds() {
    VXAudioPacket p;
    p.frames = 480;
    p.payload = pattern(120, 8);
    return {*p.encode()};
}

// ---- Input ----

bool criticalInput(ByteSpan in) {
    // Becomes true inside the conditions below: the assignment comes last in each chain, so it
    // runs only after the decoder has returned an actual value.
    bool any = false;
    if (auto e = VXCriticalEvent::decode(in); e && *e && (any = true))
        stable(
            **e, (*e)->encode(),
            [](ByteSpan b) {
                // Decoding gives two layers: the outer one fails on malformed bytes, and the inner
                // one can be empty without an error. The comparison needs a single layer, so both
                // cases become an empty optional.
                auto d = VXCriticalEvent::decode(b);
                return d && *d ? *d : std::nullopt;
            },
            "critical event");
    if (auto i = VXCriticalInput::decode(in); i && *i && (any = true))
        stable(
            **i, (*i)->encode(),
            [](ByteSpan b) {
                // Flattens the two layers as for the critical event above, so that an error and an
                // empty result both fail the round trip.
                auto d = VXCriticalInput::decode(b);
                return d && *d ? *d : std::nullopt;
            },
            "critical input");
    if (auto ack = VXInputAck::parse(in)) {
        stable(*ack, ack->encode(), VXInputAck::parse, "input ack");
        any = true;
    }
    return any;
}

// Four events built from different inputs (key, button, text and release of everything) and one
// acknowledgement, so that more than one of the decoders tried has a valid start.
std::vector<Bytes> criticalInputSeeds() {
    VXInputAck ack{
        .highestContiguousSeq = 4,
        .events = {{11, VXInputAckStatus::applied, 100}, {12, VXInputAckStatus::duplicate, 0}},
        .pointerSeq = 5,
        .pointerX = 640,
        .pointerY = 480,
        .tHostUs = 1234,
        .displayWidthPt = 1440,
        .displayHeightPt = 900};
    return {VXCriticalEvent(VXCriticalInput::key(1, 4, true, VXModifiers::shiftBit, 77), 11, 500)
                .encode(),
            VXCriticalEvent(VXCriticalInput::button(2, 1, false, 1, 10, 20, 78), 12).encode(),
            VXCriticalEvent(VXCriticalInput::text(3, "olá"), 13).encode(),
            VXCriticalEvent(VXCriticalInput::releaseAll(4)).encode(), ack.encode()};
}

// ---- Region deltas ----

bool deltaFrame(ByteSpan in) {
    // The frame must give back exactly its input bytes. Then its regions are decoded one by one,
    // and finally the frame is offered to an applier as a receiver would do.
    auto frame = VXDeltaFrame::parse(in);
    if (!frame) return false;
    const Bytes again = frame->encode();
    require(std::equal(again.begin(), again.end(), in.begin(), in.end()),
            "delta frame re-encodes to its bytes");
    for (const VXDeltaRegion& region : frame->regions) {
        (void)region.copySource();
        // A region that cannot be decoded is no failure. If it decodes, its size must be that of
        // NV12: one luma byte per pixel, then two chroma bytes for each 2 × 2 block, with odd
        // sides rounded up. An 8 × 8 region takes 64 + 2 × 4 × 4 = 96 bytes, and a 5 × 3 one takes
        // 15 + 2 × 3 × 2 = 27.
        if (auto nv12 = region.decodedNV12())
            require(int64_t(nv12->size()) ==
                        region.rect.width * region.rect.height +
                            2 * ((region.rect.width + 1) / 2) * ((region.rect.height + 1) / 2),
                    "decoded region has the rectangle's size");
    }
    VXDeltaApplier applier;
    // Telling the applier that the frame's own base is on display, at the frame's own size, keeps
    // a mismatch there from hiding the rest of the decision.
    applier.videoDisplayed(frame->baseFrameID, frame->width, frame->height);
    // A frame is reported as applied only after the applier has agreed to it; the acknowledgement
    // below is requested in either case.
    if (applier.decide(*frame) == VXDeltaApplier::Decision::apply) applier.applied(*frame);
    (void)applier.ack();
    return true;
}

std::vector<Bytes> deltaFrameSeeds() {
    VXDeltaFrame frame;
    frame.flags = VXDeltaFrame::Flag::chainStart;
    frame.frameID = 2;
    frame.baseFrameID = 1;
    frame.captureTsUs = 5000;
    frame.width = 128;
    frame.height = 64;
    frame.tileSize = 64;
    // One value throughout, 16 × 16 × 3 / 2 = 384 bytes of NV12, which compresses very well. The
    // raw region further down uses patterned bytes instead, 96 of them for 8 × 8 pixels.
    Bytes flat(16 * 16 * 3 / 2, 0x80);
    frame.regions = {VXDeltaRegion::copy({64, 0, 16, 16}, 0, 0),
                     VXDeltaRegion({0, 0, 16, 16}, flat, VXDeltaCodec::lz4),
                     VXDeltaRegion({16, 0, 16, 16}, flat, VXDeltaCodec::lzfse),
                     VXDeltaRegion({32, 0, 8, 8}, pattern(96, 9), VXDeltaCodec::raw)};
    return {frame.encode()};
}

// ---- Pairing ----

bool pairing(ByteSpan in) {
    // A parsed answer is a pair of request number and step. It is held to the weaker promise of
    // canonical, because reading a step may normalise its texts.
    auto response = VXRpc::parsePairingResponse(in);
    if (response)
        canonical(
            VXRpc::pairingResponse(response->first, response->second),
            [](const auto& r) { return VXRpc::pairingResponse(r.first, r.second); },
            VXRpc::parsePairingResponse, "pairing response");
    // The same bytes are also read as a bare step without the RPC answer around it, so a mutation
    // that spoils the outer message can still reach the step reader.
    auto m = ProtoMessage::parse(in);
    return (m && VXPairingStep::read(*m)) || response;
}

std::vector<Bytes> pairingSeeds() {
    // The status seed fills in the optional-looking texts and numbers as well, which gives
    // mutations more fields to work on.
    VXPairingStatus status;
    status.state = VXPairingState::approved;
    status.capabilities = {"view_screen", "control_input"};
    status.hostName = "estação";
    status.message = "ok";
    status.accessExpiresUnix = 1'700'000'000;
    status.sessions = 2;
    status.profile = "full";
    return {VXRpc::pairingResponse(1, VXPairingStep::commit(pattern(32, 10))),
            VXRpc::pairingResponse(2, VXPairingStep::hostNonce(pattern(32, 11))),
            VXRpc::pairingResponse(3, VXPairingStep::confirm(true)),
            VXRpc::pairingResponse(4, VXPairingStep::status(status)),
            VXRpc::pairingResponse(5, VXPairingStep::qr(pattern(16, 12), {"view_screen"})),
            VXRpc::pairingRequest(6, VXPairingStep::deviceNonce(pattern(32, 13)))};
}

Bytes qrBody() {
    Bytes key = pattern(65, 14);
    // Only the first byte is forced to 4; the other 64 stay generator output and are not derived
    // from a private key.
    key[0] = 4;
    return VXPairingQRBody(key, "mesa", {"192.168.1.20", "100.64.0.3"}, 4433, pattern(16, 15),
                           {"view_screen"}, 1'700'000'000, true, 3600, 2)
        .encoded();
}

bool pairingQR(ByteSpan in) {
    // The input is tried both as the text of a QR code and as the binary body inside one. The text
    // is only decoded, while the body must also re-encode to a fixed point.
    const bool decoded = VXPairingQRText::decode(text(in)).has_value();
    auto body = VXPairingQRBody::parse(in);
    if (body)
        canonical(
            body->encoded(), [](const auto& b) { return b.encoded(); }, VXPairingQRBody::parse,
            "pairing QR body");
    return decoded || body;
}

std::vector<Bytes> pairingQRSeeds() {
    // The body appears twice, wrapped in the text form and on its own, so that both readings in
    // the check start from a valid input.
    return {bytes(VXPairingQRText::encode(qrBody(), pattern(70, 16))), qrBody()};
}

// ---- Clipboard ----

bool clipboard(ByteSpan in) {
    (void)VXClipboardItem::parseBody(in);
    auto item = VXClipboardItem::parse(in);
    if (item) stable(*item, item->rpcResponse(), VXClipboardItem::parse, "clipboard item");
    return item.has_value();
}

std::vector<Bytes> clipboardSeeds() {
    Bytes png(VXClipboardItem::pngMagic.begin(), VXClipboardItem::pngMagic.end());
    // Only the opening magic bytes are those of a PNG; the rest, up to 40 bytes, is filled with
    // ones and holds no image.
    png.resize(40, 1);
    return {VXClipboardItem::text("olá mundo", 3).rpcResponse(),
            VXClipboardItem(std::string(VXClipboardItem::mimePNG), png, 4).rpcResponse()};
}

// ---- Rendezvous ----

bool rendezvous(ByteSpan in) {
    auto m = VXRendezvous::Message::parse(in);
    if (m) {
        // A message must return its exact input bytes, unlike the grant below, which is compared
        // by value.
        const Bytes again = m->encode();
        require(std::equal(again.begin(), again.end(), in.begin(), in.end()),
                "rendezvous message re-encodes to its bytes");
    }
    auto data = VXRendezvous::Flow::decode(in);
    // The flow decoder must not hand on an identifier of zero or an empty packet, so code behind
    // it can rely on both without testing again.
    if (data) require(data->flowID >= 1 && !data->packet.empty(), "flow data has an id and bytes");
    auto grant = VXRpc::parseRendezvousGrant(in);
    if (grant)
        stable(*grant, VXRpc::rendezvousGrantResponse(grant->first, grant->second),
               VXRpc::parseRendezvousGrant, "rendezvous grant");
    return m || data || grant;
}

std::vector<Bytes> rendezvousSeeds() {
    using namespace VXRendezvous;
    const auto a = *VXSocketAddress::parse("10.0.0.2:4433");
    const auto b = *VXSocketAddress::parse("[fe80::1]:9");
    Message reg{roomID(pattern(32, 17), 42),
                Packet::register_(Role::host, Mode::rendezvous, 7, {a, b})};
    Message peer{roomID(pattern(32, 17), 42), Packet::peer(Role::client, {b})};
    // The error message keeps a default room identifier, where the two messages before it use one
    // derived from a secret and a number.
    Message error{{}, Packet::error(ErrorCode::roomFull)};
    VXRendezvousGrant grant{pattern(32, 18), "encontro.example:7000", true};
    return {reg.encode(), peer.encode(), error.encode(), *Flow::encode(5, bytes("quic")),
            VXRpc::rendezvousGrantResponse(9, grant)};
}

bool socketAddress(ByteSpan in) {
    auto a = VXSocketAddress::parse(text(in));
    // The address is written back as text and read again. Values are compared, so an input in
    // another valid spelling of the same address passes.
    if (a)
        stable(
            *a, bytes(a->description()), [](ByteSpan b) { return VXSocketAddress::parse(text(b)); },
            "socket address");
    return VXSocketAddress::parseIP(text(in)) || a;
}

std::vector<Bytes> socketAddressSeeds() {
    // The last text has no brackets: as plain IPv6 it is one whole address whose final group is
    // 80, with no port.
    return {bytes("10.0.0.2:4433"), bytes("[fe80::1]:4433"), bytes("::1:80")};
}

// ---- Agents ----

bool agents(ByteSpan in) {
    // Only decoding is exercised, with no round trip. The result has two layers, and an input
    // counts as accepted only if the decode succeeded and also produced a message.
    auto m = VXAgentServerMessage::decode(in);
    return m && *m;
}

std::vector<Bytes> agentsSeeds() {
    // The messages are built by field number. The first and third go into the outer fields 1 and 2
    // respectively: field 1 carries a reply with its number, field 2 an event with a session text.
    ProtoWriter list;
    list.message(1, [](ProtoWriter& r) {
        r.uint(1, 7);
        r.message(10, [](ProtoWriter& l) {
            l.message(1, [](ProtoWriter& s) {
                s.string(1, "agent");
                s.string(4, "sessão");
                s.uint(5, 2);
                s.string(7, "prompt");
            });
        });
    });
    ProtoWriter error;
    error.message(1, [](ProtoWriter& r) {
        r.uint(1, 8);
        r.message(2, [](ProtoWriter& e) {
            e.uint(1, 3);
            e.string(2, "falhou");
        });
    });
    ProtoWriter output;
    output.message(2, [](ProtoWriter& e) {
        e.string(1, "s1");
        e.uint(2, 4);
        e.uint(3, 99);
        e.message(11, [](ProtoWriter& o) {
            o.bytes(1, Bytes{1, 2, 3});
            o.boolean(2, true);
        });
    });
    ProtoWriter approval;
    approval.message(2, [](ProtoWriter& e) {
        e.string(1, "s1");
        e.message(12, [](ProtoWriter& a) {
            a.string(1, "a1");
            a.string(2, "rm -rf build");
        });
    });
    return {list.take(), error.take(), output.take(), approval.take()};
}

// ---- Clock sync ----

bool clockSync(ByteSpan in) {
    // The whole input is first treated as a ping to answer. The loop below then reads the same
    // bytes as a series of pongs, which is a separate use of them.
    const bool answered = VXClockSync::pong(in, 1'000'000).has_value();
    VXClockSync sync(4);
    Pieces p(in);
    uint64_t c3 = 0;
    while (auto piece = p.next()) {
        // The receive time advances by 1000 for every piece, including ones that are refused, so
        // it rises steadily and depends only on the position in the input.
        c3 += 1000;
        (void)sync.receive(*piece, c3);
    }
    // Conversions between the two clocks are tried only once a sample has been accepted.
    if (sync.best()) {
        (void)sync.toClient(5'000'000);
        (void)sync.toHost(5'000'000);
    }
    return answered || sync.best();
}

std::vector<Bytes> clockSyncSeeds() {
    // The two pongs fit the receive times that the check assigns: the ping sent at 500 returns at
    // 1000 and the one sent at 1500 returns at 2000, so each exchange takes 500.
    return {VXClockSync::ping(123), pieces({*VXClockSync::pong(VXClockSync::ping(500), 900),
                                            *VXClockSync::pong(VXClockSync::ping(1500), 1800)})};
}

// ---- Compression ----

// Two bytes of expected length, then the compressed bytes; whatever decodes must compress and
// decode back to itself.
template <auto Decompress, auto Compress> bool codec(ByteSpan in, std::string_view what) {
    if (in.size() < 2) return false;
    // Two bytes limit the expected size to 65535, which also bounds the memory that one input can
    // ask for.
    const size_t expected = loadLE16(in.data());
    auto out = Decompress(in.subspan(2), expected);
    if (!out) return false;
    // Output that is shorter or longer than announced breaks the promise, even though
    // decompression reported success.
    require(out->size() == expected, what);
    // The packed form is not compared with the input, since many compressed streams decode to the
    // same bytes. A compressor that declines is accepted; if it does produce output, that output
    // must restore the data exactly.
    if (auto packed = Compress(*out)) {
        auto back = Decompress(*packed, out->size());
        require(back && *back == *out, what);
    }
    return true;
}

bool lz4(ByteSpan in) {
    return codec<lz4Decompress, lz4Compress>(in, "LZ4 block round trip");
}

bool lzfse(ByteSpan in) {
    return codec<lzfseDecompress, lzfseCompress>(in, "LZFSE stream round trip");
}

// Writes the length low byte first, as codec reads it: 1260 becomes 236, 4, because 4 × 256 + 236
// = 1260. A length above 65535 would lose its upper bits.
Bytes sized(size_t n, const Bytes& packed) {
    Bytes out(2 + packed.size());
    out[0] = uint8_t(n);
    out[1] = uint8_t(n >> 8);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!packed.empty()) std::memcpy(out.data() + 2, packed.data(), packed.size());
    return out;
}

Bytes compressibleText() {
    std::string s;
    // Sixty short phrases that differ only in a digit from 0 to 6, so the text repeats after seven
    // phrases and gives the compressors long matches.
    for (int i = 0; i < 60; ++i)
        s += "região " + std::to_string(i % 7) + " do quadro; ";
    return bytes(s);
}

std::vector<Bytes> lz4Seeds() {
    const Bytes plain = compressibleText();
    return {sized(plain.size(), *lz4Compress(plain))};
}

std::vector<Bytes> lzfseSeeds() {
    const Bytes plain = compressibleText();
    std::vector<Bytes> out;
    // The same text is packed once for each block choice, so that mutations start from more than
    // one stream layout and not just from the one chosen automatically.
    for (LzfseBlocks blocks : {LzfseBlocks::automatic, LzfseBlocks::lzvn, LzfseBlocks::fse}) {
        // The buffer starts at the encoder's upper bound and is then cut to the length the encoder
        // returned.
        Bytes packed(lzfseEncodeBound(plain.size()));
        packed.resize(*lzfseEncode(plain, packed, blocks));
        out.push_back(sized(plain.size(), packed));
    }
    return out;
}

// ---- Link credentials and flows ----

bool deviceCredential(ByteSpan in) {
    return VXDeviceCredentialWire::parse(text(in)).has_value();
}

std::vector<Bytes> deviceCredentialSeeds() {
    Bytes key = pattern(65, 19);
    key[0] = 4;
    // The signer ignores its message and returns fixed bytes, so the seeds need no private key.
    auto signer = [](ByteSpan) -> std::optional<Bytes> { return pattern(71, 20); };
    const Bytes exporter = pattern(32, 21);
    auto dev =
        VXDeviceCredentialWire::encode(VXClientCredential::device(VXDeviceKey(key, false, signer)),
                                       "00000000000000ff.3", exporter);
    auto pair = VXDeviceCredentialWire::encode(
        VXClientCredential::pairing(VXDeviceKey(key, false, signer), "iPhone da Ana"),
        "00000000000000ff.3", exporter);
    return {bytes(*dev), bytes(*pair)};
}

bool quicFlow(ByteSpan in) {
    // This parser returns a result for any input; the presence of a session tells whether it found
    // something useful.
    const bool withSession = VXQuic::parseAuth(in).session.has_value();
    // The channel tag is one byte, so the payload must be exactly one byte shorter than the
    // datagram.
    auto untagged = VXQuic::untag(in);
    if (untagged)
        require(untagged->payload.size() + 1 == in.size(), "untagged payload follows the tag");
    (void)VXQuic::looksLikeFrame(in);
    // The token is parsed from text and rebuilt from its two parts. The rebuilt text has to give
    // the same session and epoch.
    auto parts = VXSessionToken::parse(text(in));
    if (parts)
        stable(
            *parts, bytes(VXSessionToken::make(parts->sessionID, parts->epoch)),
            [](ByteSpan b) { return VXSessionToken::parse(text(b)); }, "session token");
    return withSession || untagged || parts;
}

std::vector<Bytes> quicFlowSeeds() {
    return {VXQuic::authPayload("token", "00000000000000ff.3", VXDatagramRole::video),
            VXQuic::tagged(VXChannel::media, bytes("datagram")), bytes("00000000000000ff.3")};
}

bool systemGestures(ByteSpan in) {
    auto set = parseAnnounce(in);
    if (!set) return false;
    // The encoder takes a list and the parser returns a set, so the set is copied out here.
    // Comparing sets leaves the order in the message out of the promise.
    std::vector<VXSystemGesture> list(set->begin(), set->end());
    stable(*set, announce(list), parseAnnounce, "gesture announcement");
    return true;
}

std::vector<Bytes> systemGesturesSeeds() {
    std::vector<VXSystemGesture> all;
    // Numbers that name no gesture return an empty optional and are skipped. A gesture numbered 16
    // or higher would not enter this seed unless the bound were raised.
    for (uint64_t raw = 0; raw < 16; ++raw)
        if (auto g = vxSystemGesture(raw)) all.push_back(*g);
    return {announce(all)};
}

bool base64(ByteSpan in) {
    auto standard = base64Decode(text(in));
    // Encoding again must give the same text, which rules out ignored blanks and stray bits in the
    // last character. A lenient decoder would read both QQ== and QR== as the letter A, and the
    // second would fail here.
    if (standard) require(base64Encode(*standard) == text(in), "base64 is strict");
    auto url = base64urlDecode(text(in));
    if (url) require(base64urlEncode(*url) == text(in), "base64url is strict");
    return standard || url;
}

std::vector<Bytes> base64Seeds() {
    return {bytes(base64Encode(pattern(20, 22))), bytes(base64urlEncode(pattern(31, 23)))};
}

// ---- Control requests and answers ----

bool rpcRequest(ByteSpan in) {
    (void)VXRpc::parseRequestKeyframe(in);
    // Requests are only parsed, not re-encoded; the result says whether the general request parser
    // took the input.
    return VXRpcRequest::parse(in).has_value();
}

Bytes validMAC() {
    return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
}

std::vector<Bytes> rpcRequestSeeds() {
    const std::vector<std::string> capabilities{"session.envelope.v1", "input.ack.v2"};
    // Request seeds are made with the same encoders that build real requests, so a change in an
    // encoder carries over to the seeds when they are written again.
    VXTileBloom bloom = VXTileBloom::forEntries(4);
    bloom.insert(*VXTileKey::make(pattern(16, 24)));
    return {VXRpc::listDisplays(1),
            VXRpc::selectDisplay(2, 5),
            VXRpc::requestKeyframe(3, 1, true),
            VXRpc::clientCapabilities(4, capabilities, 1, 2),
            VXRpc::tileCacheInventory(5, bloom, 4, 64),
            VXWake::relayRequest(6, validMAC()),
            VXSemanticAction{7, 42, VXSemanticAction::Kind::press}.rpcRequest(8),
            VXClipboardItem::text("colar", 1).rpcRequest(9),
            VXRpc::pairingRequest(10, VXPairingStep::confirm(true)),
            VXRpc::rendezvousGrantRequest(11),
            VXRpc::fileOffer(12, "relatório.pdf", 1000),
            VXRpc::fileGet(13, "relatório.pdf"),
            VXRpc::listFiles(14),
            request(*vxSystemGesture(1), 15)};
}

bool rpcResponse(ByteSpan in) {
    auto ok = VXRpc::parseOk(in);
    auto error = VXRpc::parseError(in);
    // False is passed as the last argument whatever the input held, so this check relies on that
    // flag playing no part in comparing parsed errors.
    if (error)
        stable(*error, VXRpc::errorResponse(error->requestID, error->code, error->message, false),
               VXRpc::parseError, "error answer");
    auto displays = VXRpc::parseListDisplays(in);
    // The parsed list does not carry the request number, so the answer is rebuilt with 0 and only
    // the displays are compared.
    if (displays)
        stable(*displays, VXRpc::listDisplaysResponse(0, *displays), VXRpc::parseListDisplays,
               "display list");
    return ok || error || displays;
}

std::vector<Bytes> rpcResponseSeeds() {
    const VXDisplay displays[] = {{1, "Tela embutida", 2880, 1800, 60, true, true},
                                  {2, "Externa", 1920, 1080, 75, false, true}};
    return {VXRpc::okResponse(1),
            VXRpc::errorResponse(2, VXRpcErrorCode::notFound, "não encontrado", true),
            VXRpc::listDisplaysResponse(3, displays)};
}

// ---- Files, routes, wake, semantic access ----

bool files(ByteSpan in) {
    // Four message formats are tried on the same bytes, and each one that accepts them has to
    // survive its own encoder. Accepting one does not stop the others.
    auto chunk = VXFileChunk::parse(in);
    if (chunk) stable(*chunk, chunk->encode(), VXFileChunk::parse, "file chunk");
    auto listing = VXRpc::parseFileListing(in);
    if (listing)
        stable(*listing,
               VXRpc::fileListingResponse(listing->requestID, listing->entries, listing->folder),
               VXRpc::parseFileListing, "file listing");
    auto accept = VXRpc::parseFileAccept(in);
    if (accept)
        stable(*accept, VXRpc::fileAcceptResponse(accept->first, accept->second),
               VXRpc::parseFileAccept, "file acceptance");
    auto done = VXRpc::parseFileDone(in);
    if (done) stable(*done, VXRpc::fileDoneResponse(*done), VXRpc::parseFileDone, "file done");
    return chunk || listing || accept || done;
}

std::vector<Bytes> filesSeeds() {
    const VXFileEntry entries[] = {{"foto.heic", 123456, 1'700'000'000},
                                   {"notas.txt", 12, 1'700'000'100}};
    // The second chunk starts at 100, where the first one ends, and is marked as the last. Its 32
    // closing bytes are filler and are not computed from the data.
    return {VXFileChunk{7, 0, pattern(100, 25), false, {}}.encode(),
            VXFileChunk{7, 100, pattern(10, 26), true, pattern(32, 27)}.encode(),
            VXRpc::fileListingResponse(1, entries, "Suvo"),
            VXRpc::fileAcceptResponse(2, {9, 1000, "relatório.pdf"}),
            VXRpc::fileDoneResponse({9, "relatório.pdf", ""}),
            VXRpc::fileDoneResponse({10, "grande.bin", "sem espaço"})};
}

bool routesWake(ByteSpan in) {
    auto routes = VXHostRouteList::parse(in);
    if (routes) stable(*routes, routes->rpcResponse(), VXHostRouteList::parse, "route list");
    auto wake = VXWakeInfo::parse(in);
    if (wake) {
        stable(*wake, wake->rpcResponse(), VXWakeInfo::parse, "wake information");
        // Wake information has a second form, JSON, which must restore the same value. Both sides
        // are optionals, so a failed read compares unequal and is caught too.
        require(VXWakeInfo::fromJSON(wake->json()) == wake, "wake information in JSON");
    }
    return routes || wake;
}

std::vector<Bytes> routesWakeSeeds() {
    // The second target has an empty address and a zero, beside a first target with both filled
    // in, so the encoder meets both shapes.
    VXWakeInfo wake{{VXWakeTarget{validMAC(), "eth0", {192, 168, 1, 20}, 24},
                     VXWakeTarget{{0x02, 0x11, 0x22, 0x33, 0x44, 0x56}, "wlan0", {}, 0}},
                    true};
    return {VXHostRouteList{{"192.168.1.20", "bonjour:mesa", "100.64.0.3"}, 4433}.rpcResponse(),
            wake.rpcResponse()};
}

bool semantic(ByteSpan in) {
    auto snapshot = VXSemanticSnapshot::parse(in);
    // The snapshot is compared by value after a trip through the complete RPC answer.
    if (snapshot)
        stable(*snapshot, snapshot->rpcResponse(), VXSemanticSnapshot::parse, "semantic snapshot");
    return snapshot.has_value();
}

std::vector<Bytes> semanticSeeds() {
    VXSemanticSnapshot snapshot{
        3,
        {{1, "button", {100, 200, 3000, 1000}, "Salvar", VXSemanticElement::enabled},
         {2, "static_text", {0, 0, 65535, 500}, "Olá, mundo", 0},
         {3, "secure_field", {5, 5, 10, 10}, "", VXSemanticElement::focused}}};
    return {snapshot.rpcResponse()};
}

// ---- Media reassembly ----

// The first byte sets the reassembler up; then each piece is one operation: its first byte moves
// the clock by (b & 63) × 2 ms and says what to do (b >> 6: 0 or 1 push the rest of the piece as
// a datagram, 2 tick, 3 drop until resync), so loss, reordering, silences and ticks all vary.
bool mediaReassembler(ByteSpan in) {
    if (in.empty()) return false;
    // Bits 0 to 2 give a limit of 2 to 9 frames in flight, and bits 3, 4 and 5 switch one option
    // each. Bit 4 is inverted: setting it turns offChannelAware off. The seed's setup byte 4 gives
    // a limit of 6, lost deltas not skipped, offChannelAware on and deadlines counted from the
    // last packet.
    const uint8_t setup = in[0];
    const int maxInFlight = 2 + (setup & 7);
    VXMediaReassembler r(60'000, 10'000, 3, 5'000, maxInFlight,
                         setup & 32 ? VXMediaReassembler::DeadlineAnchor::firstPacket
                                    : VXMediaReassembler::DeadlineAnchor::lastPacket);
    r.skipLostDeltas = (setup & 8) != 0;
    r.offChannelAware = (setup & 16) == 0;
    std::vector<VXAssembledFrame> frames;
    uint64_t now = 1'000'000;
    Pieces p(in.subspan(1));
    int64_t delivered = 0;
    while (auto piece = p.next()) {
        if (piece->empty()) continue;
        const uint8_t op = (*piece)[0];
        // A single operation moves the clock forward by at most 63 × 2 = 126 ms and never back.
        // The code 0x85 has upper bits 2 and lower bits 5, so it ticks 10 ms later.
        now += uint64_t(op & 63) * 2'000;
        switch (op >> 6) {
        case 2:
            if (auto nack = r.tick(now, frames))
                require(nack->encode().size() <= VXMediaNack::maxEncodedLength, "NACK fits");
            break;
        case 3:
            r.dropUntilResync();
            r.keyframeRequested();
            break;
        default:
            // Both remaining codes, 0 and 1, come here, so half of all operation bytes push a
            // datagram. The piece is not empty, so dropping its first byte is valid, though the
            // datagram left may be empty.
            r.push(piece->subspan(1), now, frames);
        }
        // Checked after every operation and not just at the end, so a breach is caught at the step
        // that causes it. For a limit of 6 frames in flight the bound is 13.
        require(r.framesHeld() <= 2 * size_t(maxInFlight) + 1, "frames held stay bounded");
        delivered += int64_t(frames.size());
        // The buffers are handed back and the list cleared after each operation. Without the
        // clearing, frames already counted would be added to the total again.
        for (VXAssembledFrame& f : frames)
            r.recycle(std::move(f.data));
        frames.clear();
    }
    // The reassembler's own counter must agree with the frames that reached the caller; a frame
    // completed but not handed over, or handed over twice, would show up here.
    require(delivered == r.stats().framesCompleted, "every completed frame is delivered");
    return delivered > 0;
}

std::vector<Bytes> mediaReassemblerSeeds() {
    auto op = [](uint8_t code, ByteSpan datagram) {
        Bytes b{code};
        b.insert(b.end(), datagram.begin(), datagram.end());
        return b;
    };
    std::vector<Bytes> ops;
    // Frame 1 is a keyframe and the next three are deltas that build on it. The first packet of
    // each frame comes 16 ms after the previous operation (code 8), and its other packets follow
    // with no delay.
    for (uint32_t id = 1; id <= 4; ++id) {
        auto packets = VXMediaPacketizer::packetize(
            0, id, id * 16'000, id == 1 ? VXMediaHeader::keyframe : VXMediaHeader::delta,
            pattern(150, id), 60);
        VXMediaFEC::protect(*packets, 2);
        // The second data packet of frame 3 is left out, so the seed already contains a loss for
        // the parity to repair.
        for (size_t i = 0; i < packets->size(); ++i)
            if (id != 3 || i != 1) ops.push_back(op(i == 0 ? 8 : 0, (*packets)[i]));
        ops.push_back(Bytes{0x80 | 5}); // tick 10 ms later
    }
    Bytes out{4};
    for (const Bytes& o : ops) {
        // The size is cast to one byte without the cut that pieces makes, so an operation here
        // must stay within 255 bytes.
        out.push_back(uint8_t(o.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    return {out};
}

// ---- Session traces and link profiles ----

bool traceLine(ByteSpan in) {
    const auto parsed = VXTraceRecord::parseTrace(text(in));
    for (const VXTraceRecord& r : parsed.records) {
        require(r.line().size() <= VXTraceRecord::maxLineBytes, "a record's line within the limit");
        require(VXTraceRecord::parse(r.line()) == r, "a record's line reads back the same");
    }
    // The code below takes the first record, so a trace without any has to leave here.
    if (parsed.records.empty()) return false;
    // A profile allocates per slot, up to ten million of them: at 100 ms slots a trace of a few
    // days' timestamps costs hundreds of megabytes an input and the fuzzer stalls on memset. The
    // slot grows with the trace's span instead, so a profile has a few thousand slots; a span
    // beyond the limit at 100 ms slots still meets the refusal, which comes before any allocation.
    uint64_t last = parsed.records.front().t;
    // Times need not rise from line to line, so the latest is searched for. The search starts from
    // the first record's time, which keeps the subtraction below from wrapping.
    for (const VXTraceRecord& r : parsed.records)
        last = std::max(last, r.t);
    const uint64_t span = last - parsed.records.front().t;
    constexpr uint64_t slot = 100'000;
    // Short traces keep slots of 100 ms. A span of one day, 86,400,000,000 µs, gives
    // 86,400,000,000 / 4096 + 1 = 21,093,751 µs, just under 4096 slots. The added 1 makes up for
    // the division rounding down.
    const uint64_t slotUs =
        span / slot >= VXLinkProfile::maxSlots ? slot : std::max(slot, span / 4096 + 1);
    (void)VXLinkProfile::fromRecords(parsed.records, 300'000, slotUs);
    return true;
}

std::vector<Bytes> traceLineSeeds() {
    using E = VXTraceEvent;
    const std::vector<VXTraceRecord> records{
        {1, E::Start{1, VXTraceSide::client}},     {1000, E::Packet{7, 0, 1180}},
        {2000, E::Lost{8, 2}},                     {3000, E::Nack{8, 2}},
        {4000, E::Rtt{23000}},                     {5000, E::RecoveryReq{9}},
        {6000, E::RecoveryResp{10, true}},         {7000, E::Route{VXTraceRoute::lan, VXTraceRoute::p2p}},
        {8000, E::Permission{VXTracePermission::accessibility, true}},
        {9000, E::Gesture{VXTraceGesture::longPress}}};
    std::string all;
    for (const VXTraceRecord& r : records)
        all += r.line() + "\n";
    // The second seed is a single record with unusual spacing, tabs and a carriage return, which
    // the program's own writer output above does not show.
    return {bytes(all), bytes(" {\t\"t\" : 5 ,\"e\":{ \"k\":\"queue\" , \"depth\": 3 } }\r\n")};
}

bool linkProfile(ByteSpan in) {
    auto profile = VXLinkProfile::fromJSON(text(in));
    if (!profile) return false;
    // Reading must already have refused a profile that cannot be replayed, so the replay below may
    // be created without another test.
    require(!profile->problem(), "a profile read from JSON can be replayed");
    stable(
        *profile, bytes(profile->json()),
        [](ByteSpan b) {
            auto back = VXLinkProfile::fromJSON(text(b));
            return back ? std::optional(*back) : std::nullopt;
        },
        "link profile");
    auto replay = VXLinkReplay::create(*profile, 7);
    require(replay.has_value(), "a readable profile replays");
    // Deliveries fall half a slot apart, plus t, in rising order. With slots of 100,000 µs the
    // times are 0, 50,001, 100,002 and so on up to 350,007, and the last four lie within the
    // seed's outage.
    for (uint64_t t = 0; t < 8; ++t)
        (void)replay->deliver(t * profile->slot_us / 2 + t);
    (void)profile->oneWayUs(profile->duration_us);
    return true;
}

std::vector<Bytes> linkProfileSeeds() {
    VXLinkProfile p;
    p.duration_us = 1'000'000;
    p.slot_us = 100'000;
    // The duration divides into ten slots, and eleven entries also give index 10 a value, the one
    // that a time equal to the duration divides to.
    p.loss_permille.assign(11, 30);
    p.outages = {{200'000, 400'000}};
    p.rtt = {{0, 20'000}, {500'000, 370'000}};
    return {bytes(p.json())};
}

// ---- Files the host keeps ----

bool registryFile(ByteSpan in) {
    auto devices = DeviceRegistryFile::decode(text(in));
    if (!devices) return false;
    // The file text is not compared, only the list of devices it holds, so layout and key order in
    // the input are free.
    stable(
        *devices, bytes(DeviceRegistryFile::encode(*devices)),
        [](ByteSpan b) {
            auto back = DeviceRegistryFile::decode(text(b));
            return back ? std::optional(*back) : std::nullopt;
        },
        "registry file");
    return true;
}

std::vector<Bytes> registryFileSeeds() {
    DeviceRegistry::Device full;
    full.id = std::string(64, 'a');
    full.name = "iPhone da Ana";
    full.publicKey = "BAAAAA==";
    full.capabilities = {HostCapability::viewScreen, HostCapability::controlInput};
    full.pairedAt = 1'700'000'000;
    full.lastUsedAt = 1'700'000'100;
    // The guest starts as a copy of the first device, so whatever is not set below, such as the
    // key and the capabilities, is the same in both.
    DeviceRegistry::Device guest = full;
    guest.id = std::string(64, 'b');
    guest.revoked = true;
    guest.revokedAt = 1'700'000'200;
    guest.profile = AccessProfile::guest;
    guest.expiresAt = 1'700'003'600;
    guest.sessionLimit = 2;
    guest.sessionsUsed = 1;
    guest.rendezvousSecret = std::string(44, 'A');
    guest.filesApprovedAt = 1'700'000'050;
    const DeviceRegistry::Device both[] = {full, guest};
    return {bytes(DeviceRegistryFile::encode(both)), bytes("[]")};
}

// The menu app's settings file, read from a private folder made once per process and emptied
// after each input (a file that is not an object is moved aside there).
bool settingsFile(ByteSpan in) {
    // Each save is flushed to its disk; in memory (tmpfs) that costs nothing, on a disk it held
    // the target to a few inputs a second.
    static const std::filesystem::path folder = [] {
        // The memory-backed folder is tried first, and /tmp is used where that one is missing or
        // not writable.
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string name = std::string(base) + "/vx-fuzz-settings-XXXXXX";
            // mkdtemp replaces the six X characters in place, so it needs the string's own buffer,
            // and afterwards the string holds the name of the new folder.
            if (mkdtemp(name.data())) return std::filesystem::path(name);
        }
        // Aborts if neither place worked. The return after it only satisfies the compiler, because
        // require is not declared as never returning.
        require(false, "a private folder for the settings file");
        return std::filesystem::path();
    }();
    const std::filesystem::path path = folder / "settings.json";
    {
        // The inner block closes the stream, and so flushes it, before the settings object opens
        // the same file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
    }
    {
        // The second block ends the life of both settings objects before the folder is emptied.
        SettingsFile settings(path, [](const std::string&) {});
        (void)settings.value("openAtLogin");
        (void)settings.boolean("tileCache");
        (void)settings.text("delta");
        settings.set("fuzz", true);
        require(settings.boolean("fuzz") == true, "a setting reads back");
        settings.set("fuzz", std::string("texto"));
        require(settings.text("fuzz") == "texto", "a setting reads back");
        // A second object reads the file while the first is still alive, so set must have saved
        // the value by itself and not left it to the destructor.
        SettingsFile again(path, [](const std::string&) {});
        require(again.text("fuzz") == "texto", "a saved setting reads back from the file");
    }
    // The overloads that take an error code do not throw, so a failed removal cannot end the run.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    // What the app keeps as its settings rather than moving aside.
    return nlohmann::json::parse(in.begin(), in.end(), nullptr, false).is_object();
}

std::vector<Bytes> settingsFileSeeds() {
    return {bytes(R"({"openAtLogin":true,"tileCache":false,"delta":"shadow","filesFolder":"/tmp"})"),
            bytes("{}")};
}

// ---- Control requests ----

// One request line as the control socket reads it, answered by the pairing service over a
// registry in memory with a fixed wall clock; every answer is an object that says whether it
// worked.
bool controlRequest(ByteSpan in) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which is not
    // an object and leaves on the next line.
    const auto request = nlohmann::json::parse(in.begin(), in.end(), nullptr, false);
    if (!request.is_object()) return false;
    // A new registry without a file is loaded for every request, so devices approved or revoked by
    // one input do not affect the next.
    auto registry = DeviceRegistry::load(std::nullopt, 60);
    require(registry.has_value(), "a registry in memory");
    HostPairingService::Environment env;
    // With the time fixed, an answer that contains expiry times does not depend on when the input
    // is run.
    env.wallClock = [] { return 1'700'000'000.0; };
    // The signer returns nothing, so requests for a QR code take the path where signing failed and
    // no media server or key is needed.
    env.signQR = [](QuicMediaServer&, const VXPairingQRBody&) -> std::optional<std::string> {
        return std::nullopt;
    };
    auto service = HostPairingService::make(*registry, pattern(32, 30), "mesa", false, {}, env);
    auto reply = service->handleControl(request);
    if (!reply) return false;
    require(reply->is_object() && reply->contains("ok") && (*reply)["ok"].is_boolean(),
            "a control answer says whether it worked");
    // Writing the answer as text throws if a string in it is not valid UTF-8. That is caught here
    // because it is not counted as a broken promise.
    try {
        (void)reply->dump();
    } catch (const nlohmann::json::exception&) {
        // The control server answers {"ok":false} for an answer it cannot write.
    }
    return true;
}

std::vector<Bytes> controlRequestSeeds() {
    return {bytes(R"({"cmd":"pair.open"})"), bytes(R"({"cmd":"pair.status"})"),
            bytes(R"({"cmd":"devices"})"),
            bytes(R"({"cmd":"invite.qr","minutes":30,"sessions":2,"control":true})"),
            bytes(R"({"cmd":"pair.approve","device":"iPhone"})"),
            bytes(R"({"cmd":"device.profile","id":"abcd","profile":"guest"})"),
            bytes(R"({"cmd":"revoke","id":"abcd"})")};
}

bool accessDuration(ByteSpan in) {
    auto seconds = AccessDuration::parse(text(in));
    if (seconds) {
        // Zero and negative lengths must be refused by the parser, as must anything above the
        // longest allowed. The wording function is then tried on a value known to be in range.
        require(*seconds > 0 && *seconds <= AccessDuration::longest, "a duration within range");
        require(!AccessDuration::describe(*seconds).empty(), "a duration has words");
    }
    return seconds.has_value();
}

std::vector<Bytes> accessDurationSeeds() {
    // The seeds show a bare number, blanks around the text and unit letters in both cases. The
    // last one is 3650 × 86,400 = 315,360,000 seconds.
    return {bytes("90"), bytes(" 2h\t"), bytes("7D"), bytes("3650d")};
}

// ---- Reports, updates and the tailnet's tool ----

bool clientStats(ByteSpan in) {
    auto report = VXClientStats::parse(in);
    if (report) require(report->is_object() && report->contains("kind"), "a report has a kind");
    return report.has_value();
}

std::vector<Bytes> clientStatsSeeds() {
    std::vector<Bytes> out;
    // Seeds come from the parser's own list of kinds, so a kind added there gets a seed without a
    // change here.
    for (const auto& [kind, limit] : VXClientStats::kinds())
        out.push_back(bytes(R"({"kind":")" + kind + R"(","frames":3,"p50_ms":12.5})"));
    return out;
}

bool hostUpdate(ByteSpan in) {
    auto info = HostUpdateInfo::parse(in);
    if (info) {
        require(!info->version.empty(), "an update names its version");
        // The link is read again separately, so the check does not just trust that the update
        // parser looked at the scheme and the host.
        auto url = readURL(info->url);
        require(url && url->scheme == "https" && !url->host.empty(), "an update's link is https");
        (void)info->isNewer("0.1.0");
    }
    (void)readURL(text(in));
    (void)HostVersion::compare(text(in), "1.10.2");
    return info.has_value();
}

std::vector<Bytes> hostUpdateSeeds() {
    // The first seed is a plain update; the second has blanks around the version and a link with
    // an IPv6 host, a port and a query.
    return {bytes(R"({"version":"1.2.3","url":"https://exemplo.example/vx-1.2.3.deb"})"),
            bytes(R"({"version":" 2.0 ","url":"https://[fe80::1]:8443/a?b=c"})")};
}

bool tailnet(ByteSpan in) {
    auto status = TailnetInfo::parseStatus(in);
    const auto json = nlohmann::json::parse(in.begin(), in.end(), nullptr, false);
    // Any valid JSON goes on, including numbers and arrays, so the route reader has to cope with
    // values that are not objects.
    if (!json.is_discarded()) {
        const HostRoutes routes = HostRoutes::fromJSON(json);
        require(HostRoutes::fromJSON(routes.json()) == routes, "routes survive their JSON");
        require(routes.qrRoutes(std::nullopt).size() <= HostRoutes::maxQRRoutes, "QR routes");
    }
    const bool prefix = VXNetPrefix::parse(text(in)).has_value();
    // The routes do not count towards the result: JSON that holds only routes is checked above but
    // still returns false unless another reader accepts it.
    return status || prefix;
}

std::vector<Bytes> tailnetSeeds() {
    // The seeds cover the three readers in turn: tool status, stored routes, then one IPv4 and one
    // IPv6 prefix.
    return {bytes(R"({"BackendState":"Running","Self":{"DNSName":"mesa.tail1.ts.net.",)"
                  R"("TailscaleIPs":["100.64.0.3","fd7a:115c:a1e0::3"]}})"),
            bytes(R"({"lan":["192.168.1.20"],"tailnet":["100.64.0.3"],"magic_dns":"mesa"})"),
            bytes("192.168.0.0/16"), bytes("fe80::/10")};
}

// ---- WebSocket signalling ----

bool webSocket(ByteSpan in) {
    auto signal = VXWebRTCSignal::parse(text(in));
    if (signal) {
        const std::string again = signal->json();
        // Escaping can make the written form longer than the input, so the round trip is asked for
        // only when the text is not empty and fits the size limit.
        if (!again.empty() && again.size() <= VXWebRTCSignal::maxBytes)
            require(VXWebRTCSignal::parse(again) == signal, "a signal survives its JSON");
    }
    auto url = WebSocketURL::parse(text(in));
    if (url) {
        // Written back with its port and at least "/": the same place to connect to.
        auto back = WebSocketURL::parse(url->text());
        // The parts are compared and not the text, since the written form adds a port and a path
        // that the input may have left out.
        require(back && back->secure == url->secure && back->host == url->host &&
                    back->port == url->port && back->target() == url->target(),
                "a URL written back names the same place");
        (void)url->hostHeader();
    }
    return signal || url;
}

std::vector<Bytes> webSocketSeeds() {
    // Three signals and two URLs. The second URL has a bracketed IPv6 host and no port, which
    // leads to a default being filled in when it is written back.
    return {bytes(VXWebRTCSignal::offer("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n").json()),
            bytes(VXWebRTCSignal::candidate("0", 0, "candidate:1 1 UDP 1 10.0.0.2 9 typ host")
                      .json()),
            bytes(VXWebRTCSignal::bye().json()), bytes("wss://sinal.example:8443/sala?id=3"),
            bytes("ws://[::1]/")};
}

// ---- The table: one line per decoder ----

const Target table[] = {
    {"access_duration", accessDuration, accessDurationSeeds},
    {"agents", agents, agentsSeeds},
    {"annexb", annexB, annexBSeeds},
    {"audio", audio, audioSeeds},
    {"base64", base64, base64Seeds},
    {"cache_miss", cacheMiss, cacheMissSeeds},
    {"client_stats", clientStats, clientStatsSeeds},
    {"clipboard", clipboard, clipboardSeeds},
    {"clock_sync", clockSync, clockSyncSeeds},
    {"control_request", controlRequest, controlRequestSeeds},
    {"critical_input", criticalInput, criticalInputSeeds},
    {"cursor", cursor, cursorSeeds},
    {"delta_feedback", deltaFeedback, deltaFeedbackSeeds},
    {"delta_frame", deltaFrame, deltaFrameSeeds},
    {"device_credential", deviceCredential, deviceCredentialSeeds},
    {"envelope", envelope, envelopeSeeds},
    {"files", files, filesSeeds},
    {"focus", focus, focusSeeds},
    {"frame_decoder", frameDecoder, frameSeeds},
    {"host_update", hostUpdate, hostUpdateSeeds},
    {"link_profile", linkProfile, linkProfileSeeds},
    {"lz4", lz4, lz4Seeds},
    {"lzfse", lzfse, lzfseSeeds},
    {"media_feedback", mediaFeedback, mediaFeedbackSeeds},
    {"media_header", mediaHeader, mediaHeaderSeeds},
    {"media_reassembler", mediaReassembler, mediaReassemblerSeeds},
    {"pairing_qr", pairingQR, pairingQRSeeds},
    {"pairing_step", pairing, pairingSeeds},
    {"pointer", pointer, pointerSeeds},
    {"proto", proto, protoSeeds},
    {"quic_flow", quicFlow, quicFlowSeeds},
    {"registry_file", registryFile, registryFileSeeds},
    {"rendezvous", rendezvous, rendezvousSeeds},
    {"routes_wake", routesWake, routesWakeSeeds},
    {"rpc_request", rpcRequest, rpcRequestSeeds},
    {"rpc_response", rpcResponse, rpcResponseSeeds},
    {"semantic", semantic, semanticSeeds},
    {"settings_file", settingsFile, settingsFileSeeds},
    {"socket_address", socketAddress, socketAddressSeeds},
    {"system_gestures", systemGestures, systemGesturesSeeds},
    {"tailnet", tailnet, tailnetSeeds},
    {"tile_inventory", tileInventory, tileInventorySeeds},
    {"trace_line", traceLine, traceLineSeeds},
    {"websocket", webSocket, webSocketSeeds},
};

} // namespace

// The span points at a constant table with static storage, so it stays valid for the whole run and
// callers need not copy it.
std::span<const Target> targets() {
    return table;
}

// A plain search for the exact name, with null for an unknown one, which the fuzz entry point
// turns into an abort. The names matter outside this table: the build passes one in VX_FUZZ_TARGET
// and the seed writer uses them as folder names, so a rename has to reach both.
const Target* find(std::string_view name) {
    for (const Target& t : table)
        if (t.name == name) return &t;
    return nullptr;
}

} // namespace vx::fuzz
