#include "VXHostKit/services/FileShare.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include "VXHostKit/services/HomeDirectory.h"
#include "base/Text.h"
#include "platform/crypto/Random.h"

namespace vx {

namespace {

/// Past this many taken names an upload gives up rather than search on.
constexpr unsigned kMaxCandidates = 9999;

std::string partialName(uint64_t id) {
    auto r = randomArray<4>();
    return fmt::format(".suvo-{}-{:02X}{:02X}{:02X}{:02X}.part", id, r[0], r[1], r[2], r[3]);
}

/// ".suvo-" + decimal digits + "-" + 8 hexadecimal digits + ".part": a name `partialName` makes.
bool isPartialName(std::string_view name) {
    constexpr std::string_view prefix = ".suvo-", suffix = ".part";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 8) return false;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isHex = [&](char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); };
    return std::all_of(name.begin(), name.begin() + dash, isDigit) &&
           std::all_of(name.begin() + dash + 1, name.end(), isHex);
}

} // namespace

std::string_view FileShare::message(Failure failure) {
    switch (failure) {
    case Failure::badName:
        return "nome não aceito";
    case Failure::badSize:
        return "tamanho não aceito (até 256 MB)";
    case Failure::notFound:
        return "arquivo não encontrado";
    case Failure::busy:
        return "já há uma transferência em andamento";
    case Failure::noSpace:
        return "sem espaço no computador";
    case Failure::io:
        return "erro ao gravar ou ler no computador";
    case Failure::outOfOrder:
        return "pedaço fora de ordem";
    case Failure::hashMismatch:
        return "o arquivo chegou diferente (conferência falhou)";
    }
    return "erro ao gravar ou ler no computador";
}

std::filesystem::path FileShare::defaultFolder() {
    return homeDirectory() / "Downloads" / "Suvo";
}

FileShare::FileShare(std::filesystem::path folder) : folder_(folder.lexically_normal()) {
    // "a/b/" and "a/b" are the same folder; keep the form without the trailing separator.
    if (!folder_.has_filename() && folder_.has_parent_path() && folder_ != folder_.root_path())
        folder_ = folder_.parent_path();
}

FileShare::~FileShare() {
    std::lock_guard guard(lock_);
    // Like a daemon that ends mid-upload, this leaves the hidden partial file; it is never
    // listed.
    if (upload_ && upload_->fd >= 0) ::close(upload_->fd);
}

std::string FileShare::folderName() const {
    return folder_.filename().string();
}

size_t FileShare::removeDeadPartials() {
    auto dir = DirectoryHandle::open(folder_, false);
    if (!dir) return 0;
    auto entries = dir->entries();
    if (!entries) return 0;
    size_t removed = 0;
    for (const DirectoryHandle::Entry& e : *entries) {
        if (!e.isRegular || e.isSymlink || !isPartialName(e.name)) continue;
        auto file = dir->openForReading(e.name);
        if (!file) continue;
        // Whoever still writes it holds the lock; one that died released it with its process.
        if (file->isRegular && ::flock(file->fd, LOCK_EX | LOCK_NB) == 0 && dir->remove(e.name))
            ++removed;
        ::close(file->fd);
    }
    return removed;
}

std::vector<VXFileEntry> FileShare::list() const {
    auto dir = DirectoryHandle::open(folder_, true);
    if (!dir) return {};
    auto entries = dir->entries();
    if (!entries) return {};
    std::vector<VXFileEntry> out;
    for (auto& e : *entries) {
        if (e.name.starts_with('.')) continue;
        if (!e.isRegular || e.isSymlink || !VXFiles::isSafeName(e.name)) continue;
        out.push_back({std::move(e.name), e.size, e.modifiedUnix});
    }
    std::stable_sort(out.begin(), out.end(), [](const VXFileEntry& a, const VXFileEntry& b) {
        return a.modifiedUnix > b.modifiedUnix;
    });
    if (out.size() > VXFiles::maxListing) out.resize(VXFiles::maxListing);
    return out;
}

std::expected<VXFileAccept, FileShare::Failure> FileShare::offer(std::string_view name,
                                                                 uint64_t size) {
    if (!VXFiles::isSafeName(name)) return std::unexpected(Failure::badName);
    if (!VXFiles::isAllowedSize(size)) return std::unexpected(Failure::badSize);

    std::lock_guard guard(lock_);
    if (upload_) return std::unexpected(Failure::busy);
    auto dir = DirectoryHandle::open(folder_, true);
    if (!dir) return std::unexpected(Failure::io);
    if (auto free = dir->availableBytes(); free && *free < size + spareBytes)
        return std::unexpected(Failure::noSpace);
    // Some name must be free before a byte is sent: an upload that could not be given one would
    // otherwise fail only at its end. Which one is chosen when the file is complete.
    for (unsigned candidate = 1;; ++candidate) {
        if (candidate > kMaxCandidates) return std::unexpected(Failure::io);
        auto taken = dir->has(candidateName(name, candidate));
        if (!taken) return std::unexpected(Failure::io);
        if (!*taken) break;
    }
    const uint64_t id = nextID_++;
    std::string part = partialName(id);
    auto fd = dir->createExclusive(part, 0600);
    if (!fd) return std::unexpected(Failure::io);
    // Held for the upload's life: what removeDeadPartials() leaves alone.
    (void)::flock(*fd, LOCK_EX | LOCK_NB);

    auto up = std::make_unique<Upload>(
        Upload{id, std::string(name), size, std::move(part), std::move(*dir), *fd, 0, Sha256()});
    upload_ = std::move(up);
    return VXFileAccept{id, size, std::string(name)};
}

FileShare::ChunkResult FileShare::receive(const VXFileChunk& chunk) {
    std::lock_guard guard(lock_);
    if (!upload_ || chunk.transferID != upload_->id) return Ignored{};
    Upload& up = *upload_;
    const uint64_t id = up.id;
    if (chunk.offset != up.received || chunk.data.size() > up.size ||
        chunk.offset > up.size - chunk.data.size()) {
        stopUploadLocked();
        return Failed{id, Failure::outOfOrder};
    }
    if (!chunk.data.empty() && !writeAll(up.fd, chunk.data.data(), chunk.data.size())) {
        stopUploadLocked();
        return Failed{id, Failure::io};
    }
    up.received = chunk.offset + chunk.data.size();
    up.hash.update(chunk.data);
    if (!chunk.last) return Progress{up.received};

    const Sha256Digest digest = up.hash.finish();
    if (up.received != up.size || chunk.sha256.size() != digest.size() ||
        !std::equal(digest.begin(), digest.end(), chunk.sha256.begin())) {
        stopUploadLocked();
        return Failed{id, Failure::hashMismatch};
    }
    auto saved = finishLocked();
    if (!saved) {
        stopUploadLocked();
        return Failed{id, saved.error()};
    }
    upload_.reset();
    return Saved{std::move(*saved)};
}

std::expected<std::string, FileShare::Failure> FileShare::finishLocked() {
    Upload& up = *upload_;
    // The bytes reach the disk before the name does, so a crash never leaves a short file under
    // the final name.
    if (::fsync(up.fd) != 0) return std::unexpected(Failure::io);
    ::close(up.fd);
    up.fd = -1;
    // An exclusive rename per candidate, from the plain name again: a name that appears meanwhile
    // (a file, a link, even a dangling one) is passed over, never replaced, and one freed since
    // the offer is taken.
    for (unsigned n = 1; n <= kMaxCandidates; ++n) {
        std::string candidate = candidateName(up.name, n);
        auto moved = up.dir.renameNoReplace(up.part, candidate);
        if (moved) {
            // The file already holds its name; a folder that cannot be flushed does not undo it.
            (void)up.dir.sync();
            return candidate;
        }
        if (moved.error() != EEXIST) return std::unexpected(Failure::io);
    }
    return std::unexpected(Failure::io);
}

void FileShare::stopUploadLocked() {
    if (!upload_) return;
    if (upload_->fd >= 0) ::close(upload_->fd);
    (void)upload_->dir.remove(upload_->part);
    upload_.reset();
}

void FileShare::abortUpload() {
    std::lock_guard guard(lock_);
    stopUploadLocked();
}

uint64_t FileShare::newTransferID() {
    std::lock_guard guard(lock_);
    return nextID_++;
}

std::expected<std::unique_ptr<FileShare::Reader>, FileShare::Failure>
FileShare::reader(std::string_view name) {
    if (!VXFiles::isSafeName(name)) return std::unexpected(Failure::badName);
    auto dir = DirectoryHandle::open(folder_, false);
    if (!dir) return std::unexpected(Failure::notFound);
    // Opened before anything is checked: the type and size are those of what was opened, so a
    // link or a FIFO put in place of a checked file is never read.
    auto file = dir->openForReading(std::string(name));
    if (!file) {
        return std::unexpected(file.error() == ENOENT || file.error() == ELOOP ||
                                       file.error() == ENOTDIR
                                   ? Failure::notFound
                                   : Failure::io);
    }
    if (!file->isRegular) {
        ::close(file->fd);
        return std::unexpected(Failure::notFound);
    }
    if (!VXFiles::isAllowedSize(file->size)) {
        ::close(file->fd);
        return std::unexpected(Failure::badSize);
    }
    const uint64_t id = newTransferID();
    return std::make_unique<Reader>(id, file->size, file->fd);
}

std::string FileShare::candidateName(std::string_view name, unsigned n) {
    if (n <= 1) return std::string(name);
    const std::string number = fmt::format(" ({})", n);
    const auto make = [&](std::string_view base, std::string_view extension) {
        const size_t reserved = number.size() + extension.size();
        const std::string_view kept =
            reserved < VXFiles::maxNameBytes
                ? text::prefixFittingBytes(base, VXFiles::maxNameBytes - reserved)
                : std::string_view();
        return kept.empty() ? std::string() : std::string(kept) + number + std::string(extension);
    };
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos)
        if (std::string made = make(name.substr(0, dot), name.substr(dot)); !made.empty())
            return made;
    // An extension that leaves no room for the base is shortened with it.
    return make(name, {});
}

FileShare::Reader::~Reader() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<VXFileChunk> FileShare::Reader::next() {
    if (failed_ || offset_ >= size_) return std::nullopt;
    const size_t want = size_t(std::min<uint64_t>(size_ - offset_, VXFiles::chunkBytes));
    Bytes data(want);
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd_, data.data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    if (got == 0) {
        failed_ = true;
        return std::nullopt;
    }
    data.resize(got);
    hash_.update(data);
    VXFileChunk chunk;
    chunk.transferID = id_;
    chunk.offset = offset_;
    offset_ += got;
    chunk.last = offset_ >= size_;
    if (chunk.last) {
        auto digest = hash_.finish();
        chunk.sha256.assign(digest.begin(), digest.end());
    }
    chunk.data = std::move(data);
    return chunk;
}

} // namespace vx
