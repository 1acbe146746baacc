#pragma once
// The signalling channel over a WebSocket: one connection to "<base>/v1/room/<room>" on the
// signalling server, which relays texts between the two members of the room.

#include <memory>
#include <string>
#include <string_view>

#include "VXLink/VXSignalingChannel.h"
#include "platform/websocket/WebSocketClient.h"

namespace vx {

class VXSignalingWebSocket final : public VXSignalingChannel {
public:
    /// Nothing, and no network activity, when the room is not 22 to 64 ASCII letters, digits,
    /// "-" and "_", or the base is no ws, wss, http or https URL (http and https stand for ws
    /// and wss).
    static std::unique_ptr<VXSignalingWebSocket> make(std::string_view base, std::string_view room);

    /// Whether a text may name a room.
    static bool isValidRoom(std::string_view room);

    /// The base with "v1/room/" and the room appended to its path.
    const WebSocketURL& url() const { return socket_.url(); }

    /// Received text messages go to `onMessage`, binary ones nowhere; a message larger than
    /// `VXWebRTCSignal::maxBytes`, a lost connection or `close` ends the channel with one
    /// `onClose`. The callbacks run on the channel's own thread.
    void connect(MessageHandler onMessage, CloseHandler onClose) override;
    void send(std::string text) override;
    /// Closes with code 1000 (normal closure).
    void close() override;

private:
    explicit VXSignalingWebSocket(WebSocketURL url);

    WebSocketClient socket_;
};

} // namespace vx
