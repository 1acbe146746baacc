/*
 * Turns a pairing body into protobuf bytes and back, and a refusal into the text shown to the
 * user. encoded() checks no limits, whereas parse() enforces them, so a body filled in by code can
 * encode to bytes that parse() refuses. parse() keeps numbers at 64 bits until their range is
 * known, and copies the key, token and texts so that the result outlives the parsed message. It
 * compares no expiry and checks no signature; those stay with its callers.
 */
#include "VXWire/pairing/VXPairingQRBody.h"

#include <limits>
#include <utility>

#include "VXWire/frame/Proto.h"

namespace vx {

namespace {

using Failure = VXPairingQRBody::Failure;
using Limits = VXPairingQRBody::Limits;

/// Whether every entry of a repeated text field is 1 to maxBytes long (an entry of another wire
/// type counts as empty) and there are at most maxCount of them.
bool entriesFit(const std::vector<const ProtoValue*>& entries, size_t maxCount, size_t maxBytes) {
    if (entries.size() > maxCount) return false;
    for (const ProtoValue* e : entries) {
        size_t n = e->data().size();
        // The bound is inclusive: with maxBytes 255, 255 bytes pass and 256 do not. An empty list
        // passes, which is why parse() tests the routes for emptiness itself.
        if (n == 0 || n > maxBytes) return false;
    }
    return true;
}

std::vector<std::string> texts(const std::vector<const ProtoValue*>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const ProtoValue* e : entries)
        out.push_back(e->string());
    return out;
}

} // namespace

// The version is not a parameter: it keeps its default, formatVersion.
VXPairingQRBody::VXPairingQRBody(Bytes hostPublicKey, std::string hostName,
                                 std::vector<std::string> routes, uint16_t port, Bytes token,
                                 std::vector<std::string> capabilities, uint64_t expiresUnix,
                                 bool invite, uint32_t accessSeconds, uint32_t sessions)
    : hostPublicKey(std::move(hostPublicKey)), hostName(std::move(hostName)),
      routes(std::move(routes)), port(port), token(std::move(token)),
      capabilities(std::move(capabilities)), expiresUnix(expiresUnix), invite(invite),
      accessSeconds(accessSeconds), sessions(sessions) {}

Bytes VXPairingQRBody::encoded() const {
    ProtoWriter w;
    // The signature covers these exact bytes, so changing a field number or the order of the
    // writes changes what is signed.
    w.uint(1, version);
    w.bytes(2, hostPublicKey);
    w.string(3, hostName);
    for (const auto& r : routes)
        w.string(4, r);
    w.uint(5, port);
    w.bytes(6, token);
    for (const auto& c : capabilities)
        w.string(7, c);
    w.uint(8, expiresUnix);
    w.boolean(9, invite);
    w.uint(10, accessSeconds);
    w.uint(11, sessions);
    return w.take();
}

std::expected<VXPairingQRBody, Failure> VXPairingQRBody::parse(ByteSpan bytes) {
    auto parsed = ProtoMessage::parse(bytes);
    if (!parsed) return std::unexpected(Failure::malformed);
    const ProtoMessage& m = *parsed;

    const ProtoValue* version = m.first(1);
    // A version 2 body is refused here even if its key has another size, so the user is told to
    // update the app rather than that the code is corrupt.
    if (!version || version->kind() != ProtoValue::Kind::varint || version->uint() != formatVersion)
        return std::unexpected(Failure::version);

    ByteSpan key = m.data(2);
    // The length test comes first, so key[0] is not read from an empty span.
    if (key.size() != Limits::publicKeyBytes || key[0] != 0x04)
        return std::unexpected(Failure::malformed);
    if (m.data(6).size() != Limits::tokenBytes) return std::unexpected(Failure::malformed);
    uint64_t port = m.uint(5);
    // Tested before the cast to 16 bits, where 65,537 would turn into port 1.
    if (port == 0 || port > std::numeric_limits<uint16_t>::max())
        return std::unexpected(Failure::malformed);
    if (m.data(3).size() > Limits::maxHostNameBytes) return std::unexpected(Failure::malformed);
    auto routes = m.all(4);
    if (routes.empty() || !entriesFit(routes, Limits::maxRoutes, Limits::maxRouteBytes))
        return std::unexpected(Failure::malformed);
    auto capabilities = m.all(7);
    if (!entriesFit(capabilities, Limits::maxCapabilities, Limits::maxCapabilityBytes))
        return std::unexpected(Failure::malformed);

    bool invite = m.boolean(9);
    uint64_t accessSeconds = m.uint(10);
    uint64_t sessions = m.uint(11);
    if (invite) {
        if (accessSeconds < 1 || accessSeconds > Limits::maxInviteAccessSeconds || sessions < 1 ||
            sessions > Limits::maxInviteSessions)
            return std::unexpected(Failure::malformed);
    } else if (accessSeconds > std::numeric_limits<uint32_t>::max() ||
               sessions > std::numeric_limits<uint32_t>::max()) {
        // Without an invitation the values need only fit 32 bits, as the casts below would turn
        // 4,294,967,296 into 0.
        return std::unexpected(Failure::malformed);
    }

    VXPairingQRBody body(Bytes(key.begin(), key.end()), m.string(3), texts(routes),
                         static_cast<uint16_t>(port), Bytes(m.data(6).begin(), m.data(6).end()),
                         texts(capabilities), m.uint(8), invite,
                         static_cast<uint32_t>(accessSeconds), static_cast<uint32_t>(sessions));
    return body;
}

std::string_view message(VXPairingQRBody::Failure failure) {
    switch (failure) {
    case Failure::notOurs:
        return "Este QR não é de pareamento do Vextor.";
    case Failure::tooLong:
    case Failure::malformed:
        return "O QR está corrompido. Gere outro no computador.";
    case Failure::version:
        return "Este QR é de uma versão mais nova. Atualize o app.";
    case Failure::signature:
        return "A assinatura do QR não confere com a chave do computador. Não use este QR.";
    case Failure::expired:
        return "O QR venceu. Gere outro no computador.";
    }
    // Reached only for a value that is none of the enumerators, as each of them returns above.
    return "O QR está corrompido. Gere outro no computador.";
}

} // namespace vx
