#pragma once
// Displays from an X server's RandR 1.5 monitors: a monitor is a display, named after its
// monitor name, built in when one of its outputs is a laptop panel (eDP, LVDS, DSI), with the
// refresh rate of the CRTC mode behind its first lit output. Reconfiguration notices come from
// RandR's screen, CRTC, output and resource notifications and the root window's configure
// notices, read on a thread of their own over a second connection, which also compares the
// monitors every second: the server announces no change of the monitors a client sets.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/DisplayConfiguration.h"

struct xcb_connection_t;

namespace vx {

class X11DisplayConfiguration final : public DisplayConfiguration {
public:
    /// For `displayName` (empty: $DISPLAY). Connections are made when first needed and made
    /// again after the server dropped them.
    explicit X11DisplayConfiguration(std::string displayName = {});
    /// Stops the notice thread and closes the connections.
    ~X11DisplayConfiguration() override;
    X11DisplayConfiguration(const X11DisplayConfiguration&) = delete;
    X11DisplayConfiguration& operator=(const X11DisplayConfiguration&) = delete;

    std::optional<std::vector<SystemDisplay>> displays() override;
    bool observe(Notice notice) override;

    /// "eDP-1", "LVDS1", "DSI-0": the outputs of a panel built into the machine.
    static bool isBuiltInOutput(std::string_view outputName);

    /// How often the notice thread compares the monitors with what it saw last.
    static constexpr std::chrono::milliseconds kMonitorLook{1000};

private:
    /// What a change of the monitors alters.
    struct Seen {
        uint32_t id = 0;
        PixelRect bounds;
        bool primary = false;
        bool operator==(const Seen&) const = default;
    };
    static std::vector<Seen> seenMonitors(xcb_connection_t* conn, uint32_t root);
    void watch(xcb_connection_t* conn, uint32_t root, uint8_t firstEvent, Notice notice);

    const std::string displayName_;
    std::mutex lock_;
    xcb_connection_t* conn_ = nullptr; // under lock_
    uint32_t root_ = 0;                // under lock_: the root window of conn_'s screen
    std::thread watcher_;
    int wakeFd_ = -1;
    std::atomic<bool> observing_{false};
};

} // namespace vx
