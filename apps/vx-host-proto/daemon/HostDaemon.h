#pragma once
// The host daemon: every long-lived object made once, in a fixed order, from the settings; their
// callbacks wired to the daemon's handlers; the main loop on the main thread, which also reads the
// exit signals; and the way out.
//
// Exit statuses: 0 after SIGINT or SIGTERM; 1 without a readable screen, at start or later (the
// X server went away); 2 for a device registry that cannot be used (the command line's refusals
// are 2 as well); 3 when the host identity can be neither loaded nor created; 4 when a listener
// cannot bind or fails later. The tray app restarts the daemon after 3 and 4, never after 0, 1
// or 2. On the way out after a signal or a lost screen, every device is told the session ended.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "VXHostKit/access/ClientGrants.h"
#include "VXHostKit/access/DeviceRegistry.h"
#include "VXHostKit/access/HostPairingService.h"
#include "VXHostKit/access/HostRendezvous.h"
#include "VXHostKit/services/ControlServer.h"
#include "VXHostKit/services/HostPermissions.h"
#include "VXHostKit/services/MetricsLog.h"
#include "VXHostKit/services/SleepGuard.h"
#include "VXHostKit/services/TailnetInfo.h"
#include "VXHostKit/streaming/HostInputAcks.h"
#include "VXHostKit/streaming/HostLink.h"
#include "VXHostKit/streaming/KeyframeThrottle.h"
#include "VXHostKit/streaming/RecoveryPolicy.h"
#include "VXHostKit/streaming/ScreenCapturer.h"
#include "VXHostKit/streaming/StageStats.h"
#include "VXLink/VXAuthThrottle.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "VXWire/session/VXDisplay.h"
#include "apps/vx-host-proto/daemon/DaemonSettings.h"
#include "apps/vx-host-proto/daemon/DeviceSession.h"
#include "apps/vx-host-proto/daemon/MessageDispatch.h"
#include "apps/vx-host-proto/daemon/ProcessLagProbe.h"
#include "apps/vx-host-proto/daemon/StatsReport.h"
#include "apps/vx-host-proto/daemon/WayOut.h"
#include "apps/vx-host-proto/layers/FocusLayer.h"
#include "apps/vx-host-proto/layers/RefinementLayer.h"
#include "apps/vx-host-proto/modes/FeatureModes.h"
#include "apps/vx-host-proto/video/KeyframeControl.h"
#include "apps/vx-host-proto/video/ScrollCopyLayer.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"
#include "platform/capture/PixelRect.h"
#include "platform/sched/ThreadPriority.h"

namespace vx {

namespace DaemonExit {
inline constexpr int signalled = 0;
inline constexpr int noScreen = 1;
inline constexpr int refused = 2;
inline constexpr int identity = 3;
inline constexpr int listener = 4;
} // namespace DaemonExit

class HostDaemon {
public:
    /// Blocks SIGINT and SIGTERM for the calling thread and every thread made after it, so that
    /// only the main loop reads them. Called before the first thread starts.
    static void blockExitSignals();

    explicit HostDaemon(DaemonSettings settings);
    HostDaemon(const HostDaemon&) = delete;
    HostDaemon& operator=(const HostDaemon&) = delete;

    /// Checks the permissions, builds and wires everything, starts serving and runs the main loop
    /// until the process ends; it never returns.
    [[noreturn]] void run();

    /// Writes what is still buffered (console, metrics, registry) and ends the process at once.
    [[noreturn]] void exit(int status);

    /// The answer to one control request (any but "ping"); on the control socket's queue.
    nlohmann::json handleControl(const nlohmann::json& request,
                                 ControlServer::ConnectionID connection);

private:
    void checkPermissions();
    void build();
    /// Starts capture, then the encoder and the listeners, on a thread of its own, and then
    /// writes the configuration record and prints the start banner; a capture that cannot start
    /// ends the daemon with status 1, before either.
    void startStreamingTask();
    /// The periodic statistics report, every 5 s for the life of the process.
    void startReport();
    /// What a start does when another one runs.
    enum class Turn {
        /// Returns at once without error: the running start decides.
        giveWay,
        /// Waits for it, then starts all the same.
        wait,
    };
    /// (Re)starts capture and the encoder on a display (none: the main one).
    std::expected<void, DomainError> startStreaming(std::optional<uint32_t> displayID, Turn turn);
    /// A start asked for by a device or a display change. It gives way to a start that runs; when
    /// one of the main display cannot capture, no screen is left and the daemon ends.
    std::expected<void, DomainError> switchStreaming(std::optional<uint32_t> displayID);
    std::expected<std::shared_ptr<VideoPipeline::Encoder>, DomainError> makeEncoder(int64_t width,
                                                                                    int64_t height);
    std::string displayName(uint32_t displayID) const;
    /// What a device is told about this host and the machine, as the configuration record.
    nlohmann::json configRecord(int64_t width, int64_t height,
                                const std::vector<VXDisplay>& displays) const;
    /// The operator's summary of how devices reach this host, one row per line.
    std::vector<std::string> startBanner(int64_t width, int64_t height,
                                         const std::vector<VXDisplay>& displays, uint32_t captured,
                                         const HostRoutes& routes) const;
    int64_t pairedDevices() const;
    /// The per-session features, once the link, the pipeline and the keyframe control exist.
    void buildFeatureModes();
    /// Where the captured display lies on the desktop; absent when it is not found.
    std::optional<PixelRect> capturedBounds() const;
    /// The capture ended under the daemon: captures again, or ends the daemon with status 1
    /// when no display can be read.
    void captureStopped();
    /// No display can be captured: the devices are told the session ended, and the daemon ends
    /// with status 1.
    [[noreturn]] void screenLost(const DomainError& why);
    /// Closes every device's connection with an application close, waiting a bounded time.
    void closeLinks();
    void installSignalHandlers();
    /// Says in the log when a real-time thread is demoted, and brings it back when it may.
    /// Gives the latency threads their raised scheduling only while the computer is contended.
    void followCpuLoad();
    void watchDemotions();
    /// Ends the host when its program is removed; says once that a restart is due when it is
    /// replaced by a newer one.
    void watchProgramFile();
    /// Under the tray app (VX_HOST_LOG names the log it writes from this host's output): ends
    /// the host when the app vanishes and nobody reads that output any more, saying why in that
    /// log itself.
    void watchSupervisor();
    [[noreturn]] void shutdown();
    void fail(int status, const std::string& description);

    void paired(const DeviceRegistry::Device& device);
    void accessEnded(const DeviceRegistry::Device& device, AccessStatus status);
    void revoked(const DeviceRegistry::Device& device);

    nlohmann::json status() const;
    nlohmann::json disconnectSession();
    void event(std::string_view name, nlohmann::json fields = nlohmann::json::object());

    const DaemonSettings settings_;
    asio::io_context mainLoop_;

    std::unique_ptr<SleepGuard> sleepGuard_;
    /// The start's connection to the display, from its checks until the capture's own is open:
    /// a server with no other client would reset each time one of the start's connections
    /// closed, and refuse the next.
    std::unique_ptr<XDisplayAccess::Probe> startDisplay_;
    std::shared_ptr<StageStats> stats_;
    std::unique_ptr<MetricsLog> metrics_;
    std::unique_ptr<ScreenCapturer> capturer_;
    int64_t maxRefineBytes_ = 0;
    std::string hostName_;
    std::filesystem::path identityKeyURL_;
    std::shared_ptr<DeviceRegistry> registry_;
    std::optional<VXSelfSignedIdentity> identity_;
    std::shared_ptr<HostPairingService> pairingService_;
    std::shared_ptr<VXAuthThrottle> authThrottle_;
    std::shared_ptr<HostLink> link_;
    ClientGrants grants_;
    ClientGrants deniedInput_;
    /// Absent without --rendezvous or when its text does not resolve. Kept for the life of the
    /// process: its rooms close with it.
    std::shared_ptr<HostRendezvous> rendezvous_;
    std::shared_ptr<TailnetMonitor> tailnet_;
    std::unique_ptr<ControlServer> control_;
    ProcessLagProbe lagProbe_;
    std::unique_ptr<DispatchQueue> inputQueue_;
    std::shared_ptr<HostInputAcks> inputAcks_;
    std::unique_ptr<DispatchQueue> stateQueue_;
    /// What the state queue got: capture and the network get the same, the encoder its nice.
    PriorityApplied priority_;
    /// Whether that is held only while the computer is contended (`followCpuLoad`).
    bool followsLoad_ = false;

    std::unique_ptr<DispatchQueue> keyframeQueue_;
    std::shared_ptr<DeltaSession> delta_;
    std::shared_ptr<TileCacheSession> tileCache_;
    std::shared_ptr<ScrollMode> scrollMode_;
    std::shared_ptr<RefineMode> refine_;
    std::unique_ptr<DispatchQueue> refineQueue_;
    std::unique_ptr<VideoPipeline> pipeline_;
    /// Held by the start of capture and encoder that runs.
    std::mutex startTurn_;
    std::unique_ptr<KeyframeControl> keyframes_;
    /// Absent when the X server takes no synthetic input.
    std::shared_ptr<InputSink> inputSink_;
    std::unique_ptr<InputInjector> injector_; // on the input queue
    std::shared_ptr<FocusLayer> focusLayer_;
    std::unique_ptr<DeviceSession> session_;
    std::unique_ptr<MessageDispatch> dispatch_;
    /// Where display changes are told, once per burst.
    std::unique_ptr<DispatchQueue> displaysQueue_;
    /// Work of no queue of its own: wake and route announcements, relays, the gap probe.
    std::unique_ptr<DispatchQueue> utilityQueue_;
    std::unique_ptr<FeatureModes> modes_;

    std::unique_ptr<DispatchQueue> reportQueue_;
    std::unique_ptr<StatsReporter> reporter_;

    int signalFd_ = -1;
    WayOut wayOut_;
};

} // namespace vx
