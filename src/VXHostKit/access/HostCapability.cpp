/*
 * Translates capabilities, profiles and statuses between enum values and texts, and bounds what a
 * capability set may hold. The lookups from text scan the case lists and compare with rawValue, so
 * one spelling serves both directions. Names arriving as text pass through grantable, while clamp
 * fits an existing set to a profile. Nothing here keeps state.
 */
#include "VXHostKit/access/HostCapability.h"

namespace vx {

namespace {

// Indexed by the enumerator's number, so the entries must stay in declaration order: agentsShell
// is 8 and finds "agents_shell". A new capability needs an entry here, in the labels and in the
// header's lists.
constexpr std::array<std::string_view, 11> capabilityRaw{
    "view_screen",  "control_input", "clipboard",     "file_transfer",
    "unattended",   "agents_read",   "agents_prompt", "agents_approve",
    "agents_shell", "semantic_read", "semantic_act",
};

constexpr std::array<std::string_view, 11> capabilityLabel{
    "Ver a tela",
    "Controlar mouse e teclado",
    "Área de transferência",
    "Arquivos",
    "Sem supervisão",
    "Ver agentes",
    "Mandar prompts aos agentes",
    "Aprovar ações dos agentes",
    "Shell pelos agentes",
    "Ler botões e rótulos da janela (acessibilidade, experimental)",
    "Apertar botões pela acessibilidade (experimental)",
};

} // namespace

std::string_view rawValue(HostCapability c) {
    return capabilityRaw[size_t(c)];
}

std::string_view label(HostCapability c) {
    return capabilityLabel[size_t(c)];
}

std::optional<HostCapability> hostCapability(std::string_view raw) {
    for (HostCapability c : HostCapabilities::allCases)
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

HostCapabilitySet HostCapabilities::grantable(std::span<const std::string> names) {
    HostCapabilitySet out;
    for (const std::string& name : names)
        if (auto c = hostCapability(name)) out.insert(*c);
    // Subtracting last means that {"clipboard", "agents_shell", "foo"} gives just clipboard.
    // Duplicates collapse, and an empty list gives an empty set.
    return out - HostCapabilities::neverByPairing;
}

std::string_view rawValue(AccessProfile p) {
    switch (p) {
    case AccessProfile::full:
        return "full";
    case AccessProfile::viewOnly:
        return "view_only";
    case AccessProfile::guest:
        return "guest";
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "full";
}

std::string_view label(AccessProfile p) {
    switch (p) {
    case AccessProfile::full:
        return "Completo";
    case AccessProfile::viewOnly:
        return "Só ver";
    case AccessProfile::guest:
        return "Convite";
    }
    return "Completo";
}

std::optional<AccessProfile> accessProfile(std::string_view raw) {
    for (AccessProfile p : accessProfileAllCases)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

HostCapabilitySet ceiling(AccessProfile p) {
    switch (p) {
    case AccessProfile::full:
        return HostCapabilities::all - HostCapabilities::neverByPairing;
    case AccessProfile::viewOnly:
        return {HostCapability::viewScreen};
    case AccessProfile::guest:
        return {HostCapability::viewScreen, HostCapability::controlInput};
    }
    // A value outside the enumerators gets the narrowest ceiling.
    return {HostCapability::viewScreen};
}

HostCapabilitySet clamp(AccessProfile p, HostCapabilitySet caps) {
    // A guest with {controlInput, clipboard} ends with {viewScreen, controlInput}: the ceiling
    // drops clipboard, and the insert adds viewScreen, even to an empty set.
    HostCapabilitySet out = (caps & ceiling(p)) - HostCapabilities::neverByPairing;
    out.insert(HostCapability::viewScreen);
    return out;
}

std::string_view rawValue(AccessStatus s) {
    switch (s) {
    case AccessStatus::active:
        return "active";
    case AccessStatus::expired:
        return "expired";
    case AccessStatus::used:
        return "used";
    case AccessStatus::revoked:
        return "revoked";
    }
    return "active";
}

std::string_view label(AccessStatus s) {
    switch (s) {
    case AccessStatus::active:
        return "ativo";
    case AccessStatus::expired:
        return "venceu";
    case AccessStatus::used:
        return "sessões usadas";
    case AccessStatus::revoked:
        return "revogado";
    }
    return "ativo";
}

std::optional<AccessStatus> accessStatus(std::string_view raw) {
    for (AccessStatus s : accessStatusAllCases)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

} // namespace vx
