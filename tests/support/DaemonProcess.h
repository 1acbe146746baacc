#pragma once
// The host daemon as a test runs it: its own program in a private home, on a port free for both
// UDP and TCP, with its standard output and error captured in files, no desktop bus, sound server
// or service daemon within reach, ended with SIGTERM and its exit status checked when the test
// ends, and ended with the test process if that dies first.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace vx::test {

/// What a daemon started by other code (a supervisor) inherits, put back when the test ends: a
/// private home, no bus or sound server within reach, the given X display (unset when empty), and
/// sanitizers that leave a SIGSEGV a real signal death.
class DaemonEnvironment {
public:
    DaemonEnvironment(const std::filesystem::path& home, const std::string& display);
    ~DaemonEnvironment();
    DaemonEnvironment(const DaemonEnvironment&) = delete;
    DaemonEnvironment& operator=(const DaemonEnvironment&) = delete;

private:
    void set(const std::string& name, const std::string& value);

    TempDir runtime_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A port on 127.0.0.1 that neither a UDP nor a TCP socket holds right now; 0 when none was
/// found.
uint16_t freeUdpAndTcpPort();

class DaemonProcess {
public:
    struct Options {
        /// The X display (":N"); empty: DISPLAY unset.
        std::string display;
        /// The home folder; a private one made for the daemon when empty.
        std::filesystem::path home;
        /// Arguments after the program; "--port" and a free port come first unless `port` is 0.
        std::vector<std::string> args;
        /// The port given with "--port"; a free one when absent, none at all when 0.
        std::optional<uint16_t> port;
        /// DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS; a socket that does not exist
        /// when empty.
        std::string busAddress;
        /// Extra environment entries; one named above (PULSE_SERVER, ...) replaces it.
        std::vector<std::pair<std::string, std::string>> env;
        /// Another user to run it as (the test runs as root): its home, unless given, and its
        /// files are made that user's.
        std::optional<uid_t> user;
    };

    /// Starts the daemon `program`; check `ok()`.
    DaemonProcess(std::string program, Options options);
    /// Ends the daemon with SIGTERM when it still runs and expects exit status 0 (unless the test
    /// already took its status), within a few seconds; SIGKILL after that.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path vextor() const { return home_ / ".vextor"; }
    std::filesystem::path controlSocket() const { return vextor() / "control.sock"; }

    /// What the daemon wrote so far.
    std::string out() const;
    std::string err() const;
    /// Waits until standard output holds `text`; false after `limit` or when the daemon ended
    /// without it.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    /// Waits until the control socket answers "ping"; false after `limit` or on exit.
    bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    /// One request line on the control socket and its reply line; empty on failure.
    std::string request(const std::string& line) const;
    /// The daemon's key as its status reports it: what a device pins. Empty on failure.
    std::string fingerprint() const;

    /// Sends a signal.
    void signal(int number) const;
    /// Waits for the daemon to end and returns its exit status (128 + the signal when a signal
    /// ended it); nothing when it still runs after `limit`. The status is kept for the teardown.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Whether it has ended (its status is kept).
    bool exited();

    /// The lines of every metrics file, in file-name order.
    std::vector<std::string> metricsLines() const;

private:
    std::optional<TempDir> ownHome_;
    TempDir files_;
    std::filesystem::path home_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

/// The host key on the start banner's QUIC row (the short form after "chave do host"), as a user
/// reads it, once the banner is whole; nothing when the daemon printed none.
std::optional<std::string> bannerHostKey(const DaemonProcess& d);

} // namespace vx::test
