#pragma once
// For the device-side QUIC client's tests: a clock moved by hand, a small host on the real QUIC
// layer that authenticates flows the way the link does and lets a test decide what it answers,
// and a record of what a client reports.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VXLink/VXQuicClient.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/session/VXQuicFlow.h"
#include "base/DispatchQueue.h"
#include "platform/quic/QuicServerEndpoint.h"
#include "quic/QuicTestSupport.h"
#include "support/ManualClock.h"

namespace vx::test {

/// What the host saw of one flow.
struct HostFlow {
    std::shared_ptr<QuicFlow> flow;
    bool datagram = false;
    // A stream: every frame, the authentication frame first.
    VXFrameDecoder decoder{VXQuicClient::maxFramePayload};
    std::vector<VXFrame> frames;
    std::optional<VXChannel> channel;
    // A datagram flow: authentication datagrams and data datagrams.
    std::optional<VXDatagramRole> role;
    int authDatagrams = 0;
    std::vector<std::pair<VXChannel, Bytes>> data;
    // Both.
    std::string token;
    std::string session;
    /// For a "vxd1:" credential: whether its signature holds over this connection's exporter.
    std::optional<bool> credentialVerified;
    std::optional<QuicError> closed;
};

/// A host on the QUIC layer that checks nothing beyond what a test needs: each stream's first
/// frame and each datagram flow's first rpc datagram authenticate it; datagram flows are answered
/// "ok#" and the session unless the test says otherwise. Its fields belong to its queue.
class MiniHost {
public:
    MiniHost();
    ~MiniHost();

    DispatchQueue queue{"vx.test.host"};
    std::optional<VXSelfSignedIdentity> identity;
    uint16_t port = 0;

    // Behaviour; change it on the queue.
    std::set<VXDatagramRole> silentRoles;  ///< no answer to their authentication
    std::set<VXDatagramRole> closeRoles;   ///< their connections closed at authentication
    std::optional<VXChannel> resetChannel; ///< streams of this channel reset after authenticating
    /// The session text of the "ok#" answer, given the one presented.
    std::function<std::string(const std::string&)> okSession = [](const std::string& s) {
        return s;
    };

    std::vector<std::shared_ptr<HostFlow>> flows;

    /// The newest authenticated stream of the channel, or the newest flow of the role.
    std::shared_ptr<HostFlow> stream(VXChannel channel) const;
    std::shared_ptr<HostFlow> tunnel(VXDatagramRole role) const;
    int count(VXChannel channel) const;
    int count(VXDatagramRole role) const;

    /// Sends on the rpc stream (host queue).
    void sendOnRpc(const VXFrame& frame);

    size_t connectionCount();

private:
    void watch(const std::shared_ptr<QuicFlow>& flow);
    void receiveStream(const std::shared_ptr<HostFlow>& f, ByteSpan bytes);
    void receiveDatagram(const std::shared_ptr<HostFlow>& f, ByteSpan bytes);
    void checkCredential(HostFlow& f, const QuicFlow& flow);

    std::shared_ptr<QuicServerEndpoint> endpoint_;
};

/// What a client reported; read on the client's queue.
struct ClientSeen {
    std::vector<VXQuicClient::Event> events;
    std::vector<VXFrame> frames;
    std::vector<std::pair<VXChannel, Bytes>> datagrams;
};

/// Sets the client's callbacks to fill a record.
std::shared_ptr<ClientSeen> watch(VXQuicClient& client);

/// The text of an event, for messages and comparisons.
std::string describe(const VXQuicClient::Event& event);

/// Polls a check that waits for the queues itself, from the test's thread.
template <typename F>
bool waitFor(F check, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// A UDP port on loopback where nothing listens.
uint16_t closedUdpPort();

} // namespace vx::test
