// The agents bridge against a stand-in sidecar (data/fake_sidecar.py) on a private socket: what
// the sidecar receives, what reaches the device, and how the bridge copes with a sidecar that is
// absent, dies, sends what is no frame, or reads nothing.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "VXHostKit/services/AgentBridge.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

/// The header the sidecar must see before a payload of `length` bytes.
std::string agentsHeader(uint32_t length) {
    const char h[16] = {'V',
                        'X',
                        1,
                        6,
                        0,
                        1,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        char(length >> 24),
                        char(length >> 16),
                        char(length >> 8),
                        char(length)};
    return std::string(h, 16);
}

/// The sidecar's answer on connection `number` to a frame carrying `received`; a split answer
/// carries `mark` after it.
std::string answerTo(int number, std::string_view received, std::string_view mark = {}) {
    const std::string payload = std::string(received) + std::string(mark);
    return std::to_string(number) + ":" + std::to_string(payload.size()) + ":" +
           agentsHeader(uint32_t(received.size())) + payload.substr(0, 64);
}

class AgentBridgeTest : public ::testing::Test {
protected:
    AgentBridgeTest() {
        bridge_.toClient = [this](Bytes payload) {
            std::lock_guard lock(mutex_);
            delivered_.push_back(textOf(payload));
            changed_.notify_all();
        };
        bridge_.warn = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            warnings_.push_back(line);
            changed_.notify_all();
        };
    }

    std::unique_ptr<test::ChildProcess> sidecar(const std::string& mode) {
        std::filesystem::remove(path_);
        auto child = std::make_unique<test::ChildProcess>(
            "exec python3 " + test::shellQuote(VX_TEST_DATA "/fake_sidecar.py") + " " +
            test::shellQuote(path_) + " " + mode);
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(path_); }));
        return child;
    }

    /// Waits until `count` payloads have arrived; all of them.
    std::vector<std::string> waitDelivered(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return delivered_.size() >= count; });
        return delivered_;
    }

    size_t warningCount() {
        std::lock_guard lock(mutex_);
        return warnings_.size();
    }

    std::vector<std::string> waitWarnings(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return warnings_.size() >= count; });
        return warnings_;
    }

    bool closedMarker(int number) const {
        return std::filesystem::exists(path_ + ".closed" + std::to_string(number));
    }

    test::TempDir dir_;
    std::string path_ = (dir_ / "agents.sock").string();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> delivered_;
    std::vector<std::string> warnings_;
    AgentBridge bridge_{path_};
};

TEST_F(AgentBridgeTest, FramesCarryTheAgentsHeaderAndAnswersArriveInOrder) {
    auto side = sidecar("echo");
    bridge_.forward(bytesOf("primeira"));
    bridge_.forward(bytesOf(""));
    bridge_.forward(bytesOf("terceira"));
    EXPECT_EQ(waitDelivered(3), (std::vector<std::string>{answerTo(1, "primeira"), answerTo(1, ""),
                                                          answerTo(1, "terceira")}));
    EXPECT_EQ(warningCount(), 0u);
}

TEST_F(AgentBridgeTest, TwoFramesInOneReadAndOneSplitOverTwoReadsAllArrive) {
    auto side = sidecar("split");
    bridge_.forward(bytesOf("a"));
    EXPECT_EQ(waitDelivered(2),
              (std::vector<std::string>{answerTo(1, "a", "#1"), answerTo(1, "a", "#2")}));
    // The third answer is only half sent until the sidecar sees the next frame.
    bridge_.forward(bytesOf("b"));
    EXPECT_EQ(waitDelivered(3),
              (std::vector<std::string>{answerTo(1, "a", "#1"), answerTo(1, "a", "#2"),
                                        answerTo(1, "a", "#3")}));
}

TEST_F(AgentBridgeTest, WithoutSidecarEachAttemptWritesOneLineAndTheNextMessageRetries) {
    const std::string line = "agents: sidecar indisponível em " + path_ + "\n";
    bridge_.forward(bytesOf("perdida"));
    EXPECT_EQ(waitWarnings(1), std::vector<std::string>{line});
    bridge_.forward(bytesOf("perdida de novo"));
    EXPECT_EQ(waitWarnings(2), (std::vector<std::string>{line, line}));

    auto side = sidecar("echo");
    bridge_.forward(bytesOf("agora vai"));
    EXPECT_EQ(waitDelivered(1), std::vector<std::string>{answerTo(1, "agora vai")});
    EXPECT_EQ(warningCount(), 2u);
}

TEST_F(AgentBridgeTest, ASidecarThatSendsNoFramesIsCutOffAndTheNextMessageReconnects) {
    struct Case {
        const char* mode;
        // What arrives from the first connection before it is cut.
        std::vector<std::string> before;
    };
    const Case cases[] = {
        {"garbage", {answerTo(1, "x")}},
        {"oversize", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        {
            std::lock_guard lock(mutex_);
            delivered_.clear();
        }
        for (int n : {1, 2})
            std::filesystem::remove(path_ + ".closed" + std::to_string(n));
        auto side = sidecar(c.mode);
        bridge_.forward(bytesOf("x"));
        // The sidecar sees its first connection end: the bridge closed it.
        EXPECT_TRUE(test::waitUntil([&] { return closedMarker(1); }));
        bridge_.forward(bytesOf("y"));
        auto expected = c.before;
        expected.push_back(answerTo(2, "y"));
        EXPECT_EQ(waitDelivered(expected.size()), expected);
        bridge_.reset();
    }
}

TEST_F(AgentBridgeTest, AfterResetTheNextMessageOpensANewConnectionWithAnEmptyDecoder) {
    auto side = sidecar("split");
    bridge_.forward(bytesOf("a"));
    ASSERT_EQ(waitDelivered(2).size(), 2u);
    // Half of the third answer may wait in the decoder; it must not join the new stream.
    bridge_.reset();
    EXPECT_TRUE(test::waitUntil([&] { return closedMarker(1); }));
    bridge_.forward(bytesOf("b"));
    EXPECT_EQ(waitDelivered(3),
              (std::vector<std::string>{answerTo(1, "a", "#1"), answerTo(1, "a", "#2"),
                                        answerTo(2, "b")}));
}

TEST_F(AgentBridgeTest, ASidecarThatDiesIsReachedAgainOnceItIsBack) {
    auto side = sidecar("once");
    bridge_.forward(bytesOf("a"));
    ASSERT_EQ(waitDelivered(1), std::vector<std::string>{answerTo(1, "a")});
    ASSERT_TRUE(test::waitUntil([&] { return test::hasExited(side->pid()); }));
    // The socket file stays behind with nobody listening. A message may still go out on the old
    // connection before the bridge sees it end; the one after that finds no sidecar.
    EXPECT_TRUE(test::waitUntil([&] {
        if (warningCount() > 0) return true;
        bridge_.forward(bytesOf("ninguém"));
        return false;
    }));
    side = sidecar("echo");
    bridge_.forward(bytesOf("de volta"));
    EXPECT_EQ(waitDelivered(2).back(), answerTo(1, "de volta"));
}

TEST_F(AgentBridgeTest, WhatWaitsForASidecarThatReadsNothingIsCapped) {
    auto side = sidecar("stall");
    const std::string big(AgentBridge::maxPayload, 'm');
    // Three fit under the cap; the next three would pass it and are dropped; a small one fits.
    for (int i = 0; i < 6; ++i)
        bridge_.forward(bytesOf(big));
    bridge_.forward(bytesOf("marca"));
    test::writeFile(path_ + ".go", {});
    const auto got = waitDelivered(4);
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], answerTo(1, big));
    EXPECT_EQ(got[3], answerTo(1, "marca"));
}

TEST_F(AgentBridgeTest, ASidecarOfAnotherUserGetsNothingAndIsDropped) {
    if (::geteuid() != 0 || !test::haveProgram("setpriv"))
        GTEST_SKIP() << "a sidecar of another user needs root to start it";
    // A folder the other user can reach and write in, as a careless setup would leave it.
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path open = dir_ / "aberta";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::string path = (open / "agents.sock").string();
    // The sidecar's script beside it: the checkout may lie in a folder the other user cannot
    // enter.
    const fs::path script = open / "fake_sidecar.py";
    fs::copy_file(VX_TEST_DATA "/fake_sidecar.py", script);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The system's interpreter: a per-user one (a shim in root's home) is out of the other
    // user's reach.
    test::ChildProcess side("exec setpriv --reuid=65534 --regid=65534 --clear-groups "
                            "/usr/bin/python3 " +
                            test::shellQuote(script.string()) + " " + test::shellQuote(path) +
                            " echo");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(path); }));

    AgentBridge bridge(path);
    bridge.toClient = bridge_.toClient;
    bridge.warn = bridge_.warn;
    bridge.forward(bytesOf("segredo do aparelho"));
    EXPECT_EQ(waitWarnings(1), std::vector<std::string>{"agents: o sidecar em " + path +
                                                        " não é deste usuário; conexão "
                                                        "recusada\n"});
    // The bridge hung up without writing: the sidecar had nothing to answer.
    EXPECT_TRUE(test::waitUntil([&] { return fs::exists(path + ".closed1"); }));
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(delivered_.empty());
}

} // namespace
} // namespace vx
