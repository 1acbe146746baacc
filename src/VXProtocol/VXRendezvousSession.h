#pragma once
// How a host or a device meets its peer through the UDP rendezvous service: register in the
// rooms, keep the registrations alive, learn the peer's candidate addresses, punch a direct path
// with probes and, when the plan allows, fall back to the service's relay. The session does no
// I/O and reads no clock: its owner feeds it every datagram and a tick (every 50 ms while
// `wantsFastTick`, every second otherwise) and sends what each call returns, in order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VXWire/rendezvous/VXRendezvous.h"
#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Bytes.h"

namespace vx {

class VXRendezvousSession {
public:
    /// Mixed into the session nonce to give the nonce of this side's probes, so that a probe
    /// never carries a registration's nonce.
    static constexpr uint64_t probeNonceMask = 0x5A3C'96E1'C70F'4B2DULL;

    enum class Plan : uint8_t { direct, directThenRelay, relayOnly };

    struct Failure {
        enum class Case : uint8_t { rejected, noAnswer, noPeer, punchFailed, relayUnavailable };
        Case kind = Case::noAnswer;
        /// Only for `rejected`.
        VXRendezvous::ErrorCode code = VXRendezvous::ErrorCode::roomFull;

        static Failure rejected(VXRendezvous::ErrorCode code) { return {Case::rejected, code}; }
        static Failure noAnswer() { return {Case::noAnswer}; }
        static Failure noPeer() { return {Case::noPeer}; }
        static Failure punchFailed() { return {Case::punchFailed}; }
        static Failure relayUnavailable() { return {Case::relayUnavailable}; }

        /// The Portuguese text shown to the user.
        std::string description() const;
        bool operator==(const Failure& o) const {
            return kind == o.kind && (kind != Case::rejected || code == o.code);
        }
    };

    struct State {
        enum class Case : uint8_t {
            direct,
            failed,
            registering,
            waitingPeer,
            punching,
            relayWaiting,
            relay
        };
        Case kind = Case::registering;
        /// Only for `direct`: the peer's punched address.
        VXSocketAddress address;
        /// Only for `failed`.
        Failure failure;

        static State direct(VXSocketAddress a) { return {Case::direct, a, {}}; }
        static State failed(Failure f) { return {Case::failed, {}, f}; }
        static State of(Case c) { return {c, {}, {}}; }

        bool isFinal() const {
            return kind == Case::direct || kind == Case::failed || kind == Case::relay;
        }
        /// "registering", "direct 1.2.3.4:5", "failed: " and the failure's text, ...
        std::string description() const;
        bool operator==(const State& o) const {
            if (kind != o.kind) return false;
            if (kind == Case::direct) return address == o.address;
            if (kind == Case::failed) return failure == o.failure;
            return true;
        }
    };

    struct Config {
        uint64_t registerRetryUs = 300'000;
        uint64_t maxRetryUs = 30'000'000;
        /// Register attempts of a client before it gives up; at least 1 is used.
        int registerAttempts = 5;
        uint64_t keepaliveUs = 20'000'000;
        uint64_t probeIntervalUs = 100'000;
        uint64_t punchTimeoutUs = 2'500'000;
        uint64_t peerTimeoutUs = 3'000'000;
        uint64_t relayTimeoutUs = 3'000'000;
        /// Peer addresses a host remembers.
        int maxPeers = 8;
        bool operator==(const Config&) const = default;
    };

    struct Stats {
        int64_t registrations = 0;
        int64_t keepalives = 0;
        int64_t probesSent = 0;
        int64_t probesReceived = 0;
        int64_t punched = 0;
        int64_t relayReady = 0;
        int64_t errors = 0;
        bool operator==(const Stats&) const = default;
    };

    /// One datagram to send.
    struct Send {
        VXSocketAddress to;
        Bytes bytes;
        bool operator==(const Send&) const = default;
    };
    using Sends = std::vector<Send>;

    /// `nonce` is the first registration's nonce; the owner picks it at random.
    VXRendezvousSession(VXRendezvous::Role role, std::vector<VXRendezvous::RoomID> rooms,
                        VXSocketAddress server, std::vector<VXSocketAddress> locals, Plan plan,
                        bool hostRelay, Config config, uint64_t nonce);

    /// Registers in every room; only the first call does anything.
    Sends start(uint64_t nowUs);
    /// The clock step: due registrations, keepalives, then the timeouts of the state.
    Sends tick(uint64_t nowUs);
    /// One datagram from `from`.
    Sends receive(const VXSocketAddress& from, ByteSpan bytes, uint64_t nowUs);
    /// Replaces the rooms (the host's change every hour); nothing for an unchanged list.
    Sends setRooms(std::vector<VXRendezvous::RoomID> rooms, uint64_t nowUs);
    /// The local addresses offered in later registrations; the first 4 are kept.
    void setLocals(std::vector<VXSocketAddress> locals);

    bool wantsFastTick() const;

    VXRendezvous::Role role() const { return role_; }
    const VXSocketAddress& server() const { return server_; }
    Plan plan() const { return plan_; }
    const Config& config() const { return config_; }
    bool hostRelay() const { return hostRelay_; }
    const State& state() const { return state_; }
    const std::optional<VXSocketAddress>& observed() const { return observed_; }
    const std::vector<VXSocketAddress>& candidates() const { return candidates_; }
    /// (Host) the addresses that probed successfully, oldest first.
    const std::vector<VXSocketAddress>& peers() const { return peers_; }
    bool relayReady() const { return relayReady_; }
    const Stats& stats() const { return stats_; }
    const std::vector<VXRendezvous::RoomID>& rooms() const { return rooms_; }

private:
    struct Registration {
        VXRendezvous::RoomID room{};
        VXRendezvous::Mode mode = VXRendezvous::Mode::rendezvous;
        uint64_t nonce = 0;
        bool registered = false;
        int attempts = 0;
        uint64_t lastSentUs = 0;
        uint64_t lastOkUs = 0;
    };

    bool isHost() const { return role_ == VXRendezvous::Role::host; }
    int attemptLimit() const { return config_.registerAttempts < 1 ? 1 : config_.registerAttempts; }
    uint64_t retryDelay(int attempts) const;
    void addRegistrations(const VXRendezvous::RoomID& room);
    void addRegistration(const VXRendezvous::RoomID& room, VXRendezvous::Mode mode);
    void sendDue(uint64_t nowUs, Sends& out);
    void sendKeepalives(uint64_t nowUs, Sends& out);
    void relayFallback(uint64_t nowUs, Sends& out);
    void probeBurst(uint64_t nowUs, Sends& out);
    void accept(const VXSocketAddress& address);
    void fromService(const VXRendezvous::Message& message, uint64_t nowUs, Sends& out);
    void send(const VXRendezvous::RoomID& room, VXRendezvous::Packet packet,
              const VXSocketAddress& to, Sends& out) const;
    bool hasRoom(const VXRendezvous::RoomID& room) const;

    const VXRendezvous::Role role_;
    const VXSocketAddress server_;
    const Plan plan_;
    const Config config_;
    const bool hostRelay_;
    State state_;
    std::optional<VXSocketAddress> observed_;
    std::vector<VXSocketAddress> candidates_;
    std::vector<VXSocketAddress> peers_;
    bool relayReady_ = false;
    Stats stats_;
    std::vector<VXRendezvous::RoomID> rooms_;
    std::vector<VXSocketAddress> locals_;
    std::vector<Registration> regs_;
    uint64_t nextNonce_;
    const uint64_t probeNonce_;
    std::map<VXRendezvous::RoomID, uint64_t> lastKeepaliveUs_;
    uint64_t punchStartUs_ = 0;
    uint64_t lastProbeUs_ = 0;
    uint64_t phaseStartUs_ = 0;
    bool started_ = false;
};

/// "registering", "waitingPeer", "punching", "relayWaiting", "relay", "direct", "failed".
std::string_view name(VXRendezvousSession::State::Case state);

} // namespace vx
