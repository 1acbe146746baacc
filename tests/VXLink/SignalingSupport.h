#pragma once
// For the signalling and WebRTC path tests: a WebSocket relay of the test's own on loopback
// (python3-websockets), plain or over TLS with a certificate made for the test, and a room member
// that records what it receives.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VXLink/VXSignalingWebSocket.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx::test {

/// A self-signed certificate for 127.0.0.1 that is also its own trust anchor.
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
    /// Makes one with openssl in `dir` under `name`; false when openssl failed.
    bool make(const TempDir& dir, const std::string& name);
};

class SignalingRelay {
public:
    /// Starts the relay; over TLS with that certificate when one is given. Check `ok()`.
    explicit SignalingRelay(const TestCertificate* tls = nullptr);
    bool ok() const { return port_ != 0; }
    /// "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT".
    std::string base() const;
    uint16_t port() const { return port_; }
    /// "open PATH" and "close PATH CODE", in the order the relay saw them.
    std::vector<std::string> log() const;
    /// Waits until the log holds this line `count` times.
    bool waitForLog(const std::string& line, size_t count = 1) const;

private:
    TempDir dir_;
    bool secure_ = false;
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
};

/// A unique room name for a test: letters, digits and "-", 32 characters.
std::string testRoom();

/// Records what a signalling channel delivers; safe across threads.
class Member {
public:
    /// Connects `channel` with callbacks into this record.
    void connect(VXSignalingChannel& channel);
    std::vector<std::string> messages() const;
    std::vector<std::string> closes() const;
    bool waitForMessages(size_t count) const;
    bool waitForClose() const;

private:
    struct State {
        mutable std::mutex lock;
        std::vector<std::string> messages;
        std::vector<std::string> closes;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Points OpenSSL at a trust file for as long as it lives.
class TrustFile {
public:
    explicit TrustFile(const std::string& path);
    ~TrustFile();
    TrustFile(const TrustFile&) = delete;
    TrustFile& operator=(const TrustFile&) = delete;

private:
    std::optional<std::string> previous_;
};

} // namespace vx::test
