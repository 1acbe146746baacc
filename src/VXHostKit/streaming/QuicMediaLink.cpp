/*
 * Puts a real VXQuicServer behind the QuicMediaLink interface. Calls from the media server go
 * straight down to the owned server, with owned payloads and completions moved along, while events
 * come back up through callbacks stored in the server's own fields. The adapter adds no state,
 * lock or thread hop, so the caller must itself keep the interface's rules on which calls belong
 * on the queue.
 */
#include "VXHostKit/streaming/QuicMediaLink.h"

namespace vx {

namespace {

class ServerLink final : public QuicMediaLink {
public:
    explicit ServerLink(std::unique_ptr<VXQuicServer> server) : server_(std::move(server)) {}

    DispatchQueue& queue() override { return server_->queue(); }
    // Moves each callback into the server's field of the same name, so an empty hook also clears
    // what was there before. The pairing callbacks are not part of Hooks and stay as they were.
    void setHooks(Hooks hooks) override {
        server_->onReady = std::move(hooks.onReady);
        server_->onListenerFailed = std::move(hooks.onListenerFailed);
        server_->onClientConnected = std::move(hooks.onClientConnected);
        server_->onClientDisconnected = std::move(hooks.onClientDisconnected);
        server_->onFrame = std::move(hooks.onFrame);
        server_->onDatagram = std::move(hooks.onDatagram);
        server_->onDatagramProcessed = std::move(hooks.onDatagramProcessed);
    }
    void start() override { server_->start(); }
    void stop() override { server_->stop(); }

    void send(VXChannel channel, Bytes payload, uint16_t flags,
              SendCompletion completion) override {
        server_->send(channel, std::move(payload), flags, std::move(completion));
    }
    bool sendDatagramOnQueue(VXChannel channel, ByteSpan payload) override {
        return server_->sendDatagramOnQueue(channel, payload);
    }
    std::optional<size_t> usableDatagramSizeOnQueue() override {
        return server_->usableDatagramSizeOnQueue();
    }
    std::optional<size_t> datagramRoomOnQueue() override { return server_->datagramRoomOnQueue(); }
    void peerIsBackOnQueue(std::chrono::microseconds silence) override {
        server_->peerIsBackOnQueue(silence);
    }
    int64_t datagramErrors() const override { return server_->datagramErrors(); }

    void disconnect() override { server_->disconnect(); }
    void disconnect(std::string deviceID, VXDenial reason) override {
        server_->disconnect(std::move(deviceID), reason);
    }
    EpochCounters epochCounters() override { return server_->epochCounters(); }

    void sendPairing(Bytes payload, std::optional<std::chrono::microseconds> thenCloseAfter,
                     SendCompletion completion) override {
        server_->sendPairing(std::move(payload), thenCloseAfter, std::move(completion));
    }
    void disconnectPairing() override { server_->disconnectPairing(); }
    // Hands out the server's own field, so an assignment takes effect with no further call. The
    // reference is good only while this link lives.
    std::function<void(const Peer&)>& onPairingConnected() override {
        return server_->onPairingConnected;
    }
    std::function<void(VXFrame)>& onPairingFrame() override { return server_->onPairingFrame; }
    std::function<void()>& onPairingDisconnected() override {
        return server_->onPairingDisconnected;
    }

private:
    std::unique_ptr<VXQuicServer> server_;
};

} // namespace

// `server` must not be null: the link does not test it, and each method goes through it.
std::unique_ptr<QuicMediaLink> QuicMediaLink::over(std::unique_ptr<VXQuicServer> server) {
    return std::make_unique<ServerLink>(std::move(server));
}

} // namespace vx
