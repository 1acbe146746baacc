// Starting and stopping the control socket: the files it makes, what it finds at its path, and
// two servers on one path.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "VXHostKit/services/ControlClient.h"
#include "VXHostKit/services/ControlServer.h"
#include "services/ServicesTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using json = nlohmann::json;
using test::inodeOf;
using test::shellQuote;

// Accepts any request, so a successful reply in these tests shows that a server listens and
// answers, and nothing about commands.
json ok(const json&) {
    return {{"ok", true}};
}

// The permission bits as octal digits, such as "600", without the line break that stat prints
// after them.
std::string mode(const std::string& path) {
    auto out = test::run("stat -c %a " + shellQuote(path)).out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

/// A socket file nobody listens on, as a host killed without warning leaves it.
void bindAndForget(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = ControlServer::address(path);
    ASSERT_TRUE(addr);
    // Binding creates the file, and closing the descriptor does not remove it. Without a listen, a
    // connection to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    ::close(fd);
}

class ControlServerStartTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Neither folder exists at first, so a server that starts here has to create both.
    std::string path_ = (dir_ / "home" / ".vextor" / "control.sock").string();
};

TEST_F(ControlServerStartTest, TheSocketIsPrivateInAPrivateFolderAndGoesWithStop) {
    {
        ControlServer server(path_, ok);
        ASSERT_TRUE(server.start());
        EXPECT_EQ(mode(path_), "600");
        EXPECT_EQ(mode((dir_ / "home" / ".vextor").string()), "700");
        EXPECT_EQ(mode((dir_ / "home").string()), "700");
        server.stop();
        EXPECT_FALSE(std::filesystem::exists(path_));
        // A second stop must do no harm.
        server.stop();
        EXPECT_FALSE(ControlClient::request({{"cmd", "ping"}}, path_, 0.5));
    }
    // A folder that exists with a wider mode is narrowed.
    std::filesystem::permissions(dir_ / "home" / ".vextor", std::filesystem::perms(0755));
    ControlServer server(path_, ok);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(mode((dir_ / "home" / ".vextor").string()), "700");
}

TEST_F(ControlServerStartTest, ASecondServerFindsTheFirstAndLeavesItsSocketAlone) {
    ControlServer first(path_, ok);
    ASSERT_TRUE(first.start());
    // The inode tells the first server's file from a new one made at the same path, which a check
    // for existence would miss.
    const ino_t inode = inodeOf(path_);
    {
        ControlServer second(path_, ok);
        auto started = second.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, ControlFailure::Kind::inUse);
        EXPECT_EQ(started.error().description(), "outro host já atende em " + path_);
    }
    // Checked after the second server is destroyed, so its clean-up must leave the file alone as
    // well.
    EXPECT_EQ(inodeOf(path_), inode);
    EXPECT_TRUE(ControlClient::request({{"cmd", "ping"}}, path_, 1.0));
}

TEST_F(ControlServerStartTest, TheFileOfAKilledServerIsReplaced) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The server runs in a process of its own because SIGKILL leaves no chance to clean up;
    // destroying one in this process would not leave the file in the same way.
    pid_t child = ::fork();
    if (child == 0) {
        ControlServer server(path_, ok);
        char c = server.start() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        _exit(0);
    }
    char c = 0;
    // Blocks until the child reports how its start went, so the kill cannot come before the socket
    // is in place.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The starting point of the test: the file is still there and nobody answers on it.
    ASSERT_TRUE(test::isSocket(path_));
    ASSERT_FALSE(ControlClient::request({{"cmd", "ping"}}, path_, 0.5));

    ControlServer server(path_, ok);
    auto started = server.start();
    ASSERT_TRUE(started) << started.error().description();
    EXPECT_TRUE(ControlClient::request({{"cmd", "ping"}}, path_, 1.0));
}

TEST_F(ControlServerStartTest, SomethingElseAtThePathStaysThere) {
    std::filesystem::create_directories(dir_ / "home" / ".vextor");
    const std::string expected =
        "socket de controle: " + path_ + " existe e não é um socket deste usuário";
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the server looks at it.
        std::ofstream(path_) << "keep me";
        ControlServer server(path_, ok);
        auto started = server.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().description(), expected);
        std::ifstream in(path_);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "keep me");
        std::filesystem::remove(path_);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
    bindAndForget(path_);
    // Makes the file belong to another user. It is otherwise the same kind of leftover that is
    // replaced when it is the user's own, so ownership alone decides here.
    ASSERT_EQ(::lchown(path_.c_str(), 65534, 65534), 0);
    const ino_t inode = inodeOf(path_);
    ControlServer server(path_, ok);
    auto started = server.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(), expected);
    EXPECT_EQ(inodeOf(path_), inode);
}

TEST_F(ControlServerStartTest, PathsOfMoreThan103BytesFailOnBothSides) {
    // Both lengths count the whole path; the folder part is padded to reach them.
    const std::string base = (dir_ / "p").string();
    for (size_t length : {size_t(103), size_t(104)}) {
        SCOPED_TRACE(length);
        const std::string name = "/c.sock";
        // With a base of 20 bytes and 7 for the name, a length of 103 needs 76 bytes of padding.
        // The temporary folder's path has to be short enough, since the subtraction is unsigned.
        const std::string folder = base + std::string(length - base.size() - name.size(), 'd');
        const std::string path = folder + name;
        ASSERT_EQ(path.size(), length);
        ControlServer server(path, ok);
        auto started = server.start();
        auto reply = ControlClient::request({{"cmd", "ping"}}, path, 0.5);
        if (length == 103) {
            EXPECT_TRUE(started);
            EXPECT_TRUE(reply);
            continue;
        }
        // Server and client must refuse with the same text, the full path included.
        const std::string expected = "socket de controle: caminho longo demais: " + path;
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().description(), expected);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().description(), expected);
    }
}

TEST_F(ControlServerStartTest, OfTwoServersStartedAtOnceOneListensAndOneFindsIt) {
    // Which server wins depends on timing, so the race is run several times. Both servers go at
    // the end of a round, which frees the path for the next.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ControlServer a(path_, ok), b(path_, ok);
        // Each thread writes its own result, and both are read after the joins, so no lock is
        // needed.
        std::expected<void, ControlFailure> ra, rb;
        // Holds each thread until the other has arrived, so that the two starts overlap as closely
        // as possible.
        std::latch go(2);
        std::thread ta([&] {
            go.arrive_and_wait();
            ra = a.start();
        });
        std::thread tb([&] {
            go.arrive_and_wait();
            rb = b.start();
        });
        ta.join();
        tb.join();
        // Exactly one succeeded: two winners fail here just as two losers do.
        ASSERT_NE(bool(ra), bool(rb));
        const auto& loser = ra ? rb : ra;
        EXPECT_EQ(loser.error().kind, ControlFailure::Kind::inUse);
        EXPECT_TRUE(ControlClient::request({{"cmd", "ping"}}, path_, 1.0));
    }
}

TEST_F(ControlServerStartTest, StopLeavesASocketThatIsNoLongerItsOwn) {
    ControlServer server(path_, ok);
    ASSERT_TRUE(server.start());
    // Someone removed the file and another host listens at the path since.
    std::filesystem::remove(path_);
    int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = ControlServer::address(path_);
    ASSERT_TRUE(addr);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    // The newcomer really listens, so removing its file would cut off a live host.
    ASSERT_EQ(::listen(other, 4), 0);
    server.stop();
    EXPECT_TRUE(test::isSocket(path_));
    ::close(other);
}

TEST_F(ControlServerStartTest, StopRemovesItsSocketWhileAForkedChildStillHoldsTheListener) {
    // A process that forks without exec (a helper it leaves running, say) holds copies of every
    // descriptor until it closes them: stopping meanwhile must still remove the file.
    ControlServer server(path_, ok);
    ASSERT_TRUE(server.start());
    // Keeps the child alive for as long as the test needs: it blocks on the read until the parent
    // closes the writing end.
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        ::close(release[1]);
        // Returns at end of file, which can come only because the child closed its own copy of the
        // writing end first.
        [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    server.stop();
    // The child still waits here and holds the listener, so the file has to go by an explicit
    // removal and not by the last descriptor closing.
    EXPECT_FALSE(std::filesystem::exists(path_));
    ::close(release[1]);
    int status = 0;
    // Collects the child, so that it does not outlive the test.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

} // namespace
} // namespace vx
