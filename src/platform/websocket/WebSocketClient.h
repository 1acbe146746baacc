#pragma once
// A WebSocket client for text messages, over TCP (ws) or TLS (wss). Each client runs on one
// thread of its own, which also calls its callbacks; sending and closing may be asked from any
// thread. A wss server is checked against the system's trusted certificates (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and must hold the URL's host name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vx {

/// Where a WebSocket connects: "ws://host[:port]/path?query" or the wss form. http and https
/// are taken as ws and wss.
struct WebSocketURL {
    bool secure = false;
    /// A name or an address; an IPv6 address without its brackets.
    std::string host;
    uint16_t port = 0;
    /// Whether the URL named the port (the Host header then names it too).
    bool explicitPort = false;
    /// The path as written, possibly empty.
    std::string path;
    /// What followed "?", when there was one.
    std::optional<std::string> query;

    /// Nothing for another scheme, a missing or malformed host or port, user information, or
    /// characters that cannot go into a request line.
    static std::optional<WebSocketURL> parse(std::string_view text);

    /// What the request line asks for: the path ("/" when empty) and the query.
    std::string target() const;
    /// The Host header: the host, with the port when the URL named one.
    std::string hostHeader() const;
    /// The URL written back, without a fragment ("wss://host:port/path?query").
    std::string text() const;

    bool operator==(const WebSocketURL&) const = default;
};

class WebSocketClient {
public:
    /// One text message, whole.
    using TextHandler = std::function<void(std::string text)>;
    /// Why the connection ended; at most once, after which nothing more is called.
    using CloseHandler = std::function<void(const std::string& reason)>;

    /// Nothing connects before `start`. A message larger than `maxMessageBytes` ends the
    /// connection.
    WebSocketClient(WebSocketURL url, size_t maxMessageBytes);
    /// Drops the connection without a closing handshake; no callback runs once this returns
    /// (or, called from a callback, once that callback returns).
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    const WebSocketURL& url() const { return url_; }

    /// Connects and then receives until the connection fails or is closed: text messages go to
    /// `onText`, binary ones are dropped, and the end is reported through `onClose`. Only the
    /// first call counts, and none after `close`.
    void start(TextHandler onText, CloseHandler onClose);
    /// Queues one text message; sent once the handshake is done, dropped after the connection
    /// ended or `close` was asked.
    void sendText(std::string text);
    /// Sends a close frame with code 1000 (or abandons a handshake still under way). Received
    /// messages are no longer delivered; the receive that ends with it reports through
    /// `onClose`.
    void close();

    struct Core;

private:
    WebSocketURL url_;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

} // namespace vx
