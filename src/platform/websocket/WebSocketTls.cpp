/*
 * Instantiates Connection<true> for the TLS WebSocket client and returns it as a Core.
 */
#include "platform/websocket/WebSocketConnection.h"

namespace vx {

std::shared_ptr<WebSocketClient::Core> makeTlsWebSocket(WebSocketURL url, size_t maxMessageBytes) {
    return std::make_shared<websocket_detail::Connection<true>>(std::move(url), maxMessageBytes);
}

} // namespace vx
