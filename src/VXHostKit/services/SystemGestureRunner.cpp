/*
 * Turns system gestures into EWMH requests to the window manager, and answers those it cannot
 * serve with a text for the device. supported() and perform() test the same two property names,
 * each on its own connection, so a gesture offered earlier can still be refused if the window
 * manager has changed since. An ok outcome does not prove that a request was sent: a move past the
 * first or last desktop is ok as well.
 */
#include "VXHostKit/services/SystemGestureRunner.h"

#include "platform/desktop/EwmhDesktop.h"

namespace vx {

namespace {

// The desktop may well have them: what is missing is a way for this host to open them.
const char* const noOverview = "este host não abre a visão geral das janelas";
const char* const noAppWindows = "este host não abre as janelas do app em foco";
const char* const noApps = "este host não abre a grade de apps";
const char* const noDisplay = "não consegui abrir o display X deste computador";
const char* const noShowDesktop =
    "o gerenciador de janelas deste computador não mostra a área de trabalho";
const char* const spaceSwitchOff = "o gerenciador de janelas deste computador não troca de mesa";

} // namespace

std::vector<VXSystemGesture> SystemGestureRunner::supported() const {
    std::vector<VXSystemGesture> gestures;
    auto desktop = EwmhDesktop::open(display_);
    if (!desktop) return gestures;
    if (desktop->supports("_NET_SHOWING_DESKTOP")) gestures.push_back(VXSystemGesture::showDesktop);
    if (desktop->supports("_NET_CURRENT_DESKTOP")) {
        // Both directions depend on the one property; the number of desktops is not looked at
        // here.
        gestures.push_back(VXSystemGesture::spaceLeft);
        gestures.push_back(VXSystemGesture::spaceRight);
    }
    return gestures;
}

SystemGestureRunner::Outcome SystemGestureRunner::perform(VXSystemGesture gesture) const {
    switch (gesture) {
    case VXSystemGesture::missionControl:
        return Outcome::unavailableBecause(noOverview);
    case VXSystemGesture::appWindows:
        return Outcome::unavailableBecause(noAppWindows);
    case VXSystemGesture::apps:
        return Outcome::unavailableBecause(noApps);
    case VXSystemGesture::showDesktop: {
        auto desktop = EwmhDesktop::open(display_);
        if (!desktop) return Outcome::unavailableBecause(noDisplay);
        if (!desktop->supports("_NET_SHOWING_DESKTOP"))
            return Outcome::unavailableBecause(noShowDesktop);
        // The gesture is a toggle. A state that cannot be read counts as not showing, so the
        // request is then to show the desktop.
        desktop->requestShowingDesktop(!desktop->showingDesktop().value_or(false));
        return Outcome::ok();
    }
    case VXSystemGesture::spaceLeft:
    case VXSystemGesture::spaceRight: {
        auto desktop = EwmhDesktop::open(display_);
        if (!desktop) return Outcome::unavailableBecause(noDisplay);
        if (!desktop->supports("_NET_CURRENT_DESKTOP"))
            return Outcome::unavailableBecause(spaceSwitchOff);
        const auto current = desktop->currentDesktop();
        const auto count = desktop->numberOfDesktops();
        if (!current || !count) return Outcome::ok();
        if (gesture == VXSystemGesture::spaceLeft && *current > 0)
            desktop->requestCurrentDesktop(*current - 1);
        // Desktops count from 0: with 4 of them, index 3 is the last, 3 + 1 < 4 fails and nothing
        // is sent. The test for spaceLeft likewise keeps the target from going below 0.
        if (gesture == VXSystemGesture::spaceRight && *current + 1 < *count)
            desktop->requestCurrentDesktop(*current + 1);
        return Outcome::ok();
    }
    }
    // Every case above returns, so only a value that none of them names gets here.
    return Outcome::unavailableBecause(noOverview);
}

} // namespace vx
