#pragma once
// A private PulseAudio server for one test: a silent sink as the default, reachable through its
// own socket, stopped with the object.

#include <string>
#include <sys/types.h>

#include "support/TestSupport.h"

namespace vx::test {

class SoundServer {
public:
    SoundServer();
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    bool ok() const { return pid_ > 0 && ready_; }
    /// The value for PULSE_SERVER, "unix:<socket>".
    std::string address() const { return "unix:" + (dir_ / "native").string(); }
    /// Plays raw interleaved 32-bit float stereo at 48 kHz into the default sink; returns when
    /// it has been played.
    bool play(const std::string& rawFile) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace vx::test
