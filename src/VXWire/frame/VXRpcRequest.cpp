/*
 * Translates between control-request bytes and typed request values. On the reading side, parse
 * splits the message into fields, tries the known method numbers in a fixed order and hands each
 * one present to readMethod, which either builds a request or lets the search continue. On the
 * writing side, the builders share two helpers that put the identifier first and the method field
 * second, one taking finished body bytes and the other a function that fills the body. Both sides
 * use the same method numbers, so a change to one number alters reading and writing together.
 */
#include "VXWire/frame/VXRpcRequest.h"

#include <array>

#include "VXWire/records/VXWake.h"

namespace vx {

namespace {

using Request = VXRpcRequest;

constexpr int64_t requestIDField = 1;

enum Method : int64_t {
    keyframeMethod = 13,
    listDisplaysMethod = 10,
    selectDisplayMethod = 11,
    capabilitiesMethod = 17,
    wakeRelayMethod = 25,
    gestureMethod = 26,
    listFilesMethod = 22,
    fileOfferMethod = 23,
    fileGetMethod = 24,
    clipboardMethod = 14,
    pairingMethod = 18,
    rendezvousGrantMethod = 19,
    tileInventoryMethod = 20,
    semanticActionMethod = 21,
};

// The order settles which request wins when several method fields are present, whatever their
// order on the wire: a message holding both 10 and 13 reads as a keyframe request. It is not
// numeric, so sorting it would change results.
constexpr std::array<Method, 14> searchOrder{
    keyframeMethod,      listDisplaysMethod,   selectDisplayMethod, capabilitiesMethod,
    wakeRelayMethod,     gestureMethod,        listFilesMethod,     fileOfferMethod,
    fileGetMethod,       clipboardMethod,      pairingMethod,       rendezvousGrantMethod,
    tileInventoryMethod, semanticActionMethod,
};

// Keeps the low 32 bits of a wider varint, so 4294967297 reads as 1; a missing or mistyped field
// gives 0.
uint32_t low32(const ProtoMessage& m, int64_t field) {
    return static_cast<uint32_t>(m.uint(field));
}

Request::ClientCapabilities readCapabilities(const ProtoMessage& body) {
    Request::ClientCapabilities out;
    size_t seen = 0;
    for (const auto& [field, value] : body.fields) {
        if (field != 1) continue;
        // Counts occurrences, not accepted strings: an over-long entry uses up one of the 32
        // places, so 32 entries with one too long yield 31.
        if (seen++ == Request::maxCapabilities) break;
        // Another wire type reads as the empty text, which is kept.
        std::string capability = value.string();
        // The size is taken after invalid UTF-8 has been replaced, and each U+FFFD adds three
        // bytes, so a text within the limit on the wire can still exceed it here.
        if (capability.size() <= Request::maxCapabilityBytes)
            out.capabilities.push_back(std::move(capability));
    }
    // The outer test covers a malformed version message and the inner one an absent field. Either
    // leaves the version at 0.0 and keeps the capabilities already gathered.
    if (auto version = body.sub(2); version && *version) {
        out.maxMajor = low32(**version, 1);
        out.maxMinor = low32(**version, 2);
    }
    return out;
}

/// The request a method field holds, or nothing when the search goes on past it.
std::optional<Request> readMethod(Method method, ByteSpan bytes) {
    // These methods return before the generic parse below, so a body that is not protobuf cannot
    // stop the search for them. The first three ignore their bytes; the other two pass them raw to
    // their record's own parser.
    switch (method) {
    case listDisplaysMethod:
        return Request::ListDisplays{};
    case listFilesMethod:
        return Request::ListFiles{};
    case rendezvousGrantMethod:
        return Request::RendezvousGrant{};
    case clipboardMethod:
        return Request::ClipboardSet{VXClipboardItem::parseBody(bytes)};
    case tileInventoryMethod:
        return VXTileInventory::parse(bytes);
    default:
        break;
    }

    // From here a failed parse has two outcomes: returning nothing sends the caller on to the next
    // method field, while a request with an absent payload ends the search and still tells the
    // host which method was asked for.
    auto body = ProtoMessage::parse(bytes);
    switch (method) {
    case keyframeMethod:
        if (!body) return std::nullopt;
        if (body->boolean(2)) return Request::RequestKeyframeIDR{low32(*body, 1)};
        return Request::RequestKeyframe{low32(*body, 1)};
    case selectDisplayMethod:
        if (!body) return std::nullopt;
        return Request::SelectDisplay{low32(*body, 1)};
    case capabilitiesMethod:
        if (!body) return std::nullopt;
        return readCapabilities(*body);
    case fileOfferMethod:
        if (!body) return std::nullopt;
        return VXRpc::readFileOffer(*body);
    case fileGetMethod:
        if (!body) return std::nullopt;
        return Request::FileGet{VXRpc::readFileGet(*body)};
    case wakeRelayMethod:
        return Request::WakeRelay{body ? VXWake::readRelayRequest(*body) : std::nullopt};
    case gestureMethod:
        return Request::SystemGesture{body ? vxSystemGesture(body->uint(1)) : std::nullopt};
    case pairingMethod:
        return Request::Pairing{body ? VXPairingStep::read(*body) : std::nullopt};
    case semanticActionMethod:
        return Request::SemanticAction{body ? VXSemanticAction::read(*body) : std::nullopt};
    default:
        return std::nullopt;
    }
}

Bytes requestWithBody(uint64_t requestID, int64_t method, ByteSpan body) {
    ProtoWriter w;
    w.uint(requestIDField, requestID);
    // The forced write matters for an empty body: without it the method field would vanish and
    // parse would find no request. Listing displays with identifier 7 gives the bytes 08 07 52 00.
    w.bytes(method, body, true);
    return w.take();
}

template <typename Fill> Bytes request(uint64_t requestID, int64_t method, Fill&& fill) {
    ProtoWriter w;
    w.uint(requestIDField, requestID);
    w.message(method, std::forward<Fill>(fill));
    return w.take();
}

} // namespace

std::optional<std::pair<uint64_t, VXRpcRequest>> VXRpcRequest::parse(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    if (!m) return std::nullopt;
    for (Method method : searchOrder) {
        const ProtoValue* v = m->first(method);
        // Only the first occurrence of each method field is tried. If field 13 is malformed and
        // field 10 is present, the result is ListDisplays.
        if (!v) continue;
        // A value of another wire type has no bytes: it reads as an empty body.
        if (auto request = readMethod(method, v->data()))
            return std::pair{m->uint(requestIDField), std::move(*request)};
    }
    return std::nullopt;
}

namespace VXRpc {

Bytes listDisplays(uint64_t requestID) {
    return requestWithBody(requestID, listDisplaysMethod, {});
}

Bytes selectDisplay(uint64_t requestID, uint32_t displayID) {
    return request(requestID, selectDisplayMethod,
                   [&](ProtoWriter& body) { body.uint(1, displayID); });
}

Bytes requestKeyframe(uint64_t requestID, uint32_t displayID, bool keyframe) {
    return request(requestID, keyframeMethod, [&](ProtoWriter& body) {
        body.uint(1, displayID);
        body.boolean(2, keyframe);
    });
}

Bytes clientCapabilities(uint64_t requestID, std::span<const std::string> capabilities,
                         uint32_t maxMajor, uint32_t maxMinor) {
    return request(requestID, capabilitiesMethod, [&](ProtoWriter& body) {
        // No count or length limit is applied here; readCapabilities enforces both when the
        // request is read.
        for (const std::string& c : capabilities)
            body.string(1, c);
        body.message(2, [&](ProtoWriter& version) {
            version.uint(1, maxMajor);
            version.uint(2, maxMinor);
        });
    });
}

Bytes tileCacheInventory(uint64_t requestID, const VXTileBloom& bloom, uint32_t entries,
                         uint32_t tileSize) {
    return requestWithBody(requestID, tileInventoryMethod,
                           VXTileInventory::body(bloom, entries, tileSize));
}

std::optional<uint32_t> parseRequestKeyframe(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    if (!m) return std::nullopt;
    auto body = m->sub(keyframeMethod);
    // A field 13 of another wire type passes this test as an empty message, and the display then
    // reads as 0.
    if (!body || !*body) return std::nullopt;
    return low32(**body, 1);
}

} // namespace VXRpc

} // namespace vx
