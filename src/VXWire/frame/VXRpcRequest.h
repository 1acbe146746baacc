#pragma once
// The device's control requests. A control message holds the request identifier in field 1 and
// exactly one method field, a nested message whose field number names the method; the host reads
// requests with VXRpcRequest::parse. Bodies that belong to other records (clipboard, pairing,
// files, wake, gestures, tile cache, semantic actions) are read by those records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "VXWire/delta/VXTileBloom.h"
#include "VXWire/input/VXSystemGesture.h"
#include "VXWire/pairing/VXPairingStep.h"
#include "VXWire/records/VXClipboardItem.h"
#include "VXWire/records/VXFiles.h"
#include "VXWire/records/VXSemanticSnapshot.h"
#include "base/Bytes.h"

namespace vx {

class VXRpcRequest {
public:
    /// A capabilities request keeps at most this many strings, each of at most this many bytes.
    static constexpr size_t maxCapabilities = 32;
    static constexpr size_t maxCapabilityBytes = 64;

    struct RequestKeyframe {
        uint32_t displayID = 0;
        bool operator==(const RequestKeyframe&) const = default;
    };
    struct RequestKeyframeIDR {
        uint32_t displayID = 0;
        bool operator==(const RequestKeyframeIDR&) const = default;
    };
    struct ListDisplays {
        bool operator==(const ListDisplays&) const = default;
    };
    struct SelectDisplay {
        uint32_t displayID = 0;
        bool operator==(const SelectDisplay&) const = default;
    };
    struct ClientCapabilities {
        std::vector<std::string> capabilities;
        uint32_t maxMajor = 0;
        uint32_t maxMinor = 0;
        bool operator==(const ClientCapabilities&) const = default;
    };
    struct WakeRelay {
        /// Absent unless the body holds a valid MAC address.
        std::optional<Bytes> mac;
        bool operator==(const WakeRelay&) const = default;
    };
    struct SystemGesture {
        std::optional<VXSystemGesture> gesture;
        bool operator==(const SystemGesture&) const = default;
    };
    struct ListFiles {
        bool operator==(const ListFiles&) const = default;
    };
    /// The name cut to 1024 characters and the size, unchecked.
    using FileOffer = VXRpc::FileOffer;
    struct FileGet {
        /// Cut to 1024 characters, unchecked.
        std::string name;
        bool operator==(const FileGet&) const = default;
    };
    struct ClipboardSet {
        /// Absent unless the body holds a valid item.
        std::optional<VXClipboardItem> item;
        bool operator==(const ClipboardSet&) const = default;
    };
    struct Pairing {
        std::optional<VXPairingStep> step;
        bool operator==(const Pairing&) const = default;
    };
    struct RendezvousGrant {
        bool operator==(const RendezvousGrant&) const = default;
    };
    /// The filter (absent when refused) and the entry count.
    using TileCacheInventory = VXTileInventory;
    struct SemanticAction {
        std::optional<VXSemanticAction> action;
        bool operator==(const SemanticAction&) const = default;
    };

    using Payload =
        std::variant<RequestKeyframe, RequestKeyframeIDR, ListDisplays, SelectDisplay,
                     ClientCapabilities, WakeRelay, SystemGesture, ListFiles, FileOffer, FileGet,
                     ClipboardSet, Pairing, RendezvousGrant, TileCacheInventory, SemanticAction>;

    template <typename T>
    static constexpr bool isCase = [] {
        return []<typename... Cases>(std::variant<Cases...>*) {
            return (std::is_same_v<T, Cases> || ...);
        }(static_cast<Payload*>(nullptr));
    }();

    /// A request of one of the cases above.
    template <typename Case>
    requires(!std::is_same_v<std::remove_cvref_t<Case>, VXRpcRequest>) VXRpcRequest(Case&& c)
        : payload_(std::in_place_type<std::remove_cvref_t<Case>>, std::forward<Case>(c)) {}

    const Payload& payload() const { return payload_; }
    template <typename T> const T* as() const { return std::get_if<T>(&payload_); }

    /// The request identifier (0 when missing or not a varint) and the request, decided by the
    /// first method field present in the order 13, 10, 11, 17, 25, 26, 22, 23, 24, 14, 18, 19, 20,
    /// 21. A method field of another wire type reads as an empty body. A body that is not
    /// protobuf passes the decision on to the next field for 13, 11, 17, 23 and 24, and gives the
    /// request without its payload for 25, 26, 14, 18, 20 and 21. Nothing when the bytes are not
    /// protobuf or hold none of these fields.
    static std::optional<std::pair<uint64_t, VXRpcRequest>> parse(ByteSpan bytes);

    bool operator==(const VXRpcRequest&) const = default;

private:
    Payload payload_;
};

/// Request builders (device side). Each writes field 1 (left out when 0), then its method field,
/// always, with an empty body when every body field is left out.
namespace VXRpc {

Bytes listDisplays(uint64_t requestID);
Bytes selectDisplay(uint64_t requestID, uint32_t displayID);
/// Field 13 {1 displayID, 2 keyframe}; keyframe true asks for an IDR frame.
Bytes requestKeyframe(uint64_t requestID, uint32_t displayID, bool keyframe);
/// Field 17 {1 each non-empty capability in order, 2 {1 maxMajor, 2 maxMinor}}; the version
/// message is always written.
Bytes clientCapabilities(uint64_t requestID, std::span<const std::string> capabilities,
                         uint32_t maxMajor, uint32_t maxMinor);
Bytes tileCacheInventory(uint64_t requestID, const VXTileBloom& bloom, uint32_t entries,
                         uint32_t tileSize);

/// The display of a key-frame request (0 when missing); nothing when the bytes or its body are
/// not protobuf or there is no field 13. The IDR flag is not read.
std::optional<uint32_t> parseRequestKeyframe(ByteSpan bytes);

} // namespace VXRpc

} // namespace vx
