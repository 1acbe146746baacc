/*
 * Turns recorded traces into link profiles and replays those profiles as seeded per-packet
 * verdicts, either a delay or a loss. The small tests pin the rules for slots, outages, round-trip
 * samples and JSON decoding. The large ones close the loop: a simulated stream runs over a
 * replayed link, its trace files are parsed and built into a profile, and that profile is compared
 * with the one it came from. The loss figures are also worked out a second time by jq from the
 * same file.
 */
#include "VXProtocol/VXLinkProfile.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "VXProtocol/VXSessionTraceWriter.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using E = VXTraceEvent;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// A failed build is reported with its error and yields an empty profile, so the checks in the
// calling test still run.
VXLinkProfile build(const std::vector<VXTraceRecord>& records, uint64_t gapUs, uint64_t slotUs) {
    auto p = VXLinkProfile::fromRecords(records, gapUs, slotUs);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : VXLinkProfile{};
}

VXLinkReplay replay(VXLinkProfile p, uint64_t seed) {
    auto r = VXLinkReplay::create(std::move(p), seed);
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
}

TEST(VXSplitMix64, SeedZeroGivesThePublishedSequence) {
    VXSplitMix64 rng(0);
    // Zero is a usable seed: SplitMix64 adds a constant to its state before mixing, so even the
    // first output is not zero.
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ULL);
}

TEST(VXLinkProfile, RecordsGoingBackInTimeAreDropped) {
    // Each time is compared with the last one kept: 40 is behind 50 and goes, 60 stays, and the
    // duration is 60 - 0.
    auto p = build({{0, E::Queue{1}}, {50, E::Queue{1}}, {40, E::Packet{}}, {60, E::Queue{1}}}, 10,
                   1000);
    EXPECT_EQ(p.duration_us, 60u);
    EXPECT_EQ(p.loss_permille, std::vector<uint32_t>{0}); // the packet at 40 was dropped
    // An empty trace still has one slot, with no loss in it.
    EXPECT_EQ(build({}, 10, 1000), (VXLinkProfile{1, 0, 1000, {}, {0}, {}}));
}

TEST(VXLinkProfile, LossPerSlot) {
    // Slot 1 holds one packet and one lost, so 1 * 1000 / (1 + 1) = 500. The loss counts in the
    // slot where it was noticed.
    auto p = build({{0, E::Packet{}}, {1500, E::Packet{}}, {1600, E::Lost{1, 1}}}, 10'000, 1000);
    EXPECT_EQ(p.loss_permille, (std::vector<uint32_t>{0, 500}));
    EXPECT_EQ(p.slot_us, 1000u);
    EXPECT_EQ(p.v, 1u);
}

TEST(VXLinkProfile, AQuietGapIsAnOutageOnlyWithTroubleInIt) {
    struct Case {
        std::optional<VXTraceRecord> trouble;
        Pairs outages;
    };
    // The packets at 0 and 300'000 leave a gap above the 200'000 limit. Trouble counts from the
    // start of the gap until one limit after its end, here up to 500'000, so a nack at 600'000
    // comes too late. A keyframe is not trouble at all.
    const Case cases[] = {
        {VXTraceRecord(450'000, E::Nack{1, 1}), {{0, 300'000}}},
        {VXTraceRecord(500'000, E::RecoveryReq{1}), {{0, 300'000}}}, // b + gap, inclusive
        {VXTraceRecord(200'000, E::Lost{1, 2}), {{0, 300'000}}},
        {VXTraceRecord(600'000, E::Nack{1, 1}), {}},
        {VXTraceRecord(450'000, E::Keyframe{1}), {}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        std::vector<VXTraceRecord> records{{0, E::Packet{}}, {300'000, E::Packet{}}};
        if (c.trouble) records.push_back(*c.trouble);
        // The trouble was added last, and one at 200'000 would be dropped as going back in time
        // after the packet at 300'000.
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return a.t < b.t; });
        EXPECT_EQ(build(records, 200'000, 100'000).outages, c.outages)
            << (c.trouble ? c.trouble->line() : "no trouble");
    }
}

TEST(VXLinkProfile, RefusesATraceSpanningTooManySlots) {
    // Times straight from a file: a slot count from them must not size an allocation.
    auto huge =
        VXLinkProfile::fromRecords({{0, E::Packet{}}, {1ULL << 63, E::Packet{}}}, 1000, 1000);
    ASSERT_FALSE(huge);
    EXPECT_FALSE(huge.error().empty());
    // With slots of 1 the count would be UINT64_MAX + 1, which wraps to 0 and would slip under a
    // limit tested after the addition.
    EXPECT_FALSE(VXLinkProfile::fromRecords({{0, E::Packet{}}, {UINT64_MAX, E::Packet{}}}, 1, 1));
    EXPECT_FALSE(VXLinkProfile::fromRecords({{0, E::Packet{}}}, 1000, 0));
    // The slot count is the span divided by the slot size, plus one: a last packet at (maxSlots -
    // 1) * 10 fills exactly maxSlots slots, and one slot later is too many.
    EXPECT_TRUE(VXLinkProfile::fromRecords(
        {{0, E::Packet{}}, {(VXLinkProfile::maxSlots - 1) * 10, E::Packet{}}}, 1, 10));
    EXPECT_FALSE(VXLinkProfile::fromRecords(
        {{0, E::Packet{}}, {VXLinkProfile::maxSlots * 10, E::Packet{}}}, 1, 10));
}

TEST(VXLinkProfile, OneWayIsHalfTheLatestRttSample) {
    // A sample holds from its own time until the next, and the first also covers the time before
    // it. Halving rounds down, so 81 gives 40.
    VXLinkProfile p{1, 0, 1000, {}, {}, {{100, 40}, {200, 60}, {300, 81}}};
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 20},   {100, 20}, {199, 20},
                                                   {200, 30}, {300, 40}, {5000, 40}};
    for (auto [t, oneWay] : cases)
        EXPECT_EQ(p.oneWayUs(t), oneWay) << t;
    EXPECT_EQ(VXLinkProfile{}.oneWayUs(5), 0u);
}

TEST(VXLinkProfile, JSONRoundTripsWithAllSixKeys) {
    VXLinkProfile p{1, 5000, 1000, {{10, 20}, {30, 40}}, {0, 1000, 7}, {{0, 900}, {1, 800}}};
    const std::string text = p.json();
    EXPECT_EQ(VXLinkProfile::fromJSON(text), p);
    // A round trip alone would still pass if a key were renamed in both writing and reading, so
    // the names are checked too.
    for (auto key :
         {"\"v\"", "\"duration_us\"", "\"slot_us\"", "\"outages\"", "\"loss_permille\"", "\"rtt\""})
        EXPECT_NE(text.find(key), std::string::npos) << key;
}

TEST(VXLinkProfile, DecodingRefusesWhatCannotBeReplayed) {
    const std::string good =
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[[1,2]],"loss_permille":[0],"rtt":[[0,1]]})";
    // The refused texts below are variations on this one, so it must decode, or their failure
    // would prove nothing.
    ASSERT_TRUE(VXLinkProfile::fromJSON(good));
    const std::string cases[] = {
        "",
        "[]",
        "{",
        good.substr(0, good.size() - 1),
        R"({"v":2,"duration_us":5,"slot_us":1,"outages":[],"loss_permille":[],"rtt":[]})",
        R"({"v":1,"duration_us":5,"slot_us":0,"outages":[],"loss_permille":[],"rtt":[]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[[1]],"loss_permille":[],"rtt":[]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[[1,2,3]],"loss_permille":[],"rtt":[]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[[3,2]],"loss_permille":[],"rtt":[]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[[-1,2]],"loss_permille":[],"rtt":[]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[],"loss_permille":[],"rtt":[[1.5,2]]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[],"loss_permille":[],"rtt":[["1",2]]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[],"loss_permille":[1001],"rtt":[]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":[],"loss_permille":[0.5],"rtt":[]})",
        R"({"v":1,"duration_us":-5,"slot_us":1,"outages":[],"loss_permille":[],"rtt":[]})",
        R"({"v":1,"slot_us":1,"outages":[],"loss_permille":[],"rtt":[]})",
        R"({"v":1,"duration_us":5,"slot_us":1,"outages":{},"loss_permille":[],"rtt":[]})",
        R"({"v":4294967297,"duration_us":5,"slot_us":1,"outages":[],"loss_permille":[],"rtt":[]})",
    };
    // Besides broken syntax, the cases cover pairs of the wrong length, an outage ending before it
    // starts, loss above 1000, and negative, fractional or missing numbers. The version 4294967297
    // is 2^32 + 1, which would pass as 1 if cut to 32 bits before the check.
    for (const auto& text : cases) {
        auto p = VXLinkProfile::fromJSON(text);
        EXPECT_FALSE(p) << text;
        if (!p) {
            EXPECT_FALSE(p.error().empty());
        }
    }
    // A deeply nested document is refused, not a stack overflow.
    EXPECT_FALSE(VXLinkProfile::fromJSON(std::string(100'000, '[') + std::string(100'000, ']')));
    // Nor can a hand-made profile that decoding would refuse be replayed.
    EXPECT_FALSE(VXLinkReplay::create(VXLinkProfile{1, 10, 0, {}, {}, {}}, 0));
}

TEST(VXLinkReplay, TheProfileRepeats) {
    VXLinkProfile p{1, 1000, 100, {{400, 700}}, {}, {}};
    auto a = replay(p, 9);
    auto b = replay(p, 9);
    EXPECT_EQ(a.deliver(1500), b.deliver(500));
    EXPECT_EQ(a.deliver(1500), 200u); // inside the outage, 200 us before its end
    // A profile of duration 0 cannot be repeated by a remainder, so every time counts as time 0:
    // 50 to the end of the outage plus half of 30.
    VXLinkProfile still{1, 0, 100, {{0, 50}}, {}, {{0, 30}}};
    auto c = replay(still, 1);
    for (uint64_t t : {0ULL, 10ULL, 999'999ULL})
        EXPECT_EQ(c.deliver(t), 50u + 15u) << t;
}

TEST(VXLinkReplay, SameProfileAndSeedGiveTheSameOutcomes) {
    // Only the slots with 300 and 500 leave anything to chance, and it is there that seed 43 must
    // part from seed 42. The loop covers the profile twice.
    VXLinkProfile p{1, 10'000, 1000, {{2000, 3000}}, {300, 0, 1000, 500}, {{0, 80}, {5000, 40}}};
    auto a = replay(p, 42);
    auto b = replay(p, 42);
    auto other = replay(p, 43);
    std::vector<std::optional<uint64_t>> va, vb, vo;
    for (uint64_t t = 0; t < 20'000; t += 7) {
        va.push_back(a.deliver(t));
        vb.push_back(b.deliver(t));
        vo.push_back(other.deliver(t));
    }
    EXPECT_EQ(va, vb);
    EXPECT_NE(va, vo);
}

TEST(VXLinkReplay, LossOfAThousandDropsAllAndZeroNone) {
    VXLinkProfile p{1, 2000, 1000, {}, {1000, 0}, {}};
    auto r = replay(p, 5);
    for (uint64_t t = 0; t < 1000; t += 10)
        EXPECT_EQ(r.deliver(t), std::nullopt) << t;
    for (uint64_t t = 1000; t < 2000; t += 10)
        EXPECT_EQ(r.deliver(t), 0u) << t;
    // A slot past the list loses nothing.
    VXLinkProfile shortList{1, 5000, 1000, {}, {1000}, {}};
    EXPECT_EQ(replay(shortList, 5).deliver(3500), 0u);
}

TEST(VXLinkReplay, InsideAnOutageWaitsForItsEndPlusHalfTheRtt) {
    // The outage includes its start but not its end, so a packet at 3000 has only the link delay.
    // The round trip is the one in force at sending: at 2000 it is 100, although 300 applies by
    // the time the outage ends.
    VXLinkProfile p{1, 10'000, 1000, {{2000, 3000}}, {}, {{0, 100}, {2500, 300}}};
    auto r = replay(p, 0);
    EXPECT_EQ(r.deliver(2000), 1000u + 50u);
    EXPECT_EQ(r.deliver(2600), 400u + 150u);
    EXPECT_EQ(r.deliver(3000), 150u);
    EXPECT_EQ(replay(VXLinkProfile{1, 10'000, 1000, {}, {}, {}}, 0).deliver(10), 0u);
}

// A media stream over a replayed link, on a manual clock: the sender sends a packet every 5 ms;
// the replay drops or delays each; the receiver records what arrived, what it found missing
// when a later packet came, a recovery request after a stall, and a round-trip sample every
// half second, through a trace writer into real files.
struct Session {
    static constexpr uint64_t intervalUs = 5000;
    static constexpr uint64_t stallUs = 100'000;

    std::vector<VXTraceRecord> run(VXLinkReplay& link, const std::filesystem::path& dir,
                                   uint64_t durationUs, std::vector<bool>* verdicts = nullptr) {
        // The clock must not start at 0, because a lastArrival of 0 means that nothing has arrived
        // yet. The link gets times relative to t0, so its profile starts with the run.
        test::ManualClock clock(1'000'000);
        const uint64_t t0 = clock.nowUs();
        auto writer = VXSessionTraceWriter::create(dir, VXTraceSide::client, 1, {1 << 22, 1 << 24});
        EXPECT_TRUE(writer);
        uint64_t nextSeq = 0;
        uint64_t expected = 0;
        uint64_t lastArrival = 0;
        auto record = [&](VXTraceEvent e) { EXPECT_TRUE(writer->write({clock.nowUs(), e})); };
        auto arrive = [&](uint64_t seq) {
            const uint64_t now = clock.nowUs();
            if (lastArrival != 0 && now - lastArrival >= stallUs) record(E::RecoveryReq{seq});
            // A jump ahead means that the numbers between are missing: with 5 expected, an
            // arriving 8 records 3 lost from 5 on. A late packet with a lower number is recorded
            // but does not move expected back.
            if (seq > expected) record(E::Lost{expected, static_cast<uint16_t>(seq - expected)});
            if (seq >= expected) expected = seq + 1;
            record(E::Packet{seq, 0, 1200});
            lastArrival = now;
        };
        auto send = [&] {
            // The number is used up even if the link drops the packet; the gap it leaves is how
            // the receiver notices the loss.
            const uint64_t seq = nextSeq++;
            auto delay = link.deliver(clock.nowUs() - t0);
            if (verdicts) verdicts->push_back(delay.has_value());
            if (delay)
                clock.after(std::chrono::microseconds(*delay), [&arrive, seq] { arrive(seq); });
        };
        clock.every(500ms, [&] { record(E::Rtt{20'000}); });
        // Sends the first packet at link time 0, ahead of the repeating timer. The clock is
        // manual, so the stream only moves on inside advance.
        send();
        clock.every(std::chrono::microseconds(intervalUs), send);
        clock.advance(std::chrono::microseconds(durationUs));

        std::vector<VXTraceRecord> out;
        // The writer is still open here, so this relies on each written record having reached its
        // file. No rejected lines means that none was cut short.
        for (const auto& f : VXSessionTraceWriter::traceFiles(dir)) {
            std::ifstream in(f.url, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            auto parsed = VXTraceRecord::parseTrace(text.str());
            EXPECT_EQ(parsed.rejected, 0);
            out.insert(out.end(), parsed.records.begin(), parsed.records.end());
        }
        return out;
    }
};

// Gives the lost share of all packets accounted for, so 3 lost beside 97 received is 0.03. Packets
// dropped after the last arrival do not show, as a loss is recorded only when a later packet
// comes.
double lossOverRun(const std::vector<VXTraceRecord>& records) {
    double lost = 0, packets = 0;
    for (const auto& r : records) {
        if (r.e.is<E::Packet>()) ++packets;
        if (auto* l = r.e.as<E::Lost>()) lost += l->count;
    }
    return lost / (lost + packets);
}

TEST(VXLinkReplay, ARecordedProfileReproducesTheLinkItWasRecordedOn) {
    constexpr uint64_t slotUs = 100'000;
    constexpr uint64_t gapUs = 200'000;
    // Shorter than the 10 s profile, so the hand-made outage occurs once. At 400 ms it is above
    // both gapUs and the stall limit, so it gets the recovery request that marks it as an outage.
    constexpr uint64_t runUs = 9'000'000;
    // 3 % loss everywhere, a 400 ms outage at 2 s, 20 ms round trips.
    VXLinkProfile hand{1,
                       10'000'000,
                       slotUs,
                       {{2'000'000, 2'400'000}},
                       std::vector<uint32_t>(100, 30),
                       {{0, 20'000}}};

    test::TempDir tmp;
    auto link = replay(hand, 7);
    auto recorded = Session().run(link, tmp / "first", runUs);
    EXPECT_NEAR(lossOverRun(recorded), 0.03, 0.01);
    auto profile = build(recorded, gapUs, slotUs);
    ASSERT_EQ(profile.outages.size(), 1u);
    // The first arrival is 10 ms after the first send: outage times shift by the one-way delay.
    EXPECT_NEAR(double(profile.outages[0].first), 2'000'000.0 - 10'000, double(slotUs));
    // The end does not shift: held packets arrive at 2'410'000, and the trace starts with the
    // first arrival at about 10'000.
    EXPECT_NEAR(double(profile.outages[0].second), 2'400'000.0, double(slotUs));
    EXPECT_EQ(profile.oneWayUs(1'000'000), 10'000u);

    // The recorded profile, through JSON as a tool would keep it, replayed twice with one seed:
    // the same verdicts, and a session on it shows the same loss and the same outage again.
    auto kept = VXLinkProfile::fromJSON(profile.json());
    ASSERT_TRUE(kept) << kept.error();
    auto first = replay(*kept, 11);
    auto second = replay(*kept, 11);
    std::vector<bool> v1, v2;
    // Each session needs a directory of its own, because run reads back every trace file it finds
    // there.
    auto again = Session().run(first, tmp / "second", runUs, &v1);
    Session().run(second, tmp / "third", runUs, &v2);
    EXPECT_EQ(v1, v2);
    EXPECT_NEAR(lossOverRun(again), 0.03, 0.01);
    auto replayed = build(again, gapUs, slotUs);
    ASSERT_EQ(replayed.outages.size(), 1u);
    EXPECT_NEAR(double(replayed.outages[0].first), double(profile.outages[0].first),
                double(slotUs));
    EXPECT_NEAR(double(replayed.outages[0].second), double(profile.outages[0].second),
                double(slotUs));
    // A recovery request follows the outage.
    const uint64_t t0 = again.front().t;
    bool requested = false;
    for (const auto& r : again)
        if (r.e.is<E::RecoveryReq>() && r.t - t0 >= replayed.outages[0].second &&
            r.t - t0 <= replayed.outages[0].second + slotUs)
            requested = true;
    EXPECT_TRUE(requested);
}

TEST(VXLinkProfile, LossPerSlotMatchesJqOnTheSameFile) {
    if (!test::haveProgram("jq")) GTEST_SKIP() << "jq is not installed";
    VXLinkProfile hand{1,
                       3'000'000,
                       100'000,
                       {{1'000'000, 1'300'000}},
                       std::vector<uint32_t>(30, 80),
                       {{0, 20'000}}};
    test::TempDir tmp;
    auto link = replay(hand, 3);
    // The returned records are not used: the file is read again below, so that jq and the profile
    // work from the same bytes.
    Session().run(link, tmp.path(), 3'000'000);
    auto files = VXSessionTraceWriter::traceFiles(tmp.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0].url, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto profile = build(VXTraceRecord::parseTrace(text.str()).records, 200'000, 100'000);

    // The first reduce drops records that go back in time, as the profile does, and the second
    // adds up packets and losses per slot. Both sides must round down and give 0 for a slot
    // without either, or the texts will differ.
    const std::string program = R"(
      reduce .[] as $r ({kept: [], last: null};
        if .last == null or $r.t >= .last then .kept += [$r] | .last = $r.t else . end)
      | .kept | (.[0].t) as $t0 | (((.[-1].t - $t0) / $slot | floor) + 1) as $n
      | reduce .[] as $r ({p: [range($n) | 0], l: [range($n) | 0]};
          ((($r.t - $t0) / $slot) | floor) as $s
          | if $r.e.k == "packet" then .p[$s] += 1
            elif $r.e.k == "lost" then .l[$s] += $r.e.count else . end)
      | [range($n) as $i | if .l[$i] + .p[$i] == 0 then 0
                           else (.l[$i] * 1000 / (.l[$i] + .p[$i]) | floor) end])";
    // The -s option gathers the records into the one array the program expects, and slot must
    // equal the slot size given to build above.
    auto result = test::run("jq -s -c --argjson slot 100000 " + test::shellQuote(program) + " " +
                            test::shellQuote(files[0].url.string()));
    ASSERT_EQ(result.status, 0);
    std::string ours = "[";
    for (size_t i = 0; i < profile.loss_permille.size(); ++i)
        ours += (i ? "," : "") + std::to_string(profile.loss_permille[i]);
    ours += "]\n";
    EXPECT_EQ(result.out, ours);
    // Without any loss both sides would print only zeros and agree without testing the division.
    EXPECT_NE(ours.find_first_not_of("[0,]\n"), std::string::npos); // some slot lost something
}

} // namespace
} // namespace vx
