#pragma once
// The shared folder for a paired device that holds the file transfer grant: the owner is asked
// once per device before its first use (the dialog goes when the session that asked ends, and
// an answer that comes after counts for nothing), listings, upload offers and download requests
// are answered on the control channel, uploaded chunks are written through the shared folder,
// and a download goes out on the bulk channel with at most four chunks in flight, each
// completion refilling one. Everything runs on the feature's queue; every switch starts a new generation,
// so completions of chunks sent before it are ignored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VXHostKit/services/FileShare.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"
#include "base/Bytes.h"
#include "platform/process/ChildProgram.h"

namespace vx {

class FilesMode final : public FeatureMode {
public:
    static constexpr std::chrono::seconds approvalTimeout{120};
    static constexpr int64_t maxInFlight = 4;

    struct Parts {
        /// The owner's dialog: true only for a yes. Blocks the feature's queue while it is open;
        /// `stop` asks it to close at once.
        std::function<bool(const std::string& deviceName, const std::string& folderName,
                           std::chrono::milliseconds timeout, const ChildProgram::Stop& stop)>
            ask;
        /// Keeps the owner's yes for the device, so later sessions are not asked again.
        std::function<void(std::string_view deviceID)> remember;
        /// One download chunk on the bulk channel; `done` runs once the send is over, on any
        /// thread, with whether the device got the chunk. False when there is no QUIC server:
        /// the chunk is dropped and `done` never runs.
        std::function<bool(Bytes payload, std::function<void(bool delivered)> done)> sendBulk;
    };

    static std::shared_ptr<FilesMode> make(ModeLink link, std::unique_ptr<FileShare> share,
                                           Parts parts);

    /// The paired device that is the client, when it is on QUIC and holds file transfer. Any
    /// thread.
    std::optional<std::string> device() const;
    /// A listing, offer or download request of the session now on; other requests are ignored.
    /// Returns at once.
    void handle(uint64_t requestID, const VXRpcRequest& request);
    /// The payload of one bulk-channel frame. Returns at once.
    void chunk(Bytes payload);

    const FileShare& share() const { return *share_; }

    FilesMode(ModeLink link, std::unique_ptr<FileShare> share, Parts parts);

private:
    bool on() const override { return announced_; }
    void switchTo(bool on) override;
    void switching(bool on) override;

    enum class Approval { granted, refused, ended };
    /// Whether the device may use the folder; `ended` when the session that asked ended first,
    /// and nobody is left to answer.
    Approval approved(const std::string& deviceID, uint64_t session);
    void serve(uint64_t requestID, const VXRpcRequest& request, uint64_t session);
    void refuse(uint64_t requestID, VXRpcErrorCode code, std::string_view message);
    void pump(uint64_t gen);
    void completed(uint64_t gen, bool last, bool delivered);
    void received(Bytes payload);

    const std::unique_ptr<FileShare> share_;
    const Parts parts_;
    // The queue's.
    bool announced_ = false;
    std::unique_ptr<FileShare::Reader> download_;
    bool lastSent_ = false;
    int64_t inFlight_ = 0;
    uint64_t generation_ = 0;

    // Any thread, under dialogLock_: the sessions ended so far (each switch off ends one), and
    // the dialog open for the current one.
    std::mutex dialogLock_;
    uint64_t sessionsEnded_ = 0;
    std::shared_ptr<ChildProgram::Stop> dialog_;
};

} // namespace vx
