#pragma once
// Where a device can reach this host: its local-network addresses, its tailnet addresses, its
// MagicDNS name and the tailnet client's backend state. Addresses are read from the interfaces
// whenever they are asked for; the name and the state come from the tailnet's command-line tool,
// which a monitor runs on "vx.tailnet" at start, every refresh period and 2 s after each change
// of the network path.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXLink/VXTailnet.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx {

class NetworkPathMonitor;

struct HostRoutes {
    /// Local-network addresses, IPv4 before IPv6.
    std::vector<std::string> lan;
    /// Tailnet addresses, in interface order.
    std::vector<std::string> tailnet;
    /// Without a trailing dot.
    std::optional<std::string> magicDNS;
    std::optional<std::string> tailscaleState;

    /// {"lan": [...], "tailnet": [...]} plus "magic_dns" and "tailscale" when known.
    nlohmann::json json() const;
    /// Never fails: keys of the wrong type count as missing.
    static HostRoutes fromJSON(const nlohmann::json& json);

    bool onTailnet() const { return !tailnet.empty(); }
    /// One line for people: "Rede local <addr> · Tailnet <name or addr>" or "... · fora da
    /// tailnet".
    std::string summary() const;
    /// The route strings of a pairing QR code or a route announcement, at most 8.
    std::vector<std::string> qrRoutes(const std::optional<std::string>& bonjourName) const;

    static constexpr size_t maxQRRoutes = 8;
    /// Routes of this many UTF-8 bytes or more are left out.
    static constexpr size_t maxRouteBytes = 256;

    bool operator==(const HostRoutes&) const = default;
};

namespace TailnetInfo {

/// Where the tailnet's command-line tool may be installed, tried in this order.
const std::vector<std::string>& cliPaths();

struct CLIStatus {
    std::optional<std::string> dnsName;
    std::vector<std::string> ips;
    std::optional<std::string> backendState;
    bool operator==(const CLIStatus&) const = default;
};

/// Runs the first executable of `paths` with "status --json"; its standard output when it exits
/// with status 0 within `timeout`, otherwise nothing (a tool that outlasts the limit is ended).
std::optional<Bytes> runCLI(const std::vector<std::string>& paths,
                            std::chrono::milliseconds timeout);

/// The tool's JSON output; nothing unless it is a JSON object.
std::optional<CLIStatus> parseStatus(ByteSpan json);

/// The routes of these interface addresses with what the tool reported.
HostRoutes routes(const std::vector<VXInterfaceAddress>& interfaces,
                  const std::optional<CLIStatus>& cli);

} // namespace TailnetInfo

class TailnetMonitor : public std::enable_shared_from_this<TailnetMonitor> {
public:
    struct Options {
        std::vector<std::string> cliPaths = TailnetInfo::cliPaths();
        /// Times the refreshes; nothing: the system clock on the monitor's queue.
        std::shared_ptr<TimerClock> clock;
        /// Listen to the kernel's network changes.
        bool watchPath = true;
    };

    /// Prepares everything; runs nothing.
    static std::shared_ptr<TailnetMonitor> create(double refreshSeconds, Options options);
    static std::shared_ptr<TailnetMonitor> create(double refreshSeconds) {
        return create(refreshSeconds, Options{});
    }
    ~TailnetMonitor();
    TailnetMonitor(const TailnetMonitor&) = delete;
    TailnetMonitor& operator=(const TailnetMonitor&) = delete;

    /// Starts the path monitor and the periodic refresh, whose first run is at once; only once.
    void start();
    /// The routes now; never waits for the tool.
    HostRoutes current() const;
    /// Waits until the first tool run has finished or `timeout` passed, then gives `current`.
    HostRoutes waitFirst(std::chrono::milliseconds timeout) const;

    /// What a change of the network path does: one forced refresh 2 s later. Any thread.
    void pathChanged();

    double refreshSeconds() const { return refreshSeconds_; }
    /// "vx.tailnet": the path handler, the timers and every tool run.
    DispatchQueue& queue() { return queue_; }

    static constexpr std::chrono::milliseconds cliTimeout{2000};
    static constexpr std::chrono::milliseconds pathDelay{2000};

private:
    TailnetMonitor(double refreshSeconds, Options options);
    void refresh(bool force);

    const double refreshSeconds_;
    const std::vector<std::string> cliPaths_;
    const bool watchPath_;
    DispatchQueue queue_;
    std::shared_ptr<TimerClock> clock_;

    mutable std::mutex lock_;
    mutable std::condition_variable ranOnceChanged_;
    std::optional<TailnetInfo::CLIStatus> cli_;
    bool ranOnce_ = false;
    double lastRun_;
    bool started_ = false;

    // Touched on the queue only.
    std::shared_ptr<NetworkPathMonitor> path_;
    TimerClock::Timer timer_;
};

} // namespace vx
