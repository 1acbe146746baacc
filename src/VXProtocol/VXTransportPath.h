#pragma once
// What every transport path between the device and the host offers, whatever carries it (QUIC
// over the local network, the tailnet, hole punching or a relay; iroh; WebRTC). The route
// manager picks among paths by id and kind; the owner installs an event callback, opens the path
// with the session identity and hands it messages per logical channel.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "VXProtocol/VXPathKind.h"
#include "VXProtocol/VXSessionIdentity.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/session/VXChannelPolicy.h"
#include "base/Bytes.h"

namespace vx {

/// What a path reports to its owner.
struct VXPathEvent {
    /// The path is open; the text describes it for logs.
    struct Up {
        std::string description;
        bool operator==(const Up&) const = default;
    };
    /// The path failed or the peer closed it. `denied`: the host refused the device, and the
    /// reason is the refusal's text; false for network failures.
    struct Failed {
        std::string reason;
        bool denied = false;
        bool operator==(const Failed&) const = default;
    };
    /// One incoming message, with the stream-frame flags it arrived with (0 for datagrams) and
    /// its arrival time on the monotonic clock.
    struct Received {
        VXLogicalChannel channel = VXLogicalChannel::control;
        Bytes payload;
        uint16_t flags = 0;
        uint64_t atUs = 0;
        bool operator==(const Received&) const = default;
    };

    std::variant<Up, Failed, Received> value;

    static VXPathEvent up(std::string description) { return {Up{std::move(description)}}; }
    static VXPathEvent failed(std::string reason, bool denied) {
        return {Failed{std::move(reason), denied}};
    }
    static VXPathEvent received(VXLogicalChannel channel, Bytes payload, uint16_t flags,
                                uint64_t atUs) {
        return {Received{channel, std::move(payload), flags, atUs}};
    }

    bool operator==(const VXPathEvent&) const = default;
};

/// Traffic of one path: a message counts 1 and its payload length in bytes.
struct VXPathMetrics {
    int64_t sentMessages = 0;
    int64_t sentBytes = 0;
    int64_t receivedMessages = 0;
    int64_t receivedBytes = 0;

    bool operator==(const VXPathMetrics&) const = default;
};

/// A transport path. Paths are shared between their owner and their own network callbacks, so
/// they live in a std::shared_ptr; the callback and the counters are locked here, which lets an
/// implementation report from any thread.
class VXTransportPath {
public:
    using EventHandler = std::function<void(const VXPathEvent&)>;

    virtual ~VXTransportPath() = default;
    VXTransportPath(const VXTransportPath&) = delete;
    VXTransportPath& operator=(const VXTransportPath&) = delete;

    /// Fixed when the path is made; the route manager names paths by it.
    uint32_t id() const { return id_; }
    VXPathKind kind() const { return kind_; }
    /// The logical channels this path may carry.
    const std::set<VXLogicalChannel>& carries() const { return carries_; }

    /// The owner's callback, installed before `open`. Nothing is reported while none is set.
    EventHandler onEvent() const;
    void setOnEvent(EventHandler handler);

    /// Starts connecting with that session identity and returns at once; the outcome arrives as
    /// an event.
    virtual void open(const VXSessionIdentity& session) = 0;
    /// Hands one message to the path without blocking. Which channels it really sends, and what
    /// it does with a message it cannot send, is the path's own rule.
    virtual void send(VXLogicalChannel channel, ByteSpan message, uint16_t flags) = 0;
    /// A protobuf message: the stream-frame flag `protobuf`. (An implementation that overrides
    /// the three-argument form brings this one back with `using VXTransportPath::send;`.)
    void send(VXLogicalChannel channel, ByteSpan message) {
        send(channel, message, VXFrameFlags::protobuf);
    }
    virtual void close() = 0;

    /// One consistent copy of the counters. A path that keeps its state on a queue of its own
    /// reads them there, after the work already handed to it.
    virtual VXPathMetrics metrics() const;

    /// Whether the path can carry a whole desktop session: control, critical input, pointer,
    /// video and feedback.
    bool carriesDesktopSession() const;

protected:
    VXTransportPath(uint32_t id, VXPathKind kind, std::set<VXLogicalChannel> carries)
        : id_(id), kind_(kind), carries_(std::move(carries)) {}

    /// Calls the owner's callback, if one is installed; never under the path's lock.
    void report(const VXPathEvent& event) const;
    void countSent(size_t payloadBytes);
    void countReceived(size_t payloadBytes);

private:
    const uint32_t id_;
    const VXPathKind kind_;
    const std::set<VXLogicalChannel> carries_;

    mutable std::mutex lock_;
    // Shared so that reporting copies a pointer, not the function, under the lock.
    std::shared_ptr<const EventHandler> handler_;
    VXPathMetrics metrics_;
};

} // namespace vx
