#include "VXLink/VXQuicServer.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <unordered_map>
#include <vector>

#include "VXLink/VXQuic.h"
#include "VXLink/VXQuicExporter.h"
#include "VXLink/VXQuicLink.h"
#include "VXWire/session/VXQuicFlow.h"
#include "VXWire/session/VXSessionToken.h"
#include "base/SystemErrorText.h"
#include "platform/quic/QuicFlow.h"
#include "platform/quic/QuicServerEndpoint.h"
#include "platform/quic/VXQuicTrace.h"
#include "platform/sched/ThreadPriority.h"

namespace vx {

namespace {

using namespace std::chrono_literals;
using FlowID = VXQuicAdmission::FlowID;

/// A refused stream keeps its "denied#" frame this long after the device acknowledged it,
constexpr auto kDenyLinger = 200ms;
/// and this long after it was sent when the device does not acknowledge it.
constexpr auto kDenyBound = 1000ms;
/// The application error of a refused connection's close: that of a connection that never
/// authenticated.
constexpr uint64_t kRefusedClose = 0x1;
/// A torn-down client's flows wait at most this long for the device to acknowledge the notice.
constexpr auto kNoticeLinger = 300ms;
/// How long a stopping server waits for the devices to acknowledge the end of their streams.
constexpr auto kFinishLinger = 250ms;
/// QUIC connections at once, strangers and the device's own.
constexpr size_t kMaxConnections = 128;

// How a flow's end reads as its last state: cancelled when this side or an orderly finish
// ended it, failed with the reason otherwise.
std::string stateText(const QuicError& why) {
    if (why.kind == QuicError::Kind::cancelled || why.kind == QuicError::Kind::finished)
        return "cancelled";
    return "failed(" + why.text + ")";
}

void console(std::string_view line) {
    fmt::print(stdout, "{}\n", line);
    std::fflush(stdout);
}

Bytes deniedFrame(uint32_t seq, VXDenial reason) {
    return VXFrame(VXChannel::rpc, seq, bytesOf("denied#" + std::string(rawValue(reason))))
        .encode();
}

std::optional<VXSocketAddress> socketAddress(const std::optional<QuicAddress>& address) {
    if (!address) return std::nullopt;
    return VXSocketAddress::make(address->ip(), address->port());
}

} // namespace

class VXQuicServer::Core : public std::enable_shared_from_this<Core> {
public:
    /// One stream or DATAGRAM channel a device opened: what reading it takes. Everything about
    /// admitting it is the rules' business.
    struct Flow {
        Flow(std::shared_ptr<QuicFlow> conn, FlowID id) : conn(std::move(conn)), id(id) {}

        std::shared_ptr<QuicFlow> conn;
        const FlowID id;
        VXFrameDecoder decoder{maxFramePayload};
        /// Its first frame or datagram authenticated it.
        bool authed = false;
        bool sawContent = false;
        /// The stream ended on the device's side; nothing more will come.
        bool readingDone = false;
        /// How many of the frame magic's two bytes a new stream has shown.
        size_t magicSeen = 0;
        TimerClock::Timer timer;
    };

    Core(VXQuicServer& owner, DispatchQueue& queue, std::shared_ptr<QuicServerEndpoint> endpoint,
         Options options)
        : owner_(&owner), queue_(queue), endpoint_(std::move(endpoint)),
          clock_(options.clock ? std::move(options.clock) : TimerClock::system(queue)),
          rules_(VXQuicAdmission::Config{std::move(options.tokens), std::move(options.devices),
                                         std::move(options.scopeOf), options.authTimeout,
                                         std::move(options.authThrottle)}) {}

    std::atomic<int64_t> datagramErrors{0};

    // ---------------------------------------------------------------------------------------
    // Listener

    void start() {
        if (started_ || stopped_) return;
        started_ = true;
        std::weak_ptr<Core> weak = weak_from_this();
        endpoint_->onFlow = [weak](const std::shared_ptr<QuicFlow>& conn) {
            if (auto self = weak.lock()) {
                self->accept(conn);
            } else {
                conn->cancel();
            }
        };
        // A flood of strangers from one source makes way before a device from another.
        endpoint_->chooseEvictee =
            [](std::span<const QuicServerEndpoint::EvictionCandidate> candidates) {
                std::vector<VXQuicAdmission::Contender> contenders;
                contenders.reserve(candidates.size());
                for (const auto& c : candidates) {
                    auto remote = c.remote.length ? std::optional(c.remote) : std::nullopt;
                    contenders.push_back({VXQuicAdmission::sourceOf(socketAddress(remote)),
                                          c.authenticated, c.quiet});
                }
                return VXQuicAdmission::victim(contenders);
            };
        endpoint_->onFailed = [weak](std::error_code error) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            VXQuic::log([&] {
                return fmt::format("servidor: listener failed({}) porta={}", error.message(),
                                   self->endpoint_ ? self->endpoint_->port() : 0);
            });
            console("⚠️  QUIC: listener falhou: " + systemErrorText(error));
            // Neither cancelled nor restarted: what follows is the owner's call.
            if (self->owner_->onListenerFailed)
                self->owner_->onListenerFailed(systemErrorText(error));
        };
        endpoint_->onReady = [weak](uint16_t port) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            VXQuic::log([&] { return fmt::format("servidor: listener ready porta={}", port); });
            if (self->owner_->onReady) self->owner_->onReady(port);
        };
        endpoint_->start();
    }

    /// Ends every stream of the clients after what was sent on it, and runs `done` once the
    /// devices have acknowledged all those ends (at once when there are none). The server is
    /// inert from here on, as after stop(), but its connections stay open until stop().
    void finishStreams(std::function<void()> done) {
        quiesce();
        auto left = std::make_shared<size_t>(1);
        auto count = [left, done = std::move(done)](const std::optional<QuicError>&) {
            if (--*left == 0) done();
        };
        for (auto& [id, flow] : flows_) {
            if (!flow->authed || flow->conn->isDatagram() || !rules_.owner(id)) continue;
            ++*left;
            flow->conn->finish(count);
        }
        count(std::nullopt);
    }

    void stop() {
        quiesce();
        if (!endpoint_) return;
        flows_.clear();
        endpoint_->stop();
        endpoint_.reset();
    }

    // ---------------------------------------------------------------------------------------
    // Carrying out the rules' actions

    void run(VXQuicAdmission::Actions actions) {
        for (auto& action : actions) {
            if (stopped_) return;
            std::visit([this](auto& a) { perform(a); }, action);
        }
    }

    Flow* find(FlowID id) {
        auto it = flows_.find(id);
        return it == flows_.end() ? nullptr : it->second.get();
    }

    void perform(const VXQuicAdmission::Close& a) {
        if (auto* flow = find(a.flow)) flow->conn->cancel();
    }

    /// Tells a stream why it was refused, then resets it once the device has the answer, or
    /// once it has had time enough to take it; a connection that carries nothing the device
    /// proved goes with it, instead of at its authentication timeout.
    void perform(const VXQuicAdmission::Deny& a) {
        auto* flow = find(a.flow);
        if (!flow) return;
        flow->timer.cancel();
        std::weak_ptr<Core> weak = weak_from_this();
        auto conn = flow->conn;
        auto done = std::make_shared<bool>(false);
        auto close = [weak, conn, done] {
            auto self = weak.lock();
            if (!self || self->stopped_ || std::exchange(*done, true)) return;
            conn->cancel();
            if (auto connection = conn->connection();
                connection && !connection->hasAuthenticatedFlow())
                connection->close(kRefusedClose);
        };
        conn->send(deniedFrame(0, a.reason), [weak, close](const std::optional<QuicError>&) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            self->clock_->after(kDenyLinger, close);
        });
        clock_->after(kDenyBound, close);
    }

    void perform(const VXQuicAdmission::ArmTimer& a) {
        auto* flow = find(a.flow);
        if (!flow) return;
        const uint64_t now = clock_->nowUs();
        const auto delay = std::chrono::microseconds(a.dueUs > now ? a.dueUs - now : 0);
        std::weak_ptr<Core> weak = weak_from_this();
        flow->timer.cancel();
        flow->timer = clock_->after(delay, [weak, id = a.flow] {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            self->run(self->rules_.expire(id, self->clock_->nowUs()));
        });
    }

    void perform(const VXQuicAdmission::Trust& a) {
        auto* flow = find(a.flow);
        if (!flow) return;
        flow->authed = true;
        flow->timer.cancel();
        flow->conn->setAuthenticated();
    }

    void perform(const VXQuicAdmission::Answer& a) {
        if (auto* flow = find(a.flow))
            flow->conn->send(VXQuic::tagged(VXChannel::rpc, bytesOf("ok#" + a.session)));
    }

    void perform(const VXQuicAdmission::Announce& a) {
        auto* rpc = find(a.rpc);
        Peer peer{"?", "?", a.identity, std::nullopt, std::nullopt};
        if (rpc) {
            auto address = rpc->conn->remoteAddress();
            if (address) peer.remote = address->text();
            peer.path = VXQuic::describe(rpc->conn->path());
        }
        if (auto token = VXSessionToken::parse(a.session)) {
            peer.sessionID = token->sessionID;
            peer.epoch = token->epoch;
        }
        if (a.slot == VXQuicAdmission::Slot::pairing) {
            if (owner_->onPairingConnected) owner_->onPairingConnected(peer);
        } else if (owner_->onClientConnected) {
            owner_->onClientConnected(peer);
        }
    }

    void perform(const VXQuicAdmission::Teardown& a) {
        auto conns = std::make_shared<std::vector<std::shared_ptr<QuicFlow>>>();
        for (FlowID id : a.flows) {
            if (auto* flow = find(id)) conns->push_back(flow->conn);
        }
        auto cancelAll = [conns] {
            auto list = std::move(*conns);
            conns->clear();
            for (auto& conn : list)
                conn->cancel();
        };
        Flow* rpc = a.rpc ? find(*a.rpc) : nullptr;
        if (a.notice && rpc) {
            // The flows go once the device has acknowledged the notice, or after the linger,
            // whichever comes first; a replaced device thus learns why it was dropped.
            std::weak_ptr<Core> weak = weak_from_this();
            auto later = [weak, cancelAll] {
                auto self = weak.lock();
                if (self && !self->stopped_) cancelAll();
            };
            rpc->conn->send(deniedFrame(a.rpcSeq, *a.notice),
                            [weak, later](const std::optional<QuicError>&) {
                                auto self = weak.lock();
                                if (self && !self->stopped_) self->queue_.async(later);
                            });
            clock_->after(kNoticeLinger, later);
        } else {
            cancelAll();
        }
        if (!a.announced) return;
        if (a.slot == VXQuicAdmission::Slot::pairing) {
            if (owner_->onPairingDisconnected) owner_->onPairingDisconnected();
        } else if (owner_->onClientDisconnected) {
            owner_->onClientDisconnected();
        }
    }

    void perform(const VXQuicAdmission::Say& a) { console(a.line); }

    // ---------------------------------------------------------------------------------------
    // Flows and their content

    void accept(const std::shared_ptr<QuicFlow>& conn) {
        if (stopped_) {
            conn->cancel();
            return;
        }
        auto flow = std::make_shared<Flow>(conn, ++flowSerial_);
        flows_.emplace(flow->id, flow);
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<Flow> weakFlow = flow;
        conn->onReceive = [weak, weakFlow](ByteSpan bytes, bool fin) {
            auto self = weak.lock();
            auto flow = weakFlow.lock();
            if (self && flow) self->receive(*flow, bytes, fin);
        };
        conn->onClosed = [weak, weakFlow](const QuicError& why) {
            auto self = weak.lock();
            auto flow = weakFlow.lock();
            if (self && flow) self->ended(*flow, why);
        };
        run(rules_.accepted(flow->id, socketAddress(conn->remoteAddress()), clock_->nowUs()));
        // A flow reaches the server once its peer opened it: its first state is ready.
        if (!stopped_ && flows_.contains(flow->id))
            VXQuic::log([] { return std::string("servidor: túnel ready"); });
    }

    void receive(Flow& flow, ByteSpan bytes, bool fin) {
        if (stopped_ || flow.readingDone || !rules_.isLive(flow.id)) return;
        if (!flow.sawContent) {
            flow.sawContent = true;
            VXQuic::log([&] {
                // Content has no error of its own here: a flow that fails ends instead.
                return fmt::format("servidor: primeiro conteúdo do túnel: {} B, frame={}, fim={}, "
                                   "erro=nil",
                                   bytes.size(), VXQuic::looksLikeFrame(bytes), fin);
            });
        }
        if (flow.conn->isDatagram()) {
            handleDatagram(flow, bytes);
        } else {
            handleStream(flow, bytes, fin);
        }
    }

    void handleStream(Flow& flow, ByteSpan bytes, bool fin) {
        // A stream is known to be one by its transport, so a first chunk that cannot begin a
        // frame is a frame error at once, not a reason to wait for a whole header.
        for (size_t i = 0; flow.magicSeen < 2 && i < bytes.size(); ++i, ++flow.magicSeen) {
            if (bytes[i] != VXFrame::magic[flow.magicSeen]) {
                frameError(flow, VXFrameError::badMagic());
                return;
            }
        }
        flow.decoder.append(bytes);
        for (;;) {
            auto next = flow.decoder.next();
            if (!next) {
                frameError(flow, next.error());
                return;
            }
            if (!*next) {
                if (fin) flow.readingDone = true;
                return;
            }
            VXFrame frame = std::move(**next);
            if (flow.authed) {
                deliver(flow, std::move(frame));
            } else {
                run(rules_.streamAuthentication(flow.id, frame, VXQuic::exporter(*flow.conn)));
            }
            if (stopped_ || !flow.authed || !rules_.isLive(flow.id)) return;
        }
    }

    void frameError(Flow& flow, const VXFrameError& error) {
        console("⚠️  QUIC: frame inválido (" + describe(error) + "); fechando o túnel");
        run(rules_.close(flow.id));
    }

    void deliver(const Flow& flow, VXFrame frame) {
        auto slot = rules_.owner(flow.id);
        if (!slot) return;
        if (*slot == VXQuicAdmission::Slot::active) {
            if (owner_->onFrame) owner_->onFrame(std::move(frame));
        } else if (owner_->onPairingFrame) {
            owner_->onPairingFrame(std::move(frame));
        }
    }

    void handleDatagram(Flow& flow, ByteSpan bytes) {
        auto untagged = VXQuic::untag(bytes);
        if (!untagged) return;
        if (untagged->channel != VXChannel::rpc) {
            // Every attached datagram flow is one of its client's datagram tunnels.
            if (owner_->onDatagram && rules_.owner(flow.id) == VXQuicAdmission::Slot::active)
                owner_->onDatagram(untagged->channel, untagged->payload);
            return;
        }
        run(rules_.datagramAuthentication(flow.id, untagged->payload,
                                          VXQuic::exporter(*flow.conn)));
    }

    void ended(Flow& flow, const QuicError& why) {
        if (stopped_) return;
        VXQuic::log([&] { return "servidor: túnel " + stateText(why); });
        flow.timer.cancel();
        auto keep = flows_.extract(flow.id); // the flow lives until its end is carried out
        run(rules_.ended(flow.id));
    }

    // ---------------------------------------------------------------------------------------
    // Sending

    void send(VXChannel channel, Bytes payload, uint16_t flags, SendCompletion completion) {
        if (stopped_) return;
        auto out = rules_.frameToActive(channel);
        if (!out) return;
        auto* flow = find(out->flow);
        if (!flow) return;
        flow->conn->send(VXFrame(channel, out->seq, std::move(payload), flags).encode(),
                         std::move(completion));
    }

    void sendPairing(Bytes payload, std::optional<std::chrono::microseconds> thenCloseAfter,
                     SendCompletion completion) {
        if (stopped_) return;
        auto out = rules_.frameToPairing();
        if (!out) return;
        auto* flow = find(out->flow);
        if (!flow) return;
        std::weak_ptr<Core> weak = weak_from_this();
        flow->conn->send(
            VXFrame(VXChannel::rpc, out->seq, std::move(payload), VXFrameFlags::protobuf).encode(),
            [weak, client = out->client, thenCloseAfter,
             completion = std::move(completion)](const std::optional<QuicError>& error) {
                auto self = weak.lock();
                if (!self || self->stopped_) return;
                if (completion) completion(error);
                if (!thenCloseAfter) return;
                self->clock_->after(*thenCloseAfter, [weak, client] {
                    auto self = weak.lock();
                    if (self && !self->stopped_) self->run(self->rules_.disconnectPairing(client));
                });
            });
    }

    Flow* videoFlow() {
        if (stopped_) return nullptr;
        auto id = rules_.videoFlow();
        return id ? find(*id) : nullptr;
    }

    bool sendDatagram(VXChannel channel, ByteSpan payload) {
        auto* flow = videoFlow();
        if (!flow) return false;
        const uint64_t start = clock_->nowUs();
        std::weak_ptr<Core> weak = weak_from_this();
        flow->conn->send(VXQuic::tagged(channel, payload),
                         [weak, start](const std::optional<QuicError>& error) {
                             auto self = weak.lock();
                             if (!self || self->stopped_) return;
                             if (error)
                                 self->datagramErrors.fetch_add(1, std::memory_order_relaxed);
                             if (self->owner_->onDatagramProcessed)
                                 self->owner_->onDatagramProcessed(self->clock_->nowUs() - start);
                         });
        return true;
    }

    std::optional<size_t> usableDatagramSize() {
        auto* flow = videoFlow();
        if (!flow) return std::nullopt;
        auto size = flow->conn->usableDatagramSize();
        if (!size || *size < 1) return std::nullopt;
        return size;
    }

    std::optional<size_t> datagramRoom() {
        auto* flow = videoFlow();
        if (!flow) return std::nullopt;
        return flow->conn->datagramRoom();
    }

    void peerIsBack(std::chrono::microseconds silence) {
        if (auto* flow = videoFlow()) flow->conn->peerIsBack(silence);
    }

    // ---------------------------------------------------------------------------------------
    // Disconnecting and reading state

    void disconnect() {
        if (!stopped_) run(rules_.disconnect());
    }
    void disconnect(const std::string& deviceID, VXDenial reason) {
        if (!stopped_) run(rules_.disconnect(deviceID, reason));
    }
    void disconnectPairing() {
        if (!stopped_) run(rules_.disconnectPairing());
    }

    bool isAuthenticated() const { return rules_.isAuthenticated(); }
    bool stopped() const { return stopped_; }
    EpochCounters epochCounters() const { return rules_.epochCounters(); }
    int64_t replacedTunnelsRejected() const { return rules_.replacedTunnelsRejected(); }
    size_t pendingCount() const { return rules_.pendingCount(); }

private:
    /// Nothing reaches the owner, and no flow is read, admitted or timed out, from here on.
    void quiesce() {
        if (stopped_) return;
        stopped_ = true;
        owner_ = nullptr;
        for (auto& [id, flow] : flows_)
            flow->timer.cancel();
    }

    /// Null once stopped: nothing calls the owner afterwards.
    VXQuicServer* owner_;
    DispatchQueue& queue_;
    std::shared_ptr<QuicServerEndpoint> endpoint_;
    std::shared_ptr<TimerClock> clock_;
    VXQuicAdmission rules_;
    bool started_ = false;
    bool stopped_ = false;

    std::unordered_map<FlowID, std::shared_ptr<Flow>> flows_;
    FlowID flowSerial_ = 0;
};

// -------------------------------------------------------------------------------------------
// The owner's face

std::expected<std::unique_ptr<VXQuicServer>, std::string>
VXQuicServer::create(const VXSelfSignedIdentity& identity, Options options) {
    auto params = VXQuic::serverParameters(identity.identity(),
                                           options.localOnly ? std::optional(QuicLinkKind::loopback)
                                                             : std::nullopt,
                                           options.peerToPeer && !options.localOnly);
    params.authenticationTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.authTimeout);
    // Strangers make way oldest first, so under a crowd each connection lives about as many
    // arrivals as the table holds: at 2,000 handshakes a second, 128 leave a device's connection
    // some 60 ms to authenticate, where 32 left it 16. Each stranger holds at most one
    // handshake's state and 16 streams of its unauthenticated window.
    params.maxConnections = kMaxConnections;

    std::unique_ptr<VXQuicServer> server(new VXQuicServer());
    server->queue_ = std::make_unique<DispatchQueue>("vx.quic.server");
    // Every datagram of the stream leaves from this thread and every acknowledgement arrives on
    // it: a late turn here is a late picture, or a loss the sender believes in.
    ThreadPriority::raise(*server->queue_, ThreadRole::latency);
    server->bonjourName_ = options.bonjourName;
    server->advertiser_ = options.advertiser;
    const uint16_t port = options.port;
    auto made = server->queue_->sync([&]() -> std::expected<void, std::string> {
        auto endpoint = QuicServerEndpoint::create(*server->queue_, port, std::move(params));
        if (!endpoint) return std::unexpected(endpoint.error());
        server->port_ = (*endpoint)->port();
        server->core_ =
            std::make_shared<Core>(*server, *server->queue_, *endpoint, std::move(options));
        return {};
    });
    if (!made) return std::unexpected(made.error());
    return server;
}

std::expected<std::unique_ptr<VXQuicServer>, std::string>
VXQuicServer::create(uint16_t port, std::string token, const VXSelfSignedIdentity& identity,
                     std::optional<std::string> bonjourName, std::chrono::microseconds authTimeout,
                     bool localOnly) {
    Options options;
    options.port = port;
    options.tokens = VXTokenPolicy::any(std::move(token));
    options.bonjourName = std::move(bonjourName);
    options.authTimeout = authTimeout;
    options.localOnly = localOnly;
    return create(identity, std::move(options));
}

VXQuicServer::~VXQuicServer() {
    withdraw();
    if (core_) {
        queue_->sync([this] {
            core_->stop();
            core_.reset();
        });
    }
    queue_.reset();
}

void VXQuicServer::start() {
    if (bonjourName_ && !bonjourName_->empty()) {
        std::lock_guard guard(advertisementLock_);
        if (!advertisement_) {
            if (!advertiser_) advertiser_ = ServiceAdvertiser::system();
            advertisement_ =
                advertiser_->publish(*bonjourName_, std::string(VXQuic::bonjourType), port_);
        }
    }
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak] {
        if (auto core = weak.lock()) core->start();
    });
}

void VXQuicServer::withdraw() {
    std::lock_guard guard(advertisementLock_);
    if (advertisement_) advertiser_->withdraw(*std::exchange(advertisement_, std::nullopt));
}

void VXQuicServer::stop() {
    withdraw();
    if (!core_) return;
    // Each device reads the end of its streams, the sign of a host that closed them, before the
    // connections close under them: a close alone reads as a failure of the link. A device that
    // does not acknowledge in time is not waited for.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> allEnded = ended->get_future();
    queue_->sync([&] {
        if (core_->stopped()) {
            ended->set_value();
            return;
        }
        core_->finishStreams([ended] { ended->set_value(); });
    });
    allEnded.wait_for(kFinishLinger);
    queue_->sync([this] { core_->stop(); });
    // The connections write their CONNECTION_CLOSE from queue tasks of their own: once this one
    // runs, every peer has been told, and a process that exits next still tells them.
    queue_->sync([] {});
}

void VXQuicServer::send(VXChannel channel, Bytes payload, uint16_t flags,
                        SendCompletion completion) {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak, channel, payload = std::move(payload), flags,
                   completion = std::move(completion)]() mutable {
        if (auto core = weak.lock())
            core->send(channel, std::move(payload), flags, std::move(completion));
    });
}

void VXQuicServer::sendPairing(Bytes payload,
                               std::optional<std::chrono::microseconds> thenCloseAfter,
                               SendCompletion completion) {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak, payload = std::move(payload), thenCloseAfter,
                   completion = std::move(completion)]() mutable {
        if (auto core = weak.lock())
            core->sendPairing(std::move(payload), thenCloseAfter, std::move(completion));
    });
}

namespace {
[[noreturn]] void offQueue(const char* operation) {
    std::fprintf(stderr, "VXQuicServer::%s chamado fora da fila vx.quic.server\n", operation);
    std::abort();
}
} // namespace

bool VXQuicServer::sendDatagramOnQueue(VXChannel channel, ByteSpan payload) {
    if (!queue_->isCurrent()) offQueue("sendDatagramOnQueue");
    return core_ && core_->sendDatagram(channel, payload);
}

std::optional<size_t> VXQuicServer::usableDatagramSizeOnQueue() {
    if (!queue_->isCurrent()) offQueue("usableDatagramSizeOnQueue");
    return core_ ? core_->usableDatagramSize() : std::nullopt;
}

std::optional<size_t> VXQuicServer::datagramRoomOnQueue() {
    if (!queue_->isCurrent()) offQueue("datagramRoomOnQueue");
    return core_ ? core_->datagramRoom() : std::nullopt;
}

void VXQuicServer::peerIsBackOnQueue(std::chrono::microseconds silence) {
    if (!queue_->isCurrent()) offQueue("peerIsBackOnQueue");
    if (core_) core_->peerIsBack(silence);
}

int64_t VXQuicServer::datagramErrors() const {
    return core_ ? core_->datagramErrors.load(std::memory_order_relaxed) : 0;
}

void VXQuicServer::disconnect() {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak] {
        if (auto core = weak.lock()) core->disconnect();
    });
}

void VXQuicServer::disconnect(std::string deviceID, VXDenial reason) {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak, deviceID = std::move(deviceID), reason] {
        if (auto core = weak.lock()) core->disconnect(deviceID, reason);
    });
}

void VXQuicServer::disconnectPairing() {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak] {
        if (auto core = weak.lock()) core->disconnectPairing();
    });
}

bool VXQuicServer::isAuthenticated() {
    return queue_->sync([this] { return core_->isAuthenticated(); });
}

VXQuicServer::EpochCounters VXQuicServer::epochCounters() {
    return queue_->sync([this] { return core_->epochCounters(); });
}

int64_t VXQuicServer::replacedTunnelsRejected() {
    return queue_->sync([this] { return core_->replacedTunnelsRejected(); });
}

size_t VXQuicServer::pendingFlows() {
    return queue_->sync([this] { return core_->pendingCount(); });
}

} // namespace vx
