// Every decoder of the fuzz table, fed a bounded number of mutations of its seeds: a short,
// reproducible fuzzing run under the sanitizers of the normal build. The libFuzzer programs
// (scripts/fuzz) search far longer; this keeps each change honest in the meantime.
// Each target gets 2000 mutations or 300 ms, whichever ends first, so that the sweep stays within
// a few seconds on a slow machine; VX_FUZZ_ITERATIONS=N runs exactly N mutations per target.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "fuzz/VXFuzzTargets.h"

namespace vx::fuzz {

// A target as the tests' values print: its name, not its address, so that the names ctest
// gives the sweep's tests stay the same from build to build.
void PrintTo(const Target* target, std::ostream* os) {
    *os << target->name;
}

namespace {

struct Budget {
    int iterations = 2000;
    std::optional<std::chrono::milliseconds> time = std::chrono::milliseconds(300);
};

Budget budget() {
    if (const char* v = std::getenv("VX_FUZZ_ITERATIONS"))
        return {std::max(0, std::atoi(v)), std::nullopt};
    return {};
}

// A fixed seed per target, so that a failure repeats.
uint64_t seedOf(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325;
    for (char c : name)
        h = (h ^ uint8_t(c)) * 0x100000001b3;
    return h;
}

// One to four of the usual byte-level mutations; splicing borrows from the other seeds.
Bytes mutate(Bytes d, const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
    static constexpr uint64_t interesting[] = {
        0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 16, 20, 40, 255, 256};
    auto pos = [&](size_t n) { return n == 0 ? 0 : size_t(rng() % n); };
    const int rounds = 1 + int(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 9) {
        case 0:
            if (!d.empty()) d[pos(d.size())] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:
            if (!d.empty()) d[pos(d.size())] = uint8_t(rng());
            break;
        case 2:
            if (!d.empty()) d[pos(d.size())] = uint8_t(interesting[rng() % std::size(interesting)]);
            break;
        case 3: {
            const size_t at = pos(d.size() + 1), n = 1 + rng() % 8;
            for (size_t i = 0; i < n; ++i)
                d.insert(d.begin() + std::ptrdiff_t(at), uint8_t(rng()));
            break;
        }
        case 4:
            if (!d.empty()) {
                const size_t at = pos(d.size()), n = std::min<size_t>(1 + rng() % 8, d.size() - at);
                d.erase(d.begin() + std::ptrdiff_t(at), d.begin() + std::ptrdiff_t(at + n));
            }
            break;
        case 5:
            d.resize(pos(d.size() + 1));
            break;
        case 6:
            if (!d.empty()) {
                const size_t from = pos(d.size());
                const size_t n = std::min<size_t>(1 + rng() % 16, d.size() - from);
                const Bytes chunk(d.begin() + std::ptrdiff_t(from),
                                  d.begin() + std::ptrdiff_t(from + n));
                d.insert(d.begin() + std::ptrdiff_t(pos(d.size() + 1)), chunk.begin(), chunk.end());
            }
            break;
        case 7: {
            const Bytes& other = seeds[rng() % seeds.size()];
            d.resize(pos(d.size() + 1));
            const size_t from = pos(other.size() + 1);
            d.insert(d.end(), other.begin() + std::ptrdiff_t(from), other.end());
            break;
        }
        default:
            if (d.size() >= 4) {
                const uint64_t v = interesting[rng() % std::size(interesting)];
                const size_t width = rng() % 2 ? 2 : 4, at = pos(d.size() - width + 1);
                for (size_t i = 0; i < width; ++i)
                    d[at + i] = uint8_t(v >> (8 * (rng() % 2 ? i : width - 1 - i)));
            }
        }
    }
    return d;
}

class FuzzSweep : public ::testing::TestWithParam<const Target*> {};

TEST_P(FuzzSweep, AcceptsItsSeedsAndSurvivesTheirMutations) {
    const Target& t = *GetParam();
    const std::vector<Bytes> seeds = t.seeds();
    ASSERT_FALSE(seeds.empty());
    for (size_t i = 0; i < seeds.size(); ++i)
        EXPECT_TRUE(t.run(seeds[i])) << "seed " << i << " is not accepted";
    std::mt19937_64 rng(seedOf(t.name));
    const Budget b = budget();
    const auto start = std::chrono::steady_clock::now();
    int done = 0;
    for (; done < b.iterations; ++done) {
        if (b.time && done % 16 == 0 && std::chrono::steady_clock::now() - start > *b.time) break;
        t.run(mutate(seeds[rng() % seeds.size()], seeds, rng));
    }
    RecordProperty("mutations", done);
    // Inputs no seed resembles.
    for (size_t n : {0, 1, 2, 3, 7, 20, 64, 300}) {
        Bytes noise(n);
        for (auto& b : noise)
            b = uint8_t(rng());
        t.run(noise);
        t.run(Bytes(n, 0));
        t.run(Bytes(n, 0xFF));
    }
}

std::vector<const Target*> all() {
    std::vector<const Target*> out;
    for (const Target& t : targets())
        out.push_back(&t);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Decoders, FuzzSweep, ::testing::ValuesIn(all()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(FuzzTable, NamesAreUniqueAndFindable) {
    for (const Target& t : targets()) {
        EXPECT_EQ(find(t.name), &t) << t.name;
        EXPECT_TRUE(!t.name.empty() &&
                    t.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") ==
                        std::string_view::npos)
            << t.name; // the build derives program names from them
    }
    EXPECT_EQ(find("no_such_decoder"), nullptr);
}

} // namespace
} // namespace vx::fuzz
