/*
 * Covers the helpers around a QUIC session: the authentication text of token, session and role,
 * the channel byte in front of a datagram, the check for frame bytes and the loopback test.
 * Parsing the text always yields an Auth with absent parts left empty, whereas untag refuses what
 * it does not know.
 */
#include <gtest/gtest.h>

#include "VXWire/session/VXQuicFlow.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using VXQuic::Auth;

TEST(VXDatagramRole, RawValues) {
    for (VXDatagramRole role : vxDatagramRoleAllCases)
        EXPECT_EQ(vxDatagramRole(rawValue(role)), role);
    // Names match exactly: no case folding and no trimming.
    for (const char* bad : {"", "Video", "video ", "audio"})
        EXPECT_EQ(vxDatagramRole(bad), std::nullopt) << bad;
}

TEST(VXQuic, AuthenticationTextRoundTrips) {
    EXPECT_EQ(textOf(VXQuic::authPayload("tok", "00000000000000ff.3")), "tok#00000000000000ff.3");
    Bytes datagram = VXQuic::authPayload("tok", "s", VXDatagramRole::feedback);
    EXPECT_EQ(textOf(datagram), "tok#s#feedback");
    EXPECT_EQ(VXQuic::parseAuth(datagram), (Auth{"tok", "s", VXDatagramRole::feedback}));
}

TEST(VXQuic, ParsesAuthenticationText) {
    struct Case {
        const char* text;
        Auth auth;
    };
    // The text splits at '#', and an empty session counts as none. In "tok##video" the role is
    // still found, as the empty part keeps its place. A fourth part spoils the role but not the
    // token or session: "tok#s#video#x" gives no role, just like an unknown name.
    const Case cases[] = {
        {"", {"", std::nullopt, std::nullopt}},
        {"tok", {"tok", std::nullopt, std::nullopt}},
        {"tok#sess", {"tok", "sess", std::nullopt}},
        {"tok#", {"tok", std::nullopt, std::nullopt}},
        {"tok##video", {"tok", std::nullopt, VXDatagramRole::video}},
        {"#s#pointer", {"", "s", VXDatagramRole::pointer}},
        {"tok#s#video#x", {"tok", "s", std::nullopt}},
        {"a#b#c#d", {"a", "b", std::nullopt}},
        {"tok#s#", {"tok", "s", std::nullopt}},
        {"tok#s#Video", {"tok", "s", std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VXQuic::parseAuth(bytesOf(c.text)), c.auth) << c.text;
    // Invalid UTF-8 is repaired, not refused.
    EXPECT_EQ(VXQuic::parseAuth(test::hexBytes("74 FF 23 73")),
              (Auth{"t\uFFFD", "s", std::nullopt}));
}

TEST(VXQuic, TagsAndUntagsDatagrams) {
    Bytes d = VXQuic::tagged(VXChannel::inputRealtime, bytesOf("abc"));
    EXPECT_EQ(hex(d), "03616263");
    auto u = VXQuic::untag(d);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->channel, VXChannel::inputRealtime);
    EXPECT_EQ(textOf(u->payload), "abc");

    // The channel byte alone is a whole datagram with an empty payload; only a datagram without
    // any byte, or with an unknown channel, is refused.
    auto media = VXQuic::untag(Bytes{4});
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->channel, VXChannel::media);
    EXPECT_TRUE(media->payload.empty());
    for (uint8_t tag : {0, 7, 0x80, 0xFF})
        EXPECT_FALSE(VXQuic::untag(Bytes{tag, 1}).has_value());
    EXPECT_FALSE(VXQuic::untag({}).has_value());
}

TEST(VXQuic, LooksLikeFrame) {
    EXPECT_FALSE(VXQuic::looksLikeFrame(bytesOf("V")));
    EXPECT_TRUE(VXQuic::looksLikeFrame(bytesOf("VX")));
    EXPECT_TRUE(VXQuic::looksLikeFrame(bytesOf("VX\x01\x02")));
    EXPECT_FALSE(VXQuic::looksLikeFrame(bytesOf("vx")));
    EXPECT_FALSE(VXQuic::looksLikeFrame(bytesOf("tok#s")));
    EXPECT_FALSE(VXQuic::looksLikeFrame({}));
}

TEST(VXQuic, Loopback) {
    const std::pair<std::string_view, bool> names[] = {
        {"localhost", true},   {"LOCALHOST", false},
        {"127.0.0.1", true},   {"127.255.0.9", true},
        {"::1", true},         {"0:0:0:0:0:0:0:1", true},
        {"128.0.0.1", false},  {"10.0.0.1", false},
        {"::", false},         {"::ffff:127.0.0.1", false},
        {"localhost.", false}, {"example", false},
        {"", false},           {std::string_view("127.0.0.1\0x", 11), false},
    };
    for (auto [name, loopback] : names)
        EXPECT_EQ(VXQuic::isLoopback(name), loopback) << name;
    EXPECT_TRUE(VXQuic::isLoopback(asio::ip::make_address("127.0.0.2")));
    EXPECT_TRUE(VXQuic::isLoopback(asio::ip::make_address("::1")));
    EXPECT_FALSE(VXQuic::isLoopback(asio::ip::make_address("192.0.2.1")));
}

} // namespace
} // namespace vx
