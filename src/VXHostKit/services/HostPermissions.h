#pragma once
// What the host needs of the desktop to work, and whether it has it. On X11 there are no privacy
// prompts: the host can read the screen when the display accepts it and hands out pixels, and can
// post input when the server offers XTEST. Sound and the accessibility bus are no permissions:
// their features report their absence themselves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/XDisplayAccess.h"

namespace vx {

struct HostPermission {
    enum class Kind { screenRecording, accessibility };

    Kind kind;
    std::string title;
    std::string why;
    /// Where the desktop's settings for it open; X11 has no such place, so it is empty.
    std::string settingsURL;

    static const HostPermission& screenRecording();
    static const HostPermission& accessibility();
    /// Screen recording, then accessibility.
    static const std::vector<HostPermission>& all();

    /// "screenRecording" or "accessibility".
    std::string_view id() const;
    /// Checked on the display of the environment; nothing is asked of anyone.
    bool isGranted() const;

    friend bool operator==(const HostPermission&, const HostPermission&) = default;
};

/// The display of the environment ($DISPLAY) as the host finds it, each check on a connection of
/// its own, or all of them on one (`display`, opened on $DISPLAY) that the caller holds open.
namespace HostPermissions {

/// The display accepts us and returns pixels of its root window.
bool screenRecording();
/// The display accepts us and offers XTEST.
bool accessibility();
/// The titles of what is missing, the display first ("Leitura do display X", "XTEST para mouse e
/// teclado"); empty when both are there. Nothing can be asked for on X11, so this only checks.
std::vector<std::string> requestMissing();
/// What keeps the display from granting both, for a warning ("DISPLAY não está definido: sem
/// servidor X"); nothing when both are granted.
std::optional<std::string> problem();

bool screenRecording(const XDisplayAccess::Probe& display);
bool accessibility(const XDisplayAccess::Probe& display);
std::vector<std::string> requestMissing(const XDisplayAccess::Probe& display);
std::optional<std::string> problem(const XDisplayAccess::Probe& display);

} // namespace HostPermissions

} // namespace vx
