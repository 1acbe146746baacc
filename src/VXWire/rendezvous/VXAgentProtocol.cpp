/*
 * Turns the device's requests into protobuf bytes and the sidecar's bytes into typed responses and
 * events. Encoding writes the fields shared by all requests, then a visitor adds the one field
 * that belongs to the request's case. Decoding works from the outside in: the outer message, then
 * the response or event body, then the body of its case. Malformed protobuf at a level that gets
 * opened ends the decode, and the error is handed up unchanged. Nothing is remembered between
 * calls, so pairing a response with its request is left to the caller.
 */
#include "VXWire/rendezvous/VXAgentProtocol.h"

#include <algorithm>
#include <limits>

namespace vx {

namespace {

using Result = VXAgentServerMessage::Result;
using EventKind = VXAgentServerMessage::EventKind;

template <typename T> using Decoded = std::expected<T, ProtoError>;

// A nested body that is present: its parse (an empty message for another wire type), or the
// failure of a malformed one.
Decoded<ProtoMessage> body(const ProtoMessage& message, int64_t field) {
    auto sub = message.sub(field);
    if (!sub) return std::unexpected(sub.error());
    return sub->value_or(ProtoMessage{});
}

// The order of the tests is the order of precedence, with the error first: a response carrying
// both field 2 and field 12 is an Error, not an Ok.
Decoded<Result> decodeResult(const ProtoMessage& response) {
    if (response.has(2)) {
        auto error = body(response, 2);
        if (!error) return std::unexpected(error.error());
        // The wire code is unsigned and Error::code is signed. Clamping before the cast keeps a
        // huge code from turning negative: 2^63 becomes 2^63 - 1, while 5 stays 5.
        const uint64_t code =
            std::min<uint64_t>(error->uint(1), std::numeric_limits<int64_t>::max());
        return Result{Result::Error{int64_t(code), error->string(2)}};
    }
    if (response.has(10)) {
        auto list = body(response, 10);
        if (!list) return std::unexpected(list.error());
        Result::Sessions sessions;
        // One malformed entry fails the whole list instead of being dropped, so the caller does
        // not mistake a shortened list for a complete one.
        for (const ProtoValue* entry : list->all(1)) {
            auto session = ProtoMessage::parse(entry->data());
            if (!session) return std::unexpected(session.error());
            sessions.sessions.push_back(VXAgentSession::fromMessage(*session));
        }
        return Result{std::move(sessions)};
    }
    if (response.has(11)) {
        auto session = body(response, 11);
        if (!session) return std::unexpected(session.error());
        return Result{Result::Session{VXAgentSession::fromMessage(*session)}};
    }
    // Presence alone means success; the body is not opened and has no influence on the result.
    if (response.has(12)) return Result{Result::Ok{}};
    return Result{Result::Unknown{}};
}

// The first field found in the order 10, 11, 12, 13 decides the kind, and the others are ignored.
Decoded<EventKind> decodeEventKind(const ProtoMessage& event) {
    if (const ProtoValue* state = event.first(10)) {
        // Only a varint naming a real state counts; 0, 7 and up, or another wire type are
        // unspecified.
        const uint64_t raw = state->uint();
        const auto known = raw >= 1 && raw <= 6 ? vxAgentState(int64_t(raw)) : std::nullopt;
        return EventKind{EventKind::StateChanged{known.value_or(VXAgentState::unspecified)}};
    }
    if (event.has(11)) {
        auto output = body(event, 11);
        if (!output) return std::unexpected(output.error());
        ByteSpan data = output->data(1);
        // Copied because `data` is only a view and `output` ends with this block, while the event
        // outlives both.
        return EventKind{EventKind::Output{Bytes(data.begin(), data.end()), output->boolean(2)}};
    }
    if (event.has(12)) {
        auto approval = body(event, 12);
        if (!approval) return std::unexpected(approval.error());
        return EventKind{EventKind::ApprovalRequested{approval->string(1), approval->string(2)}};
    }
    // Field 13 is the text itself rather than a nested message, so it is read from the event
    // without body().
    if (event.has(13)) return EventKind{EventKind::Notice{event.string(13)}};
    return EventKind{EventKind::Unknown{}};
}

// Writes the field that tells the sidecar which request this is. The visit needs an overload for
// each case of VXAgentRequest::value, so a new case does not compile until it has one here.
struct RequestWriter {
    ProtoWriter& w;

    void operator()(const VXAgentRequest::List&) const {
        w.message(10, [](ProtoWriter&) {});
    }
    void operator()(const VXAgentRequest::Start& r) const {
        w.message(11, [&r](ProtoWriter& b) {
            b.string(1, r.provider);
            b.string(2, r.project);
        });
    }
    void operator()(const VXAgentRequest::SendPrompt& r) const {
        w.message(12, [&r](ProtoWriter& b) {
            b.string(1, r.sessionID);
            b.string(2, r.text);
        });
    }
    void operator()(const VXAgentRequest::Resolve& r) const {
        w.message(13, [&r](ProtoWriter& b) {
            b.string(1, r.sessionID);
            b.string(2, r.approvalID);
            b.boolean(3, r.approve);
        });
    }
    void operator()(const VXAgentRequest::Subscribe& r) const {
        w.message(14, [&r](ProtoWriter& b) {
            b.string(1, r.sessionID);
            // A zero is left out, as with the request identifier, so subscribing from 0 looks the
            // same on the wire as giving no sequence.
            b.uint(2, r.fromEventSeq);
        });
    }
    void operator()(const VXAgentRequest::Stop& r) const {
        w.message(15, [&r](ProtoWriter& b) { b.string(1, r.sessionID); });
    }
};

} // namespace

VXAgentSession VXAgentSession::fromMessage(const ProtoMessage& message) {
    VXAgentSession session;
    session.agentID = message.string(1);
    session.provider = message.string(2);
    session.project = message.string(3);
    session.sessionID = message.string(4);
    session.title = message.string(8);
    const uint64_t state = message.uint(5);
    // Compared while still unsigned, so 6 gives done and 7 or any larger number gives unspecified.
    // label() indexes a table of 7 entries with this value; a state outside 0 to 6 would read past
    // its end.
    session.state = state <= 6 ? VXAgentState(state) : VXAgentState::unspecified;
    session.lastEventAtMs = message.uint(6);
    for (const ProtoValue* capability : message.all(7))
        session.capabilities.push_back(capability->string());
    return session;
}

Bytes VXAgentRequest::encode(uint64_t requestID, std::string_view idempotencyKey) const {
    ProtoWriter w;
    w.uint(1, requestID);
    w.string(2, idempotencyKey);
    // The visitor appends to `w` itself, so it has to run before take() hands the bytes out.
    std::visit(RequestWriter{w}, value);
    return w.take();
}

std::expected<std::optional<VXAgentServerMessage>, ProtoError>
VXAgentServerMessage::decode(ByteSpan bytes) {
    auto message = ProtoMessage::parse(bytes);
    if (!message) return std::unexpected(message.error());
    // When both fields are present the response wins and the event is not opened.
    if (message->has(1)) {
        auto response = body(*message, 1);
        if (!response) return std::unexpected(response.error());
        auto result = decodeResult(*response);
        if (!result) return std::unexpected(result.error());
        return VXAgentServerMessage{Response{response->uint(1), std::move(*result)}};
    }
    if (message->has(2)) {
        auto event = body(*message, 2);
        if (!event) return std::unexpected(event.error());
        auto kind = decodeEventKind(*event);
        if (!kind) return std::unexpected(kind.error());
        return VXAgentServerMessage{
            Event{event->string(1), event->uint(2), event->uint(3), std::move(*kind)}};
    }
    // Well-formed but neither kind: reported as no message rather than as an error, so callers
    // have to check the optional as well as the expected.
    return std::nullopt;
}

} // namespace vx
