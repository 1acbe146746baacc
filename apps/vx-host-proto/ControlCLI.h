#pragma once
// The program's other face: started with one of its subcommands, it is the command-line client of
// the daemon's control socket.

#include <set>
#include <span>
#include <string>

namespace vx::ControlCLI {

/// The subcommands that select the client face when they come first.
const std::set<std::string, std::less<>>& commands();

/// Runs the client with the arguments after the program name; returns the exit status. The
/// subcommands themselves are not here yet: every one is a usage error, printed as nothing.
int run(std::span<const std::string> args);

} // namespace vx::ControlCLI
