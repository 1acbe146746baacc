/*
 * Keeps one folder descriptor and hands it to the *at system calls, so names resolve against the
 * open folder and not against a path that may have changed. The object owns that descriptor alone:
 * a move passes it on and leaves -1 behind. The descriptors that createExclusive and
 * openForReading return belong to the caller, who must close them. Where an errno value is
 * returned after cleanup, it is saved first, because the cleanup calls may overwrite it.
 */
#include "platform/files/DirectoryHandle.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace vx {

namespace {

// 1.5 seconds before 1970 is stored as tv_sec -2 and tv_nsec 500000000, and gives -1; exactly 2
// seconds before has tv_nsec 0 and stays -2.
int64_t wholeSecondsTowardZero(const timespec& t) {
    // tv_nsec is always positive, so a time before 1970 with a fraction has a tv_sec one below
    // the truncated value.
    if (t.tv_sec < 0 && t.tv_nsec > 0) return int64_t(t.tv_sec) + 1;
    return int64_t(t.tv_sec);
}

} // namespace

std::expected<DirectoryHandle, int> DirectoryHandle::open(const std::filesystem::path& path,
                                                          bool create) {
    if (path.empty()) return std::unexpected(ENOENT);
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        // A file_exists error is left to the open below: with O_DIRECTORY, anything that is not a
        // folder fails there with ENOTDIR.
        if (ec && ec != std::errc::file_exists) return std::unexpected(ec.value());
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return DirectoryHandle(fd);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirectoryHandle::~DirectoryHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// Opening "." gives a new read position, where dup would share the old one, so repeated calls each
// list from the first entry.
std::optional<std::vector<DirectoryHandle::Entry>> DirectoryHandle::entries() const {
    // readdir needs a descriptor of its own: it moves the read position and closedir closes it.
    int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    // fdopendir takes over the descriptor only when it succeeds, so this path closes it by hand.
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<Entry> out;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Entry e;
        e.name = std::move(name);
        e.isRegular = S_ISREG(st.st_mode);
        e.isSymlink = S_ISLNK(st.st_mode);
        e.size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
        e.modifiedUnix = wholeSecondsTowardZero(st.st_mtim);
        out.push_back(std::move(e));
    }
    ::closedir(dir);
    return out;
}

// With mode 0666 and a umask of 022 the open alone would give 0644; the fchmod afterwards restores
// 0666.
std::expected<int, int> DirectoryHandle::createExclusive(const std::string& name,
                                                         mode_t mode) const {
    int fd =
        ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    if (::fchmod(fd, mode) != 0) {
        // The new file is removed as well, so a failed call leaves no name behind that would make
        // a retry fail with EEXIST.
        int err = errno;
        ::close(fd);
        ::unlinkat(fd_, name.c_str(), 0);
        return std::unexpected(err);
    }
    return fd;
}

std::expected<DirectoryHandle::OpenedFile, int>
DirectoryHandle::openForReading(const std::string& name) const {
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    OpenedFile out;
    out.fd = fd;
    out.isRegular = S_ISREG(st.st_mode);
    out.size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    // A FIFO or device keeps O_NONBLOCK, so whoever reads one must expect EAGAIN.
    if (out.isRegular) {
        // Reads of a regular file never block anyway; clear the flag so nothing reads EAGAIN.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return out;
}

std::expected<void, int> DirectoryHandle::renameNoReplace(const std::string& from,
                                                          const std::string& to) const {
    if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // These three errors can mean that the flag is not supported; any other, EEXIST included, is
    // the answer itself. The fallback takes two steps, so for a moment both names show the same
    // file, and it cannot move folders, which take no hard links.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return std::unexpected(err);
    // A file system without exclusive renames: a new hard link fails on any existing name.
    if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return std::unexpected(errno);
    ::unlinkat(fd_, from.c_str(), 0);
    return {};
}

std::expected<bool, int> DirectoryHandle::has(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
}

// Without AT_REMOVEDIR the call refuses folders, even empty ones.
std::expected<void, int> DirectoryHandle::remove(const std::string& name) const {
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
}

// This covers names created, renamed or removed; a file's contents need an fsync on its own
// descriptor.
std::expected<void, int> DirectoryHandle::sync() const {
    if (::fsync(fd_) != 0) return std::unexpected(errno);
    return {};
}

std::optional<uint64_t> DirectoryHandle::availableBytes() const {
    struct statvfs vfs {};
    if (::fstatvfs(fd_, &vfs) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize: 1000 units of 4096 give 4096000 bytes.
    return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

// If write takes 6 of 10 bytes, the next turn starts at byte 6 with 4 left. After an error, part
// of the data may already be written.
std::expected<void, int> writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // No progress without an error would otherwise loop forever.
        if (n == 0) return std::unexpected(EIO);
        p += n;
        size -= size_t(n);
    }
    return {};
}

} // namespace vx
