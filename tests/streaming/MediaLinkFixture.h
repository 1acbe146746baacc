#pragma once
// A media server on real QUIC and a media device, directly on loopback or through a relay.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXWire/media/VXMediaHeader.h"
#include "base/MonoClock.h"
#include "support/MediaDevice.h"
#include "support/UdpRelay.h"

namespace vx::test {

/// Deterministic frame contents.
inline Bytes payloadOf(uint32_t frameID, size_t size) {
    Bytes out(size);
    uint32_t x = frameID * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 24);
    }
    return out;
}

/// A media message as the daemon hands it over: header (packet count 1) and payload.
inline Bytes mediaMessage(uint32_t frameID, ByteSpan payload, uint8_t flags) {
    VXMediaHeader h;
    h.flags = flags;
    h.packetCount = 1;
    h.frameID = frameID;
    h.captureTsUs = MonoClock::nowUs();
    Bytes out = h.encode();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

/// Polls `check` every 2 ms until it holds or the time is up.
template <typename F> bool within(std::chrono::milliseconds timeout, F check) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class MediaLinkFixture : public ::testing::Test {
protected:
    std::shared_ptr<QuicMediaServer> server;
    std::unique_ptr<UdpRelay> relay;
    std::unique_ptr<MediaDevice> device;
    std::atomic<int> connected{0};

    static QuicMediaServer::Settings defaults() {
        QuicMediaServer::Settings media;
        media.paceMbps = 150;
        media.fps = 60;
        media.maxBitrateKbps = 100'000;
        media.rateControl = false;
        media.fec = false;
        return media;
    }

    /// The server, and a device that reaches it directly or through a relay.
    void startLink(QuicMediaServer::Settings media = defaults(),
                   std::optional<UdpRelay::Impairment> impairment = std::nullopt,
                   MediaDevice::Options device = {}) {
        auto made = QuicMediaServer::create(0, "tok", std::nullopt, std::nullopt, media, true);
        ASSERT_TRUE(made) << made.error().description();
        server = *made;
        server->onClientConnected = [this](const QuicMediaServer::Peer&) { ++connected; };
        server->start();
        ASSERT_TRUE(
            within(std::chrono::seconds(5), [&] { return server->boundPort().has_value(); }));
        uint16_t port = *server->boundPort();
        if (impairment) {
            relay = std::make_unique<UdpRelay>(port, *impairment);
            port = relay->port();
        }
        device.host = NetEndpoint::hostPort("127.0.0.1", port);
        device.hostFingerprint = server->fingerprint();
        this->device = std::make_unique<MediaDevice>(device);
    }

    void TearDown() override {
        device.reset();
        relay.reset();
        if (server) server->stop();
    }

    void connect() {
        device->start();
        ASSERT_TRUE(device->waitReady());
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return connected.load() == 1; }));
    }

    /// Sends one frame and waits for its onSent; false on a drop or a timeout.
    bool sendAndWait(uint32_t frameID, ByteSpan payload, uint8_t flags) {
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            std::optional<bool> sent;
            void set(bool v) {
                std::lock_guard l(m);
                sent = v;
                cv.notify_all();
            }
        };
        auto done = std::make_shared<Done>();
        server->sendMedia(
            mediaMessage(frameID, payload, flags), false, [done] { done->set(false); },
            [done] { done->set(true); });
        std::unique_lock l(done->m);
        done->cv.wait_for(l, std::chrono::seconds(5), [&] { return done->sent.has_value(); });
        return done->sent.value_or(false);
    }

    /// Sends small keyframes until path discovery has raised the flow to full datagrams;
    /// returns the next free frame identifier.
    uint32_t warmUp() {
        uint32_t id = 0;
        EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
            sendAndWait(id++, payloadOf(0, 10), VXMediaHeader::keyframe);
            return server->datagramSize() == 1200;
        })) << server->datagramSize();
        return id;
    }
};

} // namespace vx::test
