#pragma once
// The daemon's end, taken once. A signal, a lost screen and a start that fails each end the
// daemon from a thread of their own, and they can come at the same moment: only the first one
// goes its way out (telling the devices, flushing the files, ending the process), and every other
// waits for the process to end under it, so that nothing is closed or flushed twice at once.

#include <atomic>
#include <thread>

namespace vx {

class WayOut {
public:
    /// Returns on the first thread to call it, and on that thread again; on any other thread it
    /// never returns.
    void take();

private:
    std::atomic<std::thread::id> taker_{};
};

} // namespace vx
