#pragma once
// The menu app runs the daemon as its child: the supervisor starts it with the arguments of a
// launch configuration, writes everything it prints to a fresh private log file and hands each
// printed line to the app, restarts it after a crash as the restart policy allows (the new run's
// log opens with how the last one ended, its log's path and last lines), and stops it on request
// (SIGTERM, then SIGKILL 3 s later if it still runs).
//
// One thread per child waits on that child alone (through a pidfd) and reads its output, so the
// supervisor never reaps a process it did not start. Restart delays and the kill timer run on the
// clock-and-timer seam. Callbacks run on those threads, never under a lock; the app hops to its
// own thread. The threads and timers hold the supervisor weakly: once released it calls nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "VXHostKit/services/HostLaunchConfig.h"
#include "VXHostKit/services/HostRestartPolicy.h"
#include "VXHostKit/services/LogRetention.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx {

class HostSupervisor : public std::enable_shared_from_this<HostSupervisor> {
public:
    struct Scheduled {
        int attempt = 0;
        int limit = 0;
        /// Seconds.
        double delay = 0;
        HostExit exit;
        friend bool operator==(const Scheduled&, const Scheduled&) = default;
    };
    struct Restarted {
        int attempt = 0;
        friend bool operator==(const Restarted&, const Restarted&) = default;
    };
    struct GaveUp {
        int limit = 0;
        HostExit exit;
        friend bool operator==(const GaveUp&, const GaveUp&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    /// Automatic-restart progress.
    using RestartEvent = std::variant<Scheduled, Restarted, GaveUp, Failed>;

    /// `clock` times the restart delays and the kill and gives the uptime; without one the
    /// supervisor uses the system clock with a queue of its own.
    static std::shared_ptr<HostSupervisor> create(std::filesystem::path executable,
                                                  std::filesystem::path logDirectory,
                                                  std::shared_ptr<TimerClock> clock = nullptr);
    ~HostSupervisor();
    HostSupervisor(const HostSupervisor&) = delete;
    HostSupervisor& operator=(const HostSupervisor&) = delete;

    /// "vx-host-proto" beside this program, when it is a regular executable file.
    static std::optional<std::filesystem::path> bundledHost();
    /// "vx-host-proto" in `folder`, when it is a regular executable file.
    static std::optional<std::filesystem::path> bundledHost(const std::filesystem::path& folder);

    const std::filesystem::path& executable() const { return executable_; }
    /// Where the log files go; also the daemon's working folder.
    const std::filesystem::path& logDirectory() const { return logDirectory_; }

    bool isRunning() const;
    /// A crashed daemon waits for its restart.
    bool restartPending() const;
    /// Nothing: never restart automatically.
    std::optional<HostRestartPolicy> restartPolicy() const;
    void setRestartPolicy(std::optional<HostRestartPolicy> policy);
    /// Nothing: no pruning. The standard retention by default.
    std::optional<LogRetention> logRetention() const;
    void setLogRetention(std::optional<LogRetention> retention);
    /// The current (or last) log file.
    std::optional<std::filesystem::path> logURL() const;

    /// Each non-empty line piece the daemon prints, decoded as UTF-8 with replacements.
    void setOnOutput(std::function<void(const std::string&)> f);
    /// The daemon ended and will not be restarted: its exit status or the signal that ended it.
    void setOnExit(std::function<void(const HostExit&)> f);
    void setOnRestart(std::function<void(const RestartEvent&)> f);

    /// Cancels a pending restart, clears the restart history and launches the daemon unless it
    /// already runs. The error describes what failed (log folder, log file or the launch).
    std::expected<void, std::string> start(const HostLaunchConfig& config);
    /// SIGTERM now, SIGKILL 3 s later if the daemon still runs; the exit comes through
    /// `onExit`. During a restart delay: cancels the restart and reports 0 through `onExit`.
    void stop();

    /// How long the daemon has after SIGTERM.
    static constexpr std::chrono::seconds killDelay{3};
    /// How long the output is still read after the daemon ended (a process it left behind may
    /// keep the pipe open).
    static constexpr std::chrono::seconds drainLimit{1};
    /// How many of the crashed run's last log lines a restarted run's log repeats at its head.
    static constexpr size_t restartTailLines = 20;

private:
    struct Child;

    HostSupervisor(std::filesystem::path executable, std::filesystem::path logDirectory,
                   std::shared_ptr<TimerClock> clock);
    /// Called with `launchMutex_` held.
    /// `preface` goes into the new log after its first line.
    std::expected<void, std::string> launch(const HostLaunchConfig& config,
                                            const std::string& preface);
    std::expected<int, std::string> createLog(std::filesystem::path& path);
    void restartStep(uint64_t token, int attempt, const HostExit& exit);
    void handleOutput(const std::string& bytes);
    void handleTermination(const std::shared_ptr<Child>& child, HostExit exit);
    static void watch(std::weak_ptr<HostSupervisor> weak, std::shared_ptr<Child> child);
    double uptime() const;

    const std::filesystem::path executable_;
    const std::filesystem::path logDirectory_;
    std::unique_ptr<DispatchQueue> queue_; // only with the system clock
    std::shared_ptr<TimerClock> clock_;

    /// Held across a whole launch, by start, stop and the restart step: at most one child, and
    /// a stop never falls between a launch's check and the child's creation.
    std::mutex launchMutex_;
    /// Held by the restart step from its launch until "restarted" is announced, and by the
    /// announcements of an ending: a restarted daemon that dies at once is never reported
    /// before its restart. Taken before `launchMutex_` and `lock_`, never while holding them.
    std::mutex announceMutex_;
    mutable std::mutex lock_;
    std::function<void(const std::string&)> onOutput_;
    std::function<void(const HostExit&)> onExit_;
    std::function<void(const RestartEvent&)> onRestart_;
    std::optional<LogRetention> logRetention_ = LogRetention::standard();
    std::shared_ptr<Child> child_;
    std::optional<std::filesystem::path> logURL_;
    std::optional<HostRestartPolicy> policy_;
    bool stopRequested_ = false;
    double startedAt_ = 0;
    std::optional<HostLaunchConfig> lastConfig_;
    /// Names the pending restart; 0 when none is pending.
    uint64_t pendingToken_ = 0;
    uint64_t lastToken_ = 0;
    TimerClock::Timer pendingRestart_;
};

} // namespace vx
