#pragma once
// Toolkits expose their accessibility trees only while the session says assistive technology is
// on (org.a11y.Status.IsEnabled of the accessibility bus launcher). This turns it on for the
// life of the object and puts back what was there before.

#include <chrono>
#include <memory>
#include <string>

struct DBusConnection;

namespace vx {

class AccessibilityEnabled {
public:
    /// Sets IsEnabled on the session bus at `busAddress` (empty, or one that would start a bus
    /// of its own: nothing), keeping the value it had. Nothing when the launcher does not answer
    /// within `wait`.
    static std::unique_ptr<AccessibilityEnabled>
    enable(const std::string& busAddress,
           std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
    /// Puts the earlier value back.
    ~AccessibilityEnabled();
    AccessibilityEnabled(const AccessibilityEnabled&) = delete;
    AccessibilityEnabled& operator=(const AccessibilityEnabled&) = delete;

    bool wasEnabled() const { return previous_; }

private:
    AccessibilityEnabled(DBusConnection* conn, bool previous, int waitMs)
        : conn_(conn), previous_(previous), waitMs_(waitMs) {}
    DBusConnection* conn_;
    bool previous_;
    int waitMs_;
};

} // namespace vx
