#include "VXLink/VXQuicServer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <variant>
#include <vector>

#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXDeviceKey.h"
#include "VXWire/session/VXLabels.h"
#include "VXWire/session/VXQuicFlow.h"
#include "VXWire/session/VXSessionToken.h"
#include "base/MonoClock.h"
#include "base/Text.h"
#include "platform/quic/QuicFlow.h"
#include "platform/quic/QuicServerEndpoint.h"
#include "platform/quic/VXQuicLink.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {

namespace {

using namespace std::chrono_literals;

/// A refused stream keeps its "denied#" frame this long after the device acknowledged it.
constexpr auto kDenyLinger = 200ms;
/// A torn-down client's flows wait at most this long for the device to acknowledge the notice.
constexpr auto kNoticeLinger = 300ms;

void console(std::string_view line) {
    fmt::print(stdout, "{}\n", line);
    std::fflush(stdout);
}

std::string prefix8(std::string_view text) {
    return std::string(text::prefixCharacters(text, 8));
}

size_t slot(VXChannel channel) {
    return size_t(rawValue(channel)) - 1;
}

ByteSpan exporterLabel() {
    return ByteSpan(reinterpret_cast<const uint8_t*>(VXLabels::tlsExporter.data()),
                    VXLabels::tlsExporter.size());
}

/// The layer's text of a peer address ("192.0.2.7:50000", "[::1]:50000") as an endpoint; a text
/// of any other form names no address and stands for an unknown peer.
NetEndpoint endpointOf(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) return NetEndpoint::service(std::string(text));
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return NetEndpoint::service(std::string(text));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    uint16_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || host.empty())
        return NetEndpoint::service(std::string(text));
    return NetEndpoint::hostPort(std::string(host), number);
}

/// Token holders are one peer whatever their scopes; devices by registry id; pairing devices by
/// their key.
bool samePeer(const VXPeerIdentity& a, const VXPeerIdentity& b) {
    if (a.value.index() != b.value.index()) return false;
    if (std::holds_alternative<VXPeerIdentity::Token>(a.value)) return true;
    if (auto* d = std::get_if<VXPeerIdentity::Device>(&a.value))
        return d->device.id == std::get<VXPeerIdentity::Device>(b.value).device.id;
    return std::get<VXPeerIdentity::Pairing>(a.value).publicKey ==
           std::get<VXPeerIdentity::Pairing>(b.value).publicKey;
}

bool isPairing(const VXPeerIdentity& identity) {
    return std::holds_alternative<VXPeerIdentity::Pairing>(identity.value);
}

Bytes deniedFrame(uint32_t seq, VXDenial reason) {
    return VXFrame(VXChannel::rpc, seq, bytesOf("denied#" + std::string(rawValue(reason))))
        .encode();
}

} // namespace

class VXQuicServer::Core : public std::enable_shared_from_this<Core> {
public:
    struct Client;

    /// One stream or DATAGRAM channel a device opened.
    struct Flow {
        Flow(std::shared_ptr<QuicFlow> conn, uint64_t serial)
            : conn(std::move(conn)), serial(serial) {}

        std::shared_ptr<QuicFlow> conn;
        /// Names the flow's own session when it presents none.
        const uint64_t serial;
        VXFrameDecoder decoder{maxFramePayload};
        bool authed = false;
        std::optional<VXChannel> channel;
        /// Computed at the first authentication attempt, then kept.
        std::optional<VXPeerScope> scope;
        bool pending = false;
        bool sawContent = false;
        /// The stream ended on the device's side; nothing more will come.
        bool readingDone = false;
        /// How many of the frame magic's two bytes a new stream has shown.
        size_t magicSeen = 0;
        /// The client the flow is attached to; cleared when it leaves that client.
        Client* owner = nullptr;
        DispatchTimer authTimer;
    };

    struct Client {
        std::string id;
        std::vector<std::shared_ptr<Flow>> flows;
        /// Per channel, the stream whose authentication frame was on that channel.
        std::array<std::shared_ptr<Flow>, 6> replyStream;
        /// The video flow: every datagram the host sends goes on it.
        std::shared_ptr<Flow> datagrams;
        std::vector<std::shared_ptr<Flow>> datagramTunnels;
        /// Next sequence number of the host's frames, per channel.
        std::array<uint32_t, 6> seq{};
        bool announced = false;
        std::optional<VXPeerIdentity> identity;
    };

    using AuthResult = std::expected<VXPeerIdentity, VXDenial>;

    Core(VXQuicServer& owner, DispatchQueue& queue, std::shared_ptr<QuicServerEndpoint> endpoint,
         Options options)
        : owner_(&owner), queue_(queue), endpoint_(std::move(endpoint)),
          tokens_(std::move(options.tokens)), devices_(std::move(options.devices)),
          scopeOf_(std::move(options.scopeOf)), authTimeout_(options.authTimeout),
          throttle_(std::move(options.authThrottle)) {
        if (!scopeOf_) {
            scopeOf_ = [](const NetEndpoint& remote) { return VXPeerScopes::classify(remote); };
        }
        if (!throttle_) throttle_ = std::make_shared<VXAuthThrottle>();
    }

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
        endpoint_->onReady = [weak](uint16_t port) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            VXQuic::log([&] { return fmt::format("servidor: listener ready porta={}", port); });
            if (self->owner_->onReady) self->owner_->onReady(port);
        };
        endpoint_->start();
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        owner_ = nullptr;
        for (auto& flow : pending_) {
            flow->pending = false;
            flow->authTimer.cancel();
        }
        pending_.clear();
        for (auto* client : {&active_, &pairing_}) {
            if (!*client) continue;
            for (auto& flow : (*client)->flows)
                flow->owner = nullptr;
            client->reset();
        }
        if (endpoint_) endpoint_->stop();
        endpoint_.reset();
    }

    // ---------------------------------------------------------------------------------------
    // Flows and their first content

    void accept(const std::shared_ptr<QuicFlow>& conn) {
        if (stopped_) {
            conn->cancel();
            return;
        }
        auto flow = std::make_shared<Flow>(conn, ++flowSerial_);
        flow->pending = true;
        pending_.push_back(flow);
        if (pending_.size() > maxPending) close(*pending_.front());
        VXQuic::log(
            [&] { return fmt::format("servidor: túnel novo; pendentes={}", pending_.size()); });

        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<Flow> weakFlow = flow;
        conn->onReceive = [weak, weakFlow](ByteSpan bytes, bool fin) {
            auto self = weak.lock();
            auto flow = weakFlow.lock();
            if (self && flow) self->receive(flow, bytes, fin);
        };
        conn->onClosed = [weak, weakFlow](const QuicError& why) {
            auto self = weak.lock();
            auto flow = weakFlow.lock();
            if (self && flow) self->ended(flow, why);
        };
        flow->authTimer = queue_.after(authTimeout_, [weak, weakFlow] {
            auto self = weak.lock();
            auto flow = weakFlow.lock();
            if (!self || !flow || self->stopped_ || !flow->pending) return;
            VXQuic::log(
                [] { return std::string("servidor: túnel sem autenticação a tempo; fechando"); });
            self->close(*flow);
        });
    }

    bool isLive(const Flow& flow) const { return flow.pending || flow.owner != nullptr; }

    void receive(const std::shared_ptr<Flow>& flow, ByteSpan bytes, bool fin) {
        if (stopped_ || !isLive(*flow) || flow->readingDone) return;
        if (!flow->sawContent) {
            flow->sawContent = true;
            VXQuic::log([&] {
                return fmt::format("servidor: primeiro conteúdo do túnel: {} B, datagrama={}, "
                                   "frame={}, fim={}",
                                   bytes.size(), flow->conn->isDatagram(),
                                   VXQuic::looksLikeFrame(bytes), fin);
            });
        }
        if (flow->conn->isDatagram()) {
            handleDatagram(flow, bytes);
        } else {
            handleStream(flow, bytes, fin);
        }
    }

    void frameError(Flow& flow, const VXFrameError& error) {
        console("⚠️  QUIC: frame inválido (" + describe(error) + "); fechando o túnel");
        close(flow);
    }

    void handleStream(const std::shared_ptr<Flow>& flow, ByteSpan bytes, bool fin) {
        // A stream is known to be one by its transport, so a first chunk that cannot begin a
        // frame is a frame error at once, not a reason to wait for a whole header.
        for (size_t i = 0; flow->magicSeen < 2 && i < bytes.size(); ++i, ++flow->magicSeen) {
            if (bytes[i] != VXFrame::magic[flow->magicSeen]) {
                frameError(*flow, VXFrameError::badMagic());
                return;
            }
        }
        flow->decoder.append(bytes);
        for (;;) {
            auto next = flow->decoder.next();
            if (!next) {
                frameError(*flow, next.error());
                return;
            }
            if (!*next) {
                if (fin) flow->readingDone = true;
                return;
            }
            VXFrame frame = std::move(**next);
            if (flow->authed) {
                deliver(*flow, std::move(frame));
            } else if (!authenticateStream(flow, frame)) {
                return;
            }
            if (stopped_ || !isLive(*flow)) return;
        }
    }

    void deliver(const Flow& flow, VXFrame frame) {
        if (flow.owner == nullptr) return;
        if (flow.owner == active_.get()) {
            if (owner_->onFrame) owner_->onFrame(std::move(frame));
        } else if (flow.owner == pairing_.get()) {
            if (owner_->onPairingFrame) owner_->onPairingFrame(std::move(frame));
        }
    }

    /// The first frame of a stream; false when the stream was refused.
    bool authenticateStream(const std::shared_ptr<Flow>& flow, const VXFrame& frame) {
        auto auth = VXQuic::parseAuth(frame.payload);
        if (frame.flags & VXFrameFlags::protobuf) {
            close(*flow);
            return false;
        }
        auto result = authenticate(auth.token, auth.session, *flow);
        if (!result) {
            console(fmt::format("⚠️  QUIC: credencial recusada ({}); fechando esse túnel",
                                rawValue(result.error())));
            VXQuic::log([&] {
                return fmt::format("servidor: credencial recusada no canal {}: {}",
                                   name(frame.channel), rawValue(result.error()));
            });
            deny(*flow, result.error());
            return false;
        }
        if (isPairing(*result) && frame.channel != VXChannel::rpc) {
            VXQuic::log([&] {
                return fmt::format("servidor: pareamento só pelo RPC; fechando o canal {}",
                                   name(frame.channel));
            });
            close(*flow);
            return false;
        }
        auto client = attach(flow, auth.session, *result);
        if (!client) {
            VXQuic::log([] {
                return std::string("servidor: túnel com credencial diferente da sessão; fechando");
            });
            close(*flow);
            return false;
        }
        flow->authed = true;
        flow->channel = frame.channel;
        client->replyStream[slot(frame.channel)] = flow;
        flow->conn->setAuthenticated();
        VXQuic::log([&] {
            return fmt::format("servidor: token ok no canal {} (sessão {})", name(frame.channel),
                               prefix8(client->id));
        });
        announceIfReady(*client);
        return true;
    }

    void handleDatagram(const std::shared_ptr<Flow>& flow, ByteSpan bytes) {
        auto untagged = VXQuic::untag(bytes);
        if (!untagged) return;
        if (untagged->channel != VXChannel::rpc) {
            // Every attached datagram flow is one of its client's datagram tunnels.
            if (active_ && flow->owner == active_.get() && owner_->onDatagram)
                owner_->onDatagram(untagged->channel, untagged->payload);
            return;
        }
        auto auth = VXQuic::parseAuth(untagged->payload);
        if (flow->owner) {
            flow->conn->send(VXQuic::tagged(VXChannel::rpc, bytesOf("ok#" + flow->owner->id)));
            return;
        }
        auto refuse = [&] {
            console("⚠️  QUIC: autenticação de datagramas inválida; fechando esse túnel");
            close(*flow);
        };
        if (!auth.session) {
            refuse();
            return;
        }
        auto result = authenticate(auth.token, auth.session, *flow);
        if (!result) {
            refuse();
            return;
        }
        if (isPairing(*result)) {
            close(*flow);
            return;
        }
        auto client = attach(flow, auth.session, *result);
        if (!client) {
            close(*flow);
            return;
        }
        const VXDatagramRole role = auth.role.value_or(VXDatagramRole::video);
        if (std::ranges::find(client->datagramTunnels, flow) == client->datagramTunnels.end())
            client->datagramTunnels.push_back(flow);
        if (role == VXDatagramRole::video) client->datagrams = flow;
        flow->conn->setAuthenticated();
        flow->conn->send(VXQuic::tagged(VXChannel::rpc, bytesOf("ok#" + *auth.session)));
        VXQuic::log([&] {
            return fmt::format("servidor: datagramas {} autenticados (sessão {})", rawValue(role),
                               prefix8(*auth.session));
        });
    }

    // ---------------------------------------------------------------------------------------
    // Credentials

    AuthResult authenticate(const std::string& token, const std::optional<std::string>& session,
                            Flow& flow) {
        const std::string remote = flow.conn->remoteEndpoint();
        const NetEndpoint endpoint = endpointOf(remote);
        if (!flow.scope) flow.scope = scopeOf_(endpoint);
        const VXPeerScope scope = *flow.scope;

        if (token.starts_with(VXDeviceCredentialWire::prefix)) {
            std::optional<VXDeviceCredentialWire::Parsed> parsed;
            if (devices_) parsed = VXDeviceCredentialWire::parse(token);
            std::optional<std::array<uint8_t, 32>> exporter;
            if (parsed && session) exporter = flow.conn->exporter(exporterLabel());
            if (!exporter || !VXDeviceKey::verify(parsed->publicKey,
                                                  VXDeviceCredentialWire::message(
                                                      parsed->pairing, *session, *exporter),
                                                  parsed->signature)) {
                VXQuic::log(
                    [&] { return "servidor: credencial de aparelho inválida (" + remote + ")"; });
                return std::unexpected(VXDenial::invalid);
            }
            if (parsed->pairing) {
                if (scope == VXPeerScope::other) {
                    VXQuic::log(
                        [&] { return "servidor: pedido de pareamento de fora (" + remote + ")"; });
                    return std::unexpected(VXDenial::pairingScope);
                }
                if (devices_->pairingOpen && devices_->pairingOpen())
                    return VXPeerIdentity::pairing(parsed->publicKey, parsed->name);
                VXQuic::log([] {
                    return std::string("servidor: pedido de pareamento com a janela fechada");
                });
                return std::unexpected(VXDenial::pairingClosed);
            }
            const Bytes fingerprint = VXDeviceKey::fingerprint(parsed->publicKey);
            if (devices_->lookup) {
                if (auto device = devices_->lookup(fingerprint))
                    return VXPeerIdentity::device(std::move(*device));
            }
            std::optional<VXDenial> reason;
            if (devices_->refusal) reason = devices_->refusal(fingerprint);
            const VXDenial denial = reason.value_or(VXDenial::deviceUnknown);
            VXQuic::log(
                [&] { return fmt::format("servidor: aparelho recusado ({})", rawValue(denial)); });
            return std::unexpected(denial);
        }

        if (devices_ && devices_->requirePairing) {
            VXQuic::log([] {
                return std::string(
                    "servidor: token recusado (--require-pairing: só aparelho pareado)");
            });
            return std::unexpected(VXDenial::pairingRequired);
        }

        const auto key = VXAuthThrottle::key(endpoint);
        if (key) {
            const auto verdict = throttle_->check(*key);
            if (verdict.isWait()) {
                VXQuic::log([&] {
                    return fmt::format(
                        "servidor: token em espera por tentativas erradas ({} s) para {}",
                        int64_t(verdict.seconds), remote);
                });
                return std::unexpected(VXDenial::throttled);
            }
        }
        if (tokens_.accepts(token, scope)) {
            if (key) throttle_->recordSuccess(*key);
            return VXPeerIdentity::token(scope);
        }
        if (key) throttle_->recordFailure(*key, token);
        VXQuic::log([&] {
            return fmt::format("servidor: token recusado para par {} ({})", rawValue(scope),
                               remote);
        });
        return std::unexpected(VXDenial::token);
    }

    // ---------------------------------------------------------------------------------------
    // Refusing and closing flows

    void removePending(Flow& flow) {
        if (!flow.pending) return;
        flow.pending = false;
        flow.authTimer.cancel();
        std::erase_if(pending_, [&](const auto& f) { return f.get() == &flow; });
    }

    /// Tells a stream why it was refused, then resets it once the device has the answer.
    void deny(Flow& flow, VXDenial reason) {
        removePending(flow);
        std::weak_ptr<Core> weak = weak_from_this();
        auto conn = flow.conn;
        conn->send(deniedFrame(0, reason), [weak, conn](const std::optional<QuicError>&) {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            self->queue_.after(kDenyLinger, [weak, conn] {
                auto self = weak.lock();
                if (self && !self->stopped_) conn->cancel();
            });
        });
    }

    void close(Flow& flow) {
        removePending(flow);
        flow.conn->cancel();
    }

    // ---------------------------------------------------------------------------------------
    // Sessions

    std::shared_ptr<Client> newClient(std::string id, VXPeerIdentity identity,
                                      const std::shared_ptr<Flow>& flow) {
        auto client = std::make_shared<Client>();
        client->id = std::move(id);
        client->identity = std::move(identity);
        addFlow(*client, flow);
        return client;
    }

    static void addFlow(Client& client, const std::shared_ptr<Flow>& flow) {
        flow->owner = &client;
        if (std::ranges::find(client.flows, flow) == client.flows.end())
            client.flows.push_back(flow);
    }

    /// The client an authenticated flow now belongs to; null when its session refuses it.
    std::shared_ptr<Client> attach(const std::shared_ptr<Flow>& flow,
                                   const std::optional<std::string>& session,
                                   const VXPeerIdentity& identity) {
        const std::string id = session ? *session : fmt::format("túnel-{}", flow->serial);

        if (auto* key = std::get_if<VXPeerIdentity::Pairing>(&identity.value)) {
            if (pairing_ && pairing_->id == id) {
                const auto* held =
                    pairing_->identity
                        ? std::get_if<VXPeerIdentity::Pairing>(&pairing_->identity->value)
                        : nullptr;
                if (!held || held->publicKey != key->publicKey) return nullptr;
                removePending(*flow);
                addFlow(*pairing_, flow);
                return pairing_;
            }
            if (active_ && active_->id == id) return nullptr;
            removePending(*flow);
            if (pairing_) teardown(pairing_, std::nullopt);
            pairing_ = newClient(id, identity, flow);
            return pairing_;
        }

        if (pairing_ && pairing_->id == id) return nullptr;
        if (std::ranges::find(replacedSessions_, id) != replacedSessions_.end()) {
            ++replacedTunnelsRejected_;
            return nullptr;
        }
        if (active_ && active_->id == id) {
            if (!active_->identity || !samePeer(*active_->identity, identity)) return nullptr;
            removePending(*flow);
            addFlow(*active_, flow);
            return active_;
        }

        bool migrates = false;
        if (auto token = VXSessionToken::parse(id)) {
            auto seen = lastEpoch_.find(token->sessionID);
            if (seen != lastEpoch_.end() && samePeer(seen->second.identity, identity) &&
                seen->second.epoch != token->epoch &&
                int32_t(seen->second.epoch - token->epoch) > 0) {
                ++staleRejected_;
                return nullptr;
            }
            if (active_ && active_->identity && samePeer(*active_->identity, identity)) {
                auto current = VXSessionToken::parse(active_->id);
                migrates = current && current->sessionID == token->sessionID;
            }
            lastEpoch_.insert_or_assign(token->sessionID, EpochRecord{token->epoch, identity});
            if (lastEpoch_.size() > maxEpochRecords) {
                for (auto it = lastEpoch_.begin(); it != lastEpoch_.end(); ++it) {
                    if (it->first != token->sessionID) {
                        lastEpoch_.erase(it);
                        break;
                    }
                }
            }
        }

        removePending(*flow);
        if (migrates) {
            ++migrations_;
            teardown(active_, std::nullopt);
        } else if (active_) {
            replacedSessions_.push_back(active_->id);
            if (replacedSessions_.size() > maxReplacedSessions) replacedSessions_.pop_front();
            teardown(active_, VXDenial::replaced);
        }
        active_ = newClient(id, identity, flow);
        return active_;
    }

    void announceIfReady(Client& client) {
        if (client.announced) return;
        if (&client != active_.get() && &client != pairing_.get()) return;
        const auto& rpc = client.replyStream[slot(VXChannel::rpc)];
        if (!rpc) return;
        client.announced = true;
        Peer peer{rpc->conn->remoteEndpoint(), VXQuic::describe(rpc->conn->path()),
                  client.identity.value_or(VXPeerIdentity::token(VXPeerScope::other)), std::nullopt,
                  std::nullopt};
        if (auto token = VXSessionToken::parse(client.id)) {
            peer.sessionID = token->sessionID;
            peer.epoch = token->epoch;
        }
        if (&client == pairing_.get()) {
            if (owner_->onPairingConnected) owner_->onPairingConnected(peer);
        } else if (owner_->onClientConnected) {
            owner_->onClientConnected(peer);
        }
    }

    void ended(const std::shared_ptr<Flow>& flow, const QuicError& why) {
        if (stopped_) return;
        VXQuic::log([&] { return "servidor: túnel encerrado (" + why.text + ")"; });
        if (!flow->owner) {
            removePending(*flow);
            return;
        }
        std::shared_ptr<Client> client = flow->owner == active_.get()    ? active_
                                         : flow->owner == pairing_.get() ? pairing_
                                                                         : nullptr;
        flow->owner = nullptr;
        if (!client) return;
        std::erase(client->flows, flow);
        std::erase(client->datagramTunnels, flow);
        if (client->datagrams == flow) client->datagrams.reset();
        if (client->replyStream[slot(VXChannel::rpc)] == flow) {
            teardown(client, std::nullopt);
            return;
        }
        for (auto& stream : client->replyStream) {
            if (stream == flow) stream.reset();
        }
        if (client->flows.empty()) teardown(client, std::nullopt);
    }

    void teardown(std::shared_ptr<Client> client, std::optional<VXDenial> notice) {
        if (!client) return;
        bool pairingSlot = false;
        if (client == active_) {
            active_.reset();
        } else if (client == pairing_) {
            pairing_.reset();
            pairingSlot = true;
        } else {
            return;
        }
        VXQuic::log([&] {
            return fmt::format("servidor: encerrando {} (sessão {}, túneis={})",
                               pairingSlot ? "pedido de pareamento" : "cliente",
                               prefix8(client->id), client->flows.size());
        });
        auto flows = std::move(client->flows);
        client->flows.clear();
        auto rpc = client->replyStream[slot(VXChannel::rpc)];
        client->replyStream = {};
        client->datagramTunnels.clear();
        client->datagrams.reset();
        auto conns = std::make_shared<std::vector<std::shared_ptr<QuicFlow>>>();
        for (auto& flow : flows) {
            flow->owner = nullptr;
            conns->push_back(flow->conn);
        }
        auto cancelAll = [conns] {
            auto list = std::move(*conns);
            conns->clear();
            for (auto& conn : list)
                conn->cancel();
        };

        if (notice && rpc && client->announced) {
            // The flows go once the device has acknowledged the notice, or after the linger,
            // whichever comes first; a replaced device thus learns why it was dropped.
            std::weak_ptr<Core> weak = weak_from_this();
            auto later = [weak, cancelAll] {
                auto self = weak.lock();
                if (self && !self->stopped_) cancelAll();
            };
            rpc->conn->send(deniedFrame(client->seq[slot(VXChannel::rpc)], *notice),
                            [weak, later](const std::optional<QuicError>&) {
                                auto self = weak.lock();
                                if (self && !self->stopped_) self->queue_.async(later);
                            });
            queue_.after(kNoticeLinger, later);
        } else {
            cancelAll();
        }

        if (client->announced) {
            if (pairingSlot) {
                if (owner_->onPairingDisconnected) owner_->onPairingDisconnected();
            } else if (owner_->onClientDisconnected) {
                owner_->onClientDisconnected();
            }
        }
    }

    // ---------------------------------------------------------------------------------------
    // Sending

    void send(VXChannel channel, Bytes payload, uint16_t flags, SendCompletion completion) {
        if (stopped_ || !active_) return;
        auto stream = active_->replyStream[slot(channel)];
        if (!stream) stream = active_->replyStream[slot(VXChannel::rpc)];
        if (!stream) return;
        const uint32_t seq = active_->seq[slot(channel)]++;
        stream->conn->send(VXFrame(channel, seq, std::move(payload), flags).encode(),
                           std::move(completion));
    }

    void sendPairing(Bytes payload, std::optional<std::chrono::microseconds> thenCloseAfter,
                     SendCompletion completion) {
        if (stopped_ || !pairing_) return;
        auto stream = pairing_->replyStream[slot(VXChannel::rpc)];
        if (!stream) return;
        const uint32_t seq = pairing_->seq[slot(VXChannel::rpc)]++;
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<Client> client = pairing_;
        stream->conn->send(
            VXFrame(VXChannel::rpc, seq, std::move(payload), VXFrameFlags::protobuf).encode(),
            [weak, client, thenCloseAfter,
             completion = std::move(completion)](const std::optional<QuicError>& error) {
                auto self = weak.lock();
                if (!self || self->stopped_) return;
                if (completion) completion(error);
                if (!thenCloseAfter) return;
                self->queue_.after(*thenCloseAfter, [weak, client] {
                    auto self = weak.lock();
                    auto target = client.lock();
                    if (self && !self->stopped_ && target && target == self->pairing_)
                        self->teardown(target, std::nullopt);
                });
            });
    }

    bool sendDatagram(VXChannel channel, ByteSpan payload) {
        if (stopped_ || !active_ || !active_->datagrams) return false;
        const uint64_t start = MonoClock::nowUs();
        std::weak_ptr<Core> weak = weak_from_this();
        active_->datagrams->conn->send(
            VXQuic::tagged(channel, payload), [weak, start](const std::optional<QuicError>& error) {
                auto self = weak.lock();
                if (!self || self->stopped_) return;
                if (error) self->datagramErrors.fetch_add(1, std::memory_order_relaxed);
                if (self->owner_->onDatagramProcessed)
                    self->owner_->onDatagramProcessed(MonoClock::nowUs() - start);
            });
        return true;
    }

    std::optional<size_t> usableDatagramSize() const {
        if (stopped_ || !active_ || !active_->datagrams) return std::nullopt;
        auto size = active_->datagrams->conn->usableDatagramSize();
        if (!size || *size < 1) return std::nullopt;
        return size;
    }

    // ---------------------------------------------------------------------------------------
    // Disconnecting and reading state

    void disconnect() {
        if (!stopped_) teardown(active_, std::nullopt);
    }

    void disconnect(const std::string& deviceID, VXDenial reason) {
        if (stopped_ || !active_ || !active_->identity) return;
        if (active_->identity->deviceID() == deviceID) teardown(active_, reason);
    }

    void disconnectPairing() {
        if (!stopped_) teardown(pairing_, std::nullopt);
    }

    bool isAuthenticated() const { return active_ && active_->announced; }
    EpochCounters epochCounters() const { return {migrations_, staleRejected_}; }
    int64_t replacedTunnelsRejected() const { return replacedTunnelsRejected_; }
    size_t pendingCount() const { return pending_.size(); }

private:
    struct EpochRecord {
        uint32_t epoch = 0;
        VXPeerIdentity identity;
    };

    /// Null once stopped: nothing calls the owner afterwards.
    VXQuicServer* owner_;
    DispatchQueue& queue_;
    std::shared_ptr<QuicServerEndpoint> endpoint_;
    const VXTokenPolicy tokens_;
    const std::optional<VXDeviceAuthPolicy> devices_;
    ScopeOf scopeOf_;
    const std::chrono::microseconds authTimeout_;
    std::shared_ptr<VXAuthThrottle> throttle_;
    bool started_ = false;
    bool stopped_ = false;

    std::deque<std::shared_ptr<Flow>> pending_; // oldest first
    uint64_t flowSerial_ = 0;

    std::shared_ptr<Client> active_;
    std::shared_ptr<Client> pairing_;
    int64_t migrations_ = 0;
    int64_t staleRejected_ = 0;
    std::deque<std::string> replacedSessions_; // oldest first
    int64_t replacedTunnelsRejected_ = 0;
    std::unordered_map<uint64_t, EpochRecord> lastEpoch_;
};

// -------------------------------------------------------------------------------------------
// The owner's face

std::expected<std::unique_ptr<VXQuicServer>, std::string>
VXQuicServer::create(const VXSelfSignedIdentity& identity, Options options) {
    auto key = identity.privateKey().x963();
    if (!key) return std::unexpected(std::string("chave da identidade não exportável"));
    QuicIdentity tls{identity.certificate().der(), std::move(*key)};
    auto params = VXQuic::serverParameters(
        tls, options.localOnly ? std::optional(QuicLinkKind::loopback) : std::nullopt,
        options.peerToPeer && !options.localOnly);
    std::fill(tls.privateKey.begin(), tls.privateKey.end(), 0);
    params.authenticationTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.authTimeout);

    std::unique_ptr<VXQuicServer> server(new VXQuicServer());
    server->queue_ = std::make_unique<DispatchQueue>("vx.quic.server");
    server->bonjourName_ = options.bonjourName;
    const uint16_t port = options.port;
    auto made = server->queue_->sync([&]() -> std::expected<void, std::string> {
        auto endpoint = QuicServerEndpoint::create(*server->queue_, port, std::move(params));
        if (!endpoint) return std::unexpected(endpoint.error());
        server->port_ = (*endpoint)->port();
        server->core_ =
            std::make_shared<Core>(*server, *server->queue_, *endpoint, std::move(options));
        return {};
    });
    std::fill(params.identity.privateKey.begin(), params.identity.privateKey.end(), 0);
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
    if (core_) {
        queue_->sync([this] {
            core_->stop();
            core_.reset();
        });
    }
    queue_.reset();
}

void VXQuicServer::start() {
    std::weak_ptr<Core> weak = core_;
    queue_->async([weak] {
        if (auto core = weak.lock()) core->start();
    });
}

void VXQuicServer::stop() {
    if (core_) queue_->sync([this] { core_->stop(); });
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
