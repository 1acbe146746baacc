// The daemon's periodic statistics report: each component it reads, as one source.

#include <chrono>

#include "VXHostKit/services/MacWiFi.h"
#include "apps/vx-host-proto/console/Console.h"
#include "apps/vx-host-proto/daemon/HostDaemon.h"
#include "apps/vx-host-proto/daemon/StatsReport.h"

namespace vx {

namespace {

// Wires up the periodic statistics report. startReport fills a set of source callbacks, which read
// the daemon's components each time they are called, and a set of sinks for the output, then hands
// both to a reporter driven by a timer on its own queue. An optional component gets a source only
// if it exists when startReport runs, so an unset source stands for a feature that is absent.
// Callbacks that capture the daemon or a raw metrics pointer need those to outlive the reporter.
std::string_view phaseName(ProgressivePolicy::Phase phase) {
    switch (phase) {
    case ProgressivePolicy::Phase::idle:
        return "idle";
    case ProgressivePolicy::Phase::thumbnail:
        return "thumbnail";
    case ProgressivePolicy::Phase::sharpening:
        return "sharpening";
    case ProgressivePolicy::Phase::done:
        return "done";
    }
    // Reached for a phase value that no case names, which is then reported as idle.
    return "idle";
}

} // namespace

void HostDaemon::startReport() {
    StatsReporter::Sources s;
    s.stats = stats_;
    s.transport = [link = link_] { return link->active(); };
    s.macWifi = [] { return MacWiFi::snapshot(); };
    s.labDropped = [link = link_] { return link->droppedFrames(); };
    // Combines two components: skipped frames come from the pipeline, recoveries from the keyframe
    // control. They are read one after the other, so the figures are not one atomic snapshot. The
    // braces fill Recoveries by position, so the order here must follow its field order.
    s.recoveries = [this] {
        const int64_t skipped = pipeline_->counters().skippedTotal;
        const KeyframeControl::Counters k = keyframes_->counters();
        return StatsReport::Recoveries{skipped, k.recoveriesLTR, k.recoveriesKeyframe,
                                       k.recoveriesIgnored, k.recoveriesForcedIDR};
    };
    s.encoder = [this]() -> std::optional<StatsReport::Encoder> {
        // The encoder is fetched again on each call, and the local shared pointer keeps it alive
        // while its figures are read. Either no encoder or no figures gives an empty result.
        const std::shared_ptr<VideoPipeline::Encoder> encoder = pipeline_->encoder();
        if (!encoder) return std::nullopt;
        const auto figures = encoder->figures();
        if (!figures) return std::nullopt;
        return StatsReport::Encoder{figures->ltrEnabled, figures->periodicRefreshes,
                                    figures->periodicKeyframes};
    };
    // Tested once, here: a server that appeared after this point would not be reported. Each
    // callback copies the shared pointer and so keeps the server alive.
    if (const std::shared_ptr<QuicMediaServer>& quic = link_->quic()) {
        s.mediaServer = [quic]() -> std::optional<StatsReport::MediaServer> {
            // Both epoch figures below come from this one call, so they belong to the same
            // reading; the other values are each asked for separately.
            const VXQuicAdmission::EpochCounters epochs = quic->epochCounters();
            return StatsReport::MediaServer{
                .retransmitted = quic->retransmittedPackets(),
                .nacksReceived = quic->nacksReceived(),
                .datagramErrors = quic->datagramErrors(),
                .datagramBytes = quic->datagramSize(),
                .radioPings = quic->radioPingsReceived(),
                .stalls = quic->stallsTotal(),
                .paritySent = quic->paritySent(),
                .fecActive = quic->fecActive(),
                .fecLoss = quic->fecLoss(),
                .offChannelGaps = quic->offChannelGaps(),
                .upGaps = quic->drainUplinkGaps(),
                .staleFramesDropped = quic->staleFramesDropped(),
                .epochMigrations = epochs.migrations,
                .epochStaleRejected = epochs.staleRejected,
            };
        };
        s.quicClient = [quic] {
            StatsReport::QuicClient c;
            c.rate = quic->drainRateWindow();
            c.targetKbps = quic->targetKbps();
            c.paceMbps = quic->currentPaceMbps();
            return c;
        };
        s.drainSendLog = [quic](uint64_t settleUs) { return quic->drainSendLog(settleUs); };
    }
    if (scrollMode_)
        s.scrollCopies = [scroll = scrollMode_]() -> std::optional<int64_t> {
            return scroll->copies();
        };
    if (refine_)
        s.refinement = [refine = refine_]() -> std::optional<StatsReport::Refinement> {
            const RefineMode::Counters c = refine->counters();
            // Without a phase the text is "off", which differs from "idle", a phase that is
            // present. The last braces leave the region shares empty for the loop below to fill.
            StatsReport::Refinement r{c.deltas,
                                      c.bytes,
                                      c.overBudget,
                                      c.pendingCells,
                                      c.phase ? std::string(phaseName(*c.phase)) : "off",
                                      {}};
            for (const auto& [kind, share] : c.regions)
                r.regionShares.emplace_back(RegionClassifier::rawValue(kind), share);
            return r;
        };
    if (tileCache_)
        s.tileCache = [cache = tileCache_]() -> std::optional<StatsReport::TileCache> {
            const TileCacheSession::Counters c = cache->stats();
            // Filled by position: six values from the snapshot c, then two asked of the cache
            // afterwards.
            return StatsReport::TileCache{
                c.refs,   c.rawBytesAvoided, c.stored,           c.confirmed,
                c.misses, c.tooManyRegions,  cache->knownKeys(), cache->clientSupportsCache()};
        };
    if (focusLayer_)
        s.focus = [focus = focusLayer_] {
            const FocusLayer::Counters c = focus->counters();
            return StatsReport::Focus{focus->focusActive(), c.keys, c.pieces, c.dropped, c.bytes};
        };
    s.scheduling = [] { return ThreadPriority::describeNow(); };
    // The acknowledger is used on the input queue, so the snapshot is taken there and the report
    // blocks until that queue reaches it. Calling this from the input queue itself would deadlock.
    // The queue is captured by reference and must outlive the callback.
    s.input = [inputAcks = inputAcks_, &queue = *inputQueue_] {
        return queue.sync([&] { return inputAcks->snapshot(); });
    };
    if (rendezvous_)
        s.rendezvous = [rendezvous =
                            rendezvous_]() -> std::optional<std::map<std::string, int64_t>> {
            return rendezvous->snapshot();
        };
    s.totals = [this] {
        const VideoPipeline::Counters p = pipeline_->counters(true);
        const KeyframeControl::Counters k = keyframes_->counters();
        const ScreenCapturer::Size space = capturer_->pointSize();
        return StatsReport::Totals{
            .h264Frames = p.h264FramesTotal,
            .h264Bytes = p.h264BytesTotal,
            .deltaFrames = p.deltaFramesTotal,
            .deltaBytes = p.deltaBytesTotal,
            .shadowFrames = p.shadowFrames,
            .shadowDeltaBytes = p.shadowDeltaBytes,
            .shadowH264Bytes = p.shadowH264Bytes,
            .shadowSkipFrames = p.shadowSkipFrames,
            .shadowSkipH264Bytes = p.shadowSkipH264Bytes,
            .clientDeltaApplied = k.clientDeltaApplied,
            .clientDeltaBaseMisses = k.clientDeltaBaseMisses,
            .clientDeltaLast = k.clientDeltaLast,
            .dirtyRectMaxX = p.dirtyRectMaxX,
            .dirtyRectMaxY = p.dirtyRectMaxY,
            .spaceWidth = space.width,
            .spaceHeight = space.height,
        };
    };
    // The null check runs once, but the callback dereferences delta_ on each call, so delta_ must
    // stay set while the reporter runs.
    if (delta_)
        s.delta = [this]() -> std::optional<StatsReport::Delta> {
            const VideoPipeline::Counters p = pipeline_->counters();
            return StatsReport::Delta{
                .counters = delta_->counters(),
                .clientSupportsDelta = delta_->clientSupportsDelta(),
                .refresh = delta_->refreshCounters(),
                .refreshBytesTotal = p.refreshBytesTotal,
                .refreshFramesTotal = p.refreshFramesTotal,
                .clientSupportsRegionRefresh = delta_->clientSupportsRegionRefresh(),
            };
        };

    StatsReporter::Sinks sinks;
    sinks.line = [](const std::string& text) { Console::line(text); };
    // Without a metrics log these two sinks stay empty and the console line is the only sink set.
    // The callbacks hold a raw pointer, so metrics_ must outlive the reporter.
    if (metrics_) {
        sinks.write = [metrics = metrics_.get()](std::string_view kind, nlohmann::json fields) {
            metrics->write(kind, std::move(fields));
        };
        sinks.hostWindow = [metrics =
                                metrics_.get()](const std::map<std::string, StageSummary>& stages,
                                                double seconds, nlohmann::json extra) {
            metrics->hostWindow(stages, seconds, std::move(extra));
        };
    }

    // The setting and the policy have separate enums; whatever is neither on nor shadow becomes
    // off.
    const DeltaPolicy::Mode mode = settings_.deltaMode == DeltaMode::on ? DeltaPolicy::Mode::on
                                   : settings_.deltaMode == DeltaMode::shadow
                                       ? DeltaPolicy::Mode::shadow
                                       : DeltaPolicy::Mode::off;
    reporter_ =
        std::make_unique<StatsReporter>(std::move(s), std::move(sinks), settings_.deltaArg, mode);
    // Its own queue: the report waits on the state and input queues, which never wait for it.
    reportQueue_ = std::make_unique<DispatchQueue>("vx.report");
    // Started last, because the clock refers to the report queue, which must exist first.
    reporter_->start(TimerClock::system(*reportQueue_));
}

} // namespace vx
