// The shared folder for a paired device: approval, listings, uploads and paced downloads.

#include "apps/vx-host-proto/modes/FilesMode.h"

#include <exception>
#include <utility>

namespace vx {

namespace {

// Serves the shared folder over two paths that meet on the feature's queue. Requests enter through
// handle and pass serve and approved before a listing, an upload offer or a download; uploaded
// chunks enter through chunk and go to received. A download is driven by pump, and each delivered
// chunk returns through completed to send more. The generation number ties completions to their
// download, while the count of ended sessions, under its own lock, ties the owner's answer to the
// session that asked.
std::string_view caseName(FileShare::Failure failure) {
    using F = FileShare::Failure;
    switch (failure) {
    case F::badName:
        return "badName";
    case F::badSize:
        return "badSize";
    case F::notFound:
        return "notFound";
    case F::busy:
        return "busy";
    case F::noSpace:
        return "noSpace";
    case F::io:
        return "io";
    case F::outOfOrder:
        return "outOfOrder";
    case F::hashMismatch:
        return "hashMismatch";
    }
    // Reached only by a value outside the enumerators, which is reported as io.
    return "io";
}

/// A refusal of the shared folder as the device is told it.
struct Refusal {
    // Thrown inside serve and caught there, so each refused step shares one reply path.
    FileShare::Failure failure;
};

} // namespace

std::shared_ptr<FilesMode> FilesMode::make(ModeLink link, std::unique_ptr<FileShare> share,
                                           Parts parts) {
    return std::make_shared<FilesMode>(std::move(link), std::move(share), std::move(parts));
}

FilesMode::FilesMode(ModeLink link, std::unique_ptr<FileShare> share, Parts parts)
    : FeatureMode("vx.files", std::move(link), nullptr), share_(std::move(share)),
      parts_(std::move(parts)) {}

std::optional<std::string> FilesMode::device() const {
    if (!link_.quic() || !link_.allows(HostCapability::fileTransfer)) return std::nullopt;
    return link_.pairedDevice();
}

void FilesMode::switchTo(bool on) {
    announced_ = on;
    // Chunks sent before the switch carry the old number, so their completions return early in
    // completed. That is why the in-flight count can go straight to zero below: a late decrement
    // would make it negative and let more than four chunks out.
    ++generation_;
    if (on) return;
    share_->abortUpload();
    download_.reset();
    inFlight_ = 0;
}

void FilesMode::switching(bool on) {
    if (on) return;
    // Runs on the caller's thread, because the queue may be blocked in the dialog this has to
    // close.
    std::lock_guard guard(dialogLock_);
    ++sessionsEnded_;
    // The queue waits for the dialog: the end of the session reaches it from here.
    if (dialog_) dialog_->request();
}

void FilesMode::handle(uint64_t requestID, const VXRpcRequest& request) {
    uint64_t session = 0;
    {
        // The number is taken on arrival, not when the request is served. If it reads 3 here and
        // the session ends while the request waits, approved finds 4 and opens no dialog.
        std::lock_guard guard(dialogLock_);
        session = sessionsEnded_;
    }
    std::weak_ptr<FilesMode> weak = std::static_pointer_cast<FilesMode>(shared_from_this());
    queue_->async([weak, requestID, request, session] {
        if (auto self = weak.lock()) self->serve(requestID, request, session);
    });
}

void FilesMode::chunk(Bytes payload) {
    std::weak_ptr<FilesMode> weak = std::static_pointer_cast<FilesMode>(shared_from_this());
    queue_->async([weak, payload = std::move(payload)]() mutable {
        if (auto self = weak.lock()) self->received(std::move(payload));
    });
}

void FilesMode::refuse(uint64_t requestID, VXRpcErrorCode code, std::string_view message) {
    link_.send(VXRpc::errorResponse(requestID, code, message, false));
}

FilesMode::Approval FilesMode::approved(const std::string& deviceID, uint64_t session) {
    const std::optional<DeviceRegistry::Device> record = link_.device(deviceID);
    // A device without a registry record is refused before any dialog.
    if (!record) return Approval::refused;
    if (record->filesApprovedAt) return Approval::granted;
    auto stop = std::make_shared<ChildProgram::Stop>();
    {
        std::lock_guard guard(dialogLock_);
        // The session that asked is gone already: nobody would read the answer.
        if (session != sessionsEnded_) return Approval::ended;
        // Set under the same lock as the comparison, so an ending session has either raised the
        // count already or finds this dialog to stop.
        dialog_ = stop;
    }
    // The lock is free while the dialog is open; otherwise switching would wait for the answer it
    // is meant to cut short. With no dialog function the answer is no.
    const bool allowed =
        parts_.ask && parts_.ask(record->name, share_->folderName(), approvalTimeout, *stop);
    bool ended = false;
    {
        std::lock_guard guard(dialogLock_);
        dialog_.reset();
        ended = stop->requested() || session != sessionsEnded_;
    }
    // The session may have changed while the dialog was open: the yes was given for this device
    // in this session only, never for a device that gave up, nor for whoever is the client now.
    const bool granted = allowed && !ended && device() == deviceID;
    if (granted && parts_.remember) parts_.remember(deviceID);
    // Written for an ended session too, with approved false.
    link_.record("files_approval", {{"approved", granted}});
    if (ended) return Approval::ended;
    return granted ? Approval::granted : Approval::refused;
}

void FilesMode::serve(uint64_t requestID, const VXRpcRequest& request, uint64_t session) {
    using R = VXRpcRequest;
    if (!request.as<R::ListFiles>() && !request.as<R::FileOffer>() && !request.as<R::FileGet>())
        return;
    // A request handled while the feature is off is answered as permission denied, like one
    // without the grant.
    const std::optional<std::string> id = announced_ ? device() : std::nullopt;
    if (!id) {
        refuse(requestID, VXRpcErrorCode::permissionDenied, "sem permissão para arquivos");
        return;
    }
    switch (approved(*id, session)) {
    case Approval::granted:
        break;
    case Approval::refused:
        refuse(requestID, VXRpcErrorCode::permissionDenied, "o computador não permitiu arquivos");
        return;
    case Approval::ended:
        return;
    }
    try {
        if (request.as<R::ListFiles>()) {
            link_.send(VXRpc::fileListingResponse(requestID, share_->list(), share_->folderName()));
        } else if (const R::FileOffer* offer = request.as<R::FileOffer>()) {
            auto accept = share_->offer(offer->name, offer->size);
            if (!accept) throw Refusal{accept.error()};
            link_.send(VXRpc::fileAcceptResponse(requestID, *accept));
            link_.record("file_in_start", {{"bytes", offer->size}});
        } else if (const R::FileGet* get = request.as<R::FileGet>()) {
            // One download at a time: a second request is refused as busy while the first is still
            // held.
            if (download_) throw Refusal{FileShare::Failure::busy};
            auto reader = share_->reader(get->name);
            if (!reader) throw Refusal{reader.error()};
            download_ = std::move(*reader);
            lastSent_ = false;
            const uint64_t size = download_->size();
            // The accept must precede pump, so the device learns the transfer's id and size before
            // its chunks are sent.
            link_.send(VXRpc::fileAcceptResponse(requestID, {download_->id(), size, get->name}));
            link_.record("file_out_start", {{"bytes", size}});
            pump(generation_);
        }
    } catch (const Refusal& r) {
        // Only notFound has a code of its own; busy, for example, goes out as invalidArgument and
        // is told apart by its message.
        const bool notFound = r.failure == FileShare::Failure::notFound;
        refuse(requestID, notFound ? VXRpcErrorCode::notFound : VXRpcErrorCode::invalidArgument,
               FileShare::message(r.failure));
    } catch (const std::exception&) {
        refuse(requestID, VXRpcErrorCode::unavailable, "erro nos arquivos");
    }
}

void FilesMode::pump(uint64_t gen) {
    if (gen != generation_) {
        download_.reset();
        return;
    }
    if (!download_) return;
    // Checked again at every refill, so a grant withdrawn during a download stops it at the next
    // completion.
    if (!device()) {
        download_.reset();
        return;
    }
    // The first call sends up to four chunks; a completion lowers the count to 3 and one more goes
    // out. A two-chunk file stops at 2, because its second chunk sets lastSent_.
    while (inFlight_ < maxInFlight && !lastSent_) {
        std::optional<VXFileChunk> chunk = download_->next();
        if (!chunk) {
            // A read error is told to the device with the transfer's id, an empty name and the io
            // message.
            if (download_->failed()) {
                link_.send(VXRpc::fileDoneResponse(
                    {download_->id(), "",
                     std::string(FileShare::message(FileShare::Failure::io))}));
                download_.reset();
            }
            return;
        }
        ++inFlight_;
        const bool last = chunk->last;
        lastSent_ = last;
        std::weak_ptr<FilesMode> weak = std::static_pointer_cast<FilesMode>(shared_from_this());
        // The transport calls back on its own queue; the rest happens here.
        auto done = [weak, gen, last](bool delivered) {
            auto self = weak.lock();
            if (!self) return;
            // The block takes the weak pointer, not self, so a queued completion does not keep the
            // feature alive.
            self->queue_->async([weak, gen, last, delivered] {
                if (auto mode = weak.lock()) mode->completed(gen, last, delivered);
            });
        };
        if (parts_.sendBulk) parts_.sendBulk(chunk->encode(), std::move(done));
    }
}

void FilesMode::completed(uint64_t gen, bool last, bool delivered) {
    if (gen != generation_) return;
    if (!delivered) {
        // The device cannot have the whole file: the download ends here, without "done", and
        // the completions still to come belong to it, not to a download started after.
        ++generation_;
        download_.reset();
        inFlight_ = 0;
        return;
    }
    --inFlight_;
    // The download is released once its last chunk is delivered, not when it is sent, so until
    // then a new request gets busy.
    if (last) {
        download_.reset();
        link_.record("file_out_done", nlohmann::json::object());
        return;
    }
    pump(gen);
}

void FilesMode::received(Bytes payload) {
    // Chunks arriving while the feature is off or the grant is gone are dropped without a reply,
    // as are unparseable ones.
    if (!announced_ || !device()) return;
    const std::optional<VXFileChunk> chunk = VXFileChunk::parse(payload);
    if (!chunk) return;
    // A result that is neither saved nor failed sends nothing; the device hears only of the end of
    // an upload.
    const FileShare::ChunkResult result = share_->receive(*chunk);
    if (const auto* saved = std::get_if<FileShare::Saved>(&result)) {
        link_.send(VXRpc::fileDoneResponse({chunk->transferID, saved->name, ""}));
        link_.record("file_in_done", nlohmann::json::object());
    } else if (const auto* failed = std::get_if<FileShare::Failed>(&result)) {
        link_.send(VXRpc::fileDoneResponse(
            {failed->transferID, "", std::string(FileShare::message(failed->failure))}));
        link_.record("file_in_failed", {{"reason", caseName(failed->failure)}});
    }
}

} // namespace vx
