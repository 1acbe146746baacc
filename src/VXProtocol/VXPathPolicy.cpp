#include "VXProtocol/VXPathPolicy.h"

#include <cstring>

extern char** environ;

namespace vx {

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
    return it != environment.end() && it->second == "1";
}

VXPathPolicy::Environment VXPathPolicy::processEnvironment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq) continue;
        env.emplace(std::string(*entry, static_cast<size_t>(eq - *entry)), std::string(eq + 1));
    }
    return env;
}

} // namespace vx
