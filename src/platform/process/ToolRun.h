#pragma once
// Runs a small system tool (ethtool, the tailnet's command-line tool) and collects what it
// prints on standard output. A tool that outlasts its time limit is ended: SIGTERM to its whole
// process group, SIGKILL half a second later if anything is still there, and it is always
// reaped, so a hung tool leaves neither a zombie nor a stray child behind.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"

namespace vx {

struct ToolOutput {
    /// Everything the tool wrote to standard output.
    Bytes output;
    /// The exit status; nothing when a signal ended the tool.
    std::optional<int> exitStatus;
};

struct ToolRunOptions {
    /// From the start to the end of the output and the tool's exit.
    std::chrono::milliseconds timeout{2000};
    /// Standard input from /dev/null; otherwise this process's own.
    bool nullInput = true;
};

/// Runs `path` with `arguments` (without the program name), standard error to /dev/null.
/// Nothing when the tool cannot be started or does not finish within the time limit.
std::optional<ToolOutput> runTool(const std::string& path,
                                  const std::vector<std::string>& arguments,
                                  const ToolRunOptions& options = {});

/// The first of `paths` that names an executable regular file.
std::optional<std::string> firstExecutable(const std::vector<std::string>& paths);

/// How long a tool has after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds toolKillDelay{500};

} // namespace vx
