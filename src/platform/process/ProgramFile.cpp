/*
 * Recognises a file by its device and inode numbers, taken once at construction, and compares them
 * with a fresh stat of the same path at each call of state().
 */
#include "platform/process/ProgramFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vx {

ProgramFile::ProgramFile(std::filesystem::path path, dev_t device, ino_t inode, bool known)
    : path_(std::move(path)), device_(device), inode_(inode), known_(known) {}

ProgramFile::ProgramFile(std::filesystem::path path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
        known_ = true;
    }
}

ProgramFile ProgramFile::self() {
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    // The kernel's name for a file that was deleted, or replaced, since the program started.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    struct stat st {};
    // Following this link reaches the file that is running even if its path was taken over before
    // this call, so state() still reports the difference.
    const bool known = !error && ::stat("/proc/self/exe", &st) == 0;
    return ProgramFile(std::move(path), st.st_dev, st.st_ino, known);
}

ProgramFile::State ProgramFile::state() const {
    if (!known_) return State::same;
    struct stat st {};
    // Only these two errors show that the path is gone; another, such as EACCES, counts as same.
    if (::stat(path_.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? State::removed : State::same;
    return st.st_dev == device_ && st.st_ino == inode_ ? State::same : State::replaced;
}

} // namespace vx
