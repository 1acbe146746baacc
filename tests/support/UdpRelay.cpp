/*
 * Sits between UDP clients and a server on loopback and can drop, delay or reorder what passes.
 * Clients send to the front socket; each client endpoint gets an upstream socket of its own,
 * connected to the server, so that a reply on it identifies its client. Both directions go through
 * forward(), which applies the rules and then sends at once or from a timer. Socket and timer
 * handlers run on queue_'s context, while mutex_ guards the rules, size lists and totals that
 * callers reach through the public methods.
 */
#include "support/UdpRelay.h"

#include <asio/steady_timer.hpp>

namespace vx::test {

namespace {

// As large as the QUIC layer's own: a relay thread that a busy machine keeps waiting must not
// lose what it was sent to its socket's queue, only what its judge or impairment drops.
void roomy(asio::ip::udp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ignored);
}

} // namespace

UdpRelay::UdpRelay(uint16_t serverPort) : UdpRelay(serverPort, Impairment()) {}

// front_ is built on queue_'s context, so queue_ must be declared before it.
UdpRelay::UdpRelay(uint16_t serverPort, Impairment impairment)
    : front_(queue_.context()), impairment_(impairment), random_(impairment.seed) {
    auto loopback = asio::ip::make_address("127.0.0.1");
    front_.open(asio::ip::udp::v4());
    roomy(front_);
    // Port 0 lets the kernel pick a free port, which is then read back for clients to use.
    front_.bind({loopback, 0});
    port_ = front_.local_endpoint().port();
    serverEndpoint_ = {loopback, serverPort};
    queue_.sync([this] { readFront(); });
}

UdpRelay::~UdpRelay() {
    // The sockets are closed on the queue, so no handler is using them meanwhile. The queue must
    // stop before the members go, since the handlers hold a bare `this`.
    queue_.sync([this] {
        closing_ = true;
        front_.close();
        for (auto& [endpoint, up] : upstreams_)
            up->socket.close();
    });
    queue_.stop();
}

void UdpRelay::forward(Direction direction, const uint8_t* data, size_t n,
                       std::function<void(const std::vector<uint8_t>&)> send) {
    const size_t d = size_t(direction);
    // Counted before the rules are asked, so dropped datagrams use up an index too.
    const uint64_t index = counts_[d]++;
    std::chrono::microseconds held{0};
    {
        std::lock_guard lock(mutex_);
        Verdict verdict = held;
        // The drop rule is asked first, and the judge only if it lets the datagram pass. An empty
        // verdict drops; otherwise it is an extra holding time. Both run with mutex_ held, so they
        // should not call the methods here that lock it.
        if ((drop_ && drop_(direction, n, index)) ||
            (judge_ && !(verdict = judge_(direction, n, index)))) {
            ++dropped_;
            return;
        }
        held = *verdict;
        (direction == Direction::toServer ? toServer_ : toClient_).push_back(n);
    }
    std::vector<uint8_t> bytes(data, data + n);
    const auto now = std::chrono::steady_clock::now();
    // The direct path needs waiting_ to be 0 as well: if datagram 0 is held for 10 ms and datagram
    // 1 not at all, sending 1 at once would overtake 0.
    if (impairment_.delay.count() == 0 && impairment_.jitter.count() == 0 &&
        impairment_.reorderPermille == 0 && held.count() == 0 && waiting_[d] == 0) {
        send(bytes);
        return;
    }
    // Time-stamped on arrival; in order unless held back (a nanosecond apart, so that timers
    // due together still fire in order).
    auto due = now + impairment_.delay + held;
    if (impairment_.jitter.count() > 0) {
        std::uniform_int_distribution<int64_t> j(-impairment_.jitter.count(),
                                                 impairment_.jitter.count());
        due += std::chrono::microseconds(j(random_));
    }
    // With a 20 ms delay and 5 ms jitter, a datagram arriving at 0 may be due at 25 ms and one
    // arriving at 1 ms at 16 ms; the second is moved to just after 25 ms.
    due = std::max(due, lastDue_[d] + std::chrono::nanoseconds(1));
    // The draw is 0 to 999, so 10 permille picks the ten values 0 to 9, 0 reorders nothing and
    // 1000 everything.
    const bool inOrder =
        std::uniform_int_distribution<int>(0, 999)(random_) >= impairment_.reorderPermille;
    if (inOrder) {
        lastDue_[d] = due;
        ++waiting_[d];
    } else {
        // Neither lastDue_ nor waiting_ learns of this datagram, so later ones are free to pass
        // it.
        due += impairment_.reorderDelay;
        std::lock_guard lock(mutex_);
        ++reordered_;
    }
    auto timer = std::make_shared<asio::steady_timer>(queue_.context(), due);
    // The handler owns the timer, which would otherwise be destroyed, and its wait cancelled, on
    // return from here.
    timer->async_wait([this, timer, d, inOrder, bytes = std::move(bytes),
                       send = std::move(send)](const std::error_code& ec) {
        // Counted down even when the wait was cancelled, to match the increment above.
        if (inOrder) --waiting_[d];
        if (!ec && !closing_) send(bytes);
    });
}

void UdpRelay::readFront() {
    front_.async_receive_from(
        asio::buffer(frontBuffer_), from_, [this](const std::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || closing_) return;
            if (!ec) {
                auto& up = upstreams_[from_];
                // The first datagram from an endpoint creates its upstream and starts the read
                // loop for replies.
                if (!up) {
                    up = std::make_shared<Upstream>(queue_.context());
                    up->client = from_;
                    up->socket.open(asio::ip::udp::v4());
                    roomy(up->socket);
                    up->socket.connect(serverEndpoint_);
                    readBack(up);
                }
                // Weak, so that a datagram waiting on a timer does not keep the upstream alive.
                std::weak_ptr<Upstream> weak = up;
                forward(Direction::toServer, frontBuffer_.data(), n,
                        [weak](const std::vector<uint8_t>& bytes) {
                            std::error_code ignored;
                            if (auto u = weak.lock())
                                u->socket.send(asio::buffer(bytes), 0, ignored);
                        });
            }
            // Rearmed only now, because from_ and frontBuffer_ are shared by all reads; forward()
            // has copied the bytes by then. Other receive errors do not end the loop.
            readFront();
        });
}

void UdpRelay::readBack(const std::shared_ptr<Upstream>& up) {
    up->socket.async_receive(
        asio::buffer(up->buffer), [this, up](const std::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || closing_) return;
            if (!ec) {
                forward(Direction::toClient, up->buffer.data(), n,
                        [this, client = up->client](const std::vector<uint8_t>& bytes) {
                            std::error_code ignored;
                            front_.send_to(asio::buffer(bytes), client, 0, ignored);
                        });
            }
            readBack(up);
        });
}

std::vector<size_t> UdpRelay::toServer() {
    std::lock_guard lock(mutex_);
    return toServer_;
}

std::vector<size_t> UdpRelay::toClient() {
    std::lock_guard lock(mutex_);
    return toClient_;
}

void UdpRelay::clear() {
    // Only the size lists are emptied; the totals and the indexes given to the rules run on.
    std::lock_guard lock(mutex_);
    toServer_.clear();
    toClient_.clear();
}

void UdpRelay::setDrop(DropRule rule) {
    std::lock_guard lock(mutex_);
    drop_ = std::move(rule);
}

void UdpRelay::setJudge(Judge judge) {
    std::lock_guard lock(mutex_);
    judge_ = std::move(judge);
}

int64_t UdpRelay::dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
}

int64_t UdpRelay::reordered() {
    std::lock_guard lock(mutex_);
    return reordered_;
}

} // namespace vx::test
