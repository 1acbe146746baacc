#include "VXHostKit/streaming/HostDisplays.h"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

/// What one observation keeps: the handler and whether a call is already scheduled. The
/// configuration's notice callback holds it for as long as it gives notices.
struct Box {
    std::function<void()> handler;
    bool pending = false; // the main queue only
};

} // namespace

std::string HostDisplays::nameOf(const SystemDisplay& display) {
    // RandR names a monitor after its output ("eDP-1"); for the built-in panel that says less
    // than what people call it.
    if (display.builtIn) return "Tela integrada";
    if (!display.name.empty()) return display.name;
    return "Tela " + std::to_string(display.id);
}

std::vector<VXDisplay> HostDisplays::list(DisplayConfiguration& system, uint32_t active) {
    auto displays = system.displays();
    if (!displays || displays->empty()) return {};
    // Monitors of identical geometry show the same pixels: a mirror set. The one kept is the
    // primary if the set holds it, else the first in the system's order.
    std::vector<const SystemDisplay*> kept;
    for (const SystemDisplay& d : *displays) {
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const SystemDisplay* k) { return k->bounds == d.bounds; });
        if (same == kept.end())
            kept.push_back(&d);
        else if (d.primary && !(*same)->primary)
            *same = &d;
    }
    std::vector<VXDisplay> out;
    out.reserve(kept.size());
    for (const SystemDisplay* d : kept) {
        VXDisplay v;
        v.id = d->id;
        v.name = nameOf(*d);
        v.widthPx = uint32_t(std::max(d->bounds.width, 0));
        v.heightPx = uint32_t(std::max(d->bounds.height, 0));
        const double hz = d->refreshHz.value_or(0);
        v.refreshHz = std::isfinite(hz) && hz > 0 && hz < 1e6 ? uint32_t(std::round(hz)) : 0;
        v.primary = d->primary;
        v.active = d->id == active;
        out.push_back(std::move(v));
    }
    std::stable_sort(out.begin(), out.end(), [](const VXDisplay& a, const VXDisplay& b) {
        if (a.primary != b.primary) return a.primary;
        return a.id < b.id;
    });
    return out;
}

std::vector<VXDisplay> HostDisplays::list(uint32_t active) {
    return list(*DisplayConfiguration::system(), active);
}

std::string HostDisplays::name(DisplayConfiguration& system, uint32_t id) {
    if (auto displays = system.displays())
        for (const SystemDisplay& d : *displays)
            if (d.id == id) return nameOf(d);
    return "Tela " + std::to_string(id);
}

std::string HostDisplays::name(uint32_t id) {
    return name(*DisplayConfiguration::system(), id);
}

bool HostDisplays::isOnline(DisplayConfiguration& system, uint32_t id) {
    auto displays = list(system, 0);
    return std::any_of(displays.begin(), displays.end(),
                       [id](const VXDisplay& d) { return d.id == id; });
}

bool HostDisplays::isOnline(uint32_t id) {
    return isOnline(*DisplayConfiguration::system(), id);
}

void HostDisplays::observeChanges(DisplayConfiguration& system, DispatchQueue& main,
                                  std::shared_ptr<TimerClock> mainClock,
                                  std::function<void()> handler) {
    auto box = std::make_shared<Box>();
    box->handler = std::move(handler);
    system.observe([box, &main, clock = std::move(mainClock)] {
        main.async([box, clock] {
            if (box->pending) return;
            box->pending = true;
            clock->after(coalescing, [box] {
                box->pending = false;
                box->handler();
            });
        });
    });
}

void HostDisplays::observeChanges(DispatchQueue& main, std::function<void()> handler) {
    observeChanges(*DisplayConfiguration::system(), main, TimerClock::system(main),
                   std::move(handler));
}

} // namespace vx
