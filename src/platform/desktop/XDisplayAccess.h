#pragma once
// What the host may do with an X display, found by trying it: X asks nobody for permission, a
// server either accepts a client (its authorisation cookie, its access list) or refuses it, and
// either offers XTEST for synthetic input or does not.

#include <memory>
#include <optional>
#include <string>

namespace vx::XDisplayAccess {

/// One connection to a display for every question asked of it, open while the object lives. An
/// X server with no other client (an Xvfb started without -noreset, a bare session) resets when
/// its last client leaves and refuses whoever connects meanwhile: questions asked each on a
/// connection of its own would find a display that is there as one that is not, and a start that
/// holds this one until its own lasting connections are open finds the display as it is.
class Probe {
public:
    /// `display`: ":0", "host:1.0"; empty: none.
    explicit Probe(const std::string& display);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    /// The display accepts the connection and returns one pixel of its root window.
    bool canReadScreen() const;
    /// The display accepts the connection and offers the XTEST extension.
    bool hasXTest() const;
    /// Why the host can neither read the display nor post input on it, or why it lacks one of
    /// the two ("o X em :5 não tem XTEST"); nothing when it has both.
    std::optional<std::string> problem() const;

private:
    struct Connection;
    std::string display_;
    std::unique_ptr<Connection> connection_;
};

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
