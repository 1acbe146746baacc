/*
 * Runs a small QUIC host for client tests and records what the host and a client see. MiniHost
 * starts an endpoint on a port the system picks and wraps each new flow in a HostFlow, whose
 * callbacks sort incoming bytes into stream frames or datagrams. The first frame or first rpc
 * datagram authenticates the flow, and the behaviour fields then decide whether it is answered,
 * reset or closed. The records belong to the host's queue, so tests read them there.
 */
#include "VXLink/QuicClientSupport.h"

#include <asio/ip/udp.hpp>

#include <algorithm>

#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXQuicExporter.h"
#include "VXLink/VXQuicLink.h"

namespace vx::test {

// ---------------------------------------------------------------------------------------------
// MiniHost

MiniHost::MiniHost() {
    auto made = VXSelfSignedIdentity::load(std::nullopt, "vx test host");
    // EXPECT is used because gtest's fatal assertions cannot return from a constructor. On failure
    // there is no endpoint and port stays 0.
    EXPECT_TRUE(made.has_value());
    if (!made) return;
    identity = std::move(*made);
    queue.sync([&] {
        auto endpoint = QuicServerEndpoint::create(
            queue, 0,
            VXQuic::serverParameters(identity->identity(), QuicLinkKind::loopback, false));
        EXPECT_TRUE(endpoint.has_value()) << endpoint.error();
        if (!endpoint) return;
        endpoint_ = *endpoint;
        port = endpoint_->port();
        // Set before start() so that no early flow goes unwatched.
        endpoint_->onFlow = [this](const std::shared_ptr<QuicFlow>& flow) { watch(flow); };
        endpoint_->start();
    });
}

MiniHost::~MiniHost() {
    queue.sync([&] {
        // The endpoint's callback holds a raw this, so the endpoint is stopped before the records
        // are dropped.
        if (endpoint_) endpoint_->stop();
        endpoint_.reset();
        flows.clear();
    });
}

size_t MiniHost::connectionCount() {
    return queue.sync([&] { return endpoint_ ? endpoint_->connectionCount() : 0; });
}

void MiniHost::watch(const std::shared_ptr<QuicFlow>& flow) {
    auto f = std::make_shared<HostFlow>();
    f->flow = flow;
    f->datagram = flow->isDatagram();
    flows.push_back(f);
    // The HostFlow owns the flow, so the flow's callbacks hold the record weakly; a strong capture
    // would form a cycle that keeps both alive.
    std::weak_ptr<HostFlow> weak = f;
    flow->onReceive = [this, weak](ByteSpan bytes, bool) {
        auto seen = weak.lock();
        if (!seen) return;
        if (seen->datagram) {
            receiveDatagram(seen, bytes);
        } else {
            receiveStream(seen, bytes);
        }
    };
    flow->onClosed = [weak](const QuicError& why) {
        if (auto seen = weak.lock()) seen->closed = why;
    };
}

void MiniHost::checkCredential(HostFlow& f, const QuicFlow& flow) {
    // Other tokens leave credentialVerified empty, which tells "not checked" from "checked and
    // false". The signed message includes f.session, so callers fill in the session first.
    if (!f.token.starts_with("vxd1:")) return;
    auto parsed = VXDeviceCredentialWire::parse(f.token);
    auto exporter = VXQuic::exporter(flow);
    f.credentialVerified =
        parsed && exporter &&
        VXDeviceKey::verify(parsed->publicKey,
                            VXDeviceCredentialWire::message(parsed->pairing, f.session, *exporter),
                            parsed->signature);
}

void MiniHost::receiveStream(const std::shared_ptr<HostFlow>& f, ByteSpan bytes) {
    f->decoder.append(bytes);
    for (;;) {
        auto next = f->decoder.next();
        // Stops on a decoding error or when no whole frame is buffered yet; a partial frame waits
        // for later bytes.
        if (!next || !*next) return;
        VXFrame frame = std::move(**next);
        // Read before the push, which makes the list non-empty.
        const bool first = f->frames.empty();
        f->frames.push_back(frame);
        if (!first) continue;
        auto auth = VXQuic::parseAuth(frame.payload);
        f->token = auth.token;
        f->session = auth.session.value_or("");
        f->channel = frame.channel;
        checkCredential(*f, *f->flow);
        f->flow->setAuthenticated();
        if (resetChannel == frame.channel) f->flow->cancel(7);
    }
}

void MiniHost::receiveDatagram(const std::shared_ptr<HostFlow>& f, ByteSpan bytes) {
    auto untagged = VXQuic::untag(bytes);
    if (!untagged) return;
    if (untagged->channel != VXChannel::rpc) {
        f->data.emplace_back(untagged->channel,
                             Bytes(untagged->payload.begin(), untagged->payload.end()));
        return;
    }
    auto auth = VXQuic::parseAuth(untagged->payload);
    ++f->authDatagrams;
    f->token = auth.token;
    f->session = auth.session.value_or("");
    f->role = auth.role;
    // Later rpc datagrams overwrite token, session and role and can be answered again, but the
    // check and the authenticated mark happen once.
    if (f->authDatagrams == 1) {
        checkCredential(*f, *f->flow);
        f->flow->setAuthenticated();
    }
    if (!auth.role) return;
    if (closeRoles.count(*auth.role)) {
        f->flow->cancel(9);
        return;
    }
    if (silentRoles.count(*auth.role)) return;
    // With the default okSession, a presented session "abc" is answered "ok#abc".
    Bytes ok = bytesOf("ok#" + okSession(f->session));
    f->flow->send(VXQuic::tagged(VXChannel::rpc, ok));
}

std::shared_ptr<HostFlow> MiniHost::stream(VXChannel channel) const {
    // Searches newest first. A stream's channel is empty until its first frame arrives, so a
    // silent stream does not match.
    for (auto it = flows.rbegin(); it != flows.rend(); ++it)
        if (!(*it)->datagram && (*it)->channel == channel) return *it;
    return nullptr;
}

std::shared_ptr<HostFlow> MiniHost::tunnel(VXDatagramRole role) const {
    for (auto it = flows.rbegin(); it != flows.rend(); ++it)
        if ((*it)->datagram && (*it)->role == role) return *it;
    return nullptr;
}

int MiniHost::count(VXChannel channel) const {
    return int(std::ranges::count_if(
        flows, [&](const auto& f) { return !f->datagram && f->channel == channel; }));
}

int MiniHost::count(VXDatagramRole role) const {
    return int(std::ranges::count_if(
        flows, [&](const auto& f) { return f->datagram && f->role == role; }));
}

void MiniHost::sendOnRpc(const VXFrame& frame) {
    auto rpc = stream(VXChannel::rpc);
    // Without an rpc stream this records a fatal failure and leaves this function only; the
    // calling test runs on.
    ASSERT_TRUE(rpc);
    rpc->flow->send(frame.encode());
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<ClientSeen> watch(VXQuicClient& client) {
    auto seen = std::make_shared<ClientSeen>();
    client.onEvent = [seen](const VXQuicClient::Event& e) { seen->events.push_back(e); };
    client.onFrame = [seen](const VXFrame& f, uint64_t) { seen->frames.push_back(f); };
    client.onDatagram = [seen](VXChannel c, ByteSpan bytes, uint64_t) {
        seen->datagrams.emplace_back(c, Bytes(bytes.begin(), bytes.end()));
    };
    return seen;
}

std::string describe(const VXQuicClient::Event& event) {
    if (auto* r = std::get_if<VXQuicClient::Ready>(&event)) return "ready(" + r->path + ")";
    if (auto* f = std::get_if<VXQuicClient::Failed>(&event)) return "failed(" + f->reason + ")";
    // Denied is the one alternative left here; std::get would throw for a new one.
    return "denied(" + std::string(rawValue(std::get<VXQuicClient::Denied>(event).reason)) + ")";
}

uint16_t closedUdpPort() {
    asio::io_context io;
    // Binding to port 0 makes the system choose a free port, which is released when the socket
    // goes out of scope.
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

} // namespace vx::test
