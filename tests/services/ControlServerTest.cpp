// The control socket as its clients meet it: requests through socat, replies read with jq, and a
// few raw connections that stall or hold slots.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VXHostKit/services/ControlClient.h"
#include "VXHostKit/services/ControlServer.h"
#include "services/ServicesTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using json = nlohmann::json;
using test::repeat;
using test::shellQuote;

const std::string kInvalid = R"j({"error":"pedido inválido (uma linha JSON)","ok":false})j";

/// A plain client connection the test drives byte by byte.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    /// One line without its newline; nothing on end of stream, an error or `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, size_t(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ControlServer>(path_, [this](const json& request) {
            ++handled_;
            return json{{"ok", true}, {"echo", request}};
        });
        auto started = server_->start();
        ASSERT_TRUE(started) << started.error().description();
    }

    /// What socat prints for `input`, each reply line put through `jq -c -S .`.
    std::string ask(const std::string& input) {
        return test::run("socat -t 5 - UNIX-CONNECT:" + shellQuote(path_) + " | jq -c -S .", input)
            .out;
    }
    /// socat's raw output for `input`.
    std::string askRaw(const std::string& input) {
        return test::run("socat -t 5 - UNIX-CONNECT:" + shellQuote(path_), input).out;
    }
    bool pingAnswered() { return ask("{\"cmd\":\"ping\"}\n") == "{\"ok\":true}\n"; }

    test::TempDir dir_;
    std::string path_ = (dir_ / "vx" / "control.sock").string();
    std::atomic<int> handled_{0};
    std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, PingIsAnsweredWithoutTheHandler) {
    EXPECT_EQ(askRaw("{\"cmd\":\"ping\"}\n"), "{\"ok\":true}\n");
    EXPECT_EQ(handled_, 0);
}

TEST_F(ControlServerTest, OtherRequestsGoToTheHandlerAndRepliesComeSorted) {
    EXPECT_EQ(askRaw("{\"cmd\":\"status\",\"b\":1,\"a\":[true]}\n"),
              R"({"echo":{"a":[true],"b":1,"cmd":"status"},"ok":true})"
              "\n");
    // An object without "cmd", or whose "cmd" is not text, is the handler's too.
    EXPECT_EQ(ask("{}\n{\"cmd\":7}\n"),
              "{\"echo\":{},\"ok\":true}\n{\"echo\":{\"cmd\":7},\"ok\":true}\n");
    EXPECT_EQ(handled_, 3);
}

TEST_F(ControlServerTest, LinesThatAreNoObjectGetTheInvalidReplyOnAnOpenConnection) {
    const std::string deep = repeat("[", 30'000) + repeat("]", 30'000);
    const std::string reply = askRaw("hello\n[1,2]\n" + deep + "\n\xff\xfe\n{\"cmd\":\"ping\"}\n");
    EXPECT_EQ(reply,
              kInvalid + "\n" + kInvalid + "\n" + kInvalid + "\n" + kInvalid + "\n{\"ok\":true}\n");
    EXPECT_EQ(handled_, 0);
}

TEST_F(ControlServerTest, TwoLinesInOneWriteGetTwoRepliesInOrder) {
    EXPECT_EQ(ask("{\"cmd\":\"a\"}\n{\"cmd\":\"b\"}\n"),
              "{\"echo\":{\"cmd\":\"a\"},\"ok\":true}\n{\"echo\":{\"cmd\":\"b\"},\"ok\":true}\n");
}

TEST_F(ControlServerTest, ASplitRequestIsAnsweredAtItsNewline) {
    auto out = test::run("(printf '{\"cmd\":'; sleep 0.2; printf '\"ping\"'; sleep 0.2; "
                         "printf '}\\n') | socat -t 5 - UNIX-CONNECT:" +
                         shellQuote(path_));
    EXPECT_EQ(out.out, "{\"ok\":true}\n");
}

TEST_F(ControlServerTest, ALineOfTheLargestSizeIsHeldAndOneByteMoreCloses) {
    struct Case {
        size_t length;
        std::string expected;
    };
    for (const Case& c : {Case{ControlServer::maxLine, kInvalid + "\n{\"ok\":true}\n"},
                          Case{ControlServer::maxLine + 1, ""}}) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(askRaw(repeat("x", c.length) + "\n{\"cmd\":\"ping\"}\n"), c.expected);
    }
    // Without a newline the same limit holds.
    RawClient raw(path_);
    ASSERT_TRUE(raw.send(repeat("x", ControlServer::maxLine + 1)));
    EXPECT_EQ(raw.readLine(), std::nullopt);
    EXPECT_TRUE(pingAnswered());
}

TEST_F(ControlServerTest, TheNinthClientIsClosedAtOnceAndAFreedSlotServesAgain) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < ControlServer::maxConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>(path_));
        ASSERT_TRUE(clients.back()->send("{\"cmd\":\"ping\"}\n"));
        ASSERT_EQ(clients.back()->readLine(), "{\"ok\":true}");
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("{\"cmd\":\"ping\"}\n"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

    clients.pop_back();
    EXPECT_TRUE(test::waitUntil([&] { return pingAnswered(); }));
}

TEST_F(ControlServerTest, AClientStalledMidLineDelaysNobody) {
    RawClient stalled(path_);
    ASSERT_TRUE(stalled.send("{\"cmd\":"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(pingAnswered());
    // Its line completes later and is answered.
    ASSERT_TRUE(stalled.send("\"ping\"}\n"));
    EXPECT_EQ(stalled.readLine(), "{\"ok\":true}");
}

TEST_F(ControlServerTest, AClientThatDoesNotReadDelaysNobodyAndIsDroppedAfterTwoSeconds) {
    RawClient greedy(path_);
    ASSERT_TRUE(greedy.connected());
    ::fcntl(greedy.fd(), F_SETFL, O_NONBLOCK);
    // Requests until the socket takes no more: the replies fill what the client does not read.
    const std::string ping = "{\"cmd\":\"ping\"}\n";
    const std::string burst = repeat(ping, 4096);
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        ssize_t n = ::send(greedy.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (errno != EAGAIN) break;
        // The server may still be draining: stop once it has stopped for a while.
        pollfd p{greedy.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) break;
    }
    ASSERT_GT(sent, 0u);

    // Well before the stall limit, another client is served.
    EXPECT_TRUE(ControlClient::request({{"cmd", "ping"}}, path_, 1.5));

    // Past the stall limit the server has let it go: reading ends in end of stream (or a reset,
    // since the server never read the rest), not in more replies without end.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::fcntl(greedy.fd(), F_SETFL, 0);
    bool closed = false;
    for (;;) {
        pollfd p{greedy.fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        char chunk[65536];
        ssize_t n = ::recv(greedy.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(pingAnswered());
}

TEST_F(ControlServerTest, AnotherUserIsClosedWithoutAReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Open the way for the other user, so that only the server's own check stops it.
    for (auto p = std::filesystem::path(path_); p != dir_.path().parent_path(); p = p.parent_path())
        std::filesystem::permissions(p, std::filesystem::perms::all);
    auto out = test::run("setpriv --reuid=65534 --regid=65534 --clear-groups socat -t 5 - "
                         "UNIX-CONNECT:" +
                             shellQuote(path_) + " 2>/dev/null",
                         "{\"cmd\":\"ping\"}\n");
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(pingAnswered());
}

TEST_F(ControlServerTest, TheClientGetsTheServersReply) {
    auto reply = ControlClient::request({{"cmd", "ping"}}, path_, 1.0);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(*reply, json({{"ok", true}}));
    reply = ControlClient::request({{"cmd", "status"}, {"n", 1}}, path_, 1.0);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ((*reply)["echo"], json({{"cmd", "status"}, {"n", 1}}));
}

TEST_F(ControlServerTest, AHandlerThatThrowsOrAnswersNoObjectGivesOkFalse) {
    server_.reset();
    for (auto answer : std::vector<std::function<json(const json&)>>{
             [](const json&) -> json { throw std::runtime_error("no"); },
             [](const json&) { return json::array(); },
             [](const json&) {
                 return json{{"ok", true}, {"text", "\xff"}};
             }}) {
        ControlServer server(path_, answer);
        ASSERT_TRUE(server.start());
        EXPECT_EQ(askRaw("{\"cmd\":\"x\"}\n{\"cmd\":\"ping\"}\n"),
                  "{\"ok\":false}\n{\"ok\":true}\n");
    }
}

} // namespace
} // namespace vx
