#pragma once
// The rules by which the host's QUIC server admits a device, apart from any socket, thread or
// timer: which flows wait for their first content and which of them make way when too many
// wait, how a flow's credential is judged (shared tokens by scope and throttle, device and
// pairing credentials bound to their TLS session), how authenticated flows form the active and
// the pairing client, when a newer epoch takes over, a new session replaces the active client or
// a late flow is refused, and what a client's end brings. The owner numbers its flows, reports
// what happens to them together with the time, and carries out the actions it gets back; it
// asks which flow a frame or datagram goes out on.
//
// Also the choice of the connection that makes way when the QUIC layer is full: the same rule
// as for waiting flows.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "VXLink/VXAuthThrottle.h"
#include "VXLink/VXDenial.h"
#include "VXLink/VXDeviceAuthPolicy.h"
#include "VXLink/VXPeerIdentity.h"
#include "VXLink/VXPeerScope.h"
#include "VXLink/VXTokenPolicy.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Bytes.h"

namespace vx {

class VXQuicAdmission {
public:
    /// The owner's number for a flow; never reused.
    using FlowID = uint64_t;
    /// A connection's TLS exporter for the link's label.
    using Exporter = std::array<uint8_t, 32>;
    /// The scope of a flow's peer.
    using ScopeOf = std::function<VXPeerScope(const VXSocketAddress& remote)>;

    /// The most flows that wait for their first content at once.
    static constexpr size_t maxPending = 24;
    /// Replaced sessions remembered so that their late flows are refused.
    static constexpr size_t maxReplacedSessions = 16;
    /// Session identifiers whose newest epoch is remembered.
    static constexpr size_t maxEpochRecords = 64;
    /// Unproven contenders a source holds before it is the first to make way: more than the
    /// seven flows (and connections) a device opens at once.
    static constexpr size_t sourceShare = 8;

    enum class Slot : uint8_t { active, pairing };

    struct Config {
        VXTokenPolicy tokens;
        /// Without it, device and pairing credentials are always invalid.
        std::optional<VXDeviceAuthPolicy> devices;
        /// Default: VXPeerScopes::classify with this host's own networks.
        ScopeOf scopeOf;
        /// How long a flow may wait for its first content.
        std::chrono::microseconds authTimeout = std::chrono::seconds(5);
        /// Default: a throttle of its own with the default settings.
        std::shared_ptr<VXAuthThrottle> throttle;
    };

    // What the owner must do, in the order given.

    /// End the flow without a word: reset a stream, close a datagram flow's connection.
    struct Close {
        FlowID flow;
        bool operator==(const Close&) const = default;
    };
    /// Send the stream "denied#" + the reason in an rpc frame numbered 0, and end it a little
    /// after the device acknowledged it.
    struct Deny {
        FlowID flow;
        VXDenial reason;
        bool operator==(const Deny&) const = default;
    };
    /// Call `expire(flow, ...)` when the clock reaches `dueUs`.
    struct ArmTimer {
        FlowID flow;
        uint64_t dueUs;
        bool operator==(const ArmTimer&) const = default;
    };
    /// The flow proved itself: give it the room of a trusted flow. A stream's next frames are
    /// data; the flow's own timer is of no more use.
    struct Trust {
        FlowID flow;
        bool operator==(const Trust&) const = default;
    };
    /// Answer a datagram flow's authentication: the rpc-tagged datagram "ok#" + `session`.
    struct Answer {
        FlowID flow;
        std::string session;
        bool operator==(const Answer&) const = default;
    };
    /// Tell the owner's callback of `slot` about the client whose rpc stream is `rpc`.
    struct Announce {
        Slot slot;
        FlowID rpc;
        VXPeerIdentity identity;
        std::string session;
        bool operator==(const Announce&) const = default;
    };
    /// A client left its slot. End its flows; with a notice and an rpc stream, first send the
    /// rpc frame "denied#" + the notice numbered `rpcSeq` and end them once the device has it
    /// (or after a linger). When it had been announced, call the slot's disconnect callback.
    struct Teardown {
        Slot slot;
        std::vector<FlowID> flows;
        std::optional<VXDenial> notice;
        std::optional<FlowID> rpc;
        uint32_t rpcSeq = 0;
        bool announced = false;
        bool operator==(const Teardown&) const = default;
    };
    /// A line for the operator's console.
    struct Say {
        std::string line;
        bool operator==(const Say&) const = default;
    };
    using Action = std::variant<Close, Deny, ArmTimer, Trust, Answer, Announce, Teardown, Say>;
    using Actions = std::vector<Action>;

    struct EpochCounters {
        /// Active clients taken over by a newer epoch of their session from the same peer.
        int64_t migrations = 0;
        /// Flows refused because their epoch is older than one already seen from their peer.
        int64_t staleRejected = 0;
        bool operator==(const EpochCounters&) const = default;
    };

    /// Where a frame goes out: on `flow`, numbered `seq`; `client` names the client.
    struct Outgoing {
        FlowID flow;
        uint32_t seq;
        uint64_t client;
        bool operator==(const Outgoing&) const = default;
    };

    /// One party to the choice of who makes way: its source (`sourceOf`), whether it is proven
    /// (never chosen; its source loses last), and whether it has been quiet since its handshake
    /// completed (a device speaks in the flight that completes it).
    struct Contender {
        Bytes source;
        bool authenticated = false;
        bool quiet = false;
    };

    explicit VXQuicAdmission(Config config);

    // Flow events. `nowUs` is the owner's clock.

    /// A new flow from `remote` (absent when unknown), waiting for its first content.
    Actions accepted(FlowID flow, std::optional<VXSocketAddress> remote, uint64_t nowUs);
    /// The flow's timer ran: a flow still waiting at its time is closed.
    Actions expire(FlowID flow, uint64_t nowUs);
    /// The first frame of a stream: its authentication frame.
    Actions streamAuthentication(FlowID flow, const VXFrame& frame,
                                 std::optional<Exporter> exporter);
    /// An rpc-tagged datagram (`payload` without the tag): a datagram flow's authentication.
    Actions datagramAuthentication(FlowID flow, ByteSpan payload, std::optional<Exporter> exporter);
    /// The owner gives up on the flow (bad frame data): closed.
    Actions close(FlowID flow);
    /// The flow ended, whoever ended it; afterwards the flow is forgotten.
    Actions ended(FlowID flow);

    // The owner's requests.

    /// Tears the active client down without notice.
    Actions disconnect();
    /// Tears the active client down with `reason` as notice when its identity carries `deviceID`.
    Actions disconnect(const std::string& deviceID, VXDenial reason);
    /// Tears the pairing client down without notice.
    Actions disconnectPairing();
    /// Tears the pairing client `client` down without notice if it still holds the slot.
    Actions disconnectPairing(uint64_t client);

    // Routing.

    /// The next frame of `channel` to the active client: its stream of that channel, else its
    /// rpc stream; the channel's number advances. Nothing without either.
    std::optional<Outgoing> frameToActive(VXChannel channel);
    /// The next rpc frame to the pairing client.
    std::optional<Outgoing> frameToPairing();
    /// The active client's video flow, on which every datagram goes.
    std::optional<FlowID> videoFlow() const;
    /// The client a frame or datagram of this flow belongs to.
    std::optional<Slot> owner(FlowID flow) const;
    /// Waiting for its first content, or attached to a client.
    bool isLive(FlowID flow) const;

    // State.

    bool isAuthenticated() const { return active_ && active_->announced; }
    EpochCounters epochCounters() const { return counters_; }
    int64_t replacedTunnelsRejected() const { return replacedTunnelsRejected_; }
    size_t pendingCount() const { return pending_.size(); }

    /// Which contender makes way (`contenders` oldest first): from the sources without a proven
    /// contender before the others, the oldest quiet contender loses; without one, a source
    /// holding more than `sourceShare` unproven contenders loses its oldest (of several such
    /// sources, the one holding the most; on a tie, the one whose unproven contender is oldest),
    /// else the oldest unproven contender loses. Nothing when every contender is proven.
    static std::optional<size_t> victim(std::span<const Contender> contenders);
    /// The source of an address: an IPv4 address (also when mapped into IPv6), an IPv6 /64.
    static Bytes sourceOf(const std::optional<VXSocketAddress>& remote);

private:
    struct Client {
        uint64_t serial = 0;
        std::string id;
        std::vector<FlowID> flows;
        /// Per channel (raw value - 1), the stream whose authentication frame was on it.
        std::array<std::optional<FlowID>, 6> replyStream;
        std::optional<FlowID> datagrams;
        std::vector<FlowID> datagramTunnels;
        std::array<uint32_t, 6> seq{};
        bool announced = false;
        VXPeerIdentity identity;
    };

    struct Flow {
        std::optional<VXSocketAddress> remote;
        Bytes source;
        std::optional<VXPeerScope> scope;
        bool pending = false;
        uint64_t dueUs = 0;
        /// The serial of the client it is attached to; 0 for none.
        uint64_t owner = 0;
    };

    struct EpochRecord {
        uint64_t sessionID = 0;
        uint32_t epoch = 0;
        VXPeerIdentity identity;
    };

    using AuthResult = std::expected<VXPeerIdentity, VXDenial>;

    AuthResult authenticate(const std::string& token, const std::optional<std::string>& session,
                            Flow& flow, const std::optional<Exporter>& exporter);
    Client* attach(FlowID id, Flow& flow, const std::optional<std::string>& session,
                   const VXPeerIdentity& identity, Actions& out);
    std::shared_ptr<Client>* clientOf(const Flow& flow);
    const std::shared_ptr<Client>* clientOf(const Flow& flow) const;
    std::shared_ptr<Client> newClient(std::string id, VXPeerIdentity identity, FlowID flowID,
                                      Flow& flow);
    void removePending(FlowID id, Flow& flow);
    void announceIfReady(Client& client, Actions& out);
    void teardown(std::shared_ptr<Client>& slot, std::optional<VXDenial> notice, Actions& out);
    void closeFlow(FlowID id, Actions& out);
    void evictPending(Actions& out);

    const VXTokenPolicy tokens_;
    const std::optional<VXDeviceAuthPolicy> devices_;
    ScopeOf scopeOf_;
    const std::chrono::microseconds authTimeout_;
    std::shared_ptr<VXAuthThrottle> throttle_;

    std::unordered_map<FlowID, Flow> flows_;
    std::deque<FlowID> pending_; // oldest first
    uint64_t clientSerial_ = 0;

    std::shared_ptr<Client> active_;
    std::shared_ptr<Client> pairing_;
    EpochCounters counters_;
    std::deque<std::string> replacedSessions_; // oldest first
    int64_t replacedTunnelsRejected_ = 0;
    std::deque<EpochRecord> lastEpoch_; // least recently written first
};

} // namespace vx
