#pragma once
// Decides, from the descriptions of a device's primary path and of a second one (a cellular radio
// beside Wi-Fi, say), whether critical input should go over both at once, and whether recovery
// should move to the second path because the primary has been silent too long. Two paths on one
// radio fail together, so by default both answers also need different radios.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct VXRedundancyPolicy {
    enum class Mode : uint8_t {
        /// Never use the alternate path for redundancy.
        off,
        criticalInput,
    };

    Mode mode = Mode::off;
    /// Silence of the primary path after which recovery may use the alternate.
    uint64_t silenceUs = 300'000;
    bool requireIndependentRadio = true;

    explicit VXRedundancyPolicy(Mode mode) : mode(mode) {}

    /// The radio of a path description: its first non-empty piece between colons ("wifi:en0" is
    /// on "wifi"; a text without a colon is its own radio), or the empty text.
    static std::string radio(std::string_view pathDescription);

    /// Whether critical input should also go over the alternate path.
    bool duplicateCritical(std::string_view primary,
                           std::optional<std::string_view> alternate) const;

    /// Whether recovery should use the alternate path after the primary has been silent for
    /// silentUs (strictly more than silenceUs).
    bool recoveryViaAlternate(std::string_view primary, std::optional<std::string_view> alternate,
                              uint64_t silentUs) const;

    bool operator==(const VXRedundancyPolicy&) const = default;

private:
    bool usable(std::string_view primary, std::optional<std::string_view> alternate) const;
};

/// "off", "criticalInput".
std::string_view name(VXRedundancyPolicy::Mode mode);

/// The mode whose text is exactly `text` (case-sensitive); nothing for any other text.
std::optional<VXRedundancyPolicy::Mode> vxRedundancyMode(std::string_view text);

} // namespace vx
