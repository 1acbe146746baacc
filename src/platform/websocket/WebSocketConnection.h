/*
 * Takes one connection from name lookup through connecting, TLS where wanted, and the WebSocket
 * handshake to the open state, where a receive loop and a chain of writes run side by side. Up to
 * there each step starts the next from its completion handler, and an error or a requested close
 * leads to fail() instead. Once open, the end is reported by the receive loop alone. The state
 * only moves forward, so a connection object serves once.
 */
#pragma once
// The connection behind a WebSocketClient, plain or over TLS. Beast's composed operations are
// costly to compile, so each of the two instantiations has a file of its own; nothing outside
// this folder includes this header.

#include <arpa/inet.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/websocket/WebSocketClient.h"

namespace vx {

namespace websocket_detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Reaching the server and agreeing on TLS; the WebSocket handshake then has its own limit.
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);

inline bool isIPAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace websocket_detail

// Everything of one connection, touched only on the client's thread. Completion handlers hold
// it by plain pointer: the thread keeps it alive while it runs them, and a stopped context only
// destroys them, which touches nothing of it.
struct WebSocketClient::Core {
    Core(WebSocketURL url, size_t maxMessageBytes)
        : url(std::move(url)), maxMessageBytes(maxMessageBytes) {}
    virtual ~Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    virtual void start(TextHandler onText, CloseHandler onClose) = 0;
    virtual void send(std::string text) = 0;
    virtual void close() = 0;

    // First, so that it outlives the sockets of the derived connection.
    boost::asio::io_context io;
    // Counts as outstanding work, so that run() does not return before the first request or in a
    // pause between two.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(io);
    WebSocketURL url;
    size_t maxMessageBytes;
};

namespace websocket_detail {

template <bool Secure> class Connection final : public WebSocketClient::Core {
public:
    using Stream =
        std::conditional_t<Secure, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                           websocket::stream<beast::tcp_stream>>;

    Connection(WebSocketURL url, size_t maxMessageBytes)
        : Core(std::move(url), maxMessageBytes), tls_(makeTlsContext()), resolver_(io),
          ws_(makeStream()) {
        // Done in the body because it needs the finished stream. It reads the member `url`; the
        // parameter of that name has been moved from.
        configureTls();
    }

    void start(WebSocketClient::TextHandler onText,
               WebSocketClient::CloseHandler onClose) override {
        if (state_ != State::idle || closing_) return;
        onText_ = std::move(onText);
        onClose_ = std::move(onClose);
        // Set before the lookup begins, so that a second start() is ignored from here on.
        state_ = State::connecting;
        resolver_.async_resolve(url.host, std::to_string(url.port),
                                [this](error_code ec, const tcp::resolver::results_type& results) {
                                    // cancel() cannot recall a lookup that has already succeeded
                                    // and only waits for this handler, so the flag is tested too.
                                    if (ec || closing_) return fail(ec);
                                    connect(results);
                                });
    }

    // Messages are taken even before start(): they wait in the queue, since pump() does nothing
    // until the handshake's handler has set the state to open.
    void send(std::string text) override {
        if (state_ == State::ended || closing_) return;
        outbox_.push_back(std::move(text));
        pump();
    }

    void close() override {
        if (closing_) return;
        closing_ = true;
        switch (state_) {
        case State::idle:
            // No onClose has been given yet, so nothing is reported, and a later start() finds the
            // state no longer idle.
            state_ = State::ended;
            dropQueued();
            break;
        case State::connecting: {
            dropQueued();
            // Which step is under way is not recorded, so both the lookup and the socket are
            // stopped. The interrupted step's handler then calls fail(), which reports the end.
            resolver_.cancel();
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
            break;
        }
        case State::open:
            // What was sent before goes out first; the close frame follows it.
            pump();
            break;
        case State::ended:
            break;
        }
    }

private:
    enum class State { idle, connecting, open, ended };

    static ssl::context makeTlsContext() {
        ssl::context context(ssl::context::tls_client);
        if constexpr (Secure) {
            // A failure to load the certificates is not reported here; with none trusted, the TLS
            // handshake fails later instead.
            error_code ignored;
            context.set_default_verify_paths(ignored);
        }
        return context;
    }

    Stream makeStream() {
        if constexpr (Secure) {
            return Stream(io, tls_);
        } else {
            return Stream(io);
        }
    }

    void configureTls() {
        if constexpr (Secure) {
            auto& layer = ws_.next_layer();
            // Without verify_peer the handshake would go on whatever the check found. The callback
            // adds the host name to the check of the certificate chain. Both must be set before
            // connect() begins the handshake.
            layer.set_verify_mode(ssl::verify_peer);
            layer.set_verify_callback(ssl::host_name_verification(url.host));
            // Server names are host names; an address literal is not sent as one.
            if (!isIPAddress(url.host)) {
                SSL_set_tlsext_host_name(layer.native_handle(), url.host.c_str());
            }
        }
    }

    void connect(const tcp::resolver::results_type& results) {
        // One deadline for all addresses tried and the TLS handshake together: if connecting takes
        // 12 seconds, 18 are left for TLS. The name lookup before it is not covered.
        beast::get_lowest_layer(ws_).expires_after(kConnectTimeout);
        beast::get_lowest_layer(ws_).async_connect(results, [this](error_code ec,
                                                                   const tcp::endpoint&) {
            if (ec || closing_) return fail(ec);
            if constexpr (Secure) {
                ws_.next_layer().async_handshake(ssl::stream_base::client, [this](error_code ec) {
                    if (ec || closing_) return fail(ec);
                    handshake();
                });
            } else {
                handshake();
            }
        });
    }

    void handshake() {
        // The deadline from connect() would otherwise go on running into the open connection. From
        // here the WebSocket layer keeps the time: its client settings limit the opening and
        // closing handshakes but not a quiet connection.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.read_message_max(maxMessageBytes);
        ws_.async_handshake(url.hostHeader(), url.target(), [this](error_code ec) {
            if (ec || closing_) return fail(ec);
            // Must come before pump(), which returns in any other state; that call starts sending
            // what was queued while connecting.
            state_ = State::open;
            ws_.text(true);
            pump();
            receive();
        });
    }

    // Reads one whole message at a time and calls itself again from the handler. It goes on after
    // close() was asked, dropping what arrives, because only a failing read leads to fail() once
    // the connection is open.
    void receive() {
        ws_.async_read(inbox_, [this](error_code ec, size_t) {
            if (ec) return fail(ec);
            if (ws_.got_text() && !closing_ && onText_) {
                std::string text = beast::buffers_to_string(inbox_.cdata());
                // The next read appends to this buffer, so it must be emptied after each message.
                inbox_.clear();
                onText_(std::move(text));
            } else {
                inbox_.clear();
            }
            // The callback may have destroyed the client. The thread's share still keeps this
            // object alive, and the stopped context will not run the new read's handler.
            receive();
        });
    }

    // Starts the next write if none is under way, as the stream allows one at a time; each write's
    // handler calls it again. If close() comes while A is being written and B is queued, A's
    // handler sends B, and B's handler finds the queue empty and sends the close frame.
    void pump() {
        if (writing_ || state_ != State::open) return;
        if (outbox_.empty()) {
            if (closing_ && !closeSent_) {
                closeSent_ = true;
                ws_.async_close(websocket::close_code::normal, [](error_code) {});
            }
            return;
        }
        writing_ = true;
        // The buffer points into the front string, which must stay in place until the handler
        // removes it. Adding to the back of a deque does not move it.
        ws_.async_write(net::buffer(outbox_.front()), [this](error_code ec, size_t) {
            writing_ = false;
            if (!outbox_.empty()) outbox_.pop_front();
            if (ec) {
                // The receive fails as well and reports it.
                outbox_.clear();
                return;
            }
            pump();
        });
    }

    // Forgets the messages not yet sent; one being written stays until its write completes.
    void dropQueued() {
        if (writing_) {
            // A write under way means the queue is not empty, so begin() + 1 is valid: A, B, C
            // becomes A.
            outbox_.erase(outbox_.begin() + 1, outbox_.end());
        } else {
            outbox_.clear();
        }
    }

    void fail(error_code ec) {
        if (state_ == State::ended) return;
        state_ = State::ended;
        dropQueued();
        // A step that succeeded after close() was asked arrives here without an error, and its
        // message would read as a success.
        if (!ec) ec = net::error::operation_aborted;
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        // Moved out and called last, with the state already ended, so that it runs at most once
        // and nothing here is touched after it.
        auto onClose = std::move(onClose_);
        onText_ = nullptr;
        onClose_ = nullptr;
        if (onClose) onClose(ec.message());
    }

    // Declared before ws_ because members are initialised in this order and makeStream() builds
    // the TLS layer from it.
    ssl::context tls_;
    tcp::resolver resolver_;
    Stream ws_;
    WebSocketClient::TextHandler onText_;
    WebSocketClient::CloseHandler onClose_;
    State state_ = State::idle;
    // Set by close() and never cleared; the state itself changes only when the connection really
    // ends.
    bool closing_ = false;
    // True while the front of outbox_ is in use by a write.
    bool writing_ = false;
    bool closeSent_ = false;
    std::deque<std::string> outbox_;
    beast::flat_buffer inbox_;
};

} // namespace websocket_detail

// WebSocketClient's constructor chooses between these by `url.secure`; both return the base, so
// the client handles one type.
std::shared_ptr<WebSocketClient::Core> makePlainWebSocket(WebSocketURL url, size_t maxMessageBytes);
std::shared_ptr<WebSocketClient::Core> makeTlsWebSocket(WebSocketURL url, size_t maxMessageBytes);

} // namespace vx
