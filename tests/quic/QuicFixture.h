/*
 * Gives each test a real server and any number of clients talking over loopback, and turns their
 * callbacks into plain records that the test can assert on. A test starts the server first,
 * because connect() falls back to the port that startServer() fills in. It then opens flows and
 * waits for a record to change with eventually(). The records have no lock: handlers write them on
 * the owning queue, so tests must read them through sync() or eventually() on that same queue.
 */
#pragma once
// A loopback server endpoint and client connections on queues of their own, with everything they
// see recorded on their queues.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/QuicConnection.h"
#include "platform/quic/QuicServerEndpoint.h"
#include "quic/QuicTestSupport.h"

namespace vx::test {

/// What one side saw of one flow.
struct SeenFlow {
    std::shared_ptr<QuicFlow> flow;
    Bytes bytes; // stream data
    std::vector<Bytes> datagrams;
    bool fin = false;
    std::optional<QuicError> closed;
};

struct SeenClient {
    std::shared_ptr<QuicConnection> connection;
    std::vector<QuicConnection::State> states;
    std::optional<QuicError> error; // the last error reported with a state
    // Empty until the certificate check has run; also filled when the check then refuses the key.
    std::optional<Bytes> serverKey;
    std::vector<std::shared_ptr<SeenFlow>> flows;

    // Looks at the latest state only: after waiting, then failed, is(waiting) is false, so search
    // `states` for one already passed.
    bool is(QuicConnection::State s) const { return !states.empty() && states.back() == s; }
};

inline Bytes textBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

class QuicLoopback : public ::testing::Test {
protected:
    TlsIdentity identity = makeQuicIdentity();
    DispatchQueue serverQueue{"vx.quic.server"};
    DispatchQueue clientQueue{"vx.quic.client"};
    std::shared_ptr<QuicServerEndpoint> server;
    uint16_t port = 0;
    // Server behaviour and records (server queue only).
    bool echo = true;
    // Read at each receive; false leaves flows unauthenticated until the test calls
    // setAuthenticated() itself.
    bool authenticateOnData = true;
    bool stopOnData = false;
    std::vector<std::shared_ptr<SeenFlow>> serverFlows;
    // Clients (client queue only).
    std::vector<std::shared_ptr<SeenClient>> clients;

    QuicServerParameters defaultServerParameters() {
        QuicServerParameters p;
        p.identity = identity;
        p.transport.alpn = kTestAlpn;
        p.loopbackOnly = true;
        return p;
    }

    void startServer(QuicServerParameters params) {
        serverQueue.sync([&] {
            // Port 0 lets the system pick a free one, read back below. A failed ASSERT leaves only
            // this lambda, so startServer() still returns to the test.
            auto made = QuicServerEndpoint::create(serverQueue, 0, params);
            ASSERT_TRUE(made) << made.error();
            server = *made;
            port = server->port();
            // Set before start(), so that the first flow already finds its watcher.
            server->onFlow = [this](const std::shared_ptr<QuicFlow>& flow) {
                watchServerFlow(flow);
            };
            server->start();
        });
    }
    void startServer() { startServer(defaultServerParameters()); }

    void watchServerFlow(const std::shared_ptr<QuicFlow>& flow) {
        auto seen = std::make_shared<SeenFlow>();
        seen->flow = flow;
        serverFlows.push_back(seen);
        QuicFlow* raw = flow.get();
        flow->onReceive = [this, seen, raw](ByteSpan bytes, bool fin) {
            // Authenticates before recording, so a test that sees the bytes also finds the flow
            // authenticated.
            if (authenticateOnData && !raw->isAuthenticated()) raw->setAuthenticated();
            if (stopOnData) server->stop(77);
            if (raw->isDatagram()) {
                seen->datagrams.emplace_back(bytes.begin(), bytes.end());
            } else {
                seen->bytes.insert(seen->bytes.end(), bytes.begin(), bytes.end());
                // Once seen, the end stays recorded, whatever later calls carry.
                seen->fin = seen->fin || fin;
            }
            if (!echo) return;
            // A chunk "hello" with fin is sent back and then finished; a bare fin sends no data
            // and only finishes.
            if (!bytes.empty()) raw->send(Bytes(bytes.begin(), bytes.end()));
            if (fin) raw->finish();
        };
        flow->onClosed = [seen](const QuicError& why) { seen->closed = why; };
    }

    // Records without echoing or authenticating. Call it in the queue task that obtains the flow,
    // so nothing arrives before the handlers are set.
    static std::shared_ptr<SeenFlow> watchClientFlow(const std::shared_ptr<QuicFlow>& flow) {
        auto seen = std::make_shared<SeenFlow>();
        seen->flow = flow;
        QuicFlow* raw = flow.get();
        flow->onReceive = [seen, raw](ByteSpan bytes, bool fin) {
            if (raw->isDatagram()) {
                seen->datagrams.emplace_back(bytes.begin(), bytes.end());
            } else {
                seen->bytes.insert(seen->bytes.end(), bytes.begin(), bytes.end());
                seen->fin = seen->fin || fin;
            }
        };
        flow->onClosed = [seen](const QuicError& why) { seen->closed = why; };
        return seen;
    }

    /// A started client; `accept` decides on the server key (default: the test identity's).
    std::shared_ptr<SeenClient> connect(QuicClientParameters params = {},
                                        std::optional<bool> accept = std::nullopt,
                                        uint16_t toPort = 0, std::string host = "127.0.0.1") {
        auto seen = std::make_shared<SeenClient>();
        if (params.transport.alpn.empty()) params.transport.alpn = kTestAlpn;
        Bytes expected = publicKeyOf(identity);
        // The record owns the connection, whose handlers would own the record in turn; a weak
        // pointer breaks that cycle.
        std::weak_ptr<SeenClient> weak = seen;
        auto verify = [weak, expected, accept](const QuicPeerCertificate& peer) {
            auto key = peer.publicKey;
            auto s = weak.lock();
            // Recorded before the verdict, so that a test refusing the key can still check which
            // one was offered.
            if (s) s->serverKey = Bytes(key.begin(), key.end());
            if (accept) return *accept;
            return Bytes(key.begin(), key.end()) == expected;
        };
        clientQueue.sync([&] {
            seen->connection =
                QuicConnection::connect(clientQueue, host, toPort ? toPort : port, params, verify);
            seen->connection->onStateChange = [weak](QuicConnection::State s, const QuicError& e) {
                auto c = weak.lock();
                if (!c) return;
                c->states.push_back(s);
                // Other states leave the old error in place: after waiting and then ready, `error`
                // still holds the one from waiting.
                if (s == QuicConnection::State::waiting || s == QuicConnection::State::failed ||
                    s == QuicConnection::State::cancelled) {
                    c->error = e;
                }
            };
            seen->connection->onFlow = [weak](const std::shared_ptr<QuicFlow>& flow) {
                if (auto c = weak.lock()) c->flows.push_back(watchClientFlow(flow));
            };
            seen->connection->start();
            // Keeps the record alive for the weak handlers even if the test drops its own pointer.
            clients.push_back(seen);
        });
        return seen;
    }

    bool clientReaches(const std::shared_ptr<SeenClient>& c, QuicConnection::State state,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return eventually(
            clientQueue, [&] { return c->is(state); }, timeout);
    }

    // May be called before the handshake is done; what is written then waits for it.
    std::shared_ptr<SeenFlow> openStream(const std::shared_ptr<SeenClient>& c) {
        return clientQueue.sync([&] {
            auto seen = watchClientFlow(c->connection->openStream());
            c->flows.push_back(seen);
            return seen;
        });
    }

    // A test may call this itself between rounds and start a new server; the later call by gtest
    // then finds no server and empty lists. Each side is released on its own queue.
    void TearDown() override {
        clientQueue.sync([&] { clients.clear(); });
        serverQueue.sync([&] {
            if (server) server->stop();
            server.reset();
            serverFlows.clear();
        });
    }
};

} // namespace vx::test
