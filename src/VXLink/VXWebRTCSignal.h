#pragma once
// What the two ends of a WebRTC peer connection tell each other through the signalling service:
// offers, answers, ICE candidates and a farewell, each one small JSON object.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vx {

struct VXWebRTCSignal {
    struct Offer {
        std::string sdp;
        bool operator==(const Offer&) const = default;
    };
    struct Answer {
        std::string sdp;
        bool operator==(const Answer&) const = default;
    };
    struct Candidate {
        std::string mid;
        int64_t index = 0;
        std::string candidate;
        bool operator==(const Candidate&) const = default;
    };
    struct Bye {
        bool operator==(const Bye&) const = default;
    };

    /// The largest signal text accepted, in UTF-8 bytes; also the largest WebSocket message the
    /// signalling channel takes.
    static constexpr size_t maxBytes = 65536;

    std::variant<Offer, Answer, Candidate, Bye> value;

    static VXWebRTCSignal offer(std::string sdp) { return {Offer{std::move(sdp)}}; }
    static VXWebRTCSignal answer(std::string sdp) { return {Answer{std::move(sdp)}}; }
    static VXWebRTCSignal candidate(std::string mid, int64_t index, std::string candidate) {
        return {Candidate{std::move(mid), index, std::move(candidate)}};
    }
    static VXWebRTCSignal bye() { return {Bye{}}; }

    /// Compact JSON with the keys sorted and every "/" written "\/"; empty when the signal
    /// cannot be written (text that is not UTF-8). The length is not checked.
    std::string json() const;

    /// A received text: nothing when it is longer than `maxBytes`, not a JSON object, of an
    /// unknown "type", or lacks one of its type's keys or holds it with another JSON type
    /// ("index" must be an integer). Other keys are ignored.
    static std::optional<VXWebRTCSignal> parse(std::string_view json);

    bool operator==(const VXWebRTCSignal&) const = default;
};

} // namespace vx
