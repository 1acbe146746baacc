#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VXMedia/AudioJitterBuffer.h"

namespace vx {
namespace {

// Packets of 2 frames of 2 channels. Every sample of a packet holds a tag of its number, so
// what plays shows which packet it came from; silence is 0, which no tag is.
constexpr int kChannels = 2, kFrames = 2, kSamples = kChannels * kFrames;
constexpr uint64_t kMaxAge = 200'000;
constexpr int64_t kSilence = -1, kMixed = -2;

// Floats hold whole numbers exactly only up to 2^24.
int64_t id(uint32_t seq) {
    return seq % 1'000'000;
}
std::vector<float> packet(uint32_t seq) {
    return std::vector<float>(kSamples, float(id(seq)) + 0.5f);
}

AudioJitterBuffer makeBuffer(int target = 3, int max = 12) {
    return AudioJitterBuffer(kChannels, kFrames, target, max, kMaxAge);
}

// Pulls one packet's worth and says which packet played.
int64_t pullOne(AudioJitterBuffer& buffer) {
    std::vector<float> out(kSamples, -7.0f);
    buffer.pull(out);
    for (float s : out)
        if (s != out[0]) return kMixed;
    return out[0] == 0 ? kSilence : int64_t(out[0] - 0.5f);
}

using Played = std::vector<int64_t>;

Played pullMany(AudioJitterBuffer& buffer, int n) {
    Played played;
    for (int i = 0; i < n; ++i)
        played.push_back(pullOne(buffer));
    return played;
}

using Stats = AudioJitterBuffer::Stats;

TEST(AudioJitterBuffer, KeepsItsSettings) {
    AudioJitterBuffer buffer(2, 480, 3, 12, 200'000);
    EXPECT_EQ(buffer.channels(), 2);
    EXPECT_EQ(buffer.framesPerPacket(), 480);
    EXPECT_EQ(buffer.targetPackets(), 3);
    EXPECT_EQ(buffer.maxPackets(), 12);
    EXPECT_EQ(buffer.maxAgeUs(), 200'000u);
    EXPECT_EQ(buffer.buffered(), 0);
    EXPECT_EQ(buffer.stats(), Stats{});
}

// Each case pushes packets (by number) then pulls one packet's worth at a time.
struct PlayCase {
    std::string name;
    std::vector<uint32_t> pushed;
    int pulls;
    Played played;
    Stats stats;
    int buffered;
};

TEST(AudioJitterBuffer, PlaysInSequenceAfterPrebufferingAndConcealsGaps) {
    const std::vector<PlayCase> cases = {
        {"silence until the target is held", {1, 2}, 3, {kSilence, kSilence, kSilence}, {}, 2},
        {"in sequence once the target is held", {1, 2, 3}, 3, {1, 2, 3}, {.played = 3}, 0},
        {"arrival order after the first does not matter",
         {1, 3, 2},
         3,
         {1, 2, 3},
         {.played = 3},
         0},
        {"the first packet sets the play position",
         {3, 1, 2, 4, 5},
         3,
         {3, 4, 5},
         {.played = 3, .late = 2},
         0},
        {"a missing packet is one of silence",
         {1, 2, 4},
         4,
         {1, 2, kSilence, 4},
         {.played = 3, .lost = 1},
         0},
        {"a duplicate replaces the first", {1, 2, 2, 3}, 3, {1, 2, 3}, {.played = 3}, 0},
        {"running dry is an underrun, then silence",
         {1, 2, 3},
         5,
         {1, 2, 3, kSilence, kSilence},
         {.played = 3, .underruns = 1},
         0},
        {"numbers wrap",
         {0xFFFFFFFE, 0xFFFFFFFF, 0, 1},
         4,
         {id(0xFFFFFFFE), id(0xFFFFFFFF), 0, 1},
         {.played = 4},
         0},
    };
    for (const PlayCase& c : cases) {
        auto buffer = makeBuffer();
        for (uint32_t seq : c.pushed)
            buffer.push(seq, packet(seq), std::nullopt, 0);
        EXPECT_EQ(pullMany(buffer, c.pulls), c.played) << c.name;
        EXPECT_EQ(buffer.stats(), c.stats) << c.name;
        EXPECT_EQ(buffer.buffered(), c.buffered) << c.name;
    }
}

TEST(AudioJitterBuffer, AfterAnUnderrunItPrebuffersAgain) {
    auto buffer = makeBuffer();
    for (uint32_t seq : {1u, 2u, 3u})
        buffer.push(seq, packet(seq), std::nullopt, 0);
    EXPECT_EQ(pullMany(buffer, 4), (Played{1, 2, 3, kSilence}));
    EXPECT_EQ(buffer.stats().underruns, 1);
    buffer.push(4, packet(4), std::nullopt, 0);
    buffer.push(5, packet(5), std::nullopt, 0);
    EXPECT_EQ(pullMany(buffer, 2), (Played{kSilence, kSilence}));
    buffer.push(6, packet(6), std::nullopt, 0);
    EXPECT_EQ(pullMany(buffer, 3), (Played{4, 5, 6}));
    // One underrun only: pulls while prebuffering count nothing.
    EXPECT_EQ(buffer.stats(), (Stats{.played = 6, .underruns = 1}));
}

TEST(AudioJitterBuffer, AnUnderrunMidPullSilencesTheRestOfIt) {
    auto buffer = makeBuffer();
    for (uint32_t seq : {1u, 2u, 3u})
        buffer.push(seq, packet(seq), std::nullopt, 0);
    std::vector<float> out(5 * kSamples, -7.0f);
    buffer.pull(out);
    std::vector<float> want;
    for (float v : {1.5f, 2.5f, 3.5f, 0.f, 0.f})
        want.insert(want.end(), kSamples, v);
    EXPECT_EQ(out, want);
    EXPECT_EQ(buffer.stats().underruns, 1);
}

TEST(AudioJitterBuffer, PullsOfAnySizeCrossPacketBoundaries) {
    auto buffer = makeBuffer();
    for (uint32_t seq : {1u, 2u, 3u})
        buffer.push(seq, packet(seq), std::nullopt, 0);
    std::vector<float> all;
    for (size_t size : {3, 1, 5, 3}) {
        std::vector<float> out(size, -7.0f);
        buffer.pull(out);
        all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_EQ(all,
              (std::vector<float>{1.5, 1.5, 1.5, 1.5, 2.5, 2.5, 2.5, 2.5, 3.5, 3.5, 3.5, 3.5}));
    EXPECT_EQ(buffer.stats().played, 3);
}

TEST(AudioJitterBuffer, LatePacketsAreCountedAndNotStored) {
    struct Case {
        std::string name;
        uint32_t seq;
        std::optional<uint64_t> captureUs;
        uint64_t nowUs;
        bool late;
    };
    // The play position is at 5 when each case's packet arrives.
    const std::vector<Case> cases = {
        {"behind the play position", 4, std::nullopt, 0, true},
        {"far behind", 5 - 0x7FFFFFFFu, std::nullopt, 0, true},
        {"exactly 2^31 ahead reads as behind", 5 + 0x80000000u, std::nullopt, 0, true},
        {"at the play position", 5, std::nullopt, 0, false},
        {"older than the age limit", 6, 1'000'000, 1'000'000 + kMaxAge + 1, true},
        {"exactly at the age limit", 6, 1'000'000, 1'000'000 + kMaxAge, false},
        {"captured after now", 6, 2'000'000, 1'000'000, false},
        {"no capture time", 6, std::nullopt, 99'000'000, false},
    };
    for (const Case& c : cases) {
        auto buffer = makeBuffer();
        for (uint32_t seq : {2u, 3u, 4u})
            buffer.push(seq, packet(seq), std::nullopt, 0);
        pullMany(buffer, 3); // plays 2, 3, 4; next is 5
        buffer.push(c.seq, packet(c.seq), c.captureUs, c.nowUs);
        EXPECT_EQ(buffer.stats().late, c.late ? 1 : 0) << c.name;
        EXPECT_EQ(buffer.buffered(), c.late ? 0 : 1) << c.name;
    }
}

TEST(AudioJitterBuffer, PacketsOfTheWrongLengthAreIgnoredUncounted) {
    auto buffer = makeBuffer(1);
    buffer.push(1, std::vector<float>(kSamples - 1, 1.0f), std::nullopt, 0);
    buffer.push(1, std::vector<float>(kSamples + 1, 1.0f), std::nullopt, 0);
    buffer.push(1, {}, std::nullopt, 0);
    EXPECT_EQ(buffer.buffered(), 0);
    EXPECT_EQ(buffer.stats(), Stats{});
    // Nor did they set the play position.
    buffer.push(9, packet(9), std::nullopt, 0);
    EXPECT_EQ(pullOne(buffer), 9);
}

TEST(AudioJitterBuffer, AnOverfullBufferDropsTheOldestDownToTheTarget) {
    auto buffer = makeBuffer(3, 5);
    // 1 to 6 with 3 missing: six held would be over the cap of 5 at the sixth push.
    for (uint32_t seq : {1u, 2u, 4u, 5u, 6u, 7u})
        buffer.push(seq, packet(seq), std::nullopt, 0);
    EXPECT_EQ(buffer.buffered(), 3);
    // 1, 2 and 4 went; 3 was never there and is not counted.
    EXPECT_EQ(buffer.stats(), (Stats{.trimmed = 3}));
    EXPECT_EQ(pullMany(buffer, 3), (Played{5, 6, 7}));
    // The play position moved past what was dropped: 4 is now late.
    buffer.push(4, packet(4), std::nullopt, 0);
    EXPECT_EQ(buffer.stats().late, 1);
}

// A sender that restarted (or a corrupt number) far ahead, but less than 2^31 ahead, is not
// late. Neither the trim nor playback may walk the gap one number at a time.
TEST(AudioJitterBuffer, APacketFarAheadResyncsInBoundedTime) {
    const uint32_t far = 0x7FFF0000;
    const auto started = std::chrono::steady_clock::now();
    {
        // Playback: the old packets play out, then play jumps to the far one.
        auto buffer = makeBuffer();
        for (uint32_t seq : {1u, 2u, 3u})
            buffer.push(seq, packet(seq), std::nullopt, 0);
        buffer.push(far, packet(far), std::nullopt, 0);
        buffer.push(far + 1, packet(far + 1), std::nullopt, 0);
        EXPECT_EQ(pullMany(buffer, 5), (Played{1, 2, 3, id(far), id(far + 1)}));
        EXPECT_EQ(buffer.stats(), (Stats{.played = 5, .lost = far - 4}));
        // Packets behind the new position are late.
        buffer.push(4, packet(4), std::nullopt, 0);
        EXPECT_EQ(buffer.stats().late, 1);
    }
    {
        // A short gap is still waited out in silence, one packet at a time.
        auto buffer = makeBuffer(3, 12);
        for (uint32_t seq : {1u, 2u, 3u, 15u})
            buffer.push(seq, packet(seq), std::nullopt, 0);
        Played want = {1, 2, 3};
        want.insert(want.end(), 11, kSilence);
        want.push_back(15);
        EXPECT_EQ(pullMany(buffer, 15), want);
        EXPECT_EQ(buffer.stats(), (Stats{.played = 4, .lost = 11}));
    }
    {
        // The trim: a whole burst far ahead overfills the buffer while the play position is
        // still at the start.
        auto buffer = makeBuffer(3, 12);
        buffer.push(1, packet(1), std::nullopt, 0);
        for (uint32_t i = 0; i < 12; ++i)
            buffer.push(far + i, packet(far + i), std::nullopt, 0);
        EXPECT_EQ(buffer.buffered(), 3);
        EXPECT_EQ(buffer.stats().trimmed, 10);
        EXPECT_EQ(pullMany(buffer, 3), (Played{id(far + 9), id(far + 10), id(far + 11)}));
        EXPECT_EQ(buffer.stats().lost, 0);
    }
    {
        // Across the wrap of the numbers.
        auto buffer = makeBuffer(3, 12);
        for (uint32_t seq : {0xFFFFFFF0u, 0xFFFFFFF1u, 0xFFFFFFF2u})
            buffer.push(seq, packet(seq), std::nullopt, 0);
        const uint32_t ahead = 0xFFFFFFF3u + 0x70000000u;
        buffer.push(ahead, packet(ahead), std::nullopt, 0);
        EXPECT_EQ(pullMany(buffer, 4),
                  (Played{id(0xFFFFFFF0u), id(0xFFFFFFF1u), id(0xFFFFFFF2u), id(ahead)}));
        EXPECT_EQ(buffer.stats().lost, 0x70000000);
    }
    // Walking 2^31 numbers takes seconds; the jumps take nothing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(AudioJitterBuffer, ResetForgetsEverything) {
    auto buffer = makeBuffer();
    for (uint32_t seq : {10u, 11u, 12u, 13u})
        buffer.push(seq, packet(seq), std::nullopt, 0);
    pullOne(buffer);
    std::vector<float> half(kSamples / 2);
    buffer.pull(half);
    buffer.push(1, packet(1), std::nullopt, 0);
    ASSERT_EQ(buffer.stats().late, 1);
    buffer.reset();
    EXPECT_EQ(buffer.buffered(), 0);
    EXPECT_EQ(buffer.stats(), Stats{});
    // No half-played packet, no play position, prebuffering again.
    for (uint32_t seq : {1u, 2u})
        buffer.push(seq, packet(seq), std::nullopt, 0);
    EXPECT_EQ(pullOne(buffer), kSilence);
    buffer.push(3, packet(3), std::nullopt, 0);
    EXPECT_EQ(pullMany(buffer, 3), (Played{1, 2, 3}));
}

} // namespace
} // namespace vx
