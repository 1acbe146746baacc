#pragma once
// A device for the media tests: the device-side QUIC client with the media reassembler and the
// receiver timing types behind it. It asks for lost packets from the reassembler's tick, sends a
// receiver report every 100 ms, and hands every frame it completes to the test.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VXLink/VXQuicClient.h"
#include "VXWire/media/VXMediaFeedback.h"
#include "VXWire/media/VXMediaReassembler.h"
#include "VXWire/media/VXReceiverTiming.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"
#include "base/NetEndpoint.h"

namespace vx::test {

class MediaDevice {
public:
    struct Options {
        NetEndpoint host;
        std::string token = "tok";
        /// The host key the device pins.
        Bytes hostFingerprint;
        /// How long the next frame may stay incomplete once a newer one is held.
        uint64_t deadlineUs = 300'000;
        uint64_t tailGapUs = 30'000;
        int maxNacksPerFrame = 4;
        uint64_t nackSpacingUs = 30'000;
        int maxInFlight = 64;
        std::chrono::microseconds tickInterval{5'000};
        std::chrono::microseconds reportInterval{100'000};
        /// Whether the device asks for a keyframe (on rpc) after giving a frame up.
        bool keyframeRequests = false;
    };

    struct Counters {
        int64_t datagrams = 0;
        int64_t nacks = 0;
        int64_t reports = 0;
        int64_t keyframeRequests = 0;
        /// Queueing delay of the last report, µs.
        int64_t queueDelayUs = 0;
        VXMediaReassembler::Stats reassembly;
    };

    explicit MediaDevice(Options options);
    /// Cancels the client and the timers.
    ~MediaDevice();
    MediaDevice(const MediaDevice&) = delete;
    MediaDevice& operator=(const MediaDevice&) = delete;

    /// Every frame completed, in order, on the device's queue. Set before start().
    std::function<void(const VXAssembledFrame& frame, uint64_t atUs)> onFrame;
    /// Every NACK the device sends.
    std::function<void(const VXMediaNack& nack)> onNack;
    /// Every media datagram as it arrived, before reassembly.
    std::function<void(ByteSpan datagram)> onMediaDatagram;
    /// The device gave a frame up and asks for a keyframe (with `keyframeRequests` on).
    std::function<void()> onKeyframeRequest;

    void start();
    /// Waits until the client is ready (or failed); true when ready.
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(8));
    /// Sends one feedback datagram on the media channel.
    void sendFeedback(Bytes datagram);
    /// Stops the receiver reports (the host sees a silent device) or starts them again.
    void setReporting(bool on);
    /// Stops the periodic reassembler ticks (no NACKs, no deadlines) or starts them again; a test
    /// then decides when the device looks for losses, so a NACK cannot be split by a tick that
    /// happens to fall between two arrivals.
    void setTicking(bool on);
    /// One tick now, whether or not ticking is on; the NACK it sent, if any.
    std::optional<VXMediaNack> tickNow();
    Counters counters();
    DispatchQueue& queue() { return queue_; }
    const std::shared_ptr<VXQuicClient>& client() const { return client_; }

private:
    void datagram(VXChannel channel, ByteSpan bytes, uint64_t atUs);
    std::optional<VXMediaNack> tick();
    void report();
    void deliver(std::vector<VXAssembledFrame>& frames, uint64_t atUs);

    Options options_;
    DispatchQueue queue_{"vx.test.device"};
    std::shared_ptr<VXQuicClient> client_;
    VXMediaReassembler reassembler_;
    VXJitterEstimator jitter_;
    VXQueueDelayTracker queueDelay_;
    std::vector<VXAssembledFrame> frames_;
    Counters counters_;
    uint32_t lastFrameID_ = 0;
    bool reporting_ = true;
    bool ticking_ = true;
    DispatchTimer tickTimer_;
    DispatchTimer reportTimer_;
    std::optional<bool> ready_;
};

} // namespace vx::test
