#pragma once
// An inhibition of the desktop's idle blanking through the freedesktop screen-saver service
// (org.freedesktop.ScreenSaver on the session bus). Desktops tie an inhibition to the connection
// that asked for it, so the object keeps its own private connection open while it holds one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct DBusConnection;

namespace vx {

class ScreenSaverInhibition {
public:
    /// Asks the service on the bus at `busAddress` (a D-Bus address; empty: none) to inhibit
    /// idle blanking for `application` because of `reason`. Nothing when there is no address or
    /// it would start a bus of its own ("autolaunch:"), the bus cannot be reached, nobody owns
    /// the service's name, or no cookie comes back within `wait`.
    static std::unique_ptr<ScreenSaverInhibition>
    inhibit(const std::string& busAddress, const std::string& application,
            const std::string& reason,
            std::chrono::milliseconds wait = std::chrono::milliseconds(250));
    /// Ends the inhibition (UnInhibit with its cookie, waiting as long as `inhibit` did) and
    /// closes the connection.
    ~ScreenSaverInhibition();
    ScreenSaverInhibition(const ScreenSaverInhibition&) = delete;
    ScreenSaverInhibition& operator=(const ScreenSaverInhibition&) = delete;

    uint32_t cookie() const { return cookie_; }

    /// The session bus of the environment (DBUS_SESSION_BUS_ADDRESS); empty when it is not set.
    static std::string environmentBus();

private:
    ScreenSaverInhibition(DBusConnection* conn, uint32_t cookie, int waitMs)
        : conn_(conn), cookie_(cookie), waitMs_(waitMs) {}
    DBusConnection* conn_;
    uint32_t cookie_;
    int waitMs_;
};

} // namespace vx
