/*
 * Appends trace records as lines to files in a private directory, starting a new file when the
 * current one is full and deleting the oldest ones when the directory holds too much. create sets
 * up the directory, claims a first file and prunes; write then appends and repeats the claim and
 * prune at each change of file. An exclusive flock held through the open descriptor marks a file
 * as in use, and pruning in other writers respects it. File names carry a seconds count and an
 * index, from which the listing recovers the age order.
 */
#include "VXProtocol/VXSessionTraceWriter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/PrivateFiles.h"
#include "platform/files/DirectoryHandle.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// Call this straight after the failing call, before anything else can overwrite errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

constexpr std::string_view prefix = "trace-";
constexpr std::string_view suffix = ".jsonl";

// The whole piece must be a number that fits: an empty piece, "12x" or an overflowing value gives
// 0, so an oddly named file sorts among the oldest.
uint64_t numberOrZero(std::string_view piece) {
    uint64_t n = 0;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return 0;
    return n;
}

struct Listed {
    uint64_t seconds = 0;
    uint64_t index = 0;
    std::string name;
    int64_t bytes = 0;
};

// Returns the files oldest first. A directory that cannot be opened gives an empty list rather
// than an error.
std::vector<Listed> listTraceFiles(const fs::path& in) {
    std::vector<Listed> out;
    std::error_code ec;
    fs::directory_iterator it(in, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix))
            continue;
        std::string_view middle(name);
        middle = middle.substr(prefix.size(), middle.size() - prefix.size() - suffix.size());
        // For "trace-100-2.jsonl" the middle is "100-2", giving seconds 100 and index 2. Without a
        // dash the whole middle is the seconds count and the index stays 0; anything after a
        // second dash is ignored.
        const size_t dash = middle.find('-');
        Listed l;
        l.seconds = numberOrZero(middle.substr(0, dash));
        if (dash != std::string_view::npos) {
            std::string_view rest = middle.substr(dash + 1);
            l.index = numberOrZero(rest.substr(0, rest.find('-')));
        }
        std::error_code sizeError;
        const auto size = it->file_size(sizeError);
        l.bytes = sizeError ? 0 : static_cast<int64_t>(size);
        // Moved only now, because the views parsed above point into this string.
        l.name = std::move(name);
        out.push_back(std::move(l));
    }
    // Compares numbers, not text: index 2 comes before index 10, which plain name order would
    // reverse. The name settles ties.
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
        if (a.seconds != b.seconds) return a.seconds < b.seconds;
        if (a.index != b.index) return a.index < b.index;
        return a.name < b.name;
    });
    return out;
}

// Opens `path` as a new file for this writer alone: never an existing name, and locked before
// it is used, so that a pruner in another writer leaves it be. A pruner may have locked and
// removed it in the moment between creating and locking; then nothing is ours and the caller
// is told the name is free again (ENOENT).
std::expected<int, std::error_code> createLocked(const fs::path& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
    if (fd < 0) return std::unexpected(lastError());
    auto fail = [fd](std::error_code ec) {
        ::close(fd);
        return std::unexpected(ec);
    };
    // The umask may have taken bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail(lastError());
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return fail(lastError());
    struct stat st {};
    // Asked through the descriptor, which still answers for a removed file and then reports no
    // links. Checking after the lock matters: from here on a pruner finds the file locked and
    // skips it.
    if (::fstat(fd, &st) != 0) return fail(lastError());
    if (st.st_nlink == 0) return fail(std::make_error_code(std::errc::no_such_file_or_directory));
    return fd;
}

} // namespace

VXSessionTraceWriter::VXSessionTraceWriter(fs::path directory, VXTraceSide side, Limits limits)
    : directory_(std::move(directory)), limits_(limits), side_(side) {}

// The source is left with -1, so its destructor does not close the descriptor, and with it the
// lock, that now belongs here.
VXSessionTraceWriter::VXSessionTraceWriter(VXSessionTraceWriter&& other) noexcept
    : directory_(std::move(other.directory_)), limits_(other.limits_), side_(other.side_),
      stem_(std::move(other.stem_)), n_(other.n_), written_(other.written_),
      fd_(std::exchange(other.fd_, -1)) {}

VXSessionTraceWriter& VXSessionTraceWriter::operator=(VXSessionTraceWriter&& other) noexcept {
    // Without this check, self-assignment would close the very file it is about to keep. Closing
    // the old file also releases its lock to pruners.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        directory_ = std::move(other.directory_);
        limits_ = other.limits_;
        side_ = other.side_;
        stem_ = std::move(other.stem_);
        n_ = other.n_;
        written_ = other.written_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

VXSessionTraceWriter::~VXSessionTraceWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Stem "trace-100" with n_ at 2 gives "trace-100-2.jsonl", the form that listTraceFiles takes
// apart.
std::string VXSessionTraceWriter::currentName() const {
    return stem_ + "-" + std::to_string(n_) + std::string(suffix);
}

std::expected<VXSessionTraceWriter, std::error_code>
VXSessionTraceWriter::create(const fs::path& directory, VXTraceSide side, uint64_t unixSeconds,
                             Limits limits) {
    VXSessionTraceWriter w(directory, side, limits);
    std::error_code ec;
    // Folders made on the way (~/.vextor itself, the first time) are private too. On failure,
    // the second attempt names the file system's error.
    if (auto made = makePrivateFolders(directory); !made) {
        fs::create_directories(directory, ec);
        if (ec) return std::unexpected(ec);
    }
    // Applies to a directory that already existed as well, whatever mode it had.
    if (::chmod(directory.c_str(), 0700) != 0) return std::unexpected(lastError());

    // Two writers started in the same second take consecutive second counts: whoever creates
    // a name first owns it, the other sees EEXIST and moves on.
    for (uint64_t m = 0;;) {
        w.stem_ = std::string(prefix) + std::to_string(unixSeconds + m);
        auto fd = createLocked(directory / w.currentName());
        if (fd) {
            w.fd_ = *fd;
            break;
        }
        if (fd.error() == std::errc::file_exists) {
            ++m;
            continue;
        }
        if (fd.error() == std::errc::no_such_file_or_directory && fs::is_directory(directory, ec))
            continue;
        return std::unexpected(fd.error());
    }
    if (auto pruned = w.prune(); !pruned) return std::unexpected(pruned.error());
    return w;
}

// Overwrites fd_ without closing it, so the caller must have given up the previous descriptor, as
// write does.
std::expected<void, std::error_code> VXSessionTraceWriter::open(const std::string& name) {
    auto fd = createLocked(directory_ / name);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    return {};
}

std::expected<void, std::error_code> VXSessionTraceWriter::write(const VXTraceRecord& record) {
    // Checked before appending, so a file may end past the limit: at 990 of 1000 bytes a 50-byte
    // line still goes in, and the next write changes files.
    if (written_ >= limits_.maxFileBytes) {
        if (fd_ >= 0) {
            // fd_ becomes -1 before the result is known, so a failed close is not repeated on a
            // descriptor number that may since belong to something else.
            const int rc = ::close(std::exchange(fd_, -1));
            if (rc != 0) return std::unexpected(lastError());
        }
        // Should the next file not open, the following write tries the one after it rather
        // than stopping for good at a name someone else took.
        ++n_;
        if (auto opened = open(currentName()); !opened) return opened;
        // Reset only after a successful open; until then the count stays at the limit and brings
        // the next write back into this branch.
        written_ = 0;
        if (auto pruned = prune(); !pruned) return pruned;
    }
    auto append = [this](const VXTraceRecord& r) -> std::expected<void, std::error_code> {
        std::string text = r.line();
        text += '\n';
        if (auto ok = writeAll(fd_, text.data(), text.size()); !ok)
            return std::unexpected(std::error_code(ok.error(), std::generic_category()));
        written_ += static_cast<int64_t>(text.size());
        return {};
    };
    // Makes each new file open with a Start record, so that it can be read without the one before.
    // A Start supplied by the caller is not doubled, and an added one takes the time of the record
    // that follows.
    if (written_ == 0 && !record.e.is<VXTraceEvent::Start>()) {
        if (auto ok =
                append(VXTraceRecord(record.t, VXTraceEvent::Start{VXTraceRecord::version, side_}));
            !ok)
            return ok;
    }
    return append(record);
}

// Deletes oldest first until the total fits: files of 400, 400 and 300 bytes under a limit of 800
// lose only the first, leaving 700. The current file and files locked by other writers stay and
// still count, so the total can remain above the limit.
std::expected<void, std::error_code> VXSessionTraceWriter::prune() {
    auto files = listTraceFiles(directory_);
    int64_t total = 0;
    for (const auto& f : files)
        total += f.bytes;
    const std::string current = currentName();
    for (const auto& f : files) {
        if (total <= limits_.maxTotalBytes) break;
        if (f.name == current) continue;
        const fs::path path = directory_ / f.name;
        // O_NONBLOCK keeps the open from hanging on a FIFO with a matching name, and O_NOFOLLOW
        // refuses a symbolic link with ELOOP.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                total -= f.bytes; // another writer pruned it first
                continue;
            }
            // A symbolic link goes on with fd at -1 to the unlink below, which removes the link
            // itself and not its target.
            if (errno != ELOOP) return std::unexpected(lastError());
        } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd); // open in another writer
            continue;
        }
        // Removed while the lock is held, so a writer waiting in createLocked gets the lock only
        // afterwards and sees the link count of 0.
        const int rc = ::unlink(path.c_str());
        // Saved because the close below may change errno.
        const int unlinkErrno = errno;
        if (fd >= 0) ::close(fd);
        if (rc != 0 && unlinkErrno != ENOENT)
            return std::unexpected(std::error_code(unlinkErrno, std::generic_category()));
        total -= f.bytes;
    }
    return {};
}

std::vector<VXSessionTraceWriter::TraceFile> VXSessionTraceWriter::traceFiles(const fs::path& in) {
    std::vector<TraceFile> out;
    for (auto& l : listTraceFiles(in))
        out.push_back({in / l.name, l.bytes});
    return out;
}

std::expected<int, std::error_code> VXSessionTraceWriter::deleteAll(const fs::path& in) {
    int deleted = 0;
    for (const auto& f : traceFiles(in)) {
        // Stops at the first failure; files before it are already gone, and their count is not
        // reported.
        if (::unlink(f.url.c_str()) != 0) return std::unexpected(lastError());
        ++deleted;
    }
    return deleted;
}

fs::path VXSessionTraceWriter::defaultDirectory() {
    // A HOME that is set but empty counts as unset, and the user database is asked instead.
    const char* home = std::getenv("HOME");
    std::string base = home && *home ? home : "";
    if (base.empty())
        if (const passwd* pw = ::getpwuid(::getuid())) base = pw->pw_dir;
    return fs::path(base) / ".vextor" / "traces";
}

} // namespace vx
