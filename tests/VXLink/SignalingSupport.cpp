/*
 * Starts a Python WebSocket relay as a child process and records what a signalling channel
 * delivers, so tests can run real connections on loopback. Relay and test meet through files in a
 * temporary directory: the port is read from one, the event log from another. The waiting helpers
 * poll until the wanted content appears. A member's callbacks write into shared state under a
 * mutex, and the getters return copies of it.
 */
#include "VXLink/SignalingSupport.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace vx::test {

bool TestCertificate::make(const TempDir& dir, const std::string& name) {
    certFile = (dir / (name + ".pem")).string();
    keyFile = (dir / (name + ".key")).string();
    // The address goes in as a subject alternative name because TLS clients match an IP address
    // against that. With -nodes the key has no passphrase, so it loads without a prompt.
    const auto result = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                            "-nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            shellQuote(keyFile) + " -out " + shellQuote(certFile) + " 2>/dev/null");
    return result.status == 0;
}

SignalingRelay::SignalingRelay(const TestCertificate* tls) : secure_(tls != nullptr) {
    const auto portFile = dir_ / "port";
    // exec replaces the shell with Python, so the child process is the relay itself and not a
    // shell around it.
    std::string command = "exec /usr/bin/python3 " +
                          shellQuote(VX_TEST_DATA "/signaling_relay.py") + " " +
                          shellQuote(portFile.string()) + " " + shellQuote((dir_ / "log").string());
    if (tls) command += " " + shellQuote(tls->certFile) + " " + shellQuote(tls->keyFile);
    process_ = std::make_unique<ChildProcess>(command);
    // Each early return leaves port_ at 0, which ok() reports as failure.
    if (!process_->ok()) return;
    if (!waitUntil([&] { return std::filesystem::exists(portFile); })) return;
    std::ifstream in(portFile);
    unsigned port = 0;
    in >> port;
    port_ = static_cast<uint16_t>(port);
}

std::string SignalingRelay::base() const {
    return std::string(secure_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> SignalingRelay::log() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool SignalingRelay::waitForLog(const std::string& line, size_t count) const {
    return waitUntil([&] {
        const auto lines = log();
        // Only whole lines match, and more than `count` of them also satisfy the wait.
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
    });
}

std::string testRoom() {
    static std::atomic<unsigned> counter{0};
    std::ostringstream room;
    room << "room-" << ::getpid() << "-" << counter++ << "-";
    std::string text = room.str();
    // For example "room-4242-0-" has 12 characters and gets 20 of padding.
    text.resize(32, 'x');
    return text;
}

void Member::connect(VXSignalingChannel& channel) {
    channel.connect(
        [state = state_](std::string text) {
            std::lock_guard guard(state->lock);
            state->messages.push_back(std::move(text));
        },
        [state = state_](const std::string& reason) {
            std::lock_guard guard(state->lock);
            state->closes.push_back(reason);
        });
}

std::vector<std::string> Member::messages() const {
    std::lock_guard guard(state_->lock);
    return state_->messages;
}

std::vector<std::string> Member::closes() const {
    std::lock_guard guard(state_->lock);
    return state_->closes;
}

bool Member::waitForMessages(size_t count) const {
    return waitUntil([&] { return messages().size() >= count; });
}

bool Member::waitForClose() const {
    return waitUntil([&] { return !closes().empty(); });
}

TrustFile::TrustFile(const std::string& path) {
    // The value is copied because setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

TrustFile::~TrustFile() {
    // A variable that was unset is removed again, not left behind as an empty string.
    if (previous_) {
        ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

} // namespace vx::test
