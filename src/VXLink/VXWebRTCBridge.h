#pragma once
// What a WebRTC engine has to offer the WebRTC path: a peer connection with one data channel per
// logical channel, negotiated through signals the path carries to the far end. This build has
// no engine; the path's rules are written against this contract.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VXLink/VXWebRTCSignal.h"
#include "VXProtocol/VXDataChannels.h"
#include "base/Bytes.h"

namespace vx {

/// What the engine reports.
struct VXWebRTCBridgeEvent {
    /// A signal for the far end.
    struct LocalSignal {
        VXWebRTCSignal signal;
        bool operator==(const LocalSignal&) const = default;
    };
    /// The data channel with this label is open.
    struct ChannelOpen {
        std::string label;
        bool operator==(const ChannelOpen&) const = default;
    };
    /// One message arrived on a data channel.
    struct Message {
        std::string label;
        Bytes bytes;
        bool operator==(const Message&) const = default;
    };
    /// The peer connection failed.
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };

    std::variant<LocalSignal, ChannelOpen, Message, Failed> value;

    static VXWebRTCBridgeEvent localSignal(VXWebRTCSignal signal) {
        return {LocalSignal{std::move(signal)}};
    }
    static VXWebRTCBridgeEvent channelOpen(std::string label) {
        return {ChannelOpen{std::move(label)}};
    }
    static VXWebRTCBridgeEvent message(std::string label, Bytes bytes) {
        return {Message{std::move(label), std::move(bytes)}};
    }
    static VXWebRTCBridgeEvent failed(std::string reason) { return {Failed{std::move(reason)}}; }

    bool operator==(const VXWebRTCBridgeEvent&) const = default;
};

class VXWebRTCBridge {
public:
    using EventHandler = std::function<void(VXWebRTCBridgeEvent)>;

    virtual ~VXWebRTCBridge() = default;

    /// Starts the peer connection with these data channels; everything that follows is
    /// reported through `onEvent`, from any thread. What `flag` means is the engine's own
    /// choice; the path always passes true.
    virtual void start(bool flag, std::vector<VXDataChannelSpec> channels,
                       EventHandler onEvent) = 0;
    /// A signal received from the far end.
    virtual void apply(const VXWebRTCSignal& signal) = 0;
    /// One message on the open data channel with this label.
    virtual void send(std::string_view label, ByteSpan bytes) = 0;
    virtual void close() = 0;

protected:
    VXWebRTCBridge() = default;
};

} // namespace vx
