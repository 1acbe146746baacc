#pragma once
// What crosses between the device and the host besides the picture and the input: the files of
// the host's shared folder (listing, upload, download) and the clipboard (copy on the device,
// paste what the host copied). One command at a time; each ends when the host answered it, or
// with the reason it failed. Runs on the device's queue.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VXWire/frame/VXFrame.h"
#include "VXWire/records/VXClipboardItem.h"
#include "VXWire/records/VXFiles.h"
#include "base/Bytes.h"
#include "platform/crypto/Sha256.h"

namespace vx::device {

struct TransferCommand {
    enum class Kind : uint8_t { list, upload, download, copy, paste };
    Kind kind = Kind::list;
    /// upload: the local file; download: the name in the shared folder; copy: the text.
    std::string first;
    /// upload: the name in the shared folder; download: the local file; paste: where the item
    /// goes (empty: printed).
    std::string second;
    /// download without a local file named: a local file of that name is kept, not replaced.
    bool keepLocal = false;

    /// The command of a script line whose verb is one of `verbs`; the error says what is wrong.
    static std::expected<TransferCommand, std::string> parse(std::string_view line);
    static bool isVerb(std::string_view verb);
    /// The capability the host needs to hear of before it serves the command.
    std::string_view capability() const;
};

class DeviceTransfers {
public:
    /// One frame to the host; `done` (when set) runs on the queue once the host acknowledged it.
    using Send =
        std::function<void(VXChannel, Bytes payload, uint16_t flags, std::function<void()> done)>;
    using Line = std::function<void(const std::string&)>;

    /// Upload chunks handed to the link and not yet acknowledged, at most.
    static constexpr int maxChunksInFlight = 4;
    /// Clipboard items from the host kept for a later paste, at most (the oldest go first).
    static constexpr size_t maxKeptItems = 16;
    /// Download bytes kept while the host's accept has not arrived, at most.
    static constexpr uint64_t maxEarlyBytes = 4 * 1024 * 1024;

    DeviceTransfers(Send send, Line out);
    ~DeviceTransfers();
    DeviceTransfers(const DeviceTransfers&) = delete;
    DeviceTransfers& operator=(const DeviceTransfers&) = delete;

    /// The command in progress ended: nothing when it did what it was asked, else why not.
    std::function<void(std::optional<std::string> failure)> onDone;

    /// Starts `command`, whose requests carry `requestID`. One at a time.
    void start(const TransferCommand& command, uint64_t requestID);
    /// A frame from the host; true when it was one of these transfers'.
    bool frame(const VXFrame& frame);
    /// A command is in progress.
    bool busy() const { return current_.has_value(); }
    /// What the command in progress waits for.
    std::string waitingFor() const;

    struct Stats {
        int64_t chunksSent = 0;
        int64_t chunksReceived = 0;
        /// The most upload chunks unacknowledged at once.
        int64_t mostChunksInFlight = 0;
        int64_t itemsReceived = 0;
    };
    const Stats& stats() const { return stats_; }

private:
    void finish(std::optional<std::string> failure);
    bool rpc(const VXFrame& frame);
    bool bulk(const VXFrame& frame);
    /// One chunk of the accepted download.
    void downloadChunk(VXFileChunk chunk);
    void accepted(uint64_t transferID, uint64_t size);
    /// Hands the next upload chunks to the link while fewer than the limit are in flight.
    void pumpUpload();
    void chunkAcknowledged(uint64_t generation);
    void paste(const VXClipboardItem& item);

    const Send send_;
    const Line out_;
    std::optional<TransferCommand> current_;
    uint64_t requestID_ = 0;
    /// Bumped by every command, so that acknowledgements of an earlier one are ignored.
    uint64_t generation_ = 0;
    uint64_t transferID_ = 0;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    std::ifstream upload_;
    std::ofstream download_;
    std::filesystem::path downloadPart_;
    Sha256 hash_;
    int inFlight_ = 0;
    bool lastSent_ = false;
    bool pumping_ = false;
    int64_t chunks_ = 0;
    uint64_t nextChangeID_ = 1;
    std::deque<VXClipboardItem> items_;
    /// Download chunks that came before the accept.
    std::deque<VXFileChunk> early_;
    uint64_t earlyBytes_ = 0;
    Stats stats_;
};

} // namespace vx::device
