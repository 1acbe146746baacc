/*
 * Tests signaling channels first on a table of addresses, then against running relays. A channel
 * is made from a base address and a room, and none is made if either is refused. A Member connects
 * to a channel and collects the texts and closes it reports, while the relay's log shows the
 * server's side: the path opened and the close code. Since both ends work on their own time, the
 * tests wait for a text, a close or a log entry before they compare anything.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXLink/SignalingSupport.h"
#include "VXLink/VXSignalingWebSocket.h"
#include "VXLink/VXWebRTCSignal.h"

namespace vx {
namespace {

using test::Member;
using test::SignalingRelay;

// A room has 22 to 64 characters out of letters, digits, - and _. In the base, http becomes ws and
// https becomes wss, upper case is accepted, a missing port is filled in with 80 or 443, and a
// slash at the end of the path is not doubled.
TEST(VXSignalingWebSocket, RoomAndBaseDecideWhetherAChannelIsMade) {
    const std::string room22(22, 'a');
    struct Case {
        std::string base;
        std::string room;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases{
        {"ws://127.0.0.1:9000", room22, "ws://127.0.0.1:9000/v1/room/" + room22},
        {"ws://127.0.0.1:9000/", room22, "ws://127.0.0.1:9000/v1/room/" + room22},
        {"wss://sig.example:8443/base", room22, "wss://sig.example:8443/base/v1/room/" + room22},
        {"http://sig.example/base/", room22, "ws://sig.example:80/base/v1/room/" + room22},
        {"HTTPS://[::1]?k=v", room22, "wss://[::1]:443/v1/room/" + room22 + "?k=v"},
        {"ws://h", std::string(64, 'Z'), "ws://h:80/v1/room/" + std::string(64, 'Z')},
        {"ws://h", "A-b_9" + std::string(17, '0'),
         "ws://h:80/v1/room/A-b_9" + std::string(17, '0')},
        {"ws://h", std::string(21, 'a'), std::nullopt},
        {"ws://h", std::string(65, 'a'), std::nullopt},
        {"ws://h", std::string(21, 'a') + ".", std::nullopt},
        {"ws://h", std::string(21, 'a') + "é", std::nullopt},
        {"ws://h", std::string(21, 'a') + "/", std::nullopt},
        {"ftp://h", room22, std::nullopt},
        {"h:80", room22, std::nullopt},
        {"ws://", room22, std::nullopt},
        {"ws://h:0", room22, std::nullopt},
        {"ws://h:65536", room22, std::nullopt},
        {"ws://user@h", room22, std::nullopt},
        {"ws://h/a b", room22, std::nullopt},
        {"ws://h\r\nX: y/", room22, std::nullopt},
    };
    for (const auto& c : cases) {
        auto channel = VXSignalingWebSocket::make(c.base, c.room);
        EXPECT_EQ(channel ? std::optional(channel->url().text()) : std::nullopt, c.url)
            << c.base << " " << c.room;
    }
}

// Both relays are started once and shared by the whole suite, one without TLS and one with the
// first certificate.
class SignalingRelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        certificate_ = new test::TestCertificate;
        stranger_ = new test::TestCertificate;
        // Leaving here keeps both relay pointers null, which SetUp turns into a skip for each
        // test.
        if (!certificate_->make(*dir_, "relay") || !stranger_->make(*dir_, "stranger")) return;
        plain_ = new SignalingRelay;
        secure_ = new SignalingRelay(certificate_);
    }
    static void TearDownTestSuite() {
        // The relays go first, since the secure one was given a pointer to the certificate. After
        // an early return both are null and delete does nothing.
        delete plain_;
        delete secure_;
        delete certificate_;
        delete stranger_;
        delete dir_;
        plain_ = secure_ = nullptr;
    }
    void SetUp() override {
        if (!plain_ || !plain_->ok() || !secure_->ok()) GTEST_SKIP() << "no relay";
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::TestCertificate* certificate_ = nullptr;
    static inline test::TestCertificate* stranger_ = nullptr;
    static inline SignalingRelay* plain_ = nullptr;
    static inline SignalingRelay* secure_ = nullptr;
};

// Two members of a room, texts both ways, and the request path as the server saw it.
TEST_F(SignalingRelayTest, RelaysTextsBetweenTheTwoMembersOfARoom) {
    test::TrustFile trust(certificate_->certFile);
    struct Case {
        const SignalingRelay* relay;
        std::string basePath;
    };
    for (const Case& c : {Case{plain_, ""}, Case{plain_, "/sig"}, Case{secure_, ""}}) {
        const std::string room = test::testRoom();
        auto a = VXSignalingWebSocket::make(c.relay->base() + c.basePath, room);
        auto b = VXSignalingWebSocket::make(c.relay->base() + c.basePath, room);
        ASSERT_TRUE(a && b);
        Member ma, mb;
        ma.connect(*a);
        // Sent before b has begun to connect, and it must still reach b.
        a->send("from a / é");
        mb.connect(*b);
        // b answers only after this text has come in, which proves that both are in the room.
        ASSERT_TRUE(mb.waitForMessages(1));
        b->send("from b");
        ASSERT_TRUE(ma.waitForMessages(1));
        EXPECT_EQ(mb.messages(), std::vector<std::string>{"from a / é"});
        EXPECT_EQ(ma.messages(), std::vector<std::string>{"from b"});
        EXPECT_TRUE(ma.closes().empty());
        EXPECT_TRUE(c.relay->waitForLog("open " + c.basePath + "/v1/room/" + room));
    }
}

TEST_F(SignalingRelayTest, MessagesUpToTheLimitArriveAndOneByteMoreEndsTheChannel) {
    const std::string room = test::testRoom();
    auto a = VXSignalingWebSocket::make(plain_->base(), room);
    auto b = VXSignalingWebSocket::make(plain_->base(), room);
    Member ma, mb;
    ma.connect(*a);
    mb.connect(*b);
    const std::string largest(VXWebRTCSignal::maxBytes, 'x');
    a->send(largest);
    ASSERT_TRUE(mb.waitForMessages(1));
    EXPECT_EQ(mb.messages()[0], largest);

    // One byte over maxBytes: b refuses it and closes with 1009, the WebSocket code for a message
    // that is too big.
    a->send(largest + "y");
    ASSERT_TRUE(plain_->waitForLog("close /v1/room/" + room + " 1009"));
    // Sent only once b is gone: a text racing b's close frame can reset the connection before
    // the relay reads that frame, and the relay would log 1006.
    a->send("after");
    ASSERT_TRUE(mb.waitForClose());
    EXPECT_EQ(mb.messages().size(), 1u);
    EXPECT_EQ(mb.closes().size(), 1u);
}

TEST_F(SignalingRelayTest, BinaryMessagesAreIgnored) {
    const std::string room = test::testRoom();
    auto a = VXSignalingWebSocket::make(plain_->base(), room);
    auto b = VXSignalingWebSocket::make(plain_->base(), room);
    Member ma, mb;
    ma.connect(*a);
    mb.connect(*b);
    ASSERT_TRUE(plain_->waitForLog("open /v1/room/" + room, 2)); // the order needs b in the room
    a->send("!binary {\"type\":\"bye\"}");
    // This text is the marker: order is kept, so once it has arrived the binary message before it
    // has been passed over, and the test need not wait for silence.
    a->send("text");
    ASSERT_TRUE(mb.waitForMessages(1));
    EXPECT_EQ(mb.messages(), std::vector<std::string>{"text"});
    EXPECT_TRUE(mb.closes().empty());
}

// What was sent before close() still goes out, then the close frame with code 1000; the channel
// reports its end once.
TEST_F(SignalingRelayTest, CloseSendsNormalClosureAfterWhatWasSent) {
    const std::string room = test::testRoom();
    auto a = VXSignalingWebSocket::make(plain_->base(), room);
    auto b = VXSignalingWebSocket::make(plain_->base(), room);
    Member ma, mb;
    ma.connect(*a);
    mb.connect(*b);
    a->send("first");
    ASSERT_TRUE(mb.waitForMessages(1)); // both are in the room
    a->send("last words");
    // Closing does not drop what is already queued, but it ends sending: "too late" must not show
    // up in the exact list below.
    a->close();
    a->send("too late");
    ASSERT_TRUE(plain_->waitForLog("close /v1/room/" + room + " 1000"));
    ASSERT_TRUE(mb.waitForMessages(2));
    ASSERT_TRUE(ma.waitForClose());
    EXPECT_EQ(mb.messages(), (std::vector<std::string>{"first", "last words"}));
    EXPECT_EQ(ma.closes().size(), 1u);
    b->close();
    ASSERT_TRUE(mb.waitForClose());
    EXPECT_EQ(mb.closes().size(), 1u);
}

TEST_F(SignalingRelayTest, ABadRoomOpensNoConnection) {
    const auto before = plain_->log().size();
    // The first room is too short with 5 characters; the second has an allowed length of 30 and
    // fails for its dots.
    EXPECT_FALSE(VXSignalingWebSocket::make(plain_->base(), "short"));
    EXPECT_FALSE(VXSignalingWebSocket::make(plain_->base(), std::string(30, '.')));
    const std::string room = test::testRoom();
    auto good = VXSignalingWebSocket::make(plain_->base(), room);
    Member m;
    m.connect(*good);
    ASSERT_TRUE(plain_->waitForLog("open /v1/room/" + room));
    EXPECT_EQ(plain_->log().size(), before + 1);
}

// A server the trust file does not vouch for, or one whose certificate names another host, ends
// the channel once before any message.
TEST_F(SignalingRelayTest, UntrustedServersEndTheChannelOnce) {
    struct Case {
        std::string trust;
        std::string base;
    };
    const std::string port = std::to_string(secure_->port());
    // The first round has the right address but trusts another certificate; the second trusts the
    // right one but reaches the relay as localhost.
    for (const Case& c : {Case{stranger_->certFile, "wss://127.0.0.1:" + port},
                          Case{certificate_->certFile, "wss://localhost:" + port}}) {
        test::TrustFile trust(c.trust);
        const std::string room = test::testRoom();
        auto a = VXSignalingWebSocket::make(secure_->base(), room);
        auto b = VXSignalingWebSocket::make(c.base, room);
        Member ma, mb;
        ma.connect(*a);
        // In the second round a is let in, so its text is there for the room, and b's empty
        // message list then means something.
        a->send("hello");
        mb.connect(*b);
        ASSERT_TRUE(mb.waitForClose()) << c.base;
        EXPECT_EQ(mb.closes().size(), 1u);
        EXPECT_NE(mb.closes()[0].find("certificate verify failed"), std::string::npos)
            << mb.closes()[0];
        EXPECT_TRUE(mb.messages().empty());
    }
}

} // namespace
} // namespace vx
