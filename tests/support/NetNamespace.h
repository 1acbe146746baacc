#pragma once
// Network tests that need interfaces of their own: a forked child enters a fresh network
// namespace (inside a user namespace of its own where the test has no root), builds links there
// with a shell script, runs the test's body and reports back through a pipe. The test process
// itself never leaves its own namespace, and nothing ever touches the machine's network.

#include <functional>
#include <optional>
#include <string>

namespace vx::test {

/// Moves the calling process into a new network namespace; empty on success, otherwise why not.
/// Only a single-threaded process can enter a new user namespace, so call it in a fresh child.
std::string enterNetworkNamespace();

struct NamespaceRun {
    /// Why the body could not run (no namespaces, no `ip`, the script failed); nothing when it ran.
    std::optional<std::string> skipped;
    /// Whether the body ran and the child ended normally.
    bool completed = false;
    /// What the body returned, or why the child failed.
    std::string report;
};

/// Forks; the child enters a namespace, runs `setupScript` with /bin/sh (lo is brought up
/// first), then `body`, and hands its text back. The child ends after at most `limitSeconds`.
NamespaceRun runInNetworkNamespace(const std::string& setupScript,
                                   const std::function<std::string()>& body, int limitSeconds = 60);

/// Runs a shell command and gives its standard output (standard error too with `withErrors`);
/// nothing when it exits with another status than 0.
std::optional<std::string> shellOutput(const std::string& command, bool withErrors = false);

} // namespace vx::test
