#pragma once
// The device's half of the dialogue with the coding-agents sidecar: the requests it sends and
// the responses and session events it receives, protobuf bodies of frames on the agents channel.
// The host relays these frames without opening them; only the two ends read them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "base/Bytes.h"

namespace vx {

/// The raw value is the wire value.
enum class VXAgentState : int64_t {
    unspecified = 0,
    idle = 1,
    running = 2,
    waiting = 3,
    approval = 4,
    error = 5,
    done = 6,
};

constexpr int64_t rawValue(VXAgentState state) {
    return int64_t(state);
}
/// Nothing outside 0...6.
constexpr std::optional<VXAgentState> vxAgentState(int64_t raw) {
    if (raw < 0 || raw > 6) return std::nullopt;
    return VXAgentState(raw);
}
/// "Ocioso", "Executando", ...; "—" for unspecified.
constexpr std::string_view label(VXAgentState state) {
    constexpr std::array<std::string_view, 7> labels{
        "—", "Ocioso", "Executando", "Aguardando", "Aguardando aprovação", "Falhou", "Concluído"};
    return labels[size_t(rawValue(state))];
}

/// One agent session as the sidecar describes it.
struct VXAgentSession {
    std::string agentID;
    std::string provider;
    std::string project;
    std::string sessionID;
    std::string title;
    VXAgentState state = VXAgentState::unspecified;
    uint64_t lastEventAtMs = 0;
    std::vector<std::string> capabilities;

    /// Reads a session message; never fails (missing fields read as empty, an unknown state as
    /// unspecified).
    static VXAgentSession fromMessage(const ProtoMessage& message);

    const std::string& id() const { return sessionID; }

    bool operator==(const VXAgentSession&) const = default;
};

/// What the device asks of the sidecar.
struct VXAgentRequest {
    struct List {
        bool operator==(const List&) const = default;
    };
    struct Start {
        std::string provider;
        std::string project;
        bool operator==(const Start&) const = default;
    };
    struct SendPrompt {
        std::string sessionID;
        std::string text;
        bool operator==(const SendPrompt&) const = default;
    };
    struct Resolve {
        std::string sessionID;
        std::string approvalID;
        bool approve = false;
        bool operator==(const Resolve&) const = default;
    };
    struct Subscribe {
        std::string sessionID;
        uint64_t fromEventSeq = 0;
        bool operator==(const Subscribe&) const = default;
    };
    struct Stop {
        std::string sessionID;
        bool operator==(const Stop&) const = default;
    };

    std::variant<List, Start, SendPrompt, Resolve, Subscribe, Stop> value;

    static VXAgentRequest list() { return {List{}}; }
    static VXAgentRequest start(std::string provider, std::string project) {
        return {Start{std::move(provider), std::move(project)}};
    }
    static VXAgentRequest sendPrompt(std::string sessionID, std::string text) {
        return {SendPrompt{std::move(sessionID), std::move(text)}};
    }
    static VXAgentRequest resolve(std::string sessionID, std::string approvalID, bool approve) {
        return {Resolve{std::move(sessionID), std::move(approvalID), approve}};
    }
    static VXAgentRequest subscribe(std::string sessionID, uint64_t fromEventSeq) {
        return {Subscribe{std::move(sessionID), fromEventSeq}};
    }
    static VXAgentRequest stop(std::string sessionID) { return {Stop{std::move(sessionID)}}; }

    /// Field 1 the request identifier and field 2 the idempotency key (each left out when 0 or
    /// empty), then the request's own field (10 to 15), written even when its body is empty.
    Bytes encode(uint64_t requestID, std::string_view idempotencyKey) const;

    bool operator==(const VXAgentRequest&) const = default;
};

/// What the device receives from the sidecar: the response to one of its requests, or an event
/// of a session it subscribed to.
struct VXAgentServerMessage {
    struct Result {
        struct Error {
            /// Clamped to the largest signed 64-bit value.
            int64_t code = 0;
            std::string message;
            bool operator==(const Error&) const = default;
        };
        struct Sessions {
            std::vector<VXAgentSession> sessions;
            bool operator==(const Sessions&) const = default;
        };
        struct Session {
            VXAgentSession session;
            bool operator==(const Session&) const = default;
        };
        struct Ok {
            bool operator==(const Ok&) const = default;
        };
        /// A well-formed response of a kind this side does not know.
        struct Unknown {
            bool operator==(const Unknown&) const = default;
        };

        std::variant<Error, Sessions, Session, Ok, Unknown> value;
        bool operator==(const Result&) const = default;
    };

    struct EventKind {
        struct StateChanged {
            VXAgentState state = VXAgentState::unspecified;
            bool operator==(const StateChanged&) const = default;
        };
        struct Output {
            Bytes data;
            bool truncated = false;
            bool operator==(const Output&) const = default;
        };
        struct ApprovalRequested {
            std::string id;
            std::string summary;
            bool operator==(const ApprovalRequested&) const = default;
        };
        struct Notice {
            std::string text;
            bool operator==(const Notice&) const = default;
        };
        struct Unknown {
            bool operator==(const Unknown&) const = default;
        };

        std::variant<StateChanged, Output, ApprovalRequested, Notice, Unknown> value;
        bool operator==(const EventKind&) const = default;
    };

    struct Response {
        uint64_t requestID = 0;
        Result result;
        bool operator==(const Response&) const = default;
    };
    struct Event {
        std::string sessionID;
        uint64_t seq = 0;
        uint64_t atMs = 0;
        EventKind kind;
        bool operator==(const Event&) const = default;
    };

    std::variant<Response, Event> value;

    /// A response when field 1 is present, else an event when field 2 is, else nothing. Fails
    /// only when the message, or a nested body the decoder opens, is malformed protobuf; a body
    /// without a known field gives an unknown result or event kind.
    static std::expected<std::optional<VXAgentServerMessage>, ProtoError> decode(ByteSpan bytes);

    bool operator==(const VXAgentServerMessage&) const = default;
};

} // namespace vx
