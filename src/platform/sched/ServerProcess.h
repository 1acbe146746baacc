#pragma once
// The X server process a raised nice is aimed at. A pid alone names whoever holds it: once the
// server has ended, the same number goes to the next process started, perhaps another user's or
// root's. So the server is known by what stays with one process for its whole life (its start
// time, its owners, its name), taken once when the capture connects to it, and a raise goes to
// that pid only while all of it still matches.
//
// Read with system calls only, on fixed buffers: the nice keeper checks it too (NiceKeeper.h).

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vx {

struct ServerProcess {
    pid_t pid = 0;
    /// /proc/PID/stat's start time, in the kernel's ticks since boot.
    uint64_t started = 0;
    /// Its real and effective owners (/proc/PID/status).
    uid_t uid = 0;
    uid_t euid = 0;
    /// /proc/PID/comm, NUL-padded.
    char name[16] = {};
    bool operator==(const ServerProcess&) const = default;

    /// What /proc says of process `pid` now; nothing when it is not there.
    static std::optional<ServerProcess> read(pid_t pid);
    /// Whether `pid` is still this very process.
    bool stillRuns() const;
    /// Whether a raise of this user's may be aimed at it: an X server runs as its user's own
    /// process, or as root's for a display manager (a setuid wrapper leaves one of each), never
    /// as anyone else's.
    bool ownerFits() const;
    /// Whether this user could put its nice back up without any privilege, as the kernel allows
    /// for a process whose real or effective owner is the user.
    bool userMayLower() const;
};

} // namespace vx
