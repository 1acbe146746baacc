#pragma once
// The shared folder: the one place the device may list, upload to and download from. Uploads
// go, one at a time, into a hidden partial file checked with SHA-256 before it takes its final
// name; downloads are read out in chunks. Every file operation is made relative to one open
// descriptor of the folder, so a name can never reach outside it, links inside it are never
// followed, and a name taken meanwhile is never overwritten.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VXWire/records/VXFiles.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/DirectoryHandle.h"

namespace vx {

class FileShare {
public:
    enum class Failure { badName, badSize, notFound, busy, noSpace, io, outOfOrder, hashMismatch };
    /// The text the device is given.
    static std::string_view message(Failure failure);

    /// Free space an upload needs beyond its own size.
    static constexpr uint64_t spareBytes = 67'108'864;

    struct Progress {
        uint64_t received = 0;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    struct Saved {
        std::string name;
        friend bool operator==(const Saved&, const Saved&) = default;
    };
    struct Failed {
        uint64_t transferID = 0;
        Failure failure = Failure::io;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Ignored {
        friend bool operator==(const Ignored&, const Ignored&) = default;
    };
    using ChunkResult = std::variant<Progress, Saved, Failed, Ignored>;

    /// One download, read out in order by its caller from one queue.
    class Reader {
    public:
        Reader(uint64_t id, uint64_t size, int fd) : id_(id), size_(size), fd_(fd) {}
        /// Closes the file.
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        uint64_t id() const { return id_; }
        uint64_t size() const { return size_; }
        uint64_t offset() const { return offset_; }
        bool failed() const { return failed_; }
        /// The next chunk; nothing at the end or once a read has failed.
        std::optional<VXFileChunk> next();

    private:
        uint64_t id_;
        uint64_t size_;
        int fd_;
        uint64_t offset_ = 0;
        Sha256 hash_;
        bool failed_ = false;
    };

    /// The home folder + "Downloads/Suvo".
    static std::filesystem::path defaultFolder();

    /// Keeps the folder in lexically normal form; nothing is created yet.
    explicit FileShare(std::filesystem::path folder);
    ~FileShare();
    FileShare(const FileShare&) = delete;
    FileShare& operator=(const FileShare&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    /// The folder's last path component, the name the device and the owner see.
    std::string folderName() const;

    /// Removes the partial files that no upload of any process holds any more (a daemon that
    /// ended mid-upload leaves its own); returns how many went. An upload holds an exclusive lock
    /// on its partial file for its whole life, so a live one is never touched.
    size_t removeDeadPartials();

    /// Regular files with safe names, newest first, at most 500.
    std::vector<VXFileEntry> list() const;
    /// Starts an upload.
    std::expected<VXFileAccept, Failure> offer(std::string_view name, uint64_t size);
    ChunkResult receive(const VXFileChunk& chunk);
    /// Stops the upload in progress, if any, and removes its partial file.
    void abortUpload();
    uint64_t newTransferID();
    /// Starts a download of `name`.
    std::expected<std::unique_ptr<Reader>, Failure> reader(std::string_view name);

    /// The name a file offered as `name` takes when `n` - 1 files already hold the earlier
    /// candidates: `name` itself for n = 1, then "base (n).ext", or "base (n)" without a dot.
    /// A base too long for the number to fit in a name is shortened, by whole characters.
    static std::string candidateName(std::string_view name, unsigned n);

private:
    struct Upload {
        uint64_t id = 0;
        std::string name;
        uint64_t size = 0;
        std::string part;
        DirectoryHandle dir;
        int fd = -1;
        uint64_t received = 0;
        Sha256 hash;
    };

    void stopUploadLocked();
    std::expected<std::string, Failure> finishLocked();

    std::filesystem::path folder_;
    mutable std::mutex lock_;
    uint64_t nextID_ = 1;
    std::unique_ptr<Upload> upload_;
};

} // namespace vx
