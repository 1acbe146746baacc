/*
 * Two implementations of one connection interface, picked by the factories at the bottom: one
 * adapts a client's event callbacks, the other cuts a plain byte stream into frames itself. Their
 * asynchronous handlers hold the link only weakly, so a completion that arrives after the owner
 * let go finds nothing to touch. In both, `ended_` is set once, silently by stop() or with a
 * report by end(), and it keeps later events from reaching the caller. Over TCP, control runs from
 * start() through lookup and connect to the token frame, then into a read loop, while outgoing
 * frames drain from a queue one at a time.
 */
#include "device/DeviceLink.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>

#include "VXLink/VXQuicClient.h"
#include "base/MonoClock.h"
#include "base/SystemErrorText.h"

namespace vx::device {

namespace {

class QuicLink final : public DeviceLink, public std::enable_shared_from_this<QuicLink> {
public:
    /// How long a refused connection is tried before the run gives up: long enough for a host
    /// that is starting, far shorter than the client's own connect timeout.
    static constexpr auto refusedGrace = std::chrono::milliseconds(1500);

    QuicLink(NetEndpoint host, VXClientCredential credential, DispatchQueue& queue,
             VXSessionIdentity session, VXQuicClient::HostKeyCheck verify)
        : where_(host.host + ":" + std::to_string(host.port)), queue_(queue),
          client_(VXQuicClient::make(std::move(host), std::move(credential), queue, session, false,
                                     std::move(verify))) {}

    // Cancels directly instead of going through end(), so dropping the last reference closes the
    // connection without calling onEnded.
    ~QuicLink() override {
        refused_.cancel();
        client_->cancel();
    }

    void start() override {
        // The link owns the client and the client holds these callbacks; a strong capture would
        // close that circle and neither would ever be freed.
        std::weak_ptr<QuicLink> weak = shared_from_this();
        // The client's own end comes later, on the queue, after whatever it has read meanwhile:
        // a stopped link passes none of it on.
        client_->onEvent = [weak](const VXQuicClient::Event& e) {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            if (auto* ready = std::get_if<VXQuicClient::Ready>(&e)) {
                // From here on a refused attempt no longer counts: onWaiting and a grace timer
                // that is already firing both look at this flag.
                self->ready_ = true;
                self->refused_.cancel();
                if (self->onReady) self->onReady(ready->path);
            } else if (auto* failed = std::get_if<VXQuicClient::Failed>(&e)) {
                self->end({failed->reason, false});
            } else if (auto* denied = std::get_if<VXQuicClient::Denied>(&e)) {
                // The words a person reads for the reason, not its wire name.
                self->end({"recusado pelo host: " + std::string(message(denied->reason)), true});
            }
        };
        // The client keeps trying a port where nothing listens, as it would an unreachable host;
        // a person running a test device wants to hear so now.
        client_->onWaiting = [weak](const QuicError& error) {
            auto self = weak.lock();
            if (!self || self->ready_ || error.code != ECONNREFUSED) return;
            // The error text is copied into the timer's closure because `error` is a reference
            // that need not outlive this callback.
            self->refused_ = self->queue_.after(refusedGrace, [weak, text = error.text] {
                auto self = weak.lock();
                if (!self || self->ready_) return;
                // end() only stops the timer and reports, so the client has to be cancelled here
                // or it would keep trying the port.
                self->client_->cancel();
                self->end({"nada escuta em " + self->where_ + " (" + text + ")", false});
            });
        };
        client_->onFrame = [weak](const VXFrame& frame, uint64_t at) {
            if (auto self = weak.lock(); self && !self->ended_ && self->onFrame)
                self->onFrame(frame, at);
        };
        // Only two channels have a receiver for datagrams; one on another channel, or with its
        // callback unset, is dropped silently.
        client_->onDatagram = [weak](VXChannel channel, ByteSpan bytes, uint64_t at) {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            if (channel == VXChannel::media && self->onMediaDatagram)
                self->onMediaDatagram(bytes, at);
            else if (channel == VXChannel::inputRealtime && self->onRealtimeDatagram)
                self->onRealtimeDatagram(bytes, at);
        };
        // Comes after the callbacks are assigned, so that no early event finds an empty slot.
        client_->start();
        // Media feedback keeps the uplink busy; the keepalive only fills a silent one.
        client_->startRadioKeepalive(200, VXChannel::media, Bytes{4});
    }

    void send(VXChannel channel, Bytes payload, uint16_t flags) override {
        client_->send(channel, std::move(payload), flags);
    }
    void send(VXChannel channel, Bytes payload, uint16_t flags,
              std::function<void()> done) override {
        client_->send(channel, std::move(payload), flags, std::move(done));
    }
    void sendDatagram(VXChannel channel, Bytes datagram) override {
        client_->sendDatagram(channel, std::move(datagram));
    }
    bool datagrams() const override { return true; }
    void stop() override {
        // Set before the cancel, so that whatever the cancel provokes is ignored and the caller
        // hears no onEnded for a stop it asked for.
        ended_ = true;
        refused_.cancel();
        client_->cancel();
    }
    std::optional<QuicConnectionStats> connectionStats() const override {
        return client_->connectionStats();
    }

private:
    // The flag goes up before onEnded runs, so a callback that calls stop(), or a second failure
    // after it, cannot produce another report.
    void end(const Ended& ended) {
        if (ended_) return;
        ended_ = true;
        refused_.cancel();
        if (onEnded) onEnded(ended);
    }

    // Must stay declared before `client_`: members are initialised in declaration order, and the
    // constructor reads `host` for this text before moving it into the client.
    const std::string where_;
    DispatchQueue& queue_;
    std::shared_ptr<VXQuicClient> client_;
    DispatchTimer refused_;
    bool ready_ = false;
    bool ended_ = false;
};

class TcpLink final : public DeviceLink, public std::enable_shared_from_this<TcpLink> {
public:
    static constexpr uint32_t maxFramePayload = 64 * 1024 * 1024;

    TcpLink(std::string host, uint16_t port, std::string token, DispatchQueue& queue)
        : host_(std::move(host)), port_(port), token_(std::move(token)), queue_(queue),
          resolver_(queue.context()), socket_(queue.context()) {}

    // Hops onto the queue first, so the lookup starts there whichever thread calls. Each later
    // stage locks the weak pointer again, and a link released in between simply ends the chain.
    void start() override {
        std::weak_ptr<TcpLink> weak = shared_from_this();
        queue_.async([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->resolver_.async_resolve(
                self->host_, std::to_string(self->port_),
                [weak](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                    auto self = weak.lock();
                    if (!self || self->ended_) return;
                    if (ec) return self->end("endereço não encontrado: " + systemErrorText(ec));
                    // Tries the resolved addresses in turn until one accepts, so `ec` reports a
                    // failure only when none did.
                    asio::async_connect(self->socket_, results,
                                        [weak](const asio::error_code& ec, const auto&) {
                                            if (auto self = weak.lock()) self->connected(ec);
                                        });
                });
        });
    }

    // A frame offered while the socket is closed or after the end is dropped without a report and
    // uses up no sequence number.
    void send(VXChannel channel, Bytes payload, uint16_t flags) override {
        if (ended_ || !socket_.is_open()) return;
        VXFrame frame(channel, seq_[rawValue(channel)]++, std::move(payload), flags);
        writes_.push_back(frame.encode());
        // A size of one means nothing was in flight, so this call starts the write. With a second
        // frame queued the size is two, and the completion of the first write picks it up.
        if (writes_.size() == 1) writeNext();
    }

    void send(VXChannel channel, Bytes payload, uint16_t flags,
              std::function<void()> done) override {
        send(channel, std::move(payload), flags);
        // Posted rather than called, so `done` never runs inside the caller's send(). It says
        // nothing about delivery here: it is posted even if the frame was dropped.
        if (done) queue_.async(std::move(done));
    }

    void sendDatagram(VXChannel channel, Bytes datagram) override {
        if (channel == VXChannel::inputRealtime) send(channel, std::move(datagram), 0);
    }
    bool datagrams() const override { return false; }

    void stop() override {
        // Closing makes pending operations complete with an error; with the flag already set,
        // their handlers return instead of reporting a failure.
        ended_ = true;
        asio::error_code ignored;
        resolver_.cancel();
        socket_.close(ignored);
    }

private:
    void connected(const asio::error_code& ec) {
        if (ended_) return;
        if (ec) return end("conexão TCP falhou: " + systemErrorText(ec));
        asio::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        // Must precede onReady, whose callback may send at once: the token has to be the first
        // frame on the wire.
        send(VXChannel::rpc, Bytes(token_.begin(), token_.end()), 0);
        readNext();
        // The lab transport never answers a token: a refused client only sees the close.
        if (onReady) onReady("tcp");
    }

    void readNext() {
        std::weak_ptr<TcpLink> weak = shared_from_this();
        // One read is outstanding at a time, because every read fills the same `buffer_`;
        // received() asks for the next only after the decoder has taken the bytes.
        socket_.async_read_some(asio::buffer(buffer_),
                                [weak](const asio::error_code& ec, size_t n) {
                                    if (auto self = weak.lock()) self->received(ec, n);
                                });
    }

    void received(const asio::error_code& ec, size_t n) {
        if (ended_) return;
        if (ec) {
            // Nothing ever arrived: the host dropped the connection at the token.
            if (!heardHost_)
                return end("o host fechou a conexão sem responder (token recusado?)", true);
            if (ec == asio::error::eof) return end("o host fechou a conexão");
            return end("a conexão TCP caiu: " + systemErrorText(ec));
        }
        // Taken once per read, so all frames completed by the same chunk carry the same arrival
        // time.
        const uint64_t at = MonoClock::nowUs();
        decoder_.append(ByteSpan(buffer_.data(), n));
        for (;;) {
            // Three outcomes: an error ends the link, an empty result means more bytes are needed,
            // and otherwise a frame is ready. A chunk with two and a half frames delivers two,
            // breaks, and leaves the half for the next read.
            auto next = decoder_.next();
            if (!next) return end("quadro inválido do host");
            if (!*next) break;
            heardHost_ = true;
            if (onFrame) onFrame(**next, at);
            // onFrame may have called stop(); without this check the loop would go on delivering
            // frames to a caller that has finished.
            if (ended_) return;
        }
        readNext();
    }

    void writeNext() {
        std::weak_ptr<TcpLink> weak = shared_from_this();
        // The write borrows the bytes of the front element, so the frame stays in the deque until
        // completion. Appending to a deque leaves references to its elements valid, so send() may
        // add frames meanwhile.
        asio::async_write(socket_, asio::buffer(writes_.front()),
                          [weak](const asio::error_code& ec, size_t) {
                              auto self = weak.lock();
                              if (!self || self->ended_) return;
                              if (ec)
                                  return self->end("escrita TCP falhou: " + systemErrorText(ec));
                              self->writes_.pop_front();
                              if (!self->writes_.empty()) self->writeNext();
                          });
    }

    // Unlike the QUIC side's end(), this closes the socket too, by way of stop(), before the
    // caller is told.
    void end(const std::string& reason, bool denied = false) {
        if (ended_) return;
        stop();
        if (onEnded) onEnded({reason, denied});
    }

    const std::string host_;
    const uint16_t port_;
    const std::string token_;
    DispatchQueue& queue_;
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    std::array<uint8_t, 256 * 1024> buffer_{};
    VXFrameDecoder decoder_{maxFramePayload};
    std::deque<Bytes> writes_;
    // One counter per channel, indexed by the channel's raw value, which therefore has to stay
    // below 7.
    std::array<uint32_t, 7> seq_{};
    bool ended_ = false;
    bool heardHost_ = false;
};

} // namespace

// The link has to be created inside a shared_ptr, because start() calls shared_from_this().
// Nothing connects until the caller has set its callbacks and called start().
std::shared_ptr<DeviceLink> DeviceLink::quic(NetEndpoint host, VXClientCredential credential,
                                             DispatchQueue& queue, VXSessionIdentity session,
                                             VXQuicClient::HostKeyCheck verify) {
    return std::make_shared<QuicLink>(std::move(host), std::move(credential), queue, session,
                                      std::move(verify));
}

std::shared_ptr<DeviceLink> DeviceLink::tcp(std::string host, uint16_t port, std::string token,
                                            DispatchQueue& queue) {
    return std::make_shared<TcpLink>(std::move(host), port, std::move(token), queue);
}

} // namespace vx::device
