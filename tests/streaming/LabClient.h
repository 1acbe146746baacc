#pragma once
// A lab transport client for tests: a blocking TCP socket on loopback that writes hand-made
// frames and reads the host's frames back through a frame decoder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "VXWire/frame/VXFrame.h"
#include "base/Bytes.h"

namespace vx::test {

class LabClient {
public:
    /// Connects to 127.0.0.1:`port`. A non-zero `receiveBuffer` fixes the socket's receive
    /// buffer, so that a client that does not read holds the host's writes back early.
    explicit LabClient(uint16_t port, int receiveBuffer = 0);
    ~LabClient();
    LabClient(const LabClient&) = delete;
    LabClient& operator=(const LabClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    /// Writes all the bytes; false when the host has closed.
    bool write(ByteSpan bytes);
    bool sendFrame(VXChannel channel, ByteSpan payload, uint16_t flags = 0, uint32_t seq = 0);
    bool sendToken(std::string_view token);
    /// The next frame from the host, waiting up to `timeout`; nothing on a timeout, on the end
    /// of the stream or on bytes that do not decode.
    std::optional<VXFrame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Reads and discards until the host closes; false when it has not closed in `timeout`.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Ends the client's direction; the host's still reads.
    void shutdownWrite();
    void close();

private:
    /// Reads what is there within `timeout`; 0 at the end of the stream, -1 on a timeout or an
    /// error.
    long readSome(std::chrono::milliseconds timeout);

    int fd_ = -1;
    VXFrameDecoder decoder_{64 * 1024 * 1024};
    Bytes buffer_ = Bytes(256 * 1024);
};

/// The bytes of a frame, header written by hand as a client of our own would.
Bytes frameBytes(VXChannel channel, ByteSpan payload, uint16_t flags = 0, uint32_t seq = 0);

} // namespace vx::test
