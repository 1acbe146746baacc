#pragma once
// For the media server's tests: a QUIC link without a network that records what the server sends
// and lets a test play the device.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "VXHostKit/streaming/QuicMediaLink.h"
#include "base/DispatchQueue.h"
#include "base/TimerClock.h"

namespace vx::test {

/// The QUIC server's place in the media server's tests. Its fields belong to its queue.
class FakeMediaLink final : public QuicMediaLink {
public:
    struct Sent {
        VXChannel channel;
        Bytes bytes;
        uint64_t atUs;
    };
    struct Frame {
        VXChannel channel;
        Bytes payload;
        uint16_t flags;
    };

    explicit FakeMediaLink(std::shared_ptr<TimerClock> clock) : clock_(std::move(clock)) {}

    DispatchQueue& queue() override { return queue_; }
    void setHooks(Hooks h) override { hooks = std::move(h); }
    void start() override { ++starts; }
    void stop() override { ++stops; }

    void send(VXChannel channel, Bytes payload, uint16_t flags, SendCompletion) override {
        queue_.async([this, channel, payload = std::move(payload), flags]() mutable {
            frames.push_back({channel, std::move(payload), flags});
        });
    }
    bool sendDatagramOnQueue(VXChannel channel, ByteSpan payload) override {
        EXPECT_TRUE(queue_.isCurrent());
        Sent s{channel, Bytes(payload.begin(), payload.end()), clock_->nowUs()};
        if (room && *room == 0) {
            // As the QUIC layer does with a full send queue: taken, then failed as congested.
            refused.push_back(std::move(s));
            ++errors;
            return hasClient;
        }
        if (room) --*room;
        sent.push_back(std::move(s));
        return hasClient;
    }
    std::optional<size_t> usableDatagramSizeOnQueue() override { return usable; }
    std::optional<size_t> datagramRoomOnQueue() override { return room; }
    void peerIsBackOnQueue(std::chrono::microseconds silence) override {
        peerBack.push_back(silence);
    }
    int64_t datagramErrors() const override { return errors.load(); }

    void disconnect() override { ++disconnects; }
    void disconnect(std::string deviceID, VXDenial reason) override {
        queue_.async([this, deviceID, reason] { denied.emplace_back(deviceID, reason); });
    }
    EpochCounters epochCounters() override { return epochs; }

    void sendPairing(Bytes payload, std::optional<std::chrono::microseconds>,
                     SendCompletion) override {
        queue_.async([this, payload = std::move(payload)] { pairingSent.push_back(payload); });
    }
    void disconnectPairing() override { ++pairingDisconnects; }
    std::function<void(const Peer&)>& onPairingConnected() override { return pairingConnected; }
    std::function<void(VXFrame)>& onPairingFrame() override { return pairingFrame; }
    std::function<void()>& onPairingDisconnected() override { return pairingDisconnected; }

    Hooks hooks;
    std::vector<Sent> sent;
    /// Datagrams refused as congested: sent while `room` was 0.
    std::vector<Sent> refused;
    std::vector<Frame> frames;
    std::vector<Bytes> pairingSent;
    std::vector<std::pair<std::string, VXDenial>> denied;
    bool hasClient = true;
    std::optional<size_t> usable = 1200;
    /// Room left in the send queue, taken by every datagram sent; absent: no limit.
    std::optional<size_t> room;
    std::atomic<int64_t> errors{0};
    EpochCounters epochs;
    int starts = 0, stops = 0, disconnects = 0, pairingDisconnects = 0;
    std::vector<std::chrono::microseconds> peerBack; // the silences peerIsBackOnQueue() was told
    std::function<void(const Peer&)> pairingConnected;
    std::function<void(VXFrame)> pairingFrame;
    std::function<void()> pairingDisconnected;

private:
    std::shared_ptr<TimerClock> clock_;
    DispatchQueue queue_{"vx.quic.server"};
};

} // namespace vx::test
