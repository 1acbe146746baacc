/*
 * Condenses trace records into a link profile, converts profiles to and from JSON, and replays
 * them. fromRecords and fromJSON build a VXLinkProfile, with times counted from the first kept
 * record in the former; problem holds the rules a replay depends on. VXLinkReplay::create applies
 * them once, after which deliver reads loss, outages and delay from the profile for each packet.
 */
#include "VXProtocol/VXLinkProfile.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vx {

namespace {

// Stops at the maximum, since a wrapped sum would turn a far limit into an early one.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

std::string tooManySlots(uint64_t slots) {
    return fmt::format("perfil com {} intervalos, acima do limite de {}", slots,
                       VXLinkProfile::maxSlots);
}

} // namespace

std::expected<VXLinkProfile, std::string>
VXLinkProfile::fromRecords(const std::vector<VXTraceRecord>& records, uint64_t gapUs,
                           uint64_t slotUs) {
    if (slotUs == 0) return std::unexpected(std::string("slot_us tem de ser maior que 0"));

    // The times the trace kept, in order; the slot count is known only once the last is seen,
    // and must be checked before anything is allocated per slot.
    std::vector<const VXTraceRecord*> kept;
    kept.reserve(records.size());
    // Each time is compared with the last kept one, not the last read: times 5, 3, 4, 7 keep 5 and
    // 7. Later subtractions of t0 therefore cannot go below zero.
    for (const auto& r : records)
        if (kept.empty() || r.t >= kept.back()->t) kept.push_back(&r);

    VXLinkProfile p;
    p.slot_us = slotUs;
    const uint64_t t0 = kept.empty() ? 0 : kept.front()->t;
    p.duration_us = kept.empty() ? 0 : kept.back()->t - t0;
    // The last record needs a slot of its own when it falls on a boundary: a duration of 2,000,000
    // with slots of 1,000,000 gives 2 here and 3 slots, index 2 holding that record. An empty
    // trace still gets one slot.
    const uint64_t slotsMinusOne = p.duration_us / slotUs;
    if (slotsMinusOne >= maxSlots) return std::unexpected(tooManySlots(slotsMinusOne + 1));
    const size_t slots = static_cast<size_t>(slotsMinusOne) + 1;

    std::vector<uint64_t> packets(slots, 0);
    std::vector<uint64_t> lost(slots, 0);
    std::vector<uint64_t> packetTimes;
    std::vector<uint64_t> troubleTimes;
    for (const VXTraceRecord* r : kept) {
        const uint64_t rel = r->t - t0;
        const size_t slot = static_cast<size_t>(rel / slotUs);
        if (r->e.is<VXTraceEvent::Packet>()) {
            ++packets[slot];
            packetTimes.push_back(rel);
        } else if (const auto* l = r->e.as<VXTraceEvent::Lost>()) {
            // Losses count in the slot where they were reported, which may be later than the slot
            // in which the packets went missing.
            lost[slot] += l->count;
            troubleTimes.push_back(rel);
        } else if (r->e.is<VXTraceEvent::Nack>() || r->e.is<VXTraceEvent::RecoveryReq>()) {
            troubleTimes.push_back(rel);
        } else if (const auto* s = r->e.as<VXTraceEvent::Rtt>()) {
            p.rtt.emplace_back(rel, s->us);
        }
    }

    // Both lists are in time order, so the first trouble at or after a decides.
    for (size_t i = 1; i < packetTimes.size(); ++i) {
        const uint64_t a = packetTimes[i - 1];
        const uint64_t b = packetTimes[i];
        // A long silence alone may be an idle sender, so it becomes an outage only if trouble was
        // recorded between a and gapUs after b. With a gap of 500,000 and packets at 1,000,000 and
        // 1,800,000, a Nack at 2,200,000 qualifies because the limit is 2,300,000.
        if (b - a < gapUs) continue;
        auto x = std::lower_bound(troubleTimes.begin(), troubleTimes.end(), a);
        if (x != troubleTimes.end() && *x <= saturatingAdd(b, gapUs)) p.outages.emplace_back(a, b);
    }

    p.loss_permille.resize(slots);
    for (size_t i = 0; i < slots; ++i) {
        const uint64_t all = lost[i] + packets[i];
        // Rounded down: 3 lost and 9 received give 3000 / 12 = 250. A slot without traffic counts
        // as lossless, which also avoids dividing by 0.
        p.loss_permille[i] = all == 0 ? 0 : static_cast<uint32_t>(lost[i] * 1000 / all);
    }
    return p;
}

// Scans for the first sample later than t and uses the one before it. Ahead of the first sample
// that first one is used, and past the end the last one. The scan relies on rtt being in time
// order.
uint64_t VXLinkProfile::oneWayUs(uint64_t t) const {
    if (rtt.empty()) return 0;
    size_t use = rtt.size() - 1;
    for (size_t i = 0; i < rtt.size(); ++i) {
        if (rtt[i].first > t) {
            use = i == 0 ? 0 : i - 1;
            break;
        }
    }
    return rtt[use].second / 2;
}

// Shared by fromJSON and VXLinkReplay::create, so a profile filled in by hand meets the same
// rules. A slot_us of 0 must be caught here because deliver divides by it. An outage with equal
// ends passes and delays nothing.
std::optional<std::string> VXLinkProfile::problem() const {
    if (v != 1) return fmt::format("versão de perfil {} não suportada", v);
    if (slot_us == 0) return std::string("slot_us tem de ser maior que 0");
    if (loss_permille.size() > maxSlots) return tooManySlots(loss_permille.size());
    for (auto [start, end] : outages)
        if (end < start)
            return fmt::format("interrupção [{}, {}] termina antes de começar", start, end);
    for (uint32_t loss : loss_permille)
        if (loss > 1000) return fmt::format("perda de {} por mil acima de 1000", loss);
    return std::nullopt;
}

std::string VXLinkProfile::json() const {
    // Key names must match those fromJSON looks up, which requires all six to be present.
    nlohmann::json j = {
        {"v", v},
        {"duration_us", duration_us},
        {"slot_us", slot_us},
        {"outages", nlohmann::json::array()},
        {"loss_permille", loss_permille},
        {"rtt", nlohmann::json::array()},
    };
    for (auto [a, b] : outages)
        j["outages"].push_back({a, b});
    for (auto [a, b] : rtt)
        j["rtt"].push_back({a, b});
    return j.dump();
}

std::expected<VXLinkProfile, std::string> VXLinkProfile::fromJSON(std::string_view text) {
    using nlohmann::json;
    // With exceptions off, a syntax error yields a discarded value, reported below like any other
    // text that is not an object.
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected(std::string("perfil não é um objeto JSON"));

    auto field = [&](const char* key) -> const json* {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    };
    auto unsignedField = [&](const char* key, uint64_t max) -> std::optional<uint64_t> {
        const json* f = field(key);
        // Negative numbers and fractions are refused here, even 1.0, so get cannot convert them
        // silently.
        if (!f || !f->is_number_unsigned()) return std::nullopt;
        const auto n = f->get<uint64_t>();
        if (n > max) return std::nullopt;
        return n;
    };
    auto pairs = [&](const char* key) -> std::optional<std::vector<std::pair<uint64_t, uint64_t>>> {
        const json* f = field(key);
        if (!f || !f->is_array()) return std::nullopt;
        std::vector<std::pair<uint64_t, uint64_t>> out;
        out.reserve(f->size());
        for (const auto& entry : *f) {
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() ||
                !entry[1].is_number_unsigned())
                return std::nullopt;
            out.emplace_back(entry[0].get<uint64_t>(), entry[1].get<uint64_t>());
        }
        return out;
    };
    auto bad = [](const char* key) {
        return std::unexpected(fmt::format("perfil: \"{}\" ausente ou inválido", key));
    };

    VXLinkProfile p;
    auto version = unsignedField("v", std::numeric_limits<uint32_t>::max());
    if (!version) return bad("v");
    p.v = static_cast<uint32_t>(*version);
    auto duration = unsignedField("duration_us", std::numeric_limits<uint64_t>::max());
    if (!duration) return bad("duration_us");
    p.duration_us = *duration;
    auto slot = unsignedField("slot_us", std::numeric_limits<uint64_t>::max());
    if (!slot) return bad("slot_us");
    p.slot_us = *slot;
    auto outages = pairs("outages");
    if (!outages) return bad("outages");
    p.outages = std::move(*outages);
    auto rtt = pairs("rtt");
    if (!rtt) return bad("rtt");
    p.rtt = std::move(*rtt);
    const json* loss = field("loss_permille");
    if (!loss || !loss->is_array()) return bad("loss_permille");
    p.loss_permille.reserve(std::min<size_t>(loss->size(), maxSlots + 1));
    for (const auto& entry : *loss) {
        // The limit is tested on the full 64 bits before narrowing; 4294967296 would otherwise
        // become a loss of 0.
        if (!entry.is_number_unsigned() || entry.get<uint64_t>() > 1000)
            return bad("loss_permille");
        p.loss_permille.push_back(static_cast<uint32_t>(entry.get<uint64_t>()));
    }
    if (auto why = p.problem()) return std::unexpected(*why);
    return p;
}

// The constructor is private, so a replay made from a profile has passed problem before deliver
// uses it.
std::expected<VXLinkReplay, std::string> VXLinkReplay::create(VXLinkProfile profile,
                                                              uint64_t seed) {
    if (auto why = profile.problem()) return std::unexpected(*why);
    return VXLinkReplay(std::move(profile), seed);
}

std::optional<uint64_t> VXLinkReplay::deliver(uint64_t atUs) {
    // The profile repeats after its duration: with 10,000,000, a packet sent at 12,500,000 is
    // treated as one at 2,500,000. A duration of 0 stays at time 0.
    const uint64_t a = profile_.duration_us == 0 ? 0 : atUs % profile_.duration_us;
    // Drawn before any decision, so the random sequence depends on the number of calls and not on
    // their outcomes.
    const uint64_t r = rng_.next();
    const uint64_t slot = a / profile_.slot_us;
    // A loss of 250 drops remainders 0 to 249; 0 drops nothing and 1000 everything. Times past the
    // last slot have no loss.
    if (slot < profile_.loss_permille.size() && r % 1000 < profile_.loss_permille[slot])
        return std::nullopt;
    uint64_t wait = 0;
    for (auto [start, end] : profile_.outages) {
        // The end is exclusive, and the first matching outage decides. In an outage from 1,000,000
        // to 1,800,000, a packet at 1,200,000 waits 600,000 and then takes the one-way time.
        if (start <= a && a < end) {
            wait = end - a;
            break;
        }
    }
    return wait + profile_.oneWayUs(a);
}

} // namespace vx
