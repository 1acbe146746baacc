#pragma once
// Which path kinds may be used and what each may carry. The iroh and WebRTC kinds are
// experimental and stay off unless their environment switch is exactly "1"; the iroh path
// carries only the input channels, feedback and a narrow slice of control messages.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "VXProtocol/VXPathKind.h"
#include "VXWire/session/VXChannelPolicy.h"
#include "base/Bytes.h"

namespace vx {

struct VXPathPolicy {
    /// Variable name to value, as in the process environment.
    using Environment = std::map<std::string, std::string, std::less<>>;

    /// "VX_ENABLE_IROH" for iroh, "VX_ENABLE_WEBRTC" for webrtc, nothing for the other kinds.
    static std::optional<std::string_view> envFlag(VXPathKind kind);

    /// A flagged kind is on only when its variable holds exactly "1"; other kinds always are.
    static bool isEnabled(VXPathKind kind, const Environment& environment);

    /// A copy of this process's environment, for `isEnabled`.
    static Environment processEnvironment();

    /// The logical channels a path of this kind carries: iroh only control, critical input,
    /// pointer and feedback; every other kind all eight.
    static std::set<VXLogicalChannel> carries(VXPathKind kind);

    /// The control-request fields a kind is limited to (iroh: 15 and 18); nothing for kinds
    /// that carry every control message.
    static std::optional<std::span<const int64_t>> controlRPCFields(VXPathKind kind);

    /// Whether a control message may travel on a path of this kind. On iroh it must be a
    /// well-formed protobuf message holding one of the allowed fields.
    static bool controlAllows(VXPathKind kind, ByteSpan message);
};

} // namespace vx
