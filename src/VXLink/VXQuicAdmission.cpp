/*
 * Judges each flow's first content and decides which client it belongs to, keeping at most one
 * active and one pairing client. A flow enters as pending, then times out, makes way, is refused,
 * or is attached to a client by `attach` once `authenticate` has accepted its credential. No
 * method does any I/O: each appends to an action list whose order matters, since the end of an old
 * client is listed before the trust of the flow that displaced it. A flow's entry outlives its
 * closing and goes away only in `ended`, which the owner therefore has to report for closed flows
 * too. Flows refer to their client by serial number, so an entry left over from an earlier client
 * matches neither slot.
 */
#include "VXLink/VXQuicAdmission.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXQuic.h"
#include "VXWire/session/VXQuicFlow.h"
#include "VXWire/session/VXSeq.h"
#include "VXWire/session/VXSessionToken.h"
#include "base/Text.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {

namespace {

// Log lines show at most this much of a session id.
std::string prefix8(std::string_view text) {
    return std::string(text::prefixCharacters(text, 8));
}

// Index into `replyStream` and `seq`, which hold 6 entries: raw value 1 gives 0 and raw value 6
// gives 5. A channel with a raw value outside 1 to 6 would index past them.
size_t slot(VXChannel channel) {
    return size_t(rawValue(channel)) - 1;
}

std::string remoteText(const std::optional<VXSocketAddress>& remote) {
    return remote ? remote->description() : "?";
}

/// Token holders are one peer whatever their scopes; devices by registry id; pairing devices by
/// their key.
bool samePeer(const VXPeerIdentity& a, const VXPeerIdentity& b) {
    // Once the kinds are equal, the unchecked reads of `b` below can rely on the kind found in
    // `a`.
    if (a.value.index() != b.value.index()) return false;
    if (std::holds_alternative<VXPeerIdentity::Token>(a.value)) return true;
    if (auto* d = std::get_if<VXPeerIdentity::Device>(&a.value))
        return d->device.id == std::get<VXPeerIdentity::Device>(b.value).device.id;
    // Token and Device have returned by now. A further kind of identity would need its own branch,
    // because `std::get` throws when the variant holds something else.
    return std::get<VXPeerIdentity::Pairing>(a.value).publicKey ==
           std::get<VXPeerIdentity::Pairing>(b.value).publicKey;
}

bool isPairing(const VXPeerIdentity& identity) {
    return std::holds_alternative<VXPeerIdentity::Pairing>(identity.value);
}

} // namespace

// The two defaults are filled in here because `authenticate` calls `scopeOf_` and dereferences
// `throttle_` without checking them. `tokens_` and `devices_` stay constant for the life of the
// object.
VXQuicAdmission::VXQuicAdmission(Config config)
    : tokens_(std::move(config.tokens)), devices_(std::move(config.devices)),
      scopeOf_(std::move(config.scopeOf)), authTimeout_(config.authTimeout),
      throttle_(std::move(config.throttle)) {
    if (!scopeOf_) {
        scopeOf_ = [](const VXSocketAddress& remote) { return VXPeerScopes::classify(remote); };
    }
    if (!throttle_) throttle_ = std::make_shared<VXAuthThrottle>();
}

Bytes VXQuicAdmission::sourceOf(const std::optional<VXSocketAddress>& remote) {
    // Flows without a known address all get the empty key, so `victim` counts them together as one
    // source.
    if (!remote) return {};
    return VXAuthThrottle::key(remote->ip());
}

// Groups the contenders by source in one pass, then searches twice, first among sources with
// nothing proven. Example with a share of 8: if source A holds 9 unproven contenders and B a
// single older one, neither proven or quiet, A's oldest is chosen; with 8 held by A, B's is chosen
// because it is older. The result is an index into `contenders`.
std::optional<size_t> VXQuicAdmission::victim(std::span<const Contender> contenders) {
    struct Source {
        // Points into the caller's contenders, which must stay unchanged during the call.
        const Bytes* key;
        size_t unproven = 0;
        size_t oldest = 0; // index of its oldest unproven contender
        bool proven = false;
    };
    // A handful of sources in practice, a few dozen under a flood: a flat list does.
    std::vector<Source> sources;
    sources.reserve(contenders.size());
    auto find = [&](const Bytes& key) -> size_t {
        for (size_t i = 0; i < sources.size(); ++i) {
            if (*sources[i].key == key) return i;
        }
        sources.push_back({&key, 0, 0, false});
        return sources.size() - 1;
    };
    // Remembers each contender's source, so the passes below need not compare keys again.
    std::vector<size_t> sourceIndex(contenders.size());
    for (size_t i = 0; i < contenders.size(); ++i) {
        sourceIndex[i] = find(contenders[i].source);
        Source& s = sources[sourceIndex[i]];
        if (contenders[i].authenticated) {
            s.proven = true;
        } else if (s.unproven++ == 0) {
            s.oldest = i;
        }
    }
    // Sources without a proven contender lose before the others. Within each kind, a source
    // past its share loses first, so one address never holds the table; otherwise age alone
    // decides, never how many a source holds within its share: a device opens several flows at
    // once, and a crowd spread over many addresses holds few each.
    for (const bool proven : {false, true}) {
        // A connection still in its handshake may be a device whose reply is on its way; one
        // that completed it and said nothing since is not one.
        for (size_t i = 0; i < contenders.size(); ++i) {
            if (contenders[i].quiet && !contenders[i].authenticated &&
                sources[sourceIndex[i]].proven == proven)
                return i;
        }
        const Source* crowd = nullptr;
        for (const auto& s : sources) {
            if (s.proven != proven || s.unproven <= sourceShare) continue;
            if (!crowd || s.unproven > crowd->unproven ||
                (s.unproven == crowd->unproven && s.oldest < crowd->oldest))
                crowd = &s;
        }
        if (crowd) return crowd->oldest;
        for (size_t i = 0; i < contenders.size(); ++i) {
            if (!contenders[i].authenticated && sources[sourceIndex[i]].proven == proven) return i;
        }
    }
    // Reached only when no contender is unproven, since the last loop of the two rounds accepts
    // any unproven contender.
    return std::nullopt;
}

// -------------------------------------------------------------------------------------------
// Flows

VXQuicAdmission::Actions VXQuicAdmission::accepted(FlowID id, std::optional<VXSocketAddress> remote,
                                                   uint64_t nowUs) {
    // The new flow joins the queue before the limit is checked, so it is itself a candidate to
    // make way. With a limit of 24, the 25th waiting flow triggers one eviction, which brings the
    // queue back to 24.
    Actions out;
    Flow& flow = flows_[id];
    flow.source = sourceOf(remote);
    flow.remote = std::move(remote);
    flow.pending = true;
    flow.dueUs = nowUs + uint64_t(authTimeout_.count());
    pending_.push_back(id);
    if (pending_.size() > maxPending) evictPending(out);
    VXQuic::log([&] { return fmt::format("servidor: túnel novo; pendentes={}", pending_.size()); });
    // If the eviction chose the new flow itself, it is no longer live and its `Close` is already
    // in the list, so no timer is armed. `flow` is still valid here because closing does not erase
    // the entry.
    if (isLive(id)) out.push_back(ArmTimer{id, flow.dueUs});
    return out;
}

// Lists the attached flows first and the waiting ones after them in queue order, which gives
// `victim` the age order it needs among the unproven. The quiet mark stays unset, so that rule
// plays no part here.
void VXQuicAdmission::evictPending(Actions& out) {
    // Proven flows of a source are those attached to a client; they never wait, but they make
    // their source the last to lose a waiting one.
    std::vector<Contender> contenders;
    contenders.reserve(pending_.size() + 8);
    for (auto* client : {&active_, &pairing_}) {
        if (!*client) continue;
        for (FlowID f : (*client)->flows) {
            auto it = flows_.find(f);
            // A client's flow list is looked up defensively: an id without an entry contributes no
            // source.
            if (it != flows_.end()) contenders.push_back({it->second.source, true});
        }
    }
    const size_t firstPending = contenders.size();
    for (FlowID f : pending_)
        contenders.push_back({flows_.at(f).source, false});
    auto chosen = victim(contenders);
    // Only unproven contenders can be chosen, so the index is never below `firstPending`. With 3
    // attached flows in front, index 5 means `pending_[2]`.
    if (chosen) closeFlow(pending_[*chosen - firstPending], out);
}

// Does nothing for a flow that has been authenticated, refused or forgotten, so a timer that runs
// late needs no cancelling.
VXQuicAdmission::Actions VXQuicAdmission::expire(FlowID id, uint64_t nowUs) {
    Actions out;
    auto it = flows_.find(id);
    if (it == flows_.end() || !it->second.pending) return out;
    // A timer that ran early is armed again for the same due time, so the wait is neither
    // shortened nor extended.
    if (nowUs < it->second.dueUs) {
        out.push_back(ArmTimer{id, it->second.dueUs});
        return out;
    }
    VXQuic::log([] { return std::string("servidor: túnel sem autenticação a tempo; fechando"); });
    closeFlow(id, out);
    return out;
}

VXQuicAdmission::Actions VXQuicAdmission::close(FlowID id) {
    Actions out;
    if (flows_.contains(id)) closeFlow(id, out);
    return out;
}

// Takes the flow out of the waiting queue but leaves its entry and any attachment to a client in
// place; `ended` undoes those. Until then, further content on a closed flow that was waiting is
// ignored, as it is neither pending nor owned.
void VXQuicAdmission::closeFlow(FlowID id, Actions& out) {
    auto it = flows_.find(id);
    if (it != flows_.end()) removePending(id, it->second);
    out.push_back(Close{id});
}

// Keeps `pending` and the queue in step; changing one without the other would distort the limit or
// make the lookup in `evictPending` fail. Repeated calls are harmless.
void VXQuicAdmission::removePending(FlowID id, Flow& flow) {
    if (!flow.pending) return;
    flow.pending = false;
    std::erase(pending_, id);
}

bool VXQuicAdmission::isLive(FlowID id) const {
    auto it = flows_.find(id);
    return it != flows_.end() && (it->second.pending || clientOf(it->second) != nullptr);
}

// Returns the slot rather than the client, so callers can tell by its address which slot it is and
// can clear it. Serial numbers start at 1, which leaves 0 free to mean no owner.
std::shared_ptr<VXQuicAdmission::Client>* VXQuicAdmission::clientOf(const Flow& flow) {
    if (flow.owner == 0) return nullptr;
    if (active_ && active_->serial == flow.owner) return &active_;
    if (pairing_ && pairing_->serial == flow.owner) return &pairing_;
    return nullptr;
}

const std::shared_ptr<VXQuicAdmission::Client>* VXQuicAdmission::clientOf(const Flow& flow) const {
    // The cast only reuses the lookup above, which modifies nothing.
    return const_cast<VXQuicAdmission*>(this)->clientOf(flow);
}

std::optional<VXQuicAdmission::Slot> VXQuicAdmission::owner(FlowID id) const {
    auto it = flows_.find(id);
    if (it == flows_.end()) return std::nullopt;
    auto* client = clientOf(it->second);
    if (!client) return std::nullopt;
    return client == &active_ ? Slot::active : Slot::pairing;
}

// Judges a flow once: content on a flow that is no longer waiting yields no action. A refused
// credential gets a reason sent back through `Deny`, while a wrong frame kind, a pairing attempt
// on another channel or a session conflict ends with a plain `Close`.
VXQuicAdmission::Actions VXQuicAdmission::streamAuthentication(FlowID id, const VXFrame& frame,
                                                               std::optional<Exporter> exporter) {
    Actions out;
    auto it = flows_.find(id);
    if (it == flows_.end() || !it->second.pending) return out;
    Flow& flow = it->second;
    auto auth = VXQuic::parseAuth(frame.payload);
    if (frame.flags & VXFrameFlags::protobuf) {
        closeFlow(id, out);
        return out;
    }
    auto result = authenticate(auth.token, auth.session, flow, exporter);
    if (!result) {
        out.push_back(
            Say{fmt::format("⚠️  QUIC: credencial recusada ({}); fechando esse túnel",
                            rawValue(result.error()))});
        VXQuic::log([&] {
            return fmt::format("servidor: credencial recusada no canal {}: {}", name(frame.channel),
                               rawValue(result.error()));
        });
        // The flow stops waiting without a `Close`, because the owner ends the stream itself after
        // delivering the denial. A `Close` here could cut the reason off.
        removePending(id, flow);
        out.push_back(Deny{id, result.error()});
        return out;
    }
    // Checked before `attach`, so a pairing request on another channel cannot displace the pairing
    // client already in the slot.
    if (isPairing(*result) && frame.channel != VXChannel::rpc) {
        VXQuic::log([&] {
            return fmt::format("servidor: pareamento só pelo RPC; fechando o canal {}",
                               name(frame.channel));
        });
        closeFlow(id, out);
        return out;
    }
    Client* client = attach(id, flow, auth.session, *result, out);
    if (!client) {
        VXQuic::log([] {
            return std::string("servidor: túnel com credencial diferente da sessão; fechando");
        });
        closeFlow(id, out);
        return out;
    }
    // A later stream on the same channel takes over as reply stream. The earlier one stays in the
    // client's flow list, but its end no longer counts as the end of that channel. The channel's
    // sequence number carries on.
    client->replyStream[slot(frame.channel)] = id;
    out.push_back(Trust{id});
    VXQuic::log([&] {
        return fmt::format("servidor: token ok no canal {} (sessão {})", name(frame.channel),
                           prefix8(client->id));
    });
    // The client may have been created by another channel or a datagram flow; it is announced when
    // its rpc stream arrives.
    announceIfReady(*client, out);
    return out;
}

VXQuicAdmission::Actions VXQuicAdmission::datagramAuthentication(FlowID id, ByteSpan payload,
                                                                 std::optional<Exporter> exporter) {
    Actions out;
    auto it = flows_.find(id);
    if (it == flows_.end()) return out;
    Flow& flow = it->second;
    // QUIC datagrams can be lost, so a device may repeat its authentication when the answer did
    // not reach it. An attached flow gets the same answer again, and its client is left as it is.
    // This must come before the pending test, since an attached flow is no longer pending.
    if (auto* client = clientOf(flow)) {
        out.push_back(Answer{id, (*client)->id});
        return out;
    }
    if (!flow.pending) return out;
    auto auth = VXQuic::parseAuth(payload);
    auto refuse = [&] {
        out.push_back(
            Say{"⚠️  QUIC: autenticação de datagramas inválida; fechando esse túnel"});
        closeFlow(id, out);
    };
    // The session is required here, unlike on a stream, because the answer has to name it.
    if (!auth.session) {
        refuse();
        return out;
    }
    auto result = authenticate(auth.token, auth.session, flow, exporter);
    if (!result) {
        refuse();
        return out;
    }
    if (isPairing(*result)) {
        closeFlow(id, out);
        return out;
    }
    Client* client = attach(id, flow, auth.session, *result, out);
    if (!client) {
        closeFlow(id, out);
        return out;
    }
    // A missing role counts as video. Only a video flow becomes the one `videoFlow` returns, and
    // the latest one to authenticate wins; other roles are just listed among the client's tunnels.
    const VXDatagramRole role = auth.role.value_or(VXDatagramRole::video);
    if (std::ranges::find(client->datagramTunnels, id) == client->datagramTunnels.end())
        client->datagramTunnels.push_back(id);
    if (role == VXDatagramRole::video) client->datagrams = id;
    out.push_back(Trust{id});
    // No announcement is tried here: it depends on the rpc stream, which only a stream's
    // authentication can set.
    out.push_back(Answer{id, *auth.session});
    VXQuic::log([&] {
        return fmt::format("servidor: datagramas {} autenticados (sessão {})", rawValue(role),
                           prefix8(*auth.session));
    });
    return out;
}

VXQuicAdmission::Actions VXQuicAdmission::ended(FlowID id) {
    Actions out;
    auto it = flows_.find(id);
    if (it == flows_.end()) return out;
    // Moved out before erasing, because the owner and pending state are still needed below and a
    // reference into the map would dangle.
    Flow flow = std::move(it->second);
    flows_.erase(it);
    removePending(id, flow);
    std::shared_ptr<Client>* slotOf = nullptr;
    if (flow.owner != 0) {
        if (active_ && active_->serial == flow.owner) slotOf = &active_;
        if (pairing_ && pairing_->serial == flow.owner) slotOf = &pairing_;
    }
    if (!slotOf) return out;
    Client& client = **slotOf;
    // The ended flow leaves the client's lists before any teardown, so the `Teardown` action names
    // only flows that still have to be ended.
    std::erase(client.flows, id);
    std::erase(client.datagramTunnels, id);
    if (client.datagrams == id) client.datagrams.reset();
    // The rpc stream carries the client: its end takes the whole client down, even with other
    // flows still open. An rpc stream that was already superseded does not match here.
    if (client.replyStream[slot(VXChannel::rpc)] == id) {
        teardown(*slotOf, std::nullopt, out);
        return out;
    }
    for (auto& stream : client.replyStream) {
        // With its entry cleared, the channel's next frames fall back to the rpc stream in
        // `frameToActive`.
        if (stream == id) stream.reset();
    }
    // Covers a client whose rpc stream never arrived, which ends with its last flow.
    if (client.flows.empty()) teardown(*slotOf, std::nullopt, out);
    return out;
}

// -------------------------------------------------------------------------------------------
// Credentials

VXQuicAdmission::AuthResult VXQuicAdmission::authenticate(const std::string& token,
                                                          const std::optional<std::string>& session,
                                                          Flow& flow,
                                                          const std::optional<Exporter>& exporter) {
    // The scope is worked out once per flow and kept. An unknown address counts as `other`.
    if (!flow.scope) flow.scope = flow.remote ? scopeOf_(*flow.remote) : VXPeerScope::other;
    const VXPeerScope scope = *flow.scope;
    const std::string remote = remoteText(flow.remote);

    // The prefix alone decides the path: a malformed device credential is refused as invalid and
    // never tried as a shared token, so it does not touch the throttle.
    if (token.starts_with(VXDeviceCredentialWire::prefix)) {
        std::optional<VXDeviceCredentialWire::Parsed> parsed;
        if (devices_) parsed = VXDeviceCredentialWire::parse(token);
        // The order of the tests guards the dereferences after them. An absent device policy
        // leaves `parsed` empty and ends here too, which is why `devices_` can be used unchecked
        // further down. The signature is checked against this session and this connection's
        // exporter, so a credential signed for another connection does not verify.
        if (!parsed || !session || !exporter ||
            !VXDeviceKey::verify(
                parsed->publicKey,
                VXDeviceCredentialWire::message(parsed->pairing, *session, *exporter),
                parsed->signature)) {
            VXQuic::log(
                [&] { return "servidor: credencial de aparelho inválida (" + remote + ")"; });
            return std::unexpected(VXDenial::invalid);
        }
        if (parsed->pairing) {
            // The scope is tested before the window, so a request from outside gets the same
            // denial whether pairing is open or closed.
            if (scope == VXPeerScope::other) {
                VXQuic::log(
                    [&] { return "servidor: pedido de pareamento de fora (" + remote + ")"; });
                return std::unexpected(VXDenial::pairingScope);
            }
            if (devices_->pairingOpen && devices_->pairingOpen())
                return VXPeerIdentity::pairing(parsed->publicKey, parsed->name);
            VXQuic::log(
                [] { return std::string("servidor: pedido de pareamento com a janela fechada"); });
            return std::unexpected(VXDenial::pairingClosed);
        }
        // The signature only proves possession of the key. Whether the key belongs to a known
        // device is decided by looking up its fingerprint.
        const Bytes fingerprint = VXDeviceKey::fingerprint(parsed->publicKey);
        if (devices_->lookup) {
            if (auto device = devices_->lookup(fingerprint))
                return VXPeerIdentity::device(std::move(*device));
        }
        // The policy may give a more precise reason; without one the device is reported as
        // unknown.
        std::optional<VXDenial> reason;
        if (devices_->refusal) reason = devices_->refusal(fingerprint);
        const VXDenial denial = reason.value_or(VXDenial::deviceUnknown);
        VXQuic::log(
            [&] { return fmt::format("servidor: aparelho recusado ({})", rawValue(denial)); });
        return std::unexpected(denial);
    }

    // Placed after the device branch, so it shuts out shared tokens only.
    if (devices_ && devices_->requirePairing) {
        VXQuic::log([] {
            return std::string("servidor: token recusado (--require-pairing: só aparelho pareado)");
        });
        return std::unexpected(VXDenial::pairingRequired);
    }

    std::optional<Bytes> key;
    if (flow.remote) key = VXAuthThrottle::key(flow.remote->ip());
    if (key) {
        // Asked before the token is compared: while an address has to wait, even a correct token
        // is refused, and the attempt is not recorded as a success or a failure.
        const auto verdict = throttle_->check(*key);
        if (verdict.isWait()) {
            VXQuic::log([&] {
                return fmt::format(
                    "servidor: token em espera por tentativas erradas ({} s) para {}",
                    int64_t(std::ceil(verdict.seconds)), remote);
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
        return fmt::format("servidor: token recusado para par {} ({})", rawValue(scope), remote);
    });
    return std::unexpected(VXDenial::token);
}

// -------------------------------------------------------------------------------------------
// Sessions

std::shared_ptr<VXQuicAdmission::Client>
VXQuicAdmission::newClient(std::string id, VXPeerIdentity identity, FlowID flowID, Flow& flow) {
    auto client = std::make_shared<Client>();
    // Incremented before use, so the first client gets 1 and no client ever has 0, the mark of an
    // unattached flow.
    client->serial = ++clientSerial_;
    client->id = std::move(id);
    client->identity = std::move(identity);
    client->flows.push_back(flowID);
    flow.owner = client->serial;
    return client;
}

// Joins the flow to an existing client or puts a new client into a slot, displacing the old one. A
// null result means refused: the slots are untouched and the flow is still pending, so the caller
// must close it. All refusals come before the first change to a slot, so a rejected flow cannot
// disturb a running client.
VXQuicAdmission::Client* VXQuicAdmission::attach(FlowID flowID, Flow& flow,
                                                 const std::optional<std::string>& session,
                                                 const VXPeerIdentity& identity, Actions& out) {
    // Without a session the id is made from the flow number, for example "túnel-7". Flow numbers
    // are not reused, so two such flows never share a client.
    const std::string id = session ? *session : fmt::format("túnel-{}", flowID);
    auto join = [&](Client& client) {
        removePending(flowID, flow);
        flow.owner = client.serial;
        if (std::ranges::find(client.flows, flowID) == client.flows.end())
            client.flows.push_back(flowID);
        return &client;
    };

    if (auto* key = std::get_if<VXPeerIdentity::Pairing>(&identity.value)) {
        if (pairing_ && pairing_->id == id) {
            const auto* held = std::get_if<VXPeerIdentity::Pairing>(&pairing_->identity.value);
            // Knowing the id of a pairing session is not enough to join it; the key must match as
            // well.
            if (!held || held->publicKey != key->publicKey) return nullptr;
            return join(*pairing_);
        }
        // Together with the mirrored test below, this keeps one session id from being held by both
        // slots.
        if (active_ && active_->id == id) return nullptr;
        removePending(flowID, flow);
        // The latest pairing request wins the slot and the earlier one goes without notice. The
        // active client is not affected.
        if (pairing_) teardown(pairing_, std::nullopt, out);
        pairing_ = newClient(id, identity, flowID, flow);
        return pairing_.get();
    }

    if (pairing_ && pairing_->id == id) return nullptr;
    // Flows of a displaced session can still arrive after the change. Without this test each would
    // look like a new session and throw out the client that replaced it.
    if (std::ranges::find(replacedSessions_, id) != replacedSessions_.end()) {
        ++replacedTunnelsRejected_;
        return nullptr;
    }
    if (active_ && active_->id == id) {
        if (!samePeer(active_->identity, identity)) return nullptr;
        return join(*active_);
    }

    bool migrates = false;
    // Applies only to ids that parse as a session token; others have no epoch and can only replace
    // the active client, not migrate. Example: after epoch 7 of a session was seen, a flow of the
    // same peer with epoch 6 is counted as stale and refused. With epoch 7 active, one with epoch
    // 8 migrates.
    if (auto token = VXSessionToken::parse(id)) {
        auto seen = std::ranges::find(lastEpoch_, token->sessionID, &EpochRecord::sessionID);
        if (seen != lastEpoch_.end() && samePeer(seen->identity, identity) &&
            vxSeqNewer(seen->epoch, token->epoch)) {
            ++counters_.staleRejected;
            return nullptr;
        }
        // The same peer and the same session identifier make this a continuation. A different
        // identifier from the same peer is an ordinary replacement.
        if (active_ && samePeer(active_->identity, identity)) {
            auto current = VXSessionToken::parse(active_->id);
            migrates = current && current->sessionID == token->sessionID;
        }
        // The record written last is the newest; the oldest makes way, never the one just
        // written (the active session's own protection against its stale flows).
        if (seen != lastEpoch_.end()) lastEpoch_.erase(seen);
        lastEpoch_.push_back({token->sessionID, token->epoch, identity});
        if (lastEpoch_.size() > maxEpochRecords) lastEpoch_.pop_front();
    }

    // From here on the flow is accepted and nothing below can refuse it.
    removePending(flowID, flow);
    if (migrates) {
        ++counters_.migrations;
        // No notice and no entry among the replaced sessions: the device itself moved to the newer
        // epoch, and the epoch record already turns away flows of the older one.
        teardown(active_, std::nullopt, out);
    } else if (active_) {
        // The id has to be saved before the teardown, which empties the slot.
        replacedSessions_.push_back(active_->id);
        if (replacedSessions_.size() > maxReplacedSessions) replacedSessions_.pop_front();
        teardown(active_, VXDenial::replaced, out);
    }
    active_ = newClient(id, identity, flowID, flow);
    return active_.get();
}

// Announces a client at most once, and only while it holds a slot and has an rpc stream. Calling
// it after each authenticated stream is therefore enough, whatever order the channels arrive in.
void VXQuicAdmission::announceIfReady(Client& client, Actions& out) {
    if (client.announced) return;
    const bool isActive = active_.get() == &client;
    if (!isActive && pairing_.get() != &client) return;
    const auto& rpc = client.replyStream[slot(VXChannel::rpc)];
    if (!rpc) return;
    client.announced = true;
    out.push_back(
        Announce{isActive ? Slot::active : Slot::pairing, *rpc, client.identity, client.id});
}

// Empties the slot, detaches the client's flows and describes the rest of the work in one
// `Teardown` action. `slotRef` must be `active_` or `pairing_` itself, since its address tells
// which slot is meant; a copy of the pointer would be reported as active.
void VXQuicAdmission::teardown(std::shared_ptr<Client>& slotRef, std::optional<VXDenial> notice,
                               Actions& out) {
    if (!slotRef) return;
    // The local pointer keeps the client alive until its data has been copied into the action,
    // while the slot is already free for a successor.
    std::shared_ptr<Client> client = std::move(slotRef);
    slotRef.reset();
    const bool pairingSlot = &slotRef == &pairing_;
    VXQuic::log([&] {
        return fmt::format("servidor: encerrando {} (sessão {}, túneis={})",
                           pairingSlot ? "pedido de pareamento" : "cliente", prefix8(client->id),
                           client->flows.size());
    });
    for (FlowID f : client->flows) {
        auto it = flows_.find(f);
        // The flows' entries remain until the owner reports each as ended. With owner 0 those
        // reports find no client, so the same client is not torn down twice.
        if (it != flows_.end()) it->second.owner = 0;
    }
    Teardown t;
    t.slot = pairingSlot ? Slot::pairing : Slot::active;
    t.flows = std::move(client->flows);
    t.announced = client->announced;
    // A notice needs an rpc stream to travel on and goes only to a client that was announced;
    // otherwise the flows end without one.
    if (notice && client->announced && client->replyStream[slot(VXChannel::rpc)]) {
        t.notice = notice;
        t.rpc = client->replyStream[slot(VXChannel::rpc)];
        // The next unused number on the rpc channel: after frames 0 to 4 the notice is number 5
        // and continues the sequence.
        t.rpcSeq = client->seq[slot(VXChannel::rpc)];
    }
    out.push_back(std::move(t));
}

// -------------------------------------------------------------------------------------------
// The owner's requests and routing

VXQuicAdmission::Actions VXQuicAdmission::disconnect() {
    Actions out;
    teardown(active_, std::nullopt, out);
    return out;
}

VXQuicAdmission::Actions VXQuicAdmission::disconnect(const std::string& deviceID, VXDenial reason) {
    Actions out;
    // Compares with whoever is active now, so a request about a device that has already been
    // replaced does nothing.
    if (active_ && active_->identity.deviceID() == deviceID) teardown(active_, reason, out);
    return out;
}

VXQuicAdmission::Actions VXQuicAdmission::disconnectPairing() {
    Actions out;
    teardown(pairing_, std::nullopt, out);
    return out;
}

VXQuicAdmission::Actions VXQuicAdmission::disconnectPairing(uint64_t client) {
    Actions out;
    // The serial number keeps a late request, meant for an earlier pairing client, from ending its
    // successor.
    if (pairing_ && pairing_->serial == client) teardown(pairing_, std::nullopt, out);
    return out;
}

std::optional<VXQuicAdmission::Outgoing> VXQuicAdmission::frameToActive(VXChannel channel) {
    if (!active_) return std::nullopt;
    auto stream = active_->replyStream[slot(channel)];
    if (!stream) stream = active_->replyStream[slot(VXChannel::rpc)];
    if (!stream) return std::nullopt;
    // The number belongs to the requested channel even when the frame goes out on the rpc stream,
    // so the count runs on if the channel gets its own stream later. It advances only when a
    // stream was found, which leaves no gap for frames that could not be sent.
    return Outgoing{*stream, active_->seq[slot(channel)]++, active_->serial};
}

std::optional<VXQuicAdmission::Outgoing> VXQuicAdmission::frameToPairing() {
    if (!pairing_) return std::nullopt;
    auto stream = pairing_->replyStream[slot(VXChannel::rpc)];
    if (!stream) return std::nullopt;
    // Pairing clients are admitted on the rpc channel only, so there is no other stream to fall
    // back to.
    return Outgoing{*stream, pairing_->seq[slot(VXChannel::rpc)]++, pairing_->serial};
}

std::optional<VXQuicAdmission::FlowID> VXQuicAdmission::videoFlow() const {
    if (!active_) return std::nullopt;
    // Empty until a flow with the video role has authenticated, and again once that flow ends.
    return active_->datagrams;
}

} // namespace vx
