/*
 * Holds up to two independent requests to keep the display awake, one to the X screen saver and
 * one over the session bus, and counts as holding while either exists.
 */
#include "VXHostKit/services/SleepGuard.h"

#include "platform/desktop/ScreenSaverInhibition.h"
#include "platform/desktop/XDisplayAccess.h"
#include "platform/desktop/XScreenSaverSuspend.h"

namespace vx {

SleepGuard::Environment SleepGuard::Environment::current() {
    return {XDisplayAccess::environmentDisplay(), ScreenSaverInhibition::environmentBus()};
}

SleepGuard::SleepGuard() : SleepGuard(Environment::current()) {}

SleepGuard::SleepGuard(Environment environment) : environment_(std::move(environment)) {}

SleepGuard::~SleepGuard() {
    release();
}

bool SleepGuard::isHolding() const {
    std::lock_guard guard(lock_);
    return screenSaver_ || inhibition_;
}

bool SleepGuard::hold(const std::string& reason) {
    std::lock_guard guard(lock_);
    // When only one side took the request, the other is not tried again until release() has
    // cleared both.
    if (screenSaver_ || inhibition_) return true;
    screenSaver_ = XScreenSaverSuspend::start(environment_.display);
    // Asked even when the X side succeeded.
    inhibition_ = ScreenSaverInhibition::inhibit(environment_.sessionBus, application, reason);
    return screenSaver_ || inhibition_;
}

void SleepGuard::release() {
    std::lock_guard guard(lock_);
    screenSaver_.reset();
    inhibition_.reset();
}

} // namespace vx
