#pragma once
// The channel through which a WebRTC path exchanges its signals with the far end: text messages
// in, text messages out, one report when it ends.

#include <functional>
#include <string>

namespace vx {

class VXSignalingChannel {
public:
    using MessageHandler = std::function<void(std::string text)>;
    using CloseHandler = std::function<void(const std::string& reason)>;

    virtual ~VXSignalingChannel() = default;

    /// Starts the channel. `onMessage` receives each text message; `onClose` is called once,
    /// with a reason, when the channel fails. Both may run on any thread.
    virtual void connect(MessageHandler onMessage, CloseHandler onClose) = 0;
    /// Sends one text message; a failure shows up through `onClose`, not here.
    virtual void send(std::string text) = 0;
    virtual void close() = 0;

protected:
    VXSignalingChannel() = default;
};

} // namespace vx
