#pragma once
// The "vxd1:" credential a device presents in place of a shared token, and the message it signs.
// The message binds the flow's session text and the TLS exporter of the very connection the
// credential travels on, so a credential copied from one connection fails on every other.
//
//   vxd1:dev:<base64 public key>:<base64 DER signature>
//   vxd1:pair:<base64 public key>:<base64 DER signature>:<base64 UTF-8 name>

#include <optional>
#include <string>
#include <string_view>

#include "VXLink/VXClientCredential.h"
#include "base/Bytes.h"

namespace vx {

struct VXDeviceCredentialWire {
    static constexpr std::string_view prefix = "vxd1:";
    static constexpr size_t maxTextBytes = 1024;
    static constexpr size_t maxSignatureBytes = 80;
    static constexpr size_t maxNameCharacters = 64;

    struct Parsed {
        bool pairing = false; // kind "pair"; false for "dev"
        Bytes publicKey;      // 65 bytes, not yet checked as a point
        Bytes signature;      // 1 to 80 bytes, as sent
        std::string name;     // empty for "dev"
        bool operator==(const Parsed&) const = default;
    };

    /// The signed bytes: the credential label, the kind word, "|", the session text, "|", then
    /// the exporter bytes.
    static Bytes message(bool pairing, std::string_view session, ByteSpan exporter);

    /// The credential text of a device or pairing credential; nothing for a shared token or when
    /// the key cannot sign. A pairing name is cut to its first 64 characters.
    static std::optional<std::string> encode(const VXClientCredential& credential,
                                             std::string_view session, ByteSpan exporter);

    /// The fields of a credential text; nothing unless it is exactly one of the two forms within
    /// the limits. The signature is not checked here.
    static std::optional<Parsed> parse(std::string_view text);
};

} // namespace vx
