#pragma once
// Starts a child program the one way this code base does: directly (no shell), with every signal
// at its default and none blocked, and no descriptor of ours beyond the three standard ones.

#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vx {

struct SpawnOptions {
    /// Looks the program up in PATH when it has no "/".
    bool searchPath = false;
    /// A process group of its own, so that ending the group also ends what the child started.
    bool ownGroup = true;
    /// Standard input from /dev/null; otherwise inherited.
    bool nullInput = true;
    /// Standard output onto this descriptor; -1 sends it to /dev/null.
    int output = -1;
    /// Standard error onto `output` as well; otherwise to /dev/null.
    bool errorToOutput = false;
    /// The child's working directory; null keeps this process's.
    const char* directory = nullptr;
    /// The child's whole environment ("NAME=value" each); null passes this process's on.
    const std::vector<std::string>* environment = nullptr;
};

/// Starts `argv[0]` with `argv`: the child's id, or the errno of the failed start (glibc reports
/// a failed exec here rather than as a child exiting with 127).
std::expected<pid_t, int> spawnChild(const std::vector<std::string>& argv,
                                     const SpawnOptions& options = {});

} // namespace vx
