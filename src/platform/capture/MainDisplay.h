#pragma once
// X leaves the primary monitor unset until someone chooses one (Xvfb and many bare servers never
// do). The host still needs one main display, the same one for the list the device is shown and
// for the capture it starts with: the monitor X marks primary; else the one showing the
// desktop's origin; else the one of the lowest identifier.

#include <algorithm>
#include <vector>

#include "platform/capture/PixelRect.h"

namespace vx {

/// Marks the main display of `monitors` (each with `id`, `bounds` and `primary`) primary, and
/// no other.
template <typename Monitor> void markMainDisplay(std::vector<Monitor>& monitors) {
    if (monitors.empty()) return;
    auto main =
        std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    if (main == monitors.end()) {
        auto rank = [](const Monitor& m) {
            const bool origin = !m.bounds.empty() && m.bounds.contains(PixelRect{0, 0, 1, 1});
            return std::pair(!origin, m.id);
        };
        main =
            std::min_element(monitors.begin(), monitors.end(),
                             [&](const Monitor& a, const Monitor& b) { return rank(a) < rank(b); });
    }
    for (auto it = monitors.begin(); it != monitors.end(); ++it)
        it->primary = it == main;
}

} // namespace vx
