#pragma once
// Keeps the display awake while a device watches it: the X screen saver is suspended on a
// connection of the guard's own and, where the session runs a freedesktop screen-saver service,
// an inhibition is taken there too (desktops that blank on their own ignore the X screen saver).
// Both end with the process if it dies.

#include <memory>
#include <mutex>
#include <string>

namespace vx {

class XScreenSaverSuspend;
class ScreenSaverInhibition;

class SleepGuard {
public:
    /// Where the guard acts; an empty name leaves that side out.
    struct Environment {
        std::string display;
        std::string sessionBus;
        /// DISPLAY and DBUS_SESSION_BUS_ADDRESS as the process has them.
        static Environment current();
    };

    /// Acts on the process's own display and session bus.
    SleepGuard();
    explicit SleepGuard(Environment environment);
    /// Releases what is held.
    ~SleepGuard();
    SleepGuard(const SleepGuard&) = delete;
    SleepGuard& operator=(const SleepGuard&) = delete;

    bool isHolding() const;
    /// Keeps the display awake until `release`; true when the X screen saver or the desktop
    /// took the request. Holding again changes nothing (the first reason stays).
    bool hold(const std::string& reason);
    /// Lets the display sleep again; nothing when nothing is held.
    void release();

    /// The application name the desktop is told.
    static constexpr const char* application = "vx-host-proto";

private:
    mutable std::mutex lock_;
    Environment environment_;
    std::unique_ptr<XScreenSaverSuspend> screenSaver_;
    std::unique_ptr<ScreenSaverInhibition> inhibition_;
};

} // namespace vx
