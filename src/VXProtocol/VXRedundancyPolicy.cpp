/*
 * Answers both redundancy questions through one shared test, which wants an alternate path, a mode
 * other than off and, if required, a different radio. Recovery adds the silence threshold on top.
 */
#include "VXProtocol/VXRedundancyPolicy.h"

namespace vx {

std::string_view name(VXRedundancyPolicy::Mode mode) {
    return mode == VXRedundancyPolicy::Mode::criticalInput ? "criticalInput" : "off";
}

std::optional<VXRedundancyPolicy::Mode> vxRedundancyMode(std::string_view text) {
    if (text == "off") return VXRedundancyPolicy::Mode::off;
    if (text == "criticalInput") return VXRedundancyPolicy::Mode::criticalInput;
    return std::nullopt;
}

std::string VXRedundancyPolicy::radio(std::string_view description) {
    // Each pass drops one empty leading piece: "::wifi:en0" gives "wifi", while ":" runs out and
    // gives the empty text.
    while (!description.empty()) {
        const size_t colon = description.find(':');
        const std::string_view piece = description.substr(0, colon);
        if (!piece.empty()) return std::string(piece);
        if (colon == std::string_view::npos) break;
        description.remove_prefix(colon + 1);
    }
    return {};
}

bool VXRedundancyPolicy::usable(std::string_view primary,
                                std::optional<std::string_view> alternate) const {
    if (!alternate || mode == Mode::off) return false;
    // "wifi:en0" and "wifi:en1" both reduce to "wifi" and are refused. Two descriptions without a
    // radio also compare equal, so they are refused too.
    return !requireIndependentRadio || radio(primary) != radio(*alternate);
}

bool VXRedundancyPolicy::duplicateCritical(std::string_view primary,
                                           std::optional<std::string_view> alternate) const {
    return usable(primary, alternate);
}

bool VXRedundancyPolicy::recoveryViaAlternate(std::string_view primary,
                                              std::optional<std::string_view> alternate,
                                              uint64_t silentUs) const {
    return usable(primary, alternate) && silentUs > silenceUs;
}

} // namespace vx
