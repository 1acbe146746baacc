#pragma once
// Relays the device's agents channel to the coding-agents sidecar, a separate local program on
// the Unix socket ~/.vextor/agents.sock, without looking into the messages: each payload from the
// device goes to the sidecar as one stream frame, and the payload of each frame the sidecar sends
// back goes to `toClient`. Everything happens on the bridge's serial queue "vx.agents".
//
// The sidecar is trusted by where its socket lies (the private ~/.vextor) and by its peer
// credentials: a listener of another user gets nothing and is dropped.
// A sidecar that sends bytes that are not frames is cut off: the decoder would keep the bad bytes
// for ever and grow with every later read. The next message from the device reconnects.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Bytes.h"
#include "base/DispatchQueue.h"

namespace vx {

class AgentBridge {
public:
    /// The largest payload accepted from the sidecar.
    static constexpr uint32_t maxPayload = 1'048'576;
    /// The most bytes that may wait for a connect or a slow sidecar; later messages are dropped.
    static constexpr size_t maxPendingBytes = 4 * 1'048'576;
    static constexpr size_t readChunk = 65'536;

    /// ~/.vextor/agents.sock of the current user.
    static std::string defaultPath();

    /// Keeps the path; nothing is opened until the first message.
    explicit AgentBridge(std::string socketPath);
    /// Closes the connection; no callback runs afterwards.
    ~AgentBridge();
    AgentBridge(const AgentBridge&) = delete;
    AgentBridge& operator=(const AgentBridge&) = delete;

    const std::string& path() const { return path_; }

    /// Receives each payload from the sidecar, on "vx.agents". Set once, before the first
    /// message.
    std::function<void(Bytes payload)> toClient;
    /// Receives the console line of a failed connect (newline included); standard error unless
    /// replaced before the first message.
    std::function<void(const std::string& line)> warn;

    /// Sends the payload of one agents-channel frame of the device to the sidecar, connecting
    /// first when there is no connection; returns at once.
    void forward(ByteSpan fromClient);
    /// Drops the connection and what waits on it; returns at once.
    void reset();

    struct Core; // state confined to the queue

private:
    std::string path_;
    DispatchQueue queue_{"vx.agents"};
    std::shared_ptr<Core> core_;
};

} // namespace vx
