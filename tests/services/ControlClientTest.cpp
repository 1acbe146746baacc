// The control client against servers that misbehave, played by socat.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "VXHostKit/services/ControlClient.h"
#include "services/ServicesTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using json = nlohmann::json;
using test::shellQuote;

class ControlClientTest : public ::testing::Test {
protected:
    /// A server that accepts one connection, reads the request line and sends `reply` (or,
    /// with nothing, never answers).
    std::unique_ptr<test::ChildProcess> fakeServer(const std::optional<std::string>& reply) {
        const auto script = dir_ / "serve";
        std::string body = "#!/bin/sh\n";
        if (reply) {
            test::writeFile(dir_ / "reply", bytesOf(*reply));
            body += "head -n 1 >/dev/null\ncat " + shellQuote((dir_ / "reply").string()) + "\n";
        } else {
            body += "cat >/dev/null\n";
        }
        test::writeFile(script, bytesOf(body));
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        auto child = std::make_unique<test::ChildProcess>(
            "exec socat UNIX-LISTEN:" + shellQuote(path_) + ",fork EXEC:" + script.string());
        // The file appears at bind, before socat listens: wait until a connection gets through.
        EXPECT_TRUE(test::waitUntil([&] { return listening(); }));
        return child;
    }

    bool listening() const {
        auto addr = ControlServer::address(path_);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok =
            addr && ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
        ::close(fd);
        return ok;
    }

    test::TempDir dir_;
    std::string path_ = (dir_ / "control.sock").string();
};

TEST_F(ControlClientTest, RepliesThatAreNoObjectOrTooLargeOrMissingFail) {
    struct Case {
        std::optional<std::string> reply;
        std::string description;
    };
    const Case cases[] = {
        {std::string(70'000, 'x') + "\n", "resposta grande demais"},
        {"[1,2]\n", "resposta inválida"},
        {"not json\n", "resposta inválida"},
        {"{\"ok\":true", "o host não respondeu"}, // no newline before the end
        {std::nullopt, "o host não respondeu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        auto server = fakeServer(c.reply);
        // Only the silent server is waited out; the others answer well within the time-out.
        auto reply = ControlClient::request({{"cmd", "status"}}, path_, c.reply ? 5.0 : 0.3);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, ControlFailure::Kind::io);
        EXPECT_EQ(reply.error().description(), c.description);
        server.reset();
        std::filesystem::remove(path_);
    }
}

TEST_F(ControlClientTest, TheFirstLineIsTheReplyAndTheRestIsIgnored) {
    auto server = fakeServer("{\"ok\":true,\"n\":1}\n{\"ok\":false}\ngarbage");
    auto reply = ControlClient::request({{"cmd", "status"}}, path_, 5.0);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, json({{"ok", true}, {"n", 1}}));
}

TEST_F(ControlClientTest, NoSocketMeansTheHostIsNotRunning) {
    auto reply = ControlClient::request({{"cmd", "ping"}}, path_, 0.5);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ControlFailure::Kind::notRunning);
    EXPECT_EQ(reply.error().description(),
              "o host não está rodando (sem resposta em " + path_ + ")");
}

} // namespace
} // namespace vx
