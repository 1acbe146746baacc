#pragma once
// The periodic statistics report: every 5 s the daemon takes stock of the whole media path and
// prints one block for the operator (and, in shadow delta mode, how the deltas compare with
// H.264), and writes a "host_window" record and the settled part of the send log to the metrics
// log.
//
// `StatsReport::render` is a pure function of the figures one tick gathered, so that every rule
// of the texts and records is tested without a daemon. `StatsReporter` gathers them: one source
// per component, each a function the daemon sets. A source left unset reads as its component's
// absence (an optional group) or as its neutral figures, so components join the report one by one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/streaming/DeltaPolicy.h"
#include "VXHostKit/streaming/DeltaSession.h"
#include "VXHostKit/streaming/HostInputAcks.h"
#include "VXHostKit/streaming/HostLink.h"
#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXHostKit/streaming/RateController.h"
#include "VXHostKit/streaming/StageStats.h"
#include "base/TimerClock.h"

namespace vx {

struct StatsReport {
    /// The main encoder's figures; absent without an encoder.
    struct Encoder {
        bool ltrEnabled = false;
        int64_t periodicRefreshes = 0;
        int64_t periodicKeyframes = 0;
    };

    /// The QUIC media server's running totals and the drained uplink-gap window.
    struct MediaServer {
        int64_t retransmitted = 0;
        int64_t nacksReceived = 0;
        int64_t datagramErrors = 0;
        int64_t datagramBytes = 0;
        int64_t radioPings = 0;
        int64_t stalls = 0;
        int64_t paritySent = 0;
        bool fecActive = false;
        double fecLoss = 0;
        int64_t offChannelGaps = 0;
        QuicMediaServer::UplinkGaps upGaps;
        int64_t staleFramesDropped = 0;
        int64_t epochMigrations = 0;
        int64_t epochStaleRejected = 0;
    };

    /// The refinement layer, when it runs.
    struct Refinement {
        int64_t deltas = 0;
        int64_t bytes = 0;
        int64_t overBudget = 0;
        int64_t pendingCells = 0;
        /// "off" without a progressive start, else "idle", "thumbnail", "sharpening" or "done".
        std::string phase = "off";
        /// The region classifier's shares (0 to 1) by kind, for the kinds it holds.
        std::vector<std::pair<std::string, double>> regionShares;
    };

    /// The focus layer; always present, inactive with no region when it has nothing to do.
    struct Focus {
        bool active = false;
        int64_t keys = 0;
        int64_t pieces = 0;
        int64_t dropped = 0;
        int64_t bytes = 0;
    };

    /// What only a client on QUIC has: the rate window (drained) and the optional layers.
    struct QuicClient {
        int64_t targetKbps = 0;
        double paceMbps = 0;
        RateController::Window rate;
        std::optional<int64_t> scrollCopies;
        std::optional<Refinement> refinement;
        Focus focus;
    };

    /// The daemon's frame and delta totals, read in one step with the dirty-rectangle maxima,
    /// which that step clears.
    struct Totals {
        int64_t h264Frames = 0;
        int64_t h264Bytes = 0;
        int64_t deltaFrames = 0;
        int64_t deltaBytes = 0;
        int64_t shadowFrames = 0;
        int64_t shadowDeltaBytes = 0;
        int64_t shadowH264Bytes = 0;
        int64_t shadowSkipFrames = 0;
        int64_t shadowSkipH264Bytes = 0;
        uint32_t clientDeltaApplied = 0;
        uint32_t clientDeltaBaseMisses = 0;
        uint32_t clientDeltaLast = 0;
        double dirtyRectMaxX = 0;
        double dirtyRectMaxY = 0;
        double spaceWidth = 0;
        double spaceHeight = 0;
    };

    /// The delta session's figures, when it exists.
    struct Delta {
        DeltaPolicy::Counters counters;
        bool clientSupportsDelta = false;
        DeltaSession::RefreshCounters refresh;
        int64_t refreshBytesTotal = 0;
        int64_t refreshFramesTotal = 0;
        bool clientSupportsRegionRefresh = false;
    };

    /// The tile cache, when it runs beside the delta session.
    struct TileCache {
        int64_t refs = 0;
        int64_t rawBytesAvoided = 0;
        int64_t stored = 0;
        int64_t confirmed = 0;
        int64_t misses = 0;
        int64_t tooManyRegions = 0;
        int64_t knownKeys = 0;
        bool clientSupports = false;
    };

    /// Frames replaced while waiting, and how losses were answered.
    struct Recoveries {
        int64_t skippedTotal = 0;
        int64_t ltr = 0;
        int64_t keyframe = 0;
        int64_t ignored = 0;
        int64_t forcedIDR = 0;
    };

    struct Inputs {
        std::map<std::string, StageSummary> stages;
        std::optional<HostLink::Transport> transport;
        /// Empty object without Wi-Fi.
        nlohmann::json macWifi = nlohmann::json::object();
        int64_t droppedTotal = 0;
        Recoveries recoveries;
        int thermalState = 0;
        std::optional<Encoder> encoder;
        std::optional<MediaServer> mediaServer;
        /// Only while the active client uses QUIC (and the media server exists).
        std::optional<QuicClient> quicClient;
        HostInputAcks::Counters input;
        std::optional<std::map<std::string, int64_t>> rendezvous;
        int64_t vmPageins = 0;
        std::string deltaArg = "off";
        DeltaPolicy::Mode deltaMode = DeltaPolicy::Mode::off;
        Totals totals;
        std::optional<Delta> delta;
        std::optional<TileCache> tileCache;
        /// What the stream's real-time threads run now (`ThreadPriority::describeNow`); empty
        /// when none asked for a real-time class.
        std::string scheduling;
    };

    struct Output {
        /// The console block, its lines joined by line feeds, without the last one.
        std::string block;
        /// Printed by itself after the block.
        std::optional<std::string> shadowLine;
        /// The "host_window" record's own keys (the metrics log adds the window and stages).
        nlohmann::json record;
    };

    /// The nominal window every record names.
    static constexpr double windowSeconds = 5.0;

    static Output render(const Inputs& in);

    /// The "send_log" record of one drain; nothing when the drain holds no row and flushed no
    /// retransmission.
    static std::optional<nlohmann::json> sendLogRecord(const QuicMediaServer::SendLog& log);

    /// A loss fraction as a percentage with one decimal, halves away from zero.
    static double lossPercentOneDecimal(double fraction);
};

/// Gathers one report per tick from the daemon's components and hands it to the console and the
/// metrics log.
class StatsReporter {
public:
    struct Sources {
        std::shared_ptr<StageStats> stats;
        std::function<std::optional<HostLink::Transport>()> transport;
        std::function<std::optional<nlohmann::json>()> macWifi;
        /// The lab server's dropped frames.
        std::function<int64_t()> labDropped;
        /// skippedTotal and the four recovery totals, as one step.
        std::function<StatsReport::Recoveries()> recoveries;
        std::function<std::optional<StatsReport::Encoder>()> encoder;
        /// Drains the uplink-gap window; absent without the media server.
        std::function<std::optional<StatsReport::MediaServer>()> mediaServer;
        /// Drains the rate window; called only while the active client uses QUIC.
        std::function<StatsReport::QuicClient()> quicClient;
        std::function<std::optional<int64_t>()> scrollCopies;
        std::function<std::optional<StatsReport::Refinement>()> refinement;
        std::function<StatsReport::Focus()> focus;
        std::function<HostInputAcks::Counters()> input;
        std::function<std::optional<std::map<std::string, int64_t>>()> rendezvous;
        /// Reads the totals and clears the dirty-rectangle maxima in the same step.
        std::function<StatsReport::Totals()> totals;
        std::function<std::optional<StatsReport::Delta>()> delta;
        std::function<std::optional<StatsReport::TileCache>()> tileCache;
        std::function<std::string()> scheduling;
        /// The settled send log; called while the active client uses QUIC.
        std::function<QuicMediaServer::SendLog(uint64_t settleUs)> drainSendLog;
        std::filesystem::path thermalRoot = "/sys/class/thermal";
        std::filesystem::path vmstat = "/proc/vmstat";
    };

    struct Sinks {
        std::function<void(const std::string&)> line;
        /// Both absent without a metrics log.
        std::function<void(std::string_view kind, nlohmann::json fields)> write;
        std::function<void(const std::map<std::string, StageSummary>& stages, double seconds,
                           nlohmann::json extra)>
            hostWindow;
    };

    static constexpr std::chrono::microseconds interval{5'000'000};
    /// Send-log frames younger than this stay for a later tick.
    static constexpr uint64_t sendLogSettleUs = 1'000'000;

    StatsReporter(Sources sources, Sinks sinks, std::string deltaArg, DeltaPolicy::Mode mode);

    /// Ticks every `interval` on the clock's queue, for as long as the reporter lives.
    void start(const std::shared_ptr<TimerClock>& clock);
    /// One report; nothing at all when no stage recorded a sample since the last.
    void tick();

private:
    Sources sources_;
    Sinks sinks_;
    const std::string deltaArg_;
    const DeltaPolicy::Mode mode_;
    uint64_t lastPageins_ = 0;
    TimerClock::Timer timer_;
};

} // namespace vx
