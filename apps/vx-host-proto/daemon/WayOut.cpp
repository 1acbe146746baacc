#include "apps/vx-host-proto/daemon/WayOut.h"

#include <unistd.h>

namespace vx {

void WayOut::take() {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id none{};
    if (taker_.compare_exchange_strong(none, self) || none == self) return;
    // The first one ends the process: its way out may wait for this thread's queue, so nothing
    // here holds anything.
    for (;;)
        ::pause();
}

} // namespace vx
