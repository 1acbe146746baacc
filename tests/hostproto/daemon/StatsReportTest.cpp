// The periodic statistics report: its texts and record as a function of one tick's figures, and
// the ticks themselves on a manual clock with fixture trees for the kernel's files.

#include "apps/vx-host-proto/daemon/StatsReport.h"

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/ManualClock.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using Transport = HostLink::Transport;

// Creates the missing parent folders, so a nested path works in an empty directory. The temporary
// stream closes at the end of the statement, so a reader that runs next finds the whole text.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::map<std::string, StageSummary> oneStage() {
    return {{"encode", *StageSummary::of({100, 200, 300})}};
}

// The baseline that the render tests copy and then change in a few fields. Delta, tile cache,
// rendezvous, input and scheduling keep their defaults, so a test for one of those sets it itself.
StatsReport::Inputs quicSession() {
    StatsReport::Inputs in;
    in.stages = oneStage();
    in.transport = Transport::quic;
    in.droppedTotal = 0;
    in.recoveries = {.skippedTotal = 4, .ltr = 2, .keyframe = 3, .ignored = 1, .forcedIDR = 1};
    in.encoder = StatsReport::Encoder{true, 5, 6};
    // The loss is a fraction and the longest gap is in microseconds, while the record gives a
    // percent and whole milliseconds: 0.0625 becomes 6.3 and 95'999 becomes 95. The histogram adds
    // up to the count, 1 + 1 + 1 = 3.
    in.mediaServer = StatsReport::MediaServer{.retransmitted = 7,
                                              .nacksReceived = 8,
                                              .radioPings = 9,
                                              .stalls = 1,
                                              .fecLoss = 0.0625,
                                              .upGaps = {3, 95'999, {1, 1, 1, 0, 0}}};
    // The text rounds the pacing, 49.6 to 50, but cuts the queue delay down to whole milliseconds,
    // 14'999 µs to 14.
    StatsReport::QuicClient client;
    client.targetKbps = 12000;
    client.paceMbps = 49.6;
    client.rate.packetsReceived = 100;
    client.rate.packetsRecovered = 10;
    client.rate.packetsLost = 20;
    client.rate.maxQueueDelayUs = 14'999;
    client.rate.reports = 25;
    client.rate.decreases = 2;
    in.quicClient = client;
    return in;
}

TEST(StatsReport, QuicSessionBlockAndRecord) {
    const StatsReport::Output out = StatsReport::render(quicSession());
    // The whole block is compared, so spacing, row order and the missing final newline all count.
    // The percentiles are sample values, not interpolated: of 100, 200 and 300, p95 and p99 are
    // both 300, where linear interpolation would give 290 and 298.
    EXPECT_EQ(out.block,
              "— 5 s (QUIC) —\n"
              "encode: n=3 p50=200µs p95=300µs p99=300µs\n"
              "   descartados(total)=0 adiados_pela_rede(total)=4 recuperações "
              "LTR/keyframe/repetidas(total)=2/3/1 reenviados(total)=7 nacks(total)=8 "
              "pings_de_rádio(total)=9 travadas(total)=1\n"
              "   meta 12000 kbps · pacing 50 Mbps · perda 18.2% (residual 9.1%) · fila máx 14 ms "
              "· relatórios 25 · quedas 2");
    EXPECT_FALSE(out.shadowLine);
    const nlohmann::json& r = out.record;
    EXPECT_EQ(r["transport"], "quic");
    EXPECT_EQ(r["ltr_enabled"], true);
    EXPECT_EQ(r["periodic_keyframes_total"], 6);
    EXPECT_EQ(r["recoveries_forced_idr_total"], 1);
    EXPECT_EQ(r["fec_real_loss_pct"], 6.3);
    EXPECT_EQ(r["up_gaps"], 3);
    EXPECT_EQ(r["up_gap_max_ms"], 95);
    EXPECT_EQ(r["up_gap_hist_ms_30"], 1);
    EXPECT_EQ(r["up_gap_hist_ms_200"], 0);
    EXPECT_EQ(r["target_kbps"], 12000);
    EXPECT_TRUE(r["pace_mbps_now"].is_number_float());
    ASSERT_TRUE(r["rr"].is_object());
    // Pins the number of keys in the client's rate group, so a key added or dropped there fails
    // until this count is changed too.
    EXPECT_EQ(r["rr"].size(), 12u);
    EXPECT_EQ(r["rr"]["packets_lost"], 20);
    // The focus layer always exists; without a region it is inactive.
    EXPECT_EQ(r["focus_active"], false);
    EXPECT_EQ(r["focus_bytes_total"], 0);
    // Layers that do not run leave their keys out.
    EXPECT_FALSE(r.contains("scroll_copies_total"));
    EXPECT_FALSE(r.contains("refine_deltas_total"));
    EXPECT_FALSE(r.contains("progressive_phase"));
    // Present but empty, unlike the layers above, whose keys are absent.
    EXPECT_EQ(r["mac_wifi"], nlohmann::json::object());
    EXPECT_EQ(r["delta_mode"], "off");
    EXPECT_FALSE(r.contains("delta_policy_deltas_total"));
    // One decimal in the text, whatever the fraction's binary form.
    EXPECT_NE(r.dump().find("\"fec_real_loss_pct\":6.3"), std::string::npos) << r.dump();
}

// The client's transport picks the head and the transport key, while the media server's presence
// decides the retransmission and gap figures, so a TCP client beside QUIC still gets them. The
// rate line needs the client's group, which is unset in each case here.
TEST(StatsReport, TransportsDecideTheHeadTheTotalsAndTheRateLine) {
    struct Case {
        const char* what;
        std::optional<Transport> transport;
        bool mediaServer;
        const char* head;
        const char* transportKey;
        bool quicKeys;
        bool rateLine;
    };
    const Case cases[] = {
        {"no client, QUIC configured", std::nullopt, true, "— 5 s (sem cliente) —", "-", true,
         false},
        {"a TCP lab client beside QUIC", Transport::tcp, true, "— 5 s (TCP) —", "tcp", true, false},
        {"a TCP lab client alone", Transport::tcp, false, "— 5 s (TCP) —", "tcp", false, false},
        {"no client, TCP alone", std::nullopt, false, "— 5 s (sem cliente) —", "-", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatsReport::Inputs in = quicSession();
        in.transport = c.transport;
        in.droppedTotal = 17;
        if (!c.mediaServer) in.mediaServer.reset();
        // The tick gathers the client's group only for a QUIC client.
        in.quicClient.reset();
        const StatsReport::Output out = StatsReport::render(in);
        EXPECT_TRUE(out.block.starts_with(std::string(c.head) + "\n")) << out.block;
        // The trailing space ends the number, so 170 would not pass for 17.
        EXPECT_NE(out.block.find("descartados(total)=17 "), std::string::npos);
        EXPECT_EQ(out.block.find(" reenviados(total)=") != std::string::npos, c.quicKeys);
        EXPECT_EQ(out.block.find("   meta ") != std::string::npos, c.rateLine);
        EXPECT_EQ(out.record["transport"], c.transportKey);
        EXPECT_EQ(out.record["dropped_total"], 17);
        EXPECT_EQ(out.record.contains("retransmitted_total"), c.quicKeys);
        EXPECT_EQ(out.record.contains("up_gap_hist_ms_120"), c.quicKeys);
        EXPECT_FALSE(out.record.contains("rr"));
        EXPECT_FALSE(out.record.contains("target_kbps"));
        EXPECT_FALSE(out.record.contains("focus_active"));
    }
}

// The expected figures count a recovered packet among those received, so the total is received -
// recovered + lost. For 100, 10, 20 that is 110: loss 20/110 = 18.2%, residual (20 - 10)/110 =
// 9.1%. For 50, 9, 3 it is 44: loss 3/44 = 6.8%, and the residual 3 - 9 stops at zero. With
// nothing counted the total is 0, and both figures must still read 0.0.
TEST(StatsReport, LossFigures) {
    struct Case {
        int64_t received, recovered, lost;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 0, "perda 0.0% (residual 0.0%)"},
        {100, 10, 20, "perda 18.2% (residual 9.1%)"},
        // More recovered than lost: no residual loss, never a negative one.
        {50, 9, 3, "perda 6.8% (residual 0.0%)"},
        {1, 0, 0, "perda 0.0% (residual 0.0%)"},
    };
    for (const Case& c : cases) {
        StatsReport::Inputs in = quicSession();
        in.quicClient->rate.packetsReceived = c.received;
        in.quicClient->rate.packetsRecovered = c.recovered;
        in.quicClient->rate.packetsLost = c.lost;
        EXPECT_NE(StatsReport::render(in).block.find(c.text), std::string::npos) << c.text;
    }
}

// Takes a fraction and yields a percent: 0.12345 is 12.345% and gives 12.3, while 0.0625 is 6.25%,
// a true tie in binary, and gives 6.3 where rounding half to even would give 6.2.
TEST(StatsReport, FecLossIsAPercentWithOneDecimalRoundedHalfAway) {
    EXPECT_DOUBLE_EQ(StatsReport::lossPercentOneDecimal(0.12345), 12.3);
    EXPECT_DOUBLE_EQ(StatsReport::lossPercentOneDecimal(0.0625), 6.3);
    EXPECT_DOUBLE_EQ(StatsReport::lossPercentOneDecimal(0), 0.0);
    EXPECT_DOUBLE_EQ(StatsReport::lossPercentOneDecimal(1), 100.0);
}

TEST(StatsReport, LayersJoinTheClientGroup) {
    StatsReport::Inputs in = quicSession();
    in.quicClient->scrollCopies = 4;
    StatsReport::Refinement refine;
    refine.deltas = 3;
    refine.pendingCells = 12;
    refine.phase = "sharpening";
    // Shares become whole thousandths by cutting, not rounding: 0.2509 is 250.9 and gives 250, not
    // 251. A region missing from the map, such as still, gets no key rather than a zero.
    refine.regionShares = {{"motion", 0.2509}, {"text", 0.7491}};
    in.quicClient->refinement = refine;
    in.quicClient->focus = {true, 1, 2, 3, 4000};
    const nlohmann::json r = StatsReport::render(in).record;
    EXPECT_EQ(r["scroll_copies_total"], 4);
    EXPECT_EQ(r["refine_deltas_total"], 3);
    EXPECT_EQ(r["refine_pending_cells"], 12);
    EXPECT_EQ(r["progressive_phase"], "sharpening");
    EXPECT_EQ(r["region_motion_permille"], 250);
    EXPECT_EQ(r["region_text_permille"], 749);
    EXPECT_FALSE(r.contains("region_still_permille"));
    EXPECT_EQ(r["focus_active"], true);
    EXPECT_EQ(r["focus_bytes_total"], 4000);
}

// Applied and denied events alone do not open the line, so the 120 and 7 of the second case print
// nothing. The record carries the applied count and the acknowledgements in each case, line or no
// line.
TEST(StatsReport, InputLineOnlyAfterADuplicateOrAnExpiredEvent) {
    struct Case {
        VXHostInputLedger::Stats ledger;
        bool line;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, false},
        {{120, 0, 0, 7}, false},
        {{120, 1, 0, 0}, true},
        {{120, 0, 2, 0}, true},
    };
    for (const Case& c : cases) {
        StatsReport::Inputs in = quicSession();
        in.input.ledger = c.ledger;
        in.input.eventAcks = 33;
        const StatsReport::Output out = StatsReport::render(in);
        const std::string line = fmt::format(
            "\n   input (total): aplicados {} · repetidos ignorados {} · vencidos {} · negados {}",
            c.ledger.applied, c.ledger.duplicates, c.ledger.expired, c.ledger.denied);
        EXPECT_EQ(out.block.ends_with(line), c.line) << out.block;
        EXPECT_EQ(out.record["input_applied_total"], c.ledger.applied);
        EXPECT_EQ(out.record["input_acks_sent_total"], 33);
    }
}

// The banner says what the threads got at the start; the report says what they run now, so that
// a thread the kernel demoted is seen.
TEST(StatsReport, TheLastRowSaysWhatTheRealtimeThreadsRunNow) {
    const std::string now = "tempo real em vx.state · classe normal: vx.capture (rebaixada 1×, "
                            "volta em 60 s)";
    // With an empty text neither the row nor the record's key appears. A non-empty one goes in
    // word for word as the last row of the block.
    for (const std::string& scheduling : {std::string(), now}) {
        StatsReport::Inputs in = quicSession();
        in.scheduling = scheduling;
        const StatsReport::Output out = StatsReport::render(in);
        EXPECT_EQ(out.block.ends_with("\n   prioridade agora: " + now), !scheduling.empty())
            << out.block;
        EXPECT_EQ(out.record.contains("scheduling"), !scheduling.empty());
    }
}

TEST(StatsReport, RendezvousKeysArePrefixed) {
    StatsReport::Inputs in = quicSession();
    EXPECT_FALSE(StatsReport::render(in).record.contains("rendezvous_rooms"));
    in.rendezvous = std::map<std::string, int64_t>{{"rooms", 2}, {"flows_open", 1}};
    const nlohmann::json r = StatsReport::render(in).record;
    EXPECT_EQ(r["rendezvous_rooms"], 2);
    EXPECT_EQ(r["rendezvous_flows_open"], 1);
}

// One set of inputs is carried through off, shadow and on, so each step inherits what the earlier
// ones set, and moving a step changes what is tested.
TEST(StatsReport, DeltaModesAndTheShadowLine) {
    StatsReport::Inputs in = quicSession();
    in.totals.shadowFrames = 10;
    in.totals.shadowDeltaBytes = 51'200;
    in.totals.shadowH264Bytes = 204'800;

    // Off: no session, no keys, no line, whatever the totals say.
    StatsReport::Output out = StatsReport::render(in);
    EXPECT_FALSE(out.shadowLine);
    EXPECT_FALSE(out.record.contains("delta_full_chain_age_total"));
    EXPECT_EQ(out.record["delta_shadow_frames_total"], 10);

    in.deltaArg = "shadow";
    in.deltaMode = DeltaPolicy::Mode::shadow;
    // A default session is enough to bring in the key of each reason. One reason is counted below;
    // the others must be written as zero rather than left out.
    in.delta = StatsReport::Delta{};
    in.delta->counters.fullFrames[DeltaPolicy::Reason::motion] = 5;
    out = StatsReport::render(in);
    ASSERT_TRUE(out.shadowLine);
    // A KB is 1024 bytes here: 51'200 / 1024 = 50 and 204'800 / 1024 = 200, and 50 of 200 is 25%.
    EXPECT_EQ(*out.shadowLine,
              "   sombra do delta (total): 10 quadros · delta 50 KB × H.264 200 KB (25%)");
    EXPECT_EQ(out.record["delta_mode"], "shadow");
    EXPECT_EQ(out.record["delta_full_motion_total"], 5);
    EXPECT_EQ(out.record["delta_full_no_client_support_total"], 0);
    EXPECT_FALSE(out.record.contains("tile_cache_refs_total"));
    int reasons = 0;
    for (const auto& [key, value] : out.record.items())
        if (key.starts_with("delta_full_")) ++reasons;
    // Counted by prefix, so a reason added to or removed from the record must be reflected here.
    EXPECT_EQ(reasons, 11);

    in.totals.shadowFrames = 0;
    EXPECT_FALSE(StatsReport::render(in).shadowLine);

    // Mode on: no shadow line even with shadow figures; the tile cache joins.
    in.totals.shadowFrames = 10;
    in.deltaArg = "on";
    in.deltaMode = DeltaPolicy::Mode::on;
    in.tileCache = StatsReport::TileCache{.refs = 9, .knownKeys = 40, .clientSupports = true};
    out = StatsReport::render(in);
    EXPECT_FALSE(out.shadowLine);
    EXPECT_EQ(out.record["tile_cache_refs_total"], 9);
    EXPECT_EQ(out.record["tile_cache_known_keys"], 40);
}

// An empty log gives no record, while one flushed retransmission is enough for one. Rows are plain
// arrays read by position, so the name lists must match them in length and order: 11 for a frame,
// 7 for a nack.
TEST(StatsReport, SendLogRecord) {
    QuicMediaServer::SendLog log;
    EXPECT_FALSE(StatsReport::sendLogRecord(log));
    log.retransmitsFlushed = 1;
    EXPECT_TRUE(StatsReport::sendLogRecord(log));
    log.retransmitsFlushed = 0;
    log.frames.push_back({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    log.nacks.push_back({1, 2, 3, 4, 5, 6, 7});
    const auto record = StatsReport::sendLogRecord(log);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["frame_fields"].size(), 11u);
    EXPECT_EQ((*record)["frame_fields"][0], "frame_id");
    EXPECT_EQ((*record)["nack_fields"][6], "already_queued");
    EXPECT_EQ((*record)["frames"][0].size(), 11u);
    EXPECT_EQ((*record)["nacks"][0][6], 7);
    EXPECT_EQ((*record)["retransmits_flushed"], 0);
}

/// A reporter over counting sources, with fixture files for the kernel's figures.
class StatsReporterTest : public testing::Test {
protected:
    // The page-in total is pgmajfault plus pswpin, 1020 here. The zone stands at 90 °C, written in
    // thousandths of a degree, above its passive trip point of 80 °C, which the reporter gives as
    // thermal state 2.
    void SetUp() override {
        put(tmp_ / "vmstat", "pgpgin 1\npgmajfault 1000\npswpin 20\n");
        put(tmp_ / "thermal" / "thermal_zone0" / "temp", "90000\n");
        put(tmp_ / "thermal" / "thermal_zone0" / "trip_point_0_type", "passive\n");
        put(tmp_ / "thermal" / "thermal_zone0" / "trip_point_0_temp", "80000\n");
    }

    // The callbacks count their calls or keep their argument, so a test sees what a tick asked for
    // and not just what it printed. They hold this, so a reporter must be gone before the fixture;
    // the tests keep it as a local.
    StatsReporter::Sources sources() {
        StatsReporter::Sources s;
        s.stats = stats_;
        s.transport = [this] { return transport_; };
        s.mediaServer = [this]() -> std::optional<StatsReport::MediaServer> {
            ++mediaDrains_;
            return StatsReport::MediaServer{};
        };
        s.quicClient = [this] {
            ++rateDrains_;
            return StatsReport::QuicClient{};
        };
        s.totals = [this] {
            ++totalsReads_;
            return StatsReport::Totals{};
        };
        // Returns one frame row, so the log is never empty and a send_log record is due whenever
        // there is a sink to write it.
        s.drainSendLog = [this](uint64_t settleUs) {
            settleUs_ = settleUs;
            QuicMediaServer::SendLog log;
            log.frames.push_back(std::vector<uint64_t>(11, 1));
            return log;
        };
        s.thermalRoot = tmp_ / "thermal";
        s.vmstat = tmp_ / "vmstat";
        return s;
    }

    // Without metrics, write and hostWindow stay empty functions, and calling one would throw, so
    // the reporter has to test them first.
    StatsReporter::Sinks sinks(bool metrics = true) {
        StatsReporter::Sinks k;
        k.line = [this](const std::string& text) { lines_.push_back(text); };
        if (metrics) {
            k.write = [this](std::string_view kind, nlohmann::json fields) {
                written_.emplace_back(kind, std::move(fields));
            };
            k.hostWindow = [this](const std::map<std::string, StageSummary>& stages, double seconds,
                                  nlohmann::json extra) {
                EXPECT_FALSE(stages.empty());
                EXPECT_EQ(seconds, 5.0);
                windows_.push_back(std::move(extra));
            };
        }
        return k;
    }

    test::TempDir tmp_;
    std::shared_ptr<StageStats> stats_ = std::make_shared<StageStats>();
    std::optional<Transport> transport_ = Transport::quic;
    int mediaDrains_ = 0, rateDrains_ = 0, totalsReads_ = 0;
    // Stays zero when the send log was not drained.
    uint64_t settleUs_ = 0;
    std::vector<std::string> lines_;
    std::vector<std::pair<std::string, nlohmann::json>> written_;
    std::vector<nlohmann::json> windows_;
};

TEST_F(StatsReporterTest, TicksEveryFiveSecondsAndIdleTicksDoNothing) {
    auto clock = std::make_shared<test::ManualClock>();
    StatsReporter reporter(sources(), sinks(), "off", DeltaPolicy::Mode::off);
    reporter.start(clock);

    // Two periods pass without a sample. An idle tick must leave before it drains anything, or the
    // drained figures would go into no report.
    clock->advance(std::chrono::seconds(10));
    EXPECT_TRUE(lines_.empty());
    EXPECT_TRUE(written_.empty());
    EXPECT_TRUE(windows_.empty());
    EXPECT_EQ(mediaDrains_ + rateDrains_ + totalsReads_, 0);

    stats_->record("encode", 1000);
    // Ticks fall every 5 s and the clock stands at 10 s, so this stops 1 µs before the one at 15
    // s.
    clock->advance(std::chrono::microseconds(4'999'999));
    EXPECT_TRUE(lines_.empty());
    clock->advance(std::chrono::microseconds(1));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("— 5 s (QUIC) —\nencode: n=1 ")) << lines_[0];
    EXPECT_EQ(mediaDrains_, 1);
    EXPECT_EQ(rateDrains_, 1);
    EXPECT_EQ(settleUs_, 1'000'000u);
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_EQ(written_[0].first, "send_log");
    ASSERT_EQ(windows_.size(), 1u);
    EXPECT_EQ(windows_[0]["thermal_state"], 2);
    // The first report has no earlier total to subtract, so it gives 0 rather than 1020.
    EXPECT_EQ(windows_[0]["vm_pageins"], 0);
}

TEST_F(StatsReporterTest, PageinsCountFromThePreviousReport) {
    StatsReporter reporter(sources(), sinks(), "off", DeltaPolicy::Mode::off);
    // Runs one tick against the given text, an empty one standing for a missing file. The sample
    // recorded before the tick is required: an idle tick writes no window, and back() would then
    // read the previous one, or an empty vector on the first call.
    auto tickWith = [&](const std::string& vmstat) {
        if (vmstat.empty())
            fs::remove(tmp_ / "vmstat");
        else
            put(tmp_ / "vmstat", vmstat);
        stats_->record("encode", 1);
        reporter.tick();
        return windows_.back()["vm_pageins"].get<int64_t>();
    };
    // The totals are 1020, then 1125, so the second report gives 105. A missing file gives -1,
    // distinct from a real 0, and the next total, 1135, is again measured from 1125, which gives
    // 10.
    EXPECT_EQ(tickWith("pgmajfault 1000\npswpin 20\n"), 0);
    EXPECT_EQ(tickWith("pgmajfault 1100\npswpin 25\n"), 105);
    EXPECT_EQ(tickWith(""), -1);
    // The refused tick left the previous total in place.
    EXPECT_EQ(tickWith("pgmajfault 1110\npswpin 25\n"), 10);
}

// The media server is still drained, since its figures do not depend on a client. The rate figures
// and the send log are left alone, so neither an rr key nor a send_log record appears.
TEST_F(StatsReporterTest, WithoutAQuicClientNothingOfTheClientIsDrained) {
    transport_ = std::nullopt;
    StatsReporter reporter(sources(), sinks(), "off", DeltaPolicy::Mode::off);
    stats_->record("encode", 1);
    reporter.tick();
    EXPECT_EQ(mediaDrains_, 1);
    EXPECT_EQ(rateDrains_, 0);
    EXPECT_EQ(settleUs_, 0u);
    EXPECT_TRUE(written_.empty());
    ASSERT_EQ(windows_.size(), 1u);
    EXPECT_FALSE(windows_[0].contains("rr"));
    EXPECT_TRUE(lines_[0].starts_with("— 5 s (sem cliente) —"));
}

// The log is drained even with no sink for it, with the same settle time of one second, and its
// rows go nowhere.
TEST_F(StatsReporterTest, WithoutAMetricsLogTheConsoleStillPrintsAndTheSendLogIsDrained) {
    StatsReporter reporter(sources(), sinks(false), "shadow", DeltaPolicy::Mode::shadow);
    stats_->record("encode", 1);
    reporter.tick();
    EXPECT_EQ(lines_.size(), 1u);
    EXPECT_EQ(settleUs_, 1'000'000u);
    EXPECT_TRUE(written_.empty());
    EXPECT_TRUE(windows_.empty());
}

// Just the sample store and the two paths are set. Unset callbacks read as no client, no media
// server and no rendezvous, and a missing thermal folder as state 0, so a window is still written.
TEST_F(StatsReporterTest, UnsetSourcesReadAsTheirNeutralFigures) {
    StatsReporter::Sources bare;
    bare.stats = stats_;
    bare.thermalRoot = tmp_ / "no-such-folder";
    bare.vmstat = tmp_ / "vmstat";
    StatsReporter reporter(std::move(bare), sinks(), "off", DeltaPolicy::Mode::off);
    stats_->record("encode", 1);
    reporter.tick();
    ASSERT_EQ(windows_.size(), 1u);
    const nlohmann::json& r = windows_[0];
    EXPECT_EQ(r["transport"], "-");
    EXPECT_EQ(r["thermal_state"], 0);
    EXPECT_EQ(r["ltr_enabled"], false);
    EXPECT_EQ(r["mac_wifi"], nlohmann::json::object());
    EXPECT_EQ(r["input_applied_total"], 0);
    EXPECT_FALSE(r.contains("retransmitted_total"));
    EXPECT_FALSE(r.contains("rendezvous_rooms"));
    EXPECT_TRUE(r["dirty_rect_max_x"].is_number_float());
}

} // namespace
} // namespace vx
