/*
 * Runs a real VXQuicServer and a scripted device in one process, joined over loopback. A test
 * starts the server, calls connect() for a device connection, then opens streams or the DATAGRAM
 * flow on it; watch() turns what comes back into DeviceFlow records, while the server's callbacks
 * fill ServerRecord. The two sides live on separate queues, so state is read through onServer and
 * onDevice or polled with serverSees and deviceSees. TearDown takes down the server first, then
 * the device's connections.
 */
#pragma once
// A VXQuicServer on loopback and a small device written on the QUIC layer: QUIC connections
// that open streams and DATAGRAM flows, send what a test tells them and record what the host
// answers. The server's callbacks are recorded on the server's queue, the device's flows on the
// device's queue.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VXLink/VXQuicLink.h"
#include "VXLink/VXQuicServer.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/session/VXLabels.h"
#include "VXWire/session/VXQuicFlow.h"
#include "VXWire/session/VXSessionToken.h"
#include "platform/quic/QuicConnection.h"
#include "quic/QuicTestSupport.h"

namespace vx::test {

using namespace std::chrono_literals;

inline constexpr std::string_view kRemoteToken = "remote-token";
inline constexpr std::string_view kLanToken = "lan-token";

/// What the device saw on one of its flows.
struct DeviceFlow {
    std::shared_ptr<QuicFlow> flow;
    // Takes 16 * 1024 * 1024 = 16777216 bytes as the decoder's limit.
    VXFrameDecoder decoder{16 * 1024 * 1024};
    std::vector<VXFrame> frames;
    std::vector<Bytes> datagrams;
    /// The host ended the stream (read before any end of the connection).
    bool fin = false;
    // Empty for as long as the flow has not reported its end.
    std::optional<QuicError> closed;
};

/// One QUIC connection of the device.
struct DeviceConnection {
    std::shared_ptr<QuicConnection> connection;
    // Stays empty through the other states, so a test can tell a live connection from one that
    // ended.
    std::optional<QuicError> error; // when it failed or was cancelled
    std::shared_ptr<DeviceFlow> datagrams;

    bool ended() const {
        // Reads the live state rather than `error`, so it needs `connection` to be set, which
        // connect() does before it returns.
        auto s = connection->state();
        return s == QuicConnection::State::failed || s == QuicConnection::State::cancelled;
    }
};

/// What the server told its owner.
struct ServerRecord {
    std::optional<uint16_t> readyPort;
    std::vector<VXQuicServer::Peer> connected;
    int disconnected = 0;
    std::vector<VXFrame> frames;
    // Holds copies, because the callback is handed only a span over the bytes.
    std::vector<std::pair<VXChannel, Bytes>> datagrams;
    std::vector<VXQuicServer::Peer> pairingConnected;
    int pairingDisconnected = 0;
    std::vector<VXFrame> pairingFrames;
    std::vector<uint64_t> processed;
    /// "connected", "disconnected", "pairingConnected", ... in the order they came.
    std::vector<std::string> order;
};

class QuicServerTest : public ::testing::Test {
protected:
    VXSelfSignedIdentity host = *VXSelfSignedIdentity::load(std::nullopt, "vx test host");
    DispatchQueue deviceQueue{"vx.test.device"};
    std::unique_ptr<VXQuicServer> server;
    ServerRecord seen;                                          // server queue only
    std::vector<std::shared_ptr<DeviceConnection>> connections; // device queue only

    // The defaults for a test to start from: take them, change a field and pass them to
    // startServer.
    VXQuicServer::Options options() {
        VXQuicServer::Options o;
        // The LAN token goes first and the remote token second; both are strings, so the compiler
        // would not catch a swap.
        o.tokens = VXTokenPolicy(std::string(kLanToken), std::string(kRemoteToken));
        o.localOnly = true;
        return o;
    }

    void startServer(VXQuicServer::Options o) {
        auto made = VXQuicServer::create(host, std::move(o));
        // ASSERT_TRUE leaves only this helper. After a failed create `server` stays null and the
        // test body goes on, unless it checks for the failure.
        ASSERT_TRUE(made) << made.error();
        start(std::move(*made));
    }
    void startServer() { startServer(options()); }

    /// Records what `made` tells its owner, then starts it.
    void start(std::unique_ptr<VXQuicServer> made) {
        server = std::move(made);
        // The callbacks are all in place before start(), so the first events are recorded too.
        // They write to `seen` through this, which is why the server must be gone before the
        // fixture's members are.
        server->onReady = [this](uint16_t port) { seen.readyPort = port; };
        server->onClientConnected = [this](const VXQuicServer::Peer& p) {
            seen.connected.push_back(p);
            seen.order.push_back("connected");
        };
        server->onClientDisconnected = [this] {
            ++seen.disconnected;
            seen.order.push_back("disconnected");
        };
        server->onFrame = [this](VXFrame f) { seen.frames.push_back(std::move(f)); };
        server->onDatagram = [this](VXChannel c, ByteSpan b) {
            seen.datagrams.emplace_back(c, Bytes(b.begin(), b.end()));
        };
        server->onPairingConnected = [this](const VXQuicServer::Peer& p) {
            seen.pairingConnected.push_back(p);
            seen.order.push_back("pairingConnected");
        };
        server->onPairingDisconnected = [this] {
            ++seen.pairingDisconnected;
            seen.order.push_back("pairingDisconnected");
        };
        server->onPairingFrame = [this](VXFrame f) { seen.pairingFrames.push_back(std::move(f)); };
        server->onDatagramProcessed = [this](uint64_t us) { seen.processed.push_back(us); };
        server->start();
    }

    /// Runs `f` on the server's queue.
    template <typename F> auto onServer(F f) { return server->queue().sync(f); }
    /// Polls `check` on the server's queue.
    template <typename F> bool serverSees(F check, std::chrono::milliseconds timeout = 3000ms) {
        return eventually(server->queue(), check, timeout);
    }
    template <typename F> bool deviceSees(F check, std::chrono::milliseconds timeout = 3000ms) {
        return eventually(deviceQueue, check, timeout);
    }
    /// Polls `check` on the test's own thread (for the server's synchronous getters).
    template <typename F> bool becomes(F check, std::chrono::milliseconds timeout = 3000ms) {
        // Checks once more after the deadline, so a timeout of 0ms still evaluates `check` one
        // time. It runs off both queues and must not read `seen` or `connections` directly.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (check()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return check();
    }
    template <typename F> auto onDevice(F f) { return deviceQueue.sync(f); }

    /// A new QUIC connection of the device to the server, pinned to the host's key.
    std::shared_ptr<DeviceConnection> connect() {
        auto device = std::make_shared<DeviceConnection>();
        Bytes hostKey = host.publicKeyX963();
        // The device record owns the connection, and the connection owns this callback; a strong
        // pointer in it would keep both alive for good.
        std::weak_ptr<DeviceConnection> weak = device;
        deviceQueue.sync([&] {
            device->connection = QuicConnection::connect(
                deviceQueue, "127.0.0.1", server->port(),
                VXQuic::clientParameters(std::nullopt, true, false),
                [hostKey](const QuicPeerCertificate& peer) {
                    // The key is captured by value, since the handshake can ask for it after
                    // connect() has returned.
                    return Bytes(peer.publicKey.begin(), peer.publicKey.end()) == hostKey;
                });
            // Installed before start() so that an early failure is still recorded.
            device->connection->onStateChange = [weak](QuicConnection::State s,
                                                       const QuicError& e) {
                auto d = weak.lock();
                if (d &&
                    (s == QuicConnection::State::failed || s == QuicConnection::State::cancelled))
                    d->error = e;
            };
            device->connection->start();
            // Keeps the connection alive until TearDown even if the test drops its pointer. The
            // handshake may still be running when this returns; ready() waits for it.
            connections.push_back(device);
        });
        return device;
    }

    bool ready(const std::shared_ptr<DeviceConnection>& device) {
        // Matches the ready state alone, so a connection that has already failed uses up the whole
        // timeout before this returns false.
        return deviceSees(
            [&] { return device->connection->state() == QuicConnection::State::ready; });
    }

    static std::shared_ptr<DeviceFlow> watch(const std::shared_ptr<QuicFlow>& flow) {
        auto seen = std::make_shared<DeviceFlow>();
        seen->flow = flow;
        std::weak_ptr<DeviceFlow> weak = seen;
        flow->onReceive = [weak](ByteSpan bytes, bool fin) {
            auto record = weak.lock();
            if (!record) return;
            // Recorded ahead of the branches, so an end that comes without bytes counts too; once
            // set it stays set.
            record->fin |= fin;
            if (record->flow->isDatagram()) {
                // Each call on a datagram flow becomes one entry, with no joining or framing.
                record->datagrams.emplace_back(bytes.begin(), bytes.end());
                return;
            }
            record->decoder.append(bytes);
            while (true) {
                auto next = record->decoder.next();
                // The outer test catches a decoding error, the inner one a frame that is not
                // complete yet. A frame split over two calls is therefore recorded on the second.
                if (!next || !*next) break;
                record->frames.push_back(std::move(**next));
            }
        };
        flow->onClosed = [weak](const QuicError& why) {
            if (auto record = weak.lock()) record->closed = why;
        };
        return seen;
    }

    /// A new stream that sends `bytes` first.
    std::shared_ptr<DeviceFlow> openStream(const std::shared_ptr<DeviceConnection>& device,
                                           Bytes bytes) {
        return deviceQueue.sync([&] {
            // The watcher is attached before anything is sent, so the host's answer cannot arrive
            // unrecorded.
            auto seen = watch(device->connection->openStream());
            seen->flow->send(std::move(bytes));
            return seen;
        });
    }

    static Bytes frame(VXChannel channel, std::string_view payload, uint16_t flags = 0,
                       uint32_t seq = 0) {
        // The frame's constructor takes seq before flags, the reverse of this helper: frame(c,
        // "x", 1, 5) has flags 1 and seq 5.
        return VXFrame(channel, seq, bytesOf(payload), flags).encode();
    }

    /// A stream whose authentication frame on `channel` carries `token`#`session`.
    std::shared_ptr<DeviceFlow> stream(const std::shared_ptr<DeviceConnection>& device,
                                       VXChannel channel, std::string_view token,
                                       std::optional<std::string> session) {
        std::string text(token);
        // Token "lan-token" with session "abc" gives "lan-token#abc"; without a session the text
        // is "lan-token", with no "#" at all.
        if (session) text += "#" + *session;
        return openStream(device, frame(channel, text));
    }

    /// The connection's DATAGRAM flow, watched.
    std::shared_ptr<DeviceFlow> datagrams(const std::shared_ptr<DeviceConnection>& device) {
        return deviceQueue.sync([&] {
            // Watched once per connection and then reused. A second watch() would replace the
            // flow's callbacks and leave the earlier record without further data.
            if (!device->datagrams) device->datagrams = watch(device->connection->datagrams());
            return device->datagrams;
        });
    }

    void sendDatagram(const std::shared_ptr<DeviceConnection>& device, Bytes bytes) {
        // Attaches no watcher: answers are recorded only if datagrams() has been called for this
        // device.
        deviceQueue.sync([&] { device->connection->datagrams()->send(std::move(bytes)); });
    }

    /// Authenticates the connection's DATAGRAM flow and waits for the host's "ok#".
    std::shared_ptr<DeviceFlow> datagramFlow(const std::shared_ptr<DeviceConnection>& device,
                                             std::string_view token, const std::string& session,
                                             std::optional<VXDatagramRole> role) {
        // Watches before sending, so the answer lands in the record that the wait below polls.
        auto flow = datagrams(device);
        sendDatagram(device,
                     VXQuic::tagged(VXChannel::rpc, VXQuic::authPayload(token, session, role)));
        EXPECT_TRUE(deviceSees([&] { return !flow->datagrams.empty(); }));
        return flow;
    }

    std::array<uint8_t, 32> exporter(const std::shared_ptr<DeviceConnection>& device) {
        // The exporter is derived from the handshake's secrets, so the connection must be ready
        // first. EXPECT is used because a function that returns a value cannot use gtest's fatal
        // assertions.
        EXPECT_TRUE(ready(device));
        auto label = bytesOf(VXLabels::tlsExporter);
        auto value = deviceQueue.sync([&] { return device->connection->exporter(label); });
        EXPECT_TRUE(value);
        return value.value_or(std::array<uint8_t, 32>{});
    }

    std::vector<VXFrame> framesOf(const std::shared_ptr<DeviceFlow>& flow) {
        // Returns a copy made on the device queue, which the test can read while more frames
        // arrive.
        return deviceQueue.sync([&] { return flow->frames; });
    }
    bool closed(const std::shared_ptr<DeviceFlow>& flow) {
        return deviceSees([&] { return flow->closed.has_value(); });
    }

    void TearDown() override {
        // Members are destroyed in reverse order, so without this reset `seen` would go before the
        // server whose callbacks write to it.
        server.reset();
        deviceQueue.sync([&] {
            // Done on the device queue, where the flows' callbacks run and `connections` belongs.
            for (auto& c : connections)
                c->connection->close();
            connections.clear();
        });
    }
};

inline std::string session(uint64_t id, uint32_t epoch) {
    return VXSessionToken::make(id, epoch);
}

inline std::string textOfPayload(const VXFrame& f) {
    // Takes the payload byte for byte, zero bytes included; an empty payload gives an empty
    // string.
    return std::string(f.payload.begin(), f.payload.end());
}

} // namespace vx::test
