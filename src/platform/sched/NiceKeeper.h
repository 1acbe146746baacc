#pragma once
// The keeper of an X server's raised nice: one small process per user and server, started by the
// first daemon that holds the server (ServerPriorityHold) and reached by every other daemon of
// that user through a Unix socket named after the server in the user's private folder, where no
// one else can make or reach it. It counts the daemons' connections, which the kernel closes
// however a daemon ends, and when the last one is gone it puts back the nice it found.
//
// It is a program of its own, vx-nice-keeper, which carries no capability of its own: a daemon
// that was given CAP_SYS_NICE hands it on at exec (ambient), so that nobody else can start a
// keeper with more rights than they have. What it acts on comes from the daemon that started it,
// on descriptors: the listener, the server's process (`ServerProcess`: not a pid alone) on a pipe,
// and the folder of its records, which the daemon checked was its user's own. It checks the
// server is still that process right before each change of its nice.
//
// The keeper makes system calls only, on fixed buffers (no allocation, no locks, no stdio): where
// the program cannot be started, a fork of the multi-threaded daemon runs the same code.

#include <sys/types.h>

#include <cstdint>

#include "platform/sched/ServerProcess.h"
#include "platform/sched/ThreadPriority.h"

namespace vx {

class NiceKeeper {
public:
    /// What the keeper answers a holder that connects.
    enum class Answer : uint8_t {
        raised,         // the server runs at the raised nice for the holders
        askRealtimeKit, // the keeper may not raise it: the holder asks RealtimeKit and says how
        held,           // raised for an earlier holder; `nice` and `way` are what it got
        untouched,      // already at the raised nice or higher: left as it is
        userLowered,    // someone set a positive nice: left as it is
        gone,           // the server has ended
        full,           // too many holders
    };

    struct Reply {
        int32_t nice = 0;
        Answer answer = Answer::gone;
        PriorityWay way = PriorityWay::none;
    };

    /// What a daemon hands the keeper it starts, on a pipe.
    struct Setup {
        static constexpr uint32_t kMagic = 0x76786e6b; // "vxnk"
        uint32_t magic = kMagic;
        ServerProcess server;
    };

    /// The descriptors the keeper program finds open: the bound, listening socket; the pipe
    /// that holds the `Setup`; the records' folder (absent when the daemon has none it trusts).
    static constexpr int kListenerFd = 3;
    static constexpr int kSetupFd = 4;
    static constexpr int kFolderFd = 5;

    /// The nice a keeper raises its server to (see ServerPriorityHold).
    static constexpr int kNice = -5;
    static constexpr int kMaxHolders = 64;
    /// A holder waits this long for the keeper's answer, and for its release to be carried out.
    static constexpr int kAnswerMs = 2000;

    /// The program's main: checks what it was handed and serves; the exit status when it cannot.
    static int programMain();

    /// Serves the holders that connect to `listener` until the last has gone, then ends the
    /// process. `signals` is a signalfd that reads SIGTERM; `folder` the records' folder or -1,
    /// where the listener's name is taken away as the keeper ends.
    [[noreturn]] static void serve(int listener, int signals, int folder,
                                   const ServerProcess& server);

    /// The name of the record a keeper of `server` leaves in its folder while it holds it:
    /// "xserver-nice-PID-STARTED", NUL-terminated in `out`; with `socket`, the name its listener
    /// has in that folder ("xserver-nice-PID-STARTED.socket").
    static void recordName(const ServerProcess& server, char (&out)[64], bool socket = false);
};

} // namespace vx
