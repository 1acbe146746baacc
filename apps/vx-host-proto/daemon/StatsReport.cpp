// The periodic statistics report: its texts and record, and the ticks that gather its figures.

#include "apps/vx-host-proto/daemon/StatsReport.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/process/HostPressure.h"

namespace vx {

namespace {

// Turns the state of the media path into console text and two kinds of metrics record. A tick
// first drains the stage samples and stops there when there are none; otherwise it asks the
// sources that are set for their figures, gathers them in one value and renders it. Rendering
// touches nothing but that value, so state kept between ticks lives in the reporter and in the
// components behind the sources. Several sources drain or clear what they return, so a figure read
// in a tick must reach its sinks in that same tick. Console lines go out first, then the send log,
// then the window record.
std::string_view headName(std::optional<HostLink::Transport> transport) {
    if (!transport) return "sem cliente";
    return *transport == HostLink::Transport::quic ? "QUIC" : "TCP";
}

// The counts go into the record as they are. The percentages that render works out from the same
// window appear only in the console text.
nlohmann::json rateWindow(const RateController::Window& w) {
    return {
        {"reports", w.reports},
        {"packets_received", w.packetsReceived},
        {"packets_lost", w.packetsLost},
        {"packets_recovered", w.packetsRecovered},
        {"frames_dropped", w.framesDropped},
        {"max_queue_delay_us", w.maxQueueDelayUs},
        {"max_jitter_us", w.maxJitterUs},
        {"decreases", w.decreases},
        {"min_target_kbps", w.minTargetKbps},
        {"max_target_kbps", w.maxTargetKbps},
        {"bandwidth_kbps", w.lastBandwidthKbps},
        {"offchannel_reports", w.offChannelReports},
    };
}

// Starts from an explicit array because a default json value is null: a log without rows must read
// as [] and not as null.
nlohmann::json rows(const std::vector<std::vector<uint64_t>>& rows) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : rows)
        out.push_back(row);
    return out;
}

// N is deduced from the array, so a field added to the list in SendLog reaches the record without
// a change here.
template <size_t N> nlohmann::json names(const std::string_view (&fields)[N]) {
    nlohmann::json out = nlohmann::json::array();
    for (std::string_view field : fields)
        out.push_back(field);
    return out;
}

} // namespace

// Scaling by 1000 before rounding keeps one decimal of the percentage: 0.0126 becomes 12.6, rounds
// to 13 and gives 1.3.
double StatsReport::lossPercentOneDecimal(double fraction) {
    return std::round(fraction * 1000) / 10;
}

// Fills the record through r while the console text grows in totals, which joins the block only
// after the heading and the stage table. A component that is absent mostly leaves its keys out of
// the record, so a reader can tell "not running" from a count of 0.
StatsReport::Output StatsReport::render(const Inputs& in) {
    Output out;
    nlohmann::json& r = out.record;
    r = nlohmann::json::object();

    // The key holds an object whatever the source handed over: a null or an array becomes {}.
    r["mac_wifi"] = in.macWifi.is_object() ? in.macWifi : nlohmann::json::object();
    r["dropped_total"] = in.droppedTotal;
    r["skipped_total"] = in.recoveries.skippedTotal;
    r["thermal_state"] = in.thermalState;
    r["transport"] = in.transport ? rawValue(*in.transport) : std::string_view("-");
    r["recoveries_ltr_total"] = in.recoveries.ltr;
    r["recoveries_keyframe_total"] = in.recoveries.keyframe;
    r["recoveries_forced_idr_total"] = in.recoveries.forcedIDR;
    r["recoveries_ignored_total"] = in.recoveries.ignored;
    // Unlike the media server's keys, these three are written without an encoder too, as false and
    // 0.
    r["ltr_enabled"] = in.encoder && in.encoder->ltrEnabled;
    r["periodic_refreshes_total"] = in.encoder ? in.encoder->periodicRefreshes : 0;
    r["periodic_keyframes_total"] = in.encoder ? in.encoder->periodicKeyframes : 0;

    std::string totals =
        fmt::format("   descartados(total)={} adiados_pela_rede(total)={} recuperações "
                    "LTR/keyframe/repetidas(total)={}/{}/{}",
                    in.droppedTotal, in.recoveries.skippedTotal, in.recoveries.ltr,
                    in.recoveries.keyframe, in.recoveries.ignored);

    // The QUIC client's figures are nested in here, so they are ignored when the media server is
    // absent, even if the inputs carry them.
    if (const auto& m = in.mediaServer) {
        r["retransmitted_total"] = m->retransmitted;
        r["nack_received_total"] = m->nacksReceived;
        r["datagram_errors_total"] = m->datagramErrors;
        r["datagram_bytes"] = m->datagramBytes;
        r["radio_pings_total"] = m->radioPings;
        r["stalls_total"] = m->stalls;
        r["parity_sent_total"] = m->paritySent;
        r["fec_active"] = m->fecActive;
        r["fec_real_loss_pct"] = lossPercentOneDecimal(m->fecLoss);
        r["offchannel_gaps_total"] = m->offChannelGaps;
        r["up_gaps"] = m->upGaps.count;
        // Whole milliseconds, rounded down: 12999 µs reads as 12.
        r["up_gap_max_ms"] = m->upGaps.maxUs / 1000;
        // Each bucket's key carries its edge, so an edge of 50 would give up_gap_hist_ms_50, and
        // changing the edges renames keys in the log. The loop stops at the shorter of the two
        // lists, so neither is read past its end.
        const auto& edges = QuicMediaServer::uplinkGapEdgesMs;
        for (size_t i = 0; i < std::min(edges.size(), m->upGaps.histogram.size()); ++i)
            r["up_gap_hist_ms_" + std::to_string(edges[i])] = m->upGaps.histogram[i];
        r["stall_dropped_frames_total"] = m->staleFramesDropped;
        r["epoch_migrations_total"] = m->epochMigrations;
        r["epoch_stale_rejected_total"] = m->epochStaleRejected;
        totals += fmt::format(" reenviados(total)={} nacks(total)={} pings_de_rádio(total)={} "
                              "travadas(total)={}",
                              m->retransmitted, m->nacksReceived, m->radioPings, m->stalls);

        if (const auto& c = in.quicClient) {
            const RateController::Window& w = c->rate;
            // Recovered packets are among the lost ones, so they are taken out of the received
            // count to avoid counting them twice. With 98 received, 3 recovered and 5 lost, the
            // total is 98 - 3 + 5 = 100, the loss 5.0% and the residual loss 2.0%.
            int64_t total = w.packetsReceived - w.packetsRecovered + w.packetsLost;
            // An empty window would divide by zero; with a total of 1 it shows 0% instead.
            if (total < 2) total = 1;
            int64_t residual = w.packetsLost - w.packetsRecovered;
            // More recovered than lost in one window would make the residual negative, so it stops
            // at 0.
            if (residual < 1) residual = 0;
            const double lossPct = double(w.packetsLost) * 100 / double(total);
            const double residualPct = double(residual) * 100 / double(total);

            r["target_kbps"] = c->targetKbps;
            if (c->scrollCopies) r["scroll_copies_total"] = *c->scrollCopies;
            if (const auto& f = c->refinement) {
                r["refine_deltas_total"] = f->deltas;
                r["refine_bytes_total"] = f->bytes;
                r["refine_over_budget_total"] = f->overBudget;
                r["refine_pending_cells"] = f->pendingCells;
                r["progressive_phase"] = f->phase;
                // Truncated, not rounded: a share of 0.4567 gives 456. The shares of a whole can
                // therefore add up to a little less than 1000, as three thirds give 999.
                for (const auto& [kind, share] : f->regionShares)
                    r["region_" + kind + "_permille"] = int64_t(std::trunc(share * 1000));
            }
            r["focus_active"] = c->focus.active;
            r["focus_keys_total"] = c->focus.keys;
            r["focus_pieces_total"] = c->focus.pieces;
            r["focus_dropped_total"] = c->focus.dropped;
            r["focus_bytes_total"] = c->focus.bytes;
            r["pace_mbps_now"] = c->paceMbps;
            r["rr"] = rateWindow(w);

            // The leading line feed starts a new line inside totals, which already holds the
            // counters above.
            totals += fmt::format("\n   meta {} kbps · pacing {:.0f} Mbps · perda {:.1f}% "
                                  "(residual {:.1f}%) · fila máx {} ms · relatórios {} · quedas {}",
                                  c->targetKbps, c->paceMbps, lossPct, residualPct,
                                  w.maxQueueDelayUs / 1000, w.reports, w.decreases);
        }
    }

    const VXHostInputLedger::Stats& ledger = in.input.ledger;
    r["input_applied_total"] = ledger.applied;
    r["input_duplicates_total"] = ledger.duplicates;
    r["input_expired_total"] = ledger.expired;
    r["input_denied_total"] = ledger.denied;
    r["input_acks_sent_total"] = in.input.eventAcks;
    r["pointer_acks_sent_total"] = in.input.pointerAcks;
    r["input_sessions_continued_total"] = in.input.sessionsContinued;

    if (in.rendezvous)
        for (const auto& [key, value] : *in.rendezvous)
            r["rendezvous_" + key] = value;

    // Repeated or expired events bring this line up; denied ones alone do not. The record carries
    // the four counts in either case.
    if (ledger.duplicates + ledger.expired > 0)
        totals += fmt::format(
            "\n   input (total): aplicados {} · repetidos ignorados {} · vencidos {} · negados {}",
            ledger.applied, ledger.duplicates, ledger.expired, ledger.denied);

    // The "5 s" is plain text. It has to be changed together with StatsReport::windowSeconds and
    // StatsReporter::interval, since none of the three is derived from another.
    out.block = fmt::format("— 5 s ({}) —", headName(in.transport));
    // Appended piece by piece: g++ 12 misreads a temporary "\n" + text as an overlapping copy
    // (-Wrestrict) once it is inlined.
    if (!in.stages.empty()) {
        out.block += '\n';
        out.block += StageStats::format(in.stages);
    }
    out.block += '\n';
    out.block += totals;
    // A real-time thread the kernel demoted shows here until it comes back.
    if (!in.scheduling.empty()) {
        out.block += "\n   prioridade agora: ";
        out.block += in.scheduling;
        r["scheduling"] = in.scheduling;
    }

    r["vm_pageins"] = in.vmPageins;
    r["delta_mode"] = in.deltaArg;

    const Totals& t = in.totals;
    r["h264_frames_total"] = t.h264Frames;
    r["h264_bytes_total"] = t.h264Bytes;
    r["delta_frames_total"] = t.deltaFrames;
    r["delta_bytes_total"] = t.deltaBytes;
    r["delta_shadow_frames_total"] = t.shadowFrames;
    r["delta_shadow_bytes_total"] = t.shadowDeltaBytes;
    r["delta_shadow_h264_bytes_total"] = t.shadowH264Bytes;
    r["delta_shadow_skip_frames_total"] = t.shadowSkipFrames;
    r["delta_shadow_skip_h264_bytes_total"] = t.shadowSkipH264Bytes;
    r["client_delta_applied_total"] = t.clientDeltaApplied;
    r["client_delta_base_misses_total"] = t.clientDeltaBaseMisses;
    r["client_delta_last_frame"] = t.clientDeltaLast;
    r["dirty_rect_max_x"] = t.dirtyRectMaxX;
    r["dirty_rect_max_y"] = t.dirtyRectMaxY;
    r["dirty_rect_space_w"] = t.spaceWidth;
    r["dirty_rect_space_h"] = t.spaceHeight;

    if (const auto& d = in.delta) {
        r["delta_policy_deltas_total"] = d->counters.deltas;
        r["delta_policy_skips_total"] = d->counters.skips;
        r["delta_refreshes_total"] = d->counters.forcedRefreshes;
        r["delta_motion_entries_total"] = d->counters.motionEntries;
        r["delta_client_supports"] = d->clientSupportsDelta;
        // Walks the list of reasons and not the map, so a reason that has not occurred is still
        // written, as 0. A new reason shows up here only once it is in allReasons.
        for (DeltaPolicy::Reason reason : DeltaPolicy::allReasons) {
            const auto it = d->counters.fullFrames.find(reason);
            r["delta_full_" + std::string(DeltaPolicy::rawValue(reason)) + "_total"] =
                it == d->counters.fullFrames.end() ? 0 : it->second;
        }
        r["region_nacks_total"] = d->refresh.nacks;
        r["region_refreshes_total"] = d->refresh.refreshes;
        r["region_refresh_full_frames_total"] = d->refresh.fullFrames;
        r["region_refresh_bytes_total"] = d->refreshBytesTotal;
        r["region_refresh_frames_total"] = d->refreshFramesTotal;
        r["region_refresh_client_supports"] = d->clientSupportsRegionRefresh;

        // Read only beside a delta session, the same condition under which tick asks for it.
        if (const auto& c = in.tileCache) {
            r["tile_cache_refs_total"] = c->refs;
            r["tile_cache_raw_bytes_avoided_total"] = c->rawBytesAvoided;
            r["tile_cache_stored_total"] = c->stored;
            r["tile_cache_confirmed_total"] = c->confirmed;
            r["tile_cache_misses_total"] = c->misses;
            r["tile_cache_too_many_regions_total"] = c->tooManyRegions;
            r["tile_cache_known_keys"] = c->knownKeys;
            r["tile_cache_client_supports"] = c->clientSupports;
        }

        // Compares the bytes the deltas would have taken with those of H.264: 307200 against
        // 1024000 bytes prints 300 KB, 1000 KB and 30%. The divisor is at least 1, so frames
        // without H.264 bytes do not divide by zero.
        if (in.deltaMode == DeltaPolicy::Mode::shadow && t.shadowFrames > 0)
            out.shadowLine = fmt::format(
                "   sombra do delta (total): {} quadros · delta {} KB × H.264 {} KB ({:.0f}%)",
                t.shadowFrames, t.shadowDeltaBytes / 1024, t.shadowH264Bytes / 1024,
                double(t.shadowDeltaBytes) * 100 / double(std::max<int64_t>(t.shadowH264Bytes, 1)));
    }
    return out;
}

std::optional<nlohmann::json> StatsReport::sendLogRecord(const QuicMediaServer::SendLog& log) {
    if (log.frames.empty() && log.nacks.empty() && log.retransmitsFlushed <= 0) return std::nullopt;
    // The rows are bare lists of numbers, and the field lists beside them name their columns. The
    // order of fields in SendLog must therefore match the order in which its rows are filled.
    return nlohmann::json{
        {"frame_fields", names(QuicMediaServer::SendLog::frameFields)},
        {"frames", rows(log.frames)},
        {"nack_fields", names(QuicMediaServer::SendLog::nackFields)},
        {"nacks", rows(log.nacks)},
        {"retransmits_flushed", log.retransmitsFlushed},
    };
}

StatsReporter::StatsReporter(Sources sources, Sinks sinks, std::string deltaArg,
                             DeltaPolicy::Mode mode)
    : sources_(std::move(sources)), sinks_(std::move(sinks)), deltaArg_(std::move(deltaArg)),
      mode_(mode) {}

void StatsReporter::start(const std::shared_ptr<TimerClock>& clock) {
    // Starting again replaces the running timer, so there are never two sets of ticks. The
    // callback holds a bare this, so the reporter has to outlive the timer.
    timer_.cancel();
    timer_ = clock->every(interval, [this] { tick(); });
}

void StatsReporter::tick() {
    const Sources& s = sources_;
    StatsReport::Inputs in;
    // Without a stage source the map is empty, and the return below then ends every tick without a
    // report.
    in.stages = s.stats ? s.stats->drain() : std::map<std::string, StageSummary>{};
    // A quiet window leaves every other window to the next tick that has something to say.
    if (in.stages.empty()) return;

    // From here on, a source that is not set leaves the default of its field in Inputs.
    if (s.recoveries) in.recoveries = s.recoveries();
    if (s.macWifi)
        if (auto wifi = s.macWifi()) in.macWifi = std::move(*wifi);
    if (s.labDropped) in.droppedTotal = s.labDropped();
    in.thermalState = readThermalState(s.thermalRoot);
    if (s.transport) in.transport = s.transport();
    if (s.encoder) in.encoder = s.encoder();

    if (s.mediaServer) in.mediaServer = s.mediaServer();
    // An empty transport compares unequal to quic, so this is false without a client. It also
    // decides below whether the send log is drained.
    const bool quicClient = in.mediaServer && in.transport == HostLink::Transport::quic;
    if (quicClient) {
        // Assigned even without a source, because the lines below write through the optional and
        // need it to hold a value.
        in.quicClient = s.quicClient ? s.quicClient() : StatsReport::QuicClient{};
        if (s.scrollCopies) in.quicClient->scrollCopies = s.scrollCopies();
        if (s.refinement) in.quicClient->refinement = s.refinement();
        if (s.focus) in.quicClient->focus = s.focus();
    }
    if (s.input) in.input = s.input();
    if (s.rendezvous) in.rendezvous = s.rendezvous();

    // A quiet tick returns before this point and leaves lastPageins_ alone, so the next report
    // covers the page-ins of the longer span.
    in.vmPageins = pageinsSinceLast(readPageins(s.vmstat), lastPageins_);
    in.deltaArg = deltaArg_;
    in.deltaMode = mode_;
    if (s.totals) in.totals = s.totals();
    if (s.delta) in.delta = s.delta();
    if (in.delta && s.tileCache) in.tileCache = s.tileCache();
    if (s.scheduling) in.scheduling = s.scheduling();

    StatsReport::Output out = StatsReport::render(in);
    if (sinks_.line) {
        sinks_.line(out.block);
        if (out.shadowLine) sinks_.line(*out.shadowLine);
    }

    // Drained even without a metrics log, so that the log does not grow without bound.
    if (quicClient && s.drainSendLog) {
        const QuicMediaServer::SendLog log = s.drainSendLog(sendLogSettleUs);
        if (sinks_.write)
            if (auto record = StatsReport::sendLogRecord(log))
                sinks_.write("send_log", std::move(*record));
    }
    // The record is moved away here, so anything else that needs it must come before this call.
    if (sinks_.hostWindow)
        sinks_.hostWindow(in.stages, StatsReport::windowSeconds, std::move(out.record));
}

} // namespace vx
