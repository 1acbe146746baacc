/*
 * Tries the routes of a QR one after another until one reaches the host, then passes on the
 * outcome of that route's VXPairingClient. next() begins every attempt and first drops the timer,
 * lookup and client of the one before. Callbacks of an attempt carry its route index and do
 * nothing once index_ has moved on or finished_ is set. A failure before the host is reached leads
 * to the next route; a later one ends the pairing. The state is unlocked and relies on the queue,
 * which is why start() and cancel() hop onto it.
 */
#include "VXLink/VXQRPairing.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vx {

namespace {

constexpr std::string_view kBonjour = "bonjour:";

} // namespace

// "bonjour:Studio" becomes the service "Studio" and needs no port; any other route is taken as a
// host and needs a port other than 0. Nothing means that the route cannot be tried.
std::optional<NetEndpoint> VXQRPairing::endpoint(std::string_view route, uint16_t port) {
    if (route.starts_with(kBonjour)) {
        std::string_view name = route.substr(kBonjour.size());
        if (name.empty()) return std::nullopt;
        return NetEndpoint::service(std::string(name));
    }
    if (route.empty() || port == 0) return std::nullopt;
    return NetEndpoint::hostPort(std::string(route), port);
}

std::shared_ptr<VXQRPairing> VXQRPairing::make(VXPairingQR qr, VXDeviceKey key,
                                               std::string deviceName,
                                               std::vector<std::string> capabilities,
                                               double routeTimeout, DispatchQueue& queue,
                                               Settings settings) {
    return std::shared_ptr<VXQRPairing>(
        new VXQRPairing(std::move(qr), std::move(key), std::move(deviceName),
                        std::move(capabilities), routeTimeout, queue, std::move(settings)));
}

VXQRPairing::VXQRPairing(VXPairingQR qr, VXDeviceKey key, std::string deviceName,
                         std::vector<std::string> capabilities, double routeTimeout,
                         DispatchQueue& queue, Settings settings)
    : qr_(std::move(qr)), key_(std::move(key)), deviceName_(std::move(deviceName)),
      capabilities_(std::move(capabilities)),
      // The timeout is written into a message as whole seconds: keep it a number that converts.
      routeTimeout_(std::isfinite(routeTimeout) ? std::clamp(routeTimeout, 0.0, 1e9) : 1e9),
      queue_(queue), link_(std::move(settings.link)),
      clock_(link_.clock ? link_.clock : TimerClock::system(queue)),
      services_(settings.services ? std::move(*settings.services) : VXServiceResolver::system()) {
    // Every client is made from link_, so storing the clock back makes them all share the one that
    // runs the route timer. The initialiser of clock_ reads link_, so link_ must be declared
    // before it in the class.
    link_.clock = clock_;
}

VXQRPairing::~VXQRPairing() {
    timer_.cancel();
    lookup_.cancel();
    if (client_) client_->cancel();
}

void VXQRPairing::start() {
    // The weak reference lets the object go away before the block runs; start() then has no effect
    // and does not extend its life.
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->next();
    });
}

void VXQRPairing::cancel() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->finished_ = true;
        self->timer_.cancel();
        self->lookup_.cancel();
        if (self->client_) self->client_->cancel();
        self->client_.reset();
    });
}

void VXQRPairing::report(const Event& event) {
    // Calls a copy, so a handler may replace or clear onEvent while it is running.
    if (auto callback = onEvent) callback(event);
}

void VXQRPairing::finish(Event event) {
    if (finished_) return;
    // Set before the report, so that nothing the handler sets off can produce a second final
    // event. client_ stays in place until cancel() or the destructor.
    finished_ = true;
    timer_.cancel();
    lookup_.cancel();
    report(event);
}

void VXQRPairing::next() {
    if (finished_) return;
    timer_.cancel();
    lookup_.cancel();
    if (client_) client_->cancel();
    client_.reset();

    const auto& routes = qr_.body.routes;
    const int count = int(routes.size());
    std::optional<NetEndpoint> target;
    // Routes that give no endpoint are skipped without a Trying event. They still count in the
    // index and total that later events show.
    while (!target) {
        index_ += 1;
        if (index_ >= count) {
            std::string message =
                "Não consegui falar com o computador por nenhum dos caminhos do QR";
            if (lastProblem_) message += " (" + *lastProblem_ + ")";
            message +=
                ". Confira se o aparelho está na mesma rede do computador ou na mesma tailnet.";
            finish(Failed{VXPairingState::failed, std::move(message)});
            return;
        }
        target = endpoint(routes[size_t(index_)], qr_.body.port);
    }
    const int index = index_;
    report(Trying{routes[size_t(index)], index, count});
    // The handler has just run foreign code; if the pairing ended or moved on meanwhile, no timer
    // or client may be started for this route.
    if (finished_ || index != index_) return;

    std::weak_ptr<VXQRPairing> weak = weak_from_this();
    // 2.5 s becomes 2500000 microseconds. The constructor's limit of 1e9 s gives 1e15, which still
    // fits the 64-bit count.
    timer_ = clock_->after(std::chrono::microseconds(int64_t(std::llround(routeTimeout_ * 1e6))),
                           [weak, index] {
                               if (auto self = weak.lock()) self->routeTimedOut(index);
                           });

    if (target->kind != NetEndpoint::Kind::service) {
        connect(*target, index);
        return;
    }
    // The service's address comes first; its lookup counts against the route's time.
    DispatchQueue* queue = &queue_;
    lookup_ = services_.resolve(target->host, [weak, index, queue](VXServiceResolver::Result r) {
        // The answer is handled only on the queue. The queue is captured by plain pointer, so it
        // must outlive the lookup.
        queue->async([weak, index, r = std::move(r)] {
            auto self = weak.lock();
            // The client_ test drops a further answer once an earlier one has led to a connection,
            // so a route gets at most one client.
            if (!self || self->finished_ || self->index_ != index || self->client_) return;
            if (!r) {
                self->lastProblem_ = r.error();
                self->next();
                return;
            }
            self->lookup_.cancel();
            self->connect(*r, index);
        });
    });
}

void VXQRPairing::connect(const NetEndpoint& target, int index) {
    auto client =
        VXPairingClient::make(target, key_, deviceName_, qr_, capabilities_, queue_, link_);
    client_ = client;
    std::weak_ptr<VXQRPairing> weak = weak_from_this();
    client->onReachedHost = [weak, index] {
        auto self = weak.lock();
        // From here on the route has no timeout: the computer answers in its owner's time.
        if (self && !self->finished_ && self->index_ == index) self->timer_.cancel();
    };
    // The client holds this callback, so a strong reference to itself inside would keep it alive
    // for good. Locking it during the call keeps it alive while next() resets client_.
    std::weak_ptr<VXPairingClient> weakClient = client;
    client->onEvent = [weak, weakClient, index](const VXPairingClient::Event& event) {
        auto self = weak.lock();
        auto client = weakClient.lock();
        if (!self || !client || self->finished_ || self->index_ != index) return;
        self->clientEvent(index, event);
    };
    client->start();
}

void VXQRPairing::clientEvent(int index, const VXPairingClient::Event& event) {
    const std::string& route = qr_.body.routes[size_t(index)];
    if (auto* paired = std::get_if<VXPairingClient::Paired>(&event)) {
        VXPairingStatus status;
        // The host's own status is passed on whole when the client has it; otherwise one is
        // rebuilt from the three fields of the event.
        if (client_ && client_->approvedStatus()) {
            status = *client_->approvedStatus();
        } else {
            status.state = VXPairingState::approved;
            status.capabilities = paired->capabilities;
            status.hostName = paired->hostName;
        }
        finish(Paired{route, std::move(status), paired->hostFingerprint});
        return;
    }
    if (auto* failed = std::get_if<VXPairingClient::Failed>(&event)) {
        // A failure after the host was reached is final, since another route leads to the same
        // computer. Before that it is only remembered, to be shown in brackets if no route works.
        if (client_ && client_->reachedHost()) {
            finish(Failed{failed->state, failed->message});
        } else {
            lastProblem_ = failed->message;
            next();
        }
        return;
    }
    if (std::holds_alternative<VXPairingClient::WaitingForMac>(event)) {
        report(WaitingForMac{});
        return;
    }
    // Comparing is the one event left, and it belongs to the code flow, so a QR pairing ends here.
    finish(Failed{VXPairingState::failed,
                  "O computador pediu o código em vez do QR. Gere outro QR no computador."});
}

void VXQRPairing::routeTimedOut(int index) {
    if (finished_ || index_ != index) return;
    // The timer limits only the time to reach the host; one that fires after that must not drop a
    // client that waits for the owner's answer.
    if (client_ && client_->reachedHost()) return;
    // The cast drops the fraction, so 4.7 is shown as 4 s; the constructor's clamp keeps the value
    // within the integer's range.
    lastProblem_ = "sem resposta em " + std::to_string(int64_t(routeTimeout_)) + " s por " +
                   qr_.body.routes[size_t(index)];
    next();
}

} // namespace vx
