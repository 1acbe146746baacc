#pragma once
// The desktop's accessibility service on the calling thread: the AT-SPI2 registry reached over
// the session's accessibility bus, and the X display whose focused window decides which
// application is in front.
//
// libatspi is process-wide and not thread-safe, so one thread uses it: the first one that opens
// a desktop. It is only started once the session bus answers for the accessibility bus: started
// without one, libatspi would launch a bus of its own or end the process.

#include <expected>
#include <string>

#include "platform/accessibility/AccessibleElement.h"

namespace vx {

class AccessibleDesktop {
public:
    /// The longest any accessibility call waits for an application.
    static constexpr int callTimeoutMs = 100;

    /// The desktop of `display` (empty: DISPLAY) and the session bus of the environment.
    explicit AccessibleDesktop(std::string display = {});
    ~AccessibleDesktop();
    AccessibleDesktop(const AccessibleDesktop&) = delete;
    AccessibleDesktop& operator=(const AccessibleDesktop&) = delete;

    /// Connects libatspi when it is not yet connected; why it cannot otherwise ("sem barramento
    /// de sessão do D-Bus", ...). Tried again on every call until it works.
    std::expected<void, std::string> open();

    /// The window the user works in: the X window that is active (_NET_ACTIVE_WINDOW) or holds
    /// the input focus, its process (_NET_WM_PID), that process's accessible application, and
    /// of its windows the active one, else the one lying where the X window lies. Empty when
    /// any step finds nothing.
    AccessibleElement frontWindow();

    /// Handles what the accessibility bus sent meanwhile (events libatspi listens to), so that
    /// nothing piles up between walks.
    void drain();

private:
    struct X;
    std::string display_;
    X* x_ = nullptr;
};

} // namespace vx
