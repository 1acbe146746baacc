#pragma once
// What the host may do with an X display, found by trying it: X asks nobody for permission, a
// server either accepts a client (its authorisation cookie, its access list) or refuses it, and
// either offers XTEST for synthetic input or does not.

#include <optional>
#include <string>

namespace vx::XDisplayAccess {

/// Whether `display` (":0", "host:1.0"; empty: none) accepts a connection and returns one pixel
/// of its root window.
bool canReadScreen(const std::string& display);

/// Whether `display` (empty: none) accepts a connection and offers the XTEST extension.
bool hasXTest(const std::string& display);

/// Why the host can neither read `display` (empty: none) nor post input on it, or why it lacks
/// one of the two ("o X em :5 não tem XTEST"); nothing when it has both.
std::optional<std::string> problem(const std::string& display);

/// The DISPLAY of the environment; empty when it is not set.
std::string environmentDisplay();

} // namespace vx::XDisplayAccess
