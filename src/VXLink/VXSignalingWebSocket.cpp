/*
 * Builds the address of a signalling room and passes text messages through a WebSocket client.
 * make checks the room and the base before it constructs anything, and the network is first used
 * in connect. The remaining methods hand over to the socket, whose message limit is set at
 * construction.
 */
#include "VXLink/VXSignalingWebSocket.h"

#include "VXLink/VXWebRTCSignal.h"

namespace vx {

bool VXSignalingWebSocket::isValidRoom(std::string_view room) {
    // The size counts bytes, which equal characters here because the loop admits ASCII only.
    if (room.size() < 22 || room.size() > 64) return false;
    for (char c : room) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::unique_ptr<VXSignalingWebSocket> VXSignalingWebSocket::make(std::string_view base,
                                                                 std::string_view room) {
    // The room goes into the path unescaped below, so this check is what keeps "/", "?" or "%" out
    // of it.
    if (!isValidRoom(room)) return nullptr;
    auto url = WebSocketURL::parse(base);
    if (!url) return nullptr;
    // Ensures one slash at the join: "/relay" and "/relay/" both become "/relay/v1/room/" plus the
    // room, and an empty path becomes "/v1/room/" plus the room.
    if (url->path.empty() || url->path.back() != '/') url->path += '/';
    url->path += "v1/room/";
    url->path += room;
    return std::unique_ptr<VXSignalingWebSocket>(new VXSignalingWebSocket(std::move(*url)));
}

VXSignalingWebSocket::VXSignalingWebSocket(WebSocketURL url)
    : socket_(std::move(url), VXWebRTCSignal::maxBytes) {}

void VXSignalingWebSocket::connect(MessageHandler onMessage, CloseHandler onClose) {
    socket_.start(std::move(onMessage), std::move(onClose));
}

void VXSignalingWebSocket::send(std::string text) {
    socket_.sendText(std::move(text));
}

void VXSignalingWebSocket::close() {
    socket_.close();
}

} // namespace vx
