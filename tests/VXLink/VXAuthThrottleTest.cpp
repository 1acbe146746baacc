#include <gtest/gtest.h>

#include <string>

#include "VXLink/VXAuthThrottle.h"
#include "VXLink/VXPeerScope.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Verdict = VXAuthThrottle::Verdict;

// A throttle on a clock that moves only when the test says so.
struct ManualThrottle {
    explicit ManualThrottle(VXAuthThrottle::Config config = {})
        : throttle(config, [this] { return now; }) {}
    double now = 1000;
    VXAuthThrottle throttle;

    Verdict checkAt(double t, ByteSpan key) {
        now = t;
        return throttle.check(key);
    }
    void failAt(double t, ByteSpan key, const std::string& token) {
        now = t;
        throttle.recordFailure(key, token);
    }
};

Bytes address(std::string_view text) {
    return VXAuthThrottle::key(*VXPeerScopes::bytes(text));
}

TEST(VXAuthThrottle, ThreeFreeFailuresThenDelaysDoublingToTheCeiling) {
    ManualThrottle m;
    const Bytes peer = address("203.0.113.7");
    for (int i = 0; i < 3; ++i) {
        m.failAt(1000, peer, "wrong-" + std::to_string(i));
        EXPECT_EQ(m.throttle.check(peer), Verdict::allowed()) << i;
    }
    m.failAt(1000, peer, "wrong-3");
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::wait(1));
    EXPECT_EQ(m.checkAt(1000.25, peer), Verdict::wait(0.75));
    EXPECT_EQ(m.checkAt(1001, peer), Verdict::allowed()); // exactly at blockedUntil

    // The 5th to 15th counted failures, each made once the previous block has run out.
    double t = 1001;
    for (double delay : {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}) {
        m.failAt(t, peer, "wrong-" + std::to_string(t));
        EXPECT_EQ(m.checkAt(t, peer), Verdict::wait(delay)) << "at " << t;
        EXPECT_EQ(m.checkAt(t + delay, peer), Verdict::allowed()) << "at " << t;
        t += delay;
    }
    EXPECT_EQ(m.throttle.trackedKeys(), 1u);

    // Another address is not affected.
    EXPECT_EQ(m.checkAt(t, address("203.0.113.8")), Verdict::allowed());
}

TEST(VXAuthThrottle, ARepeatedWrongTokenIsNotCountedAgain) {
    VXAuthThrottle::Config config;
    config.globalFailures = 4; // small, to show that repeats do not reach it either
    ManualThrottle m(config);
    const Bytes peer = address("203.0.113.7");
    for (const char* token : {"a", "b", "c", "d"})
        m.failAt(1000, peer, token);
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::wait(1));

    // A stale token retried again and again: no block extension, no global lockout.
    for (int i = 0; i < 20; ++i)
        m.failAt(1000.5, peer, "d");
    EXPECT_EQ(m.checkAt(1000.5, peer), Verdict::wait(0.5));
    EXPECT_EQ(m.checkAt(1001, peer), Verdict::allowed());
    EXPECT_EQ(m.checkAt(1001, address("198.51.100.1")), Verdict::allowed());

    // Only its last-failure time moved: the entry outlives 900 s counted from the first failures,
    // and the next new token is the 5th counted failure (2 s), not a fresh start.
    m.failAt(1800, peer, "a");
    EXPECT_EQ(m.checkAt(2600, peer), Verdict::allowed());
    EXPECT_EQ(m.throttle.trackedKeys(), 1u);
    m.failAt(2600, peer, "e");
    EXPECT_EQ(m.checkAt(2600, peer), Verdict::wait(2));
}

TEST(VXAuthThrottle, TheNinthDistinctTokenPushesTheFirstOutOfMemory) {
    VXAuthThrottle::Config config;
    config.freeFailures = 9;
    ManualThrottle m(config);
    const Bytes peer = address("203.0.113.7");
    for (int i = 1; i <= 9; ++i)
        m.failAt(1000, peer, "token-" + std::to_string(i));
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::allowed()); // nine counted, all free

    m.failAt(1000, peer, "token-9"); // still remembered: not counted
    m.failAt(1000, peer, "token-2"); // still remembered: not counted
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::allowed());
    m.failAt(1000, peer, "token-1"); // forgotten: the 10th counted failure
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::wait(1));
}

TEST(VXAuthThrottle, RememberingZeroTokensStillRemembersTheNewest) {
    VXAuthThrottle::Config config;
    config.freeFailures = 2;
    config.rememberedTokens = 0;
    ManualThrottle m(config);
    const Bytes peer = address("203.0.113.7");
    for (const char* token : {"a", "a", "a", "b"})
        m.failAt(1000, peer, token);
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::allowed()); // a and b counted
    m.failAt(1000, peer, "a");                            // a was replaced by b
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::wait(1));
}

TEST(VXAuthThrottle, AQuietAddressIsForgotten) {
    ManualThrottle m;
    const Bytes peer = address("203.0.113.7");
    for (const char* token : {"a", "b", "c", "d"})
        m.failAt(1000, peer, token);
    EXPECT_EQ(m.checkAt(1900, peer), Verdict::allowed());
    EXPECT_EQ(m.throttle.trackedKeys(), 1u); // exactly 900 s: not yet forgotten
    EXPECT_EQ(m.checkAt(1900.5, peer), Verdict::allowed());
    EXPECT_EQ(m.throttle.trackedKeys(), 0u);

    // Also without a check in between, a failure after the quiet period is the first again.
    for (const char* token : {"a", "b", "c", "d"})
        m.failAt(3000, peer, token);
    for (const char* token : {"e", "f", "g"})
        m.failAt(4000, peer, token);
    EXPECT_EQ(m.checkAt(4000, peer), Verdict::allowed());
}

TEST(VXAuthThrottle, MoreThanThirtyFailuresInAMinuteLockEverybodyOut) {
    ManualThrottle m;
    auto peer = [](int i) { return address("198.51.100." + std::to_string(i)); };
    const Bytes bystander = address("192.0.2.1");
    // Thirty counted failures from thirty addresses over 50 s are tolerated.
    for (int i = 0; i < 30; ++i)
        m.failAt(1000 + i * 50.0 / 29, peer(i), "x");
    EXPECT_EQ(m.checkAt(1050, bystander), Verdict::allowed());
    // The 31st within 60 s of the first locks out every address, also unknown ones.
    m.failAt(1060, peer(30), "x");
    EXPECT_EQ(m.checkAt(1060, bystander), Verdict::wait(60));
    EXPECT_EQ(m.checkAt(1090, peer(3)), Verdict::wait(30));
    // A success ends a peer's own block, not the lockout.
    m.throttle.recordSuccess(peer(3));
    EXPECT_EQ(m.checkAt(1090, peer(3)), Verdict::wait(30));
    EXPECT_EQ(m.checkAt(1120, bystander), Verdict::allowed());

    // The hit list started empty after the lockout: thirty more are tolerated again.
    for (int i = 0; i < 30; ++i)
        m.failAt(1120, peer(100 + i), "y");
    EXPECT_EQ(m.checkAt(1120, bystander), Verdict::allowed());
    m.failAt(1120, peer(200), "y");
    EXPECT_EQ(m.checkAt(1120, bystander), Verdict::wait(60));
}

TEST(VXAuthThrottle, TheGlobalWindowSlides) {
    ManualThrottle m;
    const Bytes bystander = address("192.0.2.1");
    for (int i = 0; i < 30; ++i)
        m.failAt(1000, address("198.51.100." + std::to_string(i)), "x");
    m.failAt(1060.5, address("198.51.100.200"), "x"); // the first thirty are out of the window
    EXPECT_EQ(m.checkAt(1060.5, bystander), Verdict::allowed());

    ManualThrottle edge;
    for (int i = 0; i < 30; ++i)
        edge.failAt(1000, address("198.51.100." + std::to_string(i)), "x");
    edge.failAt(1060, address("198.51.100.200"), "x"); // exactly 60 s later: still inside
    EXPECT_EQ(edge.checkAt(1060, bystander), Verdict::wait(60));
}

TEST(VXAuthThrottle, SuccessClearsTheAddressBlockAndItsTokens) {
    ManualThrottle m;
    const Bytes peer = address("203.0.113.7");
    for (const char* token : {"a", "b", "c", "d", "e"})
        m.failAt(1000, peer, token);
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::wait(2));
    m.throttle.recordSuccess(peer);
    EXPECT_EQ(m.throttle.check(peer), Verdict::allowed());
    EXPECT_EQ(m.throttle.trackedKeys(), 0u);
    // The remembered tokens went too: the same four count afresh.
    for (const char* token : {"a", "b", "c", "d"})
        m.failAt(1000, peer, token);
    EXPECT_EQ(m.checkAt(1000, peer), Verdict::wait(1));
}

TEST(VXAuthThrottle, TheTableDropsTheLongestQuietAddressBeyondItsBound) {
    VXAuthThrottle::Config config;
    config.freeFailures = 0; // every failure blocks, so a dropped entry shows in check()
    config.baseDelay = 5000;
    config.maxDelay = 5000;
    config.globalFailures = 100000;
    config.forgetAfter = 1e9;
    ManualThrottle m(config);
    auto peer = [](int i) { return Bytes{10, 0, uint8_t(i >> 8), uint8_t(i)}; };
    for (int i = 0; i < 1024; ++i)
        m.failAt(1000 + i, peer(i), "x");
    EXPECT_EQ(m.throttle.trackedKeys(), 1024u);
    EXPECT_TRUE(m.checkAt(2030, peer(0)).isWait());

    m.failAt(2030, peer(1024), "x");
    EXPECT_EQ(m.throttle.trackedKeys(), 1024u);
    EXPECT_EQ(m.checkAt(2030, peer(0)), Verdict::allowed()); // the oldest failure went
    EXPECT_TRUE(m.checkAt(2030, peer(1)).isWait());
    EXPECT_TRUE(m.checkAt(2030, peer(1024)).isWait());
}

TEST(VXAuthThrottle, TheNewestEntryStaysEvenWhenEveryTimeIsEqual) {
    VXAuthThrottle::Config config;
    config.freeFailures = 0;
    config.maxTrackedKeys = 4;
    ManualThrottle m(config);
    for (uint8_t i = 0; i < 20; ++i) {
        const Bytes peer{10, 0, 0, i};
        m.failAt(1000, peer, "x");
        EXPECT_EQ(m.throttle.trackedKeys(), std::min<size_t>(i + 1, 4));
        EXPECT_EQ(m.checkAt(1000, peer), Verdict::wait(1)) << int(i);
    }
}

TEST(VXAuthThrottle, KeysShareIPv6Slash64AndMappedIPv4) {
    struct Case {
        NetEndpoint endpoint;
        std::optional<Bytes> key;
    } cases[] = {
        {NetEndpoint::hostPort("192.0.2.1", 1), Bytes{192, 0, 2, 1}},
        {NetEndpoint::hostPort("192.0.2.1", 65000), Bytes{192, 0, 2, 1}},
        {NetEndpoint::hostPort("::ffff:192.0.2.1", 2), Bytes{192, 0, 2, 1}},
        {NetEndpoint::hostPort("2001:db8:0:7::1", 3), test::hexBytes("20010db800000007")},
        {NetEndpoint::hostPort("2001:db8:0:7:ffff:ffff:ffff:ffff", 4),
         test::hexBytes("20010db800000007")},
        {NetEndpoint::hostPort("fe80::1%eth0", 4), test::hexBytes("fe80000000000000")},
        {NetEndpoint::hostPort("mac.example.com", 5),
         Bytes{'n', 'a', 'm', 'e', ':', 'm', 'a', 'c', '.', 'e',
               'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}},
        {NetEndpoint::service("Sala"), std::nullopt},
        {NetEndpoint::unixPath("/tmp/vx.sock"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXAuthThrottle::key(c.endpoint), c.key) << c.endpoint.host;
    EXPECT_EQ(VXAuthThrottle::key(test::hexBytes("00000000000000000000ffffc0000201")),
              (Bytes{192, 0, 2, 1}));

    // Two addresses of one /64 are one peer to the throttle.
    ManualThrottle m;
    const auto a = *VXAuthThrottle::key(NetEndpoint::hostPort("2001:db8:0:7::1", 443));
    const auto b = *VXAuthThrottle::key(NetEndpoint::hostPort("2001:db8:0:7::2", 443));
    const auto c = *VXAuthThrottle::key(NetEndpoint::hostPort("2001:db8:0:8::1", 443));
    for (const char* token : {"a", "b"})
        m.failAt(1000, a, token);
    for (const char* token : {"c", "d"})
        m.failAt(1000, b, token);
    EXPECT_EQ(m.checkAt(1000, a), Verdict::wait(1));
    EXPECT_EQ(m.checkAt(1000, c), Verdict::allowed());
}

TEST(VXAuthThrottle, TheDefaultClockIsTheUptime) {
    VXAuthThrottle throttle;
    const Bytes peer{192, 0, 2, 1};
    for (const char* token : {"a", "b", "c", "d"})
        throttle.recordFailure(peer, token);
    const auto verdict = throttle.check(peer);
    ASSERT_TRUE(verdict.isWait());
    EXPECT_GT(verdict.seconds, 0.5);
    EXPECT_LE(verdict.seconds, 1.0);
}

} // namespace
} // namespace vx
