#pragma once
// What an iroh endpoint has to offer the iroh path: a connection to the host named by a ticket,
// reliable messages and datagrams over it. This build has no endpoint; the path's rules are
// written against this contract.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Bytes.h"

namespace vx {

/// What the endpoint reports.
struct VXIrohBridgeEvent {
    /// The connection is up; `remote` names the peer.
    struct Connected {
        std::string remote;
        bool operator==(const Connected&) const = default;
    };
    /// The connection failed or ended.
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    /// One message from a reliable stream.
    struct Stream {
        Bytes bytes;
        bool operator==(const Stream&) const = default;
    };
    /// One message received as a datagram.
    struct Datagram {
        Bytes bytes;
        bool operator==(const Datagram&) const = default;
    };

    std::variant<Connected, Failed, Stream, Datagram> value;

    static VXIrohBridgeEvent connected(std::string remote) {
        return {Connected{std::move(remote)}};
    }
    static VXIrohBridgeEvent failed(std::string reason) { return {Failed{std::move(reason)}}; }
    static VXIrohBridgeEvent stream(Bytes bytes) { return {Stream{std::move(bytes)}}; }
    static VXIrohBridgeEvent datagram(Bytes bytes) { return {Datagram{std::move(bytes)}}; }

    bool operator==(const VXIrohBridgeEvent&) const = default;
};

class VXIrohBridge {
public:
    using EventHandler = std::function<void(VXIrohBridgeEvent)>;

    virtual ~VXIrohBridge() = default;

    /// Connects to the peer the ticket names, with that application protocol; everything that
    /// follows is reported through `onEvent`, from any thread.
    virtual void connect(std::string_view ticket, std::string_view alpn, EventHandler onEvent) = 0;
    /// One message, reliably and in order; the peer's endpoint receives it as one stream event.
    virtual void sendStream(ByteSpan bytes) = 0;
    /// One message as an unreliable datagram.
    virtual void sendDatagram(ByteSpan bytes) = 0;
    virtual void close() = 0;

protected:
    VXIrohBridge() = default;
};

} // namespace vx
