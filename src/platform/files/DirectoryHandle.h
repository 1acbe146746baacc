#pragma once
// One open folder, and every file operation inside it made relative to that descriptor: a name
// is looked up in this folder and nowhere else, links inside it are never followed, and a folder
// renamed or replaced meanwhile does not redirect an operation already under way. Only the
// folder's own path is resolved (it may be a link) when it is opened.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vx {

class DirectoryHandle {
public:
    /// What the folder holds under one name, as the entry itself is (a link is not followed).
    struct Entry {
        std::string name;
        bool isRegular = false;
        bool isSymlink = false;
        uint64_t size = 0;
        /// Whole seconds since 1970, rounded toward zero.
        int64_t modifiedUnix = 0;
    };

    /// A file opened for reading, with what its descriptor says it is.
    struct OpenedFile {
        int fd = -1;
        bool isRegular = false;
        uint64_t size = 0;
    };

    /// Opens `path` as a folder, creating it and its missing parents first when `create` is
    /// set (an existing folder is fine). The error is an errno value.
    static std::expected<DirectoryHandle, int> open(const std::filesystem::path& path, bool create);

    DirectoryHandle(DirectoryHandle&&) noexcept;
    DirectoryHandle& operator=(DirectoryHandle&&) noexcept;
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;
    ~DirectoryHandle();

    int fd() const { return fd_; }

    /// The entries in the order the folder returns them, without "." and "..". An entry that
    /// vanished between reading the folder and looking at it is left out; nothing when the
    /// folder cannot be read.
    std::optional<std::vector<Entry>> entries() const;

    /// Creates `name` for writing only if nothing, not even a dangling link, has that name; the
    /// mode is set whatever the umask. A descriptor, or an errno value.
    std::expected<int, int> createExclusive(const std::string& name, mode_t mode) const;

    /// Opens `name` for reading without following a link and without blocking on a FIFO or a
    /// device; the type and size are those of the opened descriptor, so a name swapped for
    /// something else after a check cannot be read as what was checked.
    std::expected<OpenedFile, int> openForReading(const std::string& name) const;

    /// Moves `from` to `to` only if nothing has the name `to` (EEXIST otherwise). Where the
    /// file system refuses an exclusive rename, a hard link plus removal does the same.
    std::expected<void, int> renameNoReplace(const std::string& from, const std::string& to) const;

    /// Whether anything, even a dangling link, has the name `name`; an errno value other than
    /// "not there" when the folder cannot tell.
    std::expected<bool, int> has(const std::string& name) const;

    /// Removes the file `name`; an errno value on failure.
    std::expected<void, int> remove(const std::string& name) const;

    /// Flushes the folder's entries to disk.
    std::expected<void, int> sync() const;

    /// Bytes an unprivileged process may still write on the folder's volume; nothing when
    /// unknown.
    std::optional<uint64_t> availableBytes() const;

private:
    explicit DirectoryHandle(int fd) : fd_(fd) {}
    int fd_ = -1;
};

/// Writes all of `data` to `fd`, retrying short writes and interruptions; an errno value.
std::expected<void, int> writeAll(int fd, const void* data, size_t size);

} // namespace vx
