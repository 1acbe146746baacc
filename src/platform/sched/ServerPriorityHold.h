#pragma once
// The X server's share of the capture. The screen's pixels are copied by the server's own
// dispatching thread, which on a busy computer waits its turn among every other process however
// the capture's thread is scheduled: while a capture holds it, that thread runs at a raised nice
// where the system allows it (the same ways as the stream's own threads, RealtimeKit only for a
// server of the same user). Never a real-time class: a server drawing for every program could
// take whole cores.

#include <sys/types.h>

#include <memory>

#include "platform/sched/NiceKeeper.h"
#include "platform/sched/ServerProcess.h"
#include "platform/sched/ThreadPriority.h"

namespace vx {

/// The holds of all of a user's processes on one server are counted by a small keeper process
/// (the vx-nice-keeper program, see NiceKeeper.h) that outlives them: when the last hold ends,
/// however its process ended (kill -9 included), the keeper puts back the nice it found, unless
/// someone changed it since. A server its user set to a positive nice is left there: that was
/// asked for, and the stream does not override it.
class ServerPriorityHold {
public:
    /// Enough for the copy to get its turn on a busy computer; below the encoder's, which the
    /// server's drawing for every other program would otherwise hold back.
    static constexpr int kNice = NiceKeeper::kNice;

    /// Holds the priority of process `server`'s main thread; none when `pid` is no longer that
    /// very process, or it is not of an owner an X server may have (`ServerProcess::ownerFits`).
    /// A server already at `kNice` or higher, or at a positive nice, is left as it is. `sys` asks
    /// RealtimeKit where the keeper may not set the nice itself.
    static std::unique_ptr<ServerPriorityHold>
    take(const ServerProcess& server, const PrioritySystem& sys = ThreadPriority::system());
    ~ServerPriorityHold();
    ServerPriorityHold(const ServerPriorityHold&) = delete;
    ServerPriorityHold& operator=(const ServerPriorityHold&) = delete;

    /// The nice the server's thread runs at and how it got it; {} when the system refused, and
    /// a way of `none` when it was left as it was.
    const PriorityApplied& applied() const { return applied_; }
    const ServerProcess& server() const { return server_; }

    /// Lets go of every held server now, for a process about to end without its destructors:
    /// a server this process held last is back at its nice when this returns.
    static void releaseAll();

private:
    ServerPriorityHold(const ServerProcess& server, PriorityApplied applied)
        : server_(server), applied_(applied) {}
    ServerProcess server_;
    PriorityApplied applied_;
};

} // namespace vx
