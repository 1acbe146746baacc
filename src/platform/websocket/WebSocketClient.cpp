/*
 * Parses WebSocket URLs, writes them back in the forms a request needs, and runs each connection
 * on a thread of its own. Parsing gives a complete URL or nothing. The client's constructor picks
 * the plain or the TLS core by the URL's scheme and starts the thread at once. Starting, sending
 * and closing are then posted to that thread's io_context, so the core's state needs no lock. The
 * destructor stops the context and waits for the thread, unless it is itself running on it.
 */
#include "platform/websocket/WebSocketClient.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <charconv>
#include <thread>

#include "platform/websocket/WebSocketConnection.h"

namespace vx {

namespace {

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Printable ASCII that a URL may hold outside its host: no space, no control character and none
// of the characters a URL must always escape.
bool isURLCharacter(char c) {
    // Bytes from 0x80 up fail either way: as a signed char they are negative and meet the first
    // test, as an unsigned one the second.
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return false;
    default:
        return true;
    }
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace

std::optional<WebSocketURL> WebSocketURL::parse(std::string_view text) {
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    WebSocketURL url;
    const std::string scheme = lowercase(text.substr(0, schemeEnd));
    if (scheme == "ws" || scheme == "http") {
        url.secure = false;
        url.port = 80;
    } else if (scheme == "wss" || scheme == "https") {
        url.secure = true;
        url.port = 443;
    } else {
        return std::nullopt;
    }

    std::string_view rest = text.substr(schemeEnd + 3);
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    const size_t authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:80" `close` is 4, so the three characters from index 1 give "::1".
        url.host = std::string(authority.substr(1, close - 1));
        unsigned char buffer[16];
        if (inet_pton(AF_INET6, url.host.c_str(), buffer) != 1) return std::nullopt;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
        // User information is refused by this split: "user@host" holds a character no host may
        // have, and "user:pw@host" leaves "pw@host" to fail as a port.
        for (char c : url.host) {
            if (!isHostCharacter(c)) return std::nullopt;
        }
    }
    if (url.host.empty()) return std::nullopt;
    if (hasPort) {
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // from_chars takes no sign or space and stops at the first character that is not a digit,
        // so "80x" is caught by `end` and a number too large for `value` by `error`.
        if (portText.empty() || error != std::errc{} || end != portText.data() + portText.size() ||
            value == 0 || value > 65535) {
            return std::nullopt;
        }
        url.port = static_cast<uint16_t>(value);
        url.explicitPort = true;
    }

    for (char c : tail) {
        if (!isURLCharacter(c)) return std::nullopt;
    }
    const size_t question = tail.find('?');
    url.path = std::string(tail.substr(0, question));
    // A bare "?" gives an empty query rather than none, so target() writes the "?" back.
    if (question != std::string_view::npos) url.query = std::string(tail.substr(question + 1));
    return url;
}

std::string WebSocketURL::target() const {
    std::string out = path.empty() ? "/" : path;
    if (query) {
        out += '?';
        out += *query;
    }
    return out;
}

std::string WebSocketURL::hostHeader() const {
    // parse() lets a colon into the host only for an IPv6 address, so a colon means that the
    // brackets must be put back.
    std::string out = host.find(':') == std::string::npos ? host : "[" + host + "]";
    if (explicitPort) out += ":" + std::to_string(port);
    return out;
}

std::string WebSocketURL::text() const {
    std::string out = secure ? "wss://" : "ws://";
    out += host.find(':') == std::string::npos ? host : "[" + host + "]";
    out += ":" + std::to_string(port);
    return out + target();
}

std::shared_ptr<WebSocketClient::Core> makePlainWebSocket(WebSocketURL url,
                                                          size_t maxMessageBytes) {
    return std::make_shared<websocket_detail::Connection<false>>(std::move(url), maxMessageBytes);
}

WebSocketClient::WebSocketClient(WebSocketURL url, size_t maxMessageBytes) : url_(url) {
    core_ = url.secure ? makeTlsWebSocket(std::move(url), maxMessageBytes)
                       : makePlainWebSocket(std::move(url), maxMessageBytes);
    // The thread holds a share of the core, which therefore lives as long as run() does, even when
    // the client is gone first. The core's work guard keeps run() waiting while there is nothing
    // to do.
    thread_ = std::thread([core = core_] {
        pthread_setname_np(pthread_self(), "vx.websocket");
        core->io.run();
    });
}

WebSocketClient::~WebSocketClient() {
    core_->guard.reset();
    core_->io.stop();
    // From one of its own callbacks the thread cannot be joined; it ends once that returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The thread's share is the last one left after this destructor, so the core is destroyed
        // on this thread once run() has returned.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void WebSocketClient::start(TextHandler onText, CloseHandler onClose) {
    // The handler holds a plain pointer because a shared one, left queued in a stopped context,
    // would make the core own itself and never be freed.
    boost::asio::post(core_->io, [core = core_.get(), onText = std::move(onText),
                                  onClose = std::move(onClose)]() mutable {
        core->start(std::move(onText), std::move(onClose));
    });
}

// Posting never runs the handler in place, so a callback may call this without re-entering the
// core.
void WebSocketClient::sendText(std::string text) {
    boost::asio::post(core_->io, [core = core_.get(), text = std::move(text)]() mutable {
        core->send(std::move(text));
    });
}

void WebSocketClient::close() {
    boost::asio::post(core_->io, [core = core_.get()] { core->close(); });
}

} // namespace vx
