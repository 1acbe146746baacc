#pragma once
// A small RFB 3.8 viewer for benchmarks: security type None, a shared session, 32-bit true
// colour, and the ZRLE, CopyRect and Raw encodings, all decoded into a local framebuffer. It
// keeps one incremental update request outstanding, sending the next one as soon as an update is
// complete. Bell and ServerCutText are skipped; anything else ends the session with an error.
//
// `RfbSession` is the protocol alone (bytes in, bytes out, no sockets), so that it can be fed
// recorded or hostile input; `RfbConnection` runs it on a TCP socket on a thread of its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct z_stream_s;

namespace vx::test {

class RfbSession {
public:
    struct Limits {
        int maxWidth = 8192;
        int maxHeight = 8192;
        /// The largest compressed rectangle, desktop name, refusal text or update size.
        uint32_t maxBlock = 64u << 20;
    };

    explicit RfbSession(Limits limits);
    RfbSession() : RfbSession(Limits{}) {}
    ~RfbSession();
    RfbSession(const RfbSession&) = delete;
    RfbSession& operator=(const RfbSession&) = delete;

    /// Takes bytes from the server; the error says what was wrong, after which the session is
    /// dead. Calls the callbacks below as messages complete.
    std::expected<void, std::string> feed(std::span<const uint8_t> bytes);
    /// What to send to the server now (and forgets it).
    std::vector<uint8_t> takeOutput();

    /// The first byte of a FramebufferUpdate arrived.
    std::function<void()> onUpdateBegin;
    /// A whole FramebufferUpdate was decoded into the framebuffer.
    std::function<void()> onUpdateEnd;

    bool initialised() const {
        return state_ == State::normal || state_ == State::rect || state_ == State::cutText;
    }
    int width() const { return width_; }
    int height() const { return height_; }
    const std::string& desktopName() const { return name_; }
    /// 0x00RRGGBB, rows packed.
    const std::vector<uint32_t>& framebuffer() const { return fb_; }
    uint64_t updates() const { return updates_; }

    static constexpr int32_t encodingRaw = 0;
    static constexpr int32_t encodingCopyRect = 1;
    static constexpr int32_t encodingZRLE = 16;

private:
    enum class State {
        version,
        securityTypes,
        securityFailure,
        securityResult,
        serverInit,
        normal,
        rect,
        cutText,
        dead
    };
    // Consumes one message or part of one from the buffer; false when more bytes are needed.
    std::expected<bool, std::string> step();
    std::expected<void, std::string> fail(std::string why);
    void sendInitialRequests();
    void requestUpdate(bool incremental);
    std::expected<void, std::string> decodeZRLE(int x, int y, int w, int h, const uint8_t* data,
                                                size_t size);
    // The tiles of one rectangle from the first `size` bytes of `inflated_`.
    std::expected<void, std::string> decodeTiles(int x, int y, int w, int h, size_t size);

    const Limits limits_;
    State state_ = State::version;
    std::vector<uint8_t> in_;
    size_t at_ = 0;
    std::vector<uint8_t> out_;
    int width_ = 0;
    int height_ = 0;
    std::string name_;
    std::vector<uint32_t> fb_;
    uint32_t rectsLeft_ = 0;
    uint64_t cutTextLeft_ = 0;
    uint64_t updates_ = 0;
    std::unique_ptr<z_stream_s> zlib_;
    bool zlibStarted_ = false;
    std::vector<uint8_t> inflated_;
};

/// One RFB session on a loopback TCP connection, read on a thread of its own.
class RfbConnection {
public:
    /// Times are MonoClock microseconds of the receive that carried the byte.
    struct Update {
        uint64_t firstByteUs = 0;
        uint64_t lastByteUs = 0;
        uint64_t decodedUs = 0;
    };

    RfbConnection() = default;
    ~RfbConnection();
    RfbConnection(const RfbConnection&) = delete;
    RfbConnection& operator=(const RfbConnection&) = delete;

    /// Connects to 127.0.0.1:`port` and waits up to `timeoutMs` for the session to be set up.
    std::expected<void, std::string> start(uint16_t port, int timeoutMs);
    /// Stops reading and closes the connection.
    void stop();

    /// On the reading thread after each complete update, with the session to look at.
    std::function<void(const RfbSession&, const Update&)> onUpdate;
    /// The framebuffer as the last update left it.
    std::vector<uint32_t> framebufferCopy() const;
    /// The TCP payload received so far (TCP_INFO's count); 0 when the kernel does not say.
    uint64_t bytesReceived() const;
    /// Why reading ended early; empty while it runs.
    std::string error() const;

private:
    void read();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex sessionLock_; // the reader holds it while it decodes
    RfbSession session_;
    std::thread reader_;
    std::atomic<bool> ready_{false};
    mutable std::atomic<bool> failed_{false};
    std::string error_; // written once before failed_ is set
};

} // namespace vx::test
