/*
 * Decides which path kinds may be used, which logical channels each carries, and which control
 * messages may pass. Kinds with an environment switch are off by default, and iroh is further
 * limited to a few channels and to control messages with listed fields.
 */
#include "VXProtocol/VXPathPolicy.h"

#include <array>
#include <cstring>

#include "VXWire/frame/Proto.h"

extern char** environ;

namespace vx {

namespace {

constexpr std::array<int64_t, 2> kIrohControlFields{15, 18};

} // namespace

std::optional<std::string_view> VXPathPolicy::envFlag(VXPathKind kind) {
    switch (kind) {
    case VXPathKind::iroh:
        return "VX_ENABLE_IROH";
    case VXPathKind::webrtc:
        return "VX_ENABLE_WEBRTC";
    default:
        return std::nullopt;
    }
}

bool VXPathPolicy::isEnabled(VXPathKind kind, const Environment& environment) {
    const auto flag = envFlag(kind);
    if (!flag) return true;
    auto it = environment.find(*flag);
    // Only the exact text "1" enables a kind; "true" or an empty value leaves it off.
    return it != environment.end() && it->second == "1";
}

VXPathPolicy::Environment VXPathPolicy::processEnvironment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        // Splits at the first '=', so a value may itself contain one; entries without any are
        // skipped.
        const char* eq = std::strchr(*entry, '=');
        if (!eq) continue;
        env.emplace(std::string(*entry, static_cast<size_t>(eq - *entry)), std::string(eq + 1));
    }
    return env;
}

std::set<VXLogicalChannel> VXPathPolicy::carries(VXPathKind kind) {
    if (kind == VXPathKind::iroh) {
        return {VXLogicalChannel::control, VXLogicalChannel::inputCritical,
                VXLogicalChannel::pointer, VXLogicalChannel::feedback};
    }
    return {vxLogicalChannelAllCases.begin(), vxLogicalChannelAllCases.end()};
}

std::optional<std::span<const int64_t>> VXPathPolicy::controlRPCFields(VXPathKind kind) {
    if (kind != VXPathKind::iroh) return std::nullopt;
    // The span points at a constant with static lifetime, so it stays valid after the return.
    return std::span<const int64_t>(kIrohControlFields);
}

bool VXPathPolicy::controlAllows(VXPathKind kind, ByteSpan message) {
    const auto fields = controlRPCFields(kind);
    if (!fields) return true;
    const auto parsed = ProtoMessage::parse(message);
    // On a restricted kind, bytes that do not parse are refused; unrestricted kinds returned above
    // without parsing.
    if (!parsed) return false;
    for (int64_t field : *fields) {
        if (parsed->has(field)) return true;
    }
    return false;
}

} // namespace vx
