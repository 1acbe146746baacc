// The client's three datagram flows (video, pointer, feedback): opening, authentication by a
// repeated tagged datagram, reopening, reading; and the uplink: one datagram in flight per flow,
// the rest waiting in the flow's scheduler, and the radio keepalive on idle flows.

#include <fmt/format.h>

#include <algorithm>

#include "VXLink/VXQuicClient.h"
#include "VXWire/input/VXPointerEvent.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {

namespace {
// The answer to an authentication is this prefix followed by the session: with session_ "abc",
// "ok#abc" is accepted and "ok#abcd" is ignored.
constexpr std::string_view kOk = "ok#";
} // namespace

// Reuses the tunnel object when one exists, so its reopens count carries over to the new
// connection, while everything tied to the old connection is reset.
void VXQuicClient::openDatagrams(VXDatagramRole role) {
    if (finished_) return;
    auto& t = tunnels_[slot(role)];
    if (!t) t = std::make_shared<DatagramTunnel>(role);
    t->conn = makeConnection(true);
    t->flow = t->conn->datagrams();
    t->authed = false;
    t->inFlight = false;
    t->backlog.removeAll();

    // The tunnel owns the connection and the connection holds these callbacks, so strong captures
    // would form a cycle that keeps both alive.
    std::weak_ptr<VXQuicClient> weak = weak_from_this();
    std::weak_ptr<DatagramTunnel> wt = t;
    const QuicConnection* conn = t->conn.get();
    // The connection calls these only while it is alive, so `conn` is safe to compare in them.
    t->conn->onStateChange = [weak, wt, conn](QuicConnection::State state, const QuicError& error) {
        auto self = weak.lock();
        auto tunnel = wt.lock();
        if (self && tunnel) self->datagramState(tunnel, conn, state, error);
    };
    t->flow->onReceive = [weak, wt, conn](ByteSpan datagram, bool) {
        auto self = weak.lock();
        auto tunnel = wt.lock();
        if (self && tunnel) self->readDatagram(tunnel, conn, datagram);
    };
    // Started last, with both handlers in place, so an early state change or datagram is not
    // missed.
    t->conn->start();
}

void VXQuicClient::datagramState(const std::shared_ptr<DatagramTunnel>& tunnel,
                                 const QuicConnection* conn, QuicConnection::State state,
                                 const QuicError& error) {
    VXQuic::log([&] {
        return "cliente: datagramas " + std::string(rawValue(tunnel->role)) + " " +
               stateText(state, error);
    });
    // Once a reopen has reset or replaced conn, late states of the old connection stop here.
    // Otherwise a second failure report would use up another attempt and close the new connection.
    if (finished_ || tunnel->conn.get() != conn) return;
    if (state == QuicConnection::State::failed) {
        reopenDatagramsOrFail(tunnel, error.text);
    } else if (state == QuicConnection::State::ready) {
        tunnel->conn->setKeepAlive(settings_.keepAlive);
        startDatagramAuth(tunnel);
    }
}

// Builds the payload for this connection once and resends the same bytes. Without a payload the
// tunnel takes the same path as a failed connection, which counts as an attempt.
void VXQuicClient::startDatagramAuth(const std::shared_ptr<DatagramTunnel>& tunnel) {
    tunnel->authTimer.cancel();
    auto payload = authPayload(*tunnel->conn, tunnel->role);
    if (!payload) {
        reopenDatagramsOrFail(tunnel, "sem exporter do TLS");
        return;
    }
    // Datagrams may be lost: the authentication goes again every interval until the answer.
    std::weak_ptr<DatagramTunnel> wt = tunnel;
    std::weak_ptr<QuicConnection> wc = tunnel->conn;
    // The repeat ends itself: it cancels the timer as soon as the tunnel is authenticated or its
    // connection has been replaced.
    auto repeat = [wt, wc, datagram = VXQuic::tagged(VXChannel::rpc, *payload)] {
        auto t = wt.lock();
        auto c = wc.lock();
        if (!t) return;
        if (c && !t->authed && t->conn == c) {
            t->flow->send(datagram);
        } else {
            t->authTimer.cancel();
        }
    };
    tunnel->authTimer = clock_->every(settings_.authRepeat, repeat);
    // The first copy goes at once. The timer is already stored by then, so the cancel inside the
    // closure has the right one to act on.
    repeat();
}

void VXQuicClient::readDatagram(const std::shared_ptr<DatagramTunnel>& tunnel,
                                const QuicConnection* conn, ByteSpan datagram) {
    if (finished_ || !tunnel->conn || tunnel->conn.get() != conn) return;
    auto untagged = VXQuic::untag(datagram);
    if (!untagged) return;
    if (untagged->channel != VXChannel::rpc) {
        if (onDatagram) onDatagram(untagged->channel, untagged->payload, clock_->nowUs());
        return;
    }
    std::string_view text = textOf(untagged->payload);
    // Repeated requests can bring repeated answers. Only the first passes the authed test, so the
    // steps below run once per connection.
    if (tunnel->authed || !text.starts_with(kOk) || text.substr(kOk.size()) != session_) return;
    tunnel->authed = true;
    tunnel->authTimer.cancel();
    // The count is cleared only if this same connection is still in place and authenticated when
    // the condition is checked. A tunnel that authenticates and soon drops again therefore keeps
    // moving towards maxReopen.
    if (tunnel->reopens > 0) {
        std::weak_ptr<DatagramTunnel> wt = tunnel;
        std::weak_ptr<QuicConnection> wc = tunnel->conn;
        scheduleStableReset(
            [wt, wc] {
                auto t = wt.lock();
                auto c = wc.lock();
                return t && c && t->conn == c && t->authed;
            },
            [wt] {
                if (auto t = wt.lock()) t->reopens = 0;
            });
    }
    VXQuic::log([&] {
        return "cliente: datagramas " + std::string(rawValue(tunnel->role)) + " autenticados";
    });
    announceIfReady();
}

// Drops the connection first, then either schedules another opening or gives up. If maxReopen were
// 3, failures finding n at 0, 1 and 2 would reopen, logged as attempts 1 to 3, and the next would
// give up.
void VXQuicClient::reopenDatagramsOrFail(const std::shared_ptr<DatagramTunnel>& tunnel,
                                         const std::string& reason) {
    if (finished_) return;
    tunnel->authTimer.cancel();
    if (tunnel->conn) tunnel->conn->close();
    tunnel->conn.reset();
    tunnel->flow.reset();
    tunnel->authed = false;
    // The old connection's send completion is ignored once conn changes, so the flag must be
    // cleared here or the tunnel would queue forever.
    tunnel->inFlight = false;
    tunnel->backlog.removeAll();

    const int n = tunnel->reopens;
    if (n >= maxReopen) {
        // Pointer and feedback may stay closed, because sendDatagramOnQueue falls back to the
        // video tunnel. Video has no such fallback, so losing it fails the whole client.
        if (tunnel->role != VXDatagramRole::video) {
            VXQuic::log([&] {
                return "cliente: túnel " + std::string(rawValue(tunnel->role)) + " desistiu (" +
                       reason + "); seguindo pelo de vídeo";
            });
            return;
        }
        fail("datagramas: " + reason);
        return;
    }
    tunnel->reopens = n + 1;
    ++reopenTotal_;
    const auto delay = reopenDelay(n);
    VXQuic::log([&] {
        return fmt::format("cliente: reabrindo datagramas {} em {} s (tentativa {}): {}",
                           rawValue(tunnel->role), secondsText(delay), n + 1, reason);
    });
    std::weak_ptr<DatagramTunnel> wt = tunnel;
    clock_->after(delay, [weak = weak_from_this(), wt] {
        auto self = weak.lock();
        auto t = wt.lock();
        // The wait may outlast the client, or the tunnel may have been opened meanwhile; a
        // non-null conn means there is nothing left to reopen.
        if (self && t && !self->finished_ && !t->conn) self->openDatagrams(t->role);
    });
}

// Leaves the tunnels with their conn and authed values, so this alone does not make them unusable;
// the send paths rely on finished_ for that.
void VXQuicClient::closeTunnels() {
    radioTimer_.cancel();
    for (auto& t : tunnels_) {
        if (!t) continue;
        t->authTimer.cancel();
        if (t->conn) t->conn->close();
        t->backlog.removeAll();
    }
}

// ---------------------------------------------------------------------------------------------
// The uplink.

void VXQuicClient::sendDatagram(VXChannel channel, Bytes bytes) {
    queue_.async([weak = weak_from_this(), channel, bytes = std::move(bytes)]() mutable {
        if (auto self = weak.lock()) self->sendDatagramOnQueue(channel, std::move(bytes));
    });
}

// Tries the channel's own tunnel, then video. With neither usable the datagram is discarded and no
// counter changes; viaVideo counts only the datagrams that took the fallback.
void VXQuicClient::sendDatagramOnQueue(VXChannel channel, Bytes bytes) {
    if (finished_) return;
    auto usable = [](const std::shared_ptr<DatagramTunnel>& t) {
        return t && t->authed && t->conn;
    };
    std::shared_ptr<DatagramTunnel> tunnel = tunnels_[slot(uplinkRole(channel))];
    if (!usable(tunnel)) {
        tunnel = tunnels_[slot(VXDatagramRole::video)];
        if (!usable(tunnel)) return;
        ++uplink_.viaVideo;
    }
    if (tunnel->inFlight) {
        enqueue(*tunnel, channel, std::move(bytes));
    } else {
        transmit(tunnel, channel, std::move(bytes), false);
    }
}

void VXQuicClient::enqueue(DatagramTunnel& tunnel, VXChannel channel, Bytes bytes) {
    using Item = VXScheduler<UplinkItem>::Item;
    // The key is the pointer event's kind, or the first byte when the event does not parse or the
    // channel is another one; an empty payload gives 0. It is computed before bytes is moved into
    // the item.
    const uint16_t firstByte = bytes.empty() ? 0 : bytes[0];
    Item item;
    if (channel == VXChannel::inputRealtime) {
        auto event = VXPointerEvent::parse(bytes);
        const uint16_t key = event ? uint16_t(event->kind) : firstByte;
        item = Item(VXLogicalChannel::pointer, key, UplinkItem{channel, std::move(bytes)});
        // Relative motion and scrolling add up: late is better than lost.
        if (event && event->kind != VXPointerEvent::Kind::moveAbs) item.deadlineUs = 0;
    } else {
        item = Item(VXLogicalChannel::feedback, firstByte, UplinkItem{channel, std::move(bytes)});
    }
    // Returning nullopt declines the merge. The waiting event goes first in the pair to keep time
    // order, and only a result of exactly one event counts: if vxCoalesce leaves two, they could
    // not be combined.
    auto merge = [](const UplinkItem& waiting,
                    const UplinkItem& incoming) -> std::optional<UplinkItem> {
        if (waiting.first != VXChannel::inputRealtime || incoming.first != VXChannel::inputRealtime)
            return std::nullopt;
        auto a = VXPointerEvent::parse(waiting.second);
        auto b = VXPointerEvent::parse(incoming.second);
        if (!a || !b) return std::nullopt;
        const std::array<VXPointerEvent, 2> pair{*a, *b};
        auto merged = vxCoalesce(pair);
        if (merged.size() != 1) return std::nullopt;
        return UplinkItem{VXChannel::inputRealtime, merged.front().encode()};
    };
    switch (tunnel.backlog.enqueue(std::move(item), clock_->nowUs(), merge)) {
    case VXScheduler<UplinkItem>::Enqueued::merged:
        ++uplink_.coalesced;
        break;
    case VXScheduler<UplinkItem>::Enqueued::queuedDroppingOldest:
    case VXScheduler<UplinkItem>::Enqueued::rejected:
        ++uplink_.dropped;
        break;
    case VXScheduler<UplinkItem>::Enqueued::queued:
        break;
    }
}

void VXQuicClient::transmit(const std::shared_ptr<DatagramTunnel>& tunnel, VXChannel channel,
                            Bytes bytes, bool ping) {
    if (!tunnel->conn) return;
    // Set before the send, so a completion that ran inside send() would not have its reset of the
    // flag overwritten. Pings take this path too, so they hold back real data in the backlog until
    // they complete.
    tunnel->inFlight = true;
    tunnel->lastSendUs = clock_->nowUs();
    if (ping) {
        ++uplink_.radioPings;
    } else {
        ++uplink_.sent;
    }
    std::weak_ptr<VXQuicClient> weak = weak_from_this();
    std::weak_ptr<DatagramTunnel> wt = tunnel;
    std::weak_ptr<QuicConnection> wc = tunnel->conn;
    // A send error is no different from a success here: the loop goes on with the next item, and
    // a failing connection reaches its state handler.
    tunnel->flow->send(VXQuic::tagged(channel, bytes),
                       [weak, wt, wc](const std::optional<QuicError>&) {
                           auto self = weak.lock();
                           auto t = wt.lock();
                           auto c = wc.lock();
                           // A completion from a replaced connection must not clear inFlight for
                           // the new one, which may have a datagram of its own out.
                           if (self && t && c && t->conn == c) self->transmitted(t);
                       });
}

// Each completion sends the next waiting item through transmit, whose completion returns here,
// until the backlog is empty.
void VXQuicClient::transmitted(const std::shared_ptr<DatagramTunnel>& tunnel) {
    tunnel->inFlight = false;
    if (finished_ || tunnel->backlog.isEmpty()) return;
    // The scheduler's expired count is cumulative, so the difference around dequeue is what this
    // call discarded: 4 before and 6 after adds 2.
    const uint64_t expiredBefore = tunnel->backlog.stats().expired;
    auto item = tunnel->backlog.dequeue(clock_->nowUs());
    uplink_.expired += int64_t(tunnel->backlog.stats().expired - expiredBefore);
    // If no item comes back, inFlight stays false and the next datagram is sent directly.
    if (item && tunnel->conn)
        transmit(tunnel, item->payload.first, std::move(item->payload.second), false);
}

// ---------------------------------------------------------------------------------------------
// Radio keepalive.

void VXQuicClient::startRadioKeepalive(int intervalMs, VXChannel channel, Bytes payload) {
    queue_.async(
        [weak = weak_from_this(), intervalMs, channel, payload = std::move(payload)]() mutable {
            if (auto self = weak.lock())
                self->startRadioKeepaliveOnQueue(intervalMs, channel, std::move(payload));
        });
}

// Only the timer stops; a ping already handed to the flow still completes and then releases the
// backlog.
void VXQuicClient::stopRadioKeepalive() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->radioTimer_.cancel();
    });
}

void VXQuicClient::startRadioKeepaliveOnQueue(int intervalMs, VXChannel channel, Bytes payload) {
    if (finished_) return;
    // A new start replaces the previous timer, so two keepalives never run side by side.
    radioTimer_.cancel();
    // Zero or negative becomes 1 ms. The idle threshold below is in microseconds: 40 ms gives 40 *
    // 500 = 20000, half the interval.
    const int interval = std::max(intervalMs, 1);
    // A ping only on a flow that sent nothing for half an interval: it never delays real data.
    const uint64_t idleUs = uint64_t(interval) * 500;
    auto tick = [weak = weak_from_this(), channel, payload = std::move(payload), idleUs] {
        if (auto self = weak.lock()) self->radioTick(channel, payload, idleUs);
    };
    radioTimer_ = clock_->every(std::chrono::milliseconds(interval), tick);
    tick();
}

// Looks only at the channel's own tunnel, without the fallback to video that real data has. A
// datagram in flight or waiting already makes a ping needless.
void VXQuicClient::radioTick(VXChannel channel, const Bytes& payload, uint64_t idleUs) {
    if (finished_) return;
    const auto& tunnel = tunnels_[slot(uplinkRole(channel))];
    if (!tunnel || !tunnel->authed || !tunnel->conn || tunnel->inFlight ||
        !tunnel->backlog.isEmpty())
        return;
    // With idleUs at 20000 and the last send at 100000, a tick at 115000 is skipped and one at
    // 125000 pings. Pings also update lastSendUs.
    if (clock_->nowUs() < tunnel->lastSendUs + idleUs) return;
    transmit(tunnel, channel, payload, true);
}

} // namespace vx
