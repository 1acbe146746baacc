#pragma once
// The system gestures a trackpad would give that this desktop can perform: show the desktop and
// move one virtual desktop left or right, asked of the window manager (EWMH). The overview of
// windows, the application's windows and the application grid have no standard request a host
// could send, whatever the desktop offers its own user: they are never offered. There is no
// shortcut to post either: the keys that switch desktops belong to the window manager's
// configuration, and Control with an arrow would move the text cursor of the focused application.
//
// Keeps no state: each call opens its own connection to the display.

#include <optional>
#include <string>
#include <vector>

#include "VXWire/input/VXSystemGesture.h"

namespace vx {

class SystemGestureRunner {
public:
    struct Outcome {
        /// Nothing for ok; otherwise the text for the device.
        std::optional<std::string> unavailable;

        static Outcome ok() { return {}; }
        static Outcome unavailableBecause(std::string message) { return {std::move(message)}; }
        bool isOK() const { return !unavailable; }
        bool operator==(const Outcome&) const = default;
    };

    /// Acts on `display` (empty: DISPLAY).
    explicit SystemGestureRunner(std::string display = {}) : display_(std::move(display)) {}

    /// What the window manager supports, in gesture order: showDesktop when it lists
    /// _NET_SHOWING_DESKTOP, spaceLeft and spaceRight when it lists _NET_CURRENT_DESKTOP; empty
    /// without a window manager.
    std::vector<VXSystemGesture> supported() const;

    /// Performs one gesture. At the first or last desktop, moving further is done: nothing to do.
    Outcome perform(VXSystemGesture gesture) const;

private:
    std::string display_;
};

} // namespace vx
