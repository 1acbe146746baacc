#pragma once
// What a paired device may do on this host. The raw values are what the control socket, the
// device and the registry file carry; the labels are what people read.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx {

enum class HostCapability : uint8_t {
    viewScreen,
    controlInput,
    clipboard,
    fileTransfer,
    unattended,
    agentsRead,
    agentsPrompt,
    agentsApprove,
    agentsShell,
    semanticRead,
    semanticAct,
};

/// "view_screen", "control_input", ...
std::string_view rawValue(HostCapability capability);
/// "Ver a tela", "Controlar mouse e teclado", ...
std::string_view label(HostCapability capability);
/// The capability whose raw value is exactly this text (same letter case); nothing otherwise.
std::optional<HostCapability> hostCapability(std::string_view raw);

/// A set of capabilities. It iterates in declaration order, which is the order every stored or
/// listed set is written in.
class HostCapabilitySet {
public:
    constexpr HostCapabilitySet() = default;
    constexpr HostCapabilitySet(std::initializer_list<HostCapability> members) {
        for (HostCapability c : members)
            insert(c);
    }

    constexpr bool contains(HostCapability c) const { return bits_ & bit(c); }
    constexpr void insert(HostCapability c) { bits_ |= bit(c); }
    constexpr void erase(HostCapability c) { bits_ &= uint16_t(~bit(c)); }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr size_t size() const { return size_t(__builtin_popcount(bits_)); }

    /// Members of both.
    constexpr HostCapabilitySet operator&(HostCapabilitySet o) const {
        return fromBits(bits_ & o.bits_);
    }
    /// Members of either.
    constexpr HostCapabilitySet operator|(HostCapabilitySet o) const {
        return fromBits(bits_ | o.bits_);
    }
    /// Members of this one that are not in `o`.
    constexpr HostCapabilitySet operator-(HostCapabilitySet o) const {
        return fromBits(bits_ & uint16_t(~o.bits_));
    }
    constexpr bool operator==(const HostCapabilitySet&) const = default;

    class iterator {
    public:
        using value_type = HostCapability;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        constexpr iterator(uint16_t rest) : rest_(rest) {}
        constexpr HostCapability operator*() const { return HostCapability(__builtin_ctz(rest_)); }
        constexpr iterator& operator++() {
            rest_ &= uint16_t(rest_ - 1);
            return *this;
        }
        constexpr iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        constexpr bool operator==(const iterator&) const = default;

    private:
        uint16_t rest_ = 0;
    };
    constexpr iterator begin() const { return iterator(bits_); }
    constexpr iterator end() const { return iterator(0); }

private:
    static constexpr uint16_t bit(HostCapability c) { return uint16_t(1u << unsigned(c)); }
    static constexpr HostCapabilitySet fromBits(uint16_t bits) {
        HostCapabilitySet s;
        s.bits_ = bits;
        return s;
    }
    uint16_t bits_ = 0;
};

/// What belongs to the capabilities as a whole: their order and the fixed sets.
struct HostCapabilities {
    /// Every capability, in declaration order.
    static constexpr std::array<HostCapability, 11> allCases{
        HostCapability::viewScreen,   HostCapability::controlInput,  HostCapability::clipboard,
        HostCapability::fileTransfer, HostCapability::unattended,    HostCapability::agentsRead,
        HostCapability::agentsPrompt, HostCapability::agentsApprove, HostCapability::agentsShell,
        HostCapability::semanticRead, HostCapability::semanticAct,
    };
    static constexpr HostCapabilitySet all{
        HostCapability::viewScreen,   HostCapability::controlInput,  HostCapability::clipboard,
        HostCapability::fileTransfer, HostCapability::unattended,    HostCapability::agentsRead,
        HostCapability::agentsPrompt, HostCapability::agentsApprove, HostCapability::agentsShell,
        HostCapability::semanticRead, HostCapability::semanticAct,
    };
    /// What an approval or a pairing QR code offers when no capability is named.
    static constexpr HostCapabilitySet approvalDefault{HostCapability::viewScreen,
                                                       HostCapability::controlInput};
    /// Never granted through pairing, a profile change or `grantable`.
    static constexpr HostCapabilitySet neverByPairing{HostCapability::unattended,
                                                      HostCapability::agentsShell};
    /// The grants of a client that came in with a shared token instead of as a paired device.
    static constexpr HostCapabilitySet labToken{
        HostCapability::viewScreen, HostCapability::controlInput, HostCapability::clipboard,
        HostCapability::agentsRead, HostCapability::agentsPrompt, HostCapability::agentsApprove,
    };

    /// The capabilities the names ask for, as pairing may grant them: names that are no raw
    /// value are skipped, and `neverByPairing` is taken out.
    static HostCapabilitySet grantable(std::span<const std::string> names);
};

/// Bounds on what a device may hold. A record without a stored profile has the full one.
enum class AccessProfile : uint8_t { full, viewOnly, guest };

inline constexpr std::array<AccessProfile, 3> accessProfileAllCases{
    AccessProfile::full, AccessProfile::viewOnly, AccessProfile::guest};

/// "full", "view_only", "guest".
std::string_view rawValue(AccessProfile profile);
/// "Completo", "Só ver", "Convite".
std::string_view label(AccessProfile profile);
/// The profile whose raw value is exactly this text; nothing otherwise.
std::optional<AccessProfile> accessProfile(std::string_view raw);
/// The most a device with this profile may hold.
HostCapabilitySet ceiling(AccessProfile profile);
/// `caps` within the profile's ceiling, without `neverByPairing`, and always with viewScreen.
HostCapabilitySet clamp(AccessProfile profile, HostCapabilitySet caps);

/// The access state of a paired device at a given time; computed, never stored.
enum class AccessStatus : uint8_t { active, expired, used, revoked };

inline constexpr std::array<AccessStatus, 4> accessStatusAllCases{
    AccessStatus::active, AccessStatus::expired, AccessStatus::used, AccessStatus::revoked};

/// "active", "expired", "used", "revoked".
std::string_view rawValue(AccessStatus status);
/// "ativo", "venceu", "sessões usadas", "revogado".
std::string_view label(AccessStatus status);
/// The status whose raw value is exactly this text; nothing otherwise.
std::optional<AccessStatus> accessStatus(std::string_view raw);

} // namespace vx
