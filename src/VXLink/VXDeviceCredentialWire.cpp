/*
 * Builds and reads the one-line text credential of a device, and lays out the bytes its signature
 * covers. The signing and the checking side must both get those bytes from message with the same
 * kind, session text and exporter, since one differing byte makes the signature fail. parse only
 * splits the text and bounds its fields, so its result proves nothing until the signature is
 * verified against that message.
 */
#include "VXLink/VXDeviceCredentialWire.h"

#include <vector>

#include "VXWire/session/VXLabels.h"
#include "base/Base64.h"
#include "base/Text.h"

namespace vx {

namespace {

// These words go into both the credential text and the signed bytes, so a signature made for one
// kind does not verify for the other.
constexpr std::string_view kindDevice = "dev";
constexpr std::string_view kindPairing = "pair";

} // namespace

Bytes VXDeviceCredentialWire::message(bool pairing, std::string_view session, ByteSpan exporter) {
    std::string_view kind = pairing ? kindPairing : kindDevice;
    // The 2 counts the two "|" separators. The exporter is raw binary that may itself hold a "|",
    // so it goes last, where nothing after it has to be told apart.
    ByteWriter w(VXLabels::credential.size() + kind.size() + session.size() + 2 + exporter.size());
    w.text(VXLabels::credential);
    w.text(kind);
    w.u8('|');
    w.text(session);
    w.u8('|');
    w.bytes(exporter);
    return w.take();
}

std::optional<std::string> VXDeviceCredentialWire::encode(const VXClientCredential& credential,
                                                          std::string_view session,
                                                          ByteSpan exporter) {
    const VXDeviceKey* key = nullptr;
    const std::string* name = nullptr;
    // Only the pairing branch sets name, so a non-null name later marks the kind.
    if (auto* device = std::get_if<VXClientCredential::Device>(&credential.value)) {
        key = &device->key;
    } else if (auto* pairing = std::get_if<VXClientCredential::Pairing>(&credential.value)) {
        key = &pairing->key;
        name = &pairing->name;
    } else {
        return std::nullopt; // shared tokens travel unchanged
    }
    bool pairing = name != nullptr;
    auto signature = key->sign(message(pairing, session, exporter));
    if (!signature) return std::nullopt;
    std::string text(prefix);
    text += pairing ? kindPairing : kindDevice;
    text += ':';
    text += base64Encode(key->publicKey);
    text += ':';
    text += base64Encode(*signature);
    if (pairing) {
        text += ':';
        // Base64 has no ":", so a name holding one cannot add a piece to the text.
        text += base64Encode(bytesOf(text::prefixCharacters(*name, maxNameCharacters)));
    }
    return text;
}

std::optional<VXDeviceCredentialWire::Parsed> VXDeviceCredentialWire::parse(std::string_view text) {
    if (text.size() > maxTextBytes || !text.starts_with(prefix)) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = text.substr(prefix.size());
    while (true) {
        size_t colon = rest.find(':');
        // Without a further colon, find gives npos and substr takes the whole rest, so the last
        // piece is stored before the loop ends. "vxd1:dev:K:S" gives "dev", "K", "S"; empty pieces
        // are kept and counted.
        pieces.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (pieces.size() < 3) return std::nullopt;
    Parsed parsed;
    if (pieces[0] == kindPairing)
        parsed.pairing = true;
    else if (pieces[0] != kindDevice)
        return std::nullopt;

    auto key = base64Decode(pieces[1]);
    if (!key || key->size() != P256::publicKeyBytes) return std::nullopt;
    auto signature = base64Decode(pieces[2]);
    if (!signature || signature->empty() || signature->size() > maxSignatureBytes)
        return std::nullopt;
    parsed.publicKey = std::move(*key);
    parsed.signature = std::move(*signature);

    if (parsed.pairing) {
        if (pieces.size() != 4) return std::nullopt;
        auto nameBytes = base64Decode(pieces[3]);
        if (!nameBytes) return std::nullopt;
        auto name = text::decodeStrict(ByteSpan(*nameBytes));
        if (!name) return std::nullopt;
        // Cut again here, because the sender may not have kept to the limit.
        parsed.name = std::string(text::prefixCharacters(*name, maxNameCharacters));
    } else if (pieces.size() != 3) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace vx
