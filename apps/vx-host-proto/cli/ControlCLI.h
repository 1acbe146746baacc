#pragma once
// The program's other face: started with one of its subcommands, it is the command-line client of
// the daemon's control socket. Each subcommand is one short process: it sends its requests to
// ~/.vextor/control.sock, prints what the daemon answered for people, and exits with 0 on
// success, 1 on a failure or a pairing that did not happen, 2 on a usage error (nothing sent).

#include <optional>
#include <set>
#include <span>
#include <string>

namespace vx::ControlCLI {

/// The subcommands that select the client face when they come first.
const std::set<std::string, std::less<>>& commands();

/// Runs the client with the arguments from the subcommand on (the subcommand first); returns
/// the exit status. An empty list or another name is a usage error that prints nothing.
int run(std::span<const std::string> args);

/// The labels of the capabilities named, in the given order, joined with ", "; names that are no
/// capability are skipped.
std::string capsLine(std::span<const std::string> names);

/// An internet date-time ("2026-05-01T12:00:00Z", or with a numeric offset) as "dd/MM HH:mm" in
/// the process's time zone; nothing when absent or in any other form.
std::optional<std::string> local(const std::optional<std::string>& text);

} // namespace vx::ControlCLI
