/*
 * Creates owner-only folders and replaces files by way of a temporary one, handing system call
 * failures back as text. The two functions are independent: writeFileAtomically creates no
 * folders, so a missing one makes its open fail. Its steps depend on their order, since the bytes
 * must be on disk before the rename gives them the final name.
 */
#include "base/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/UniqueFd.h"

namespace vx {

namespace fs = std::filesystem;

namespace {} // namespace

std::expected<void, std::string> makePrivateFolders(const fs::path& dir) {
    fs::path prefix;
    for (const fs::path& part : dir) {
        prefix /= part;
        // For "/a/b" this tries "/", "/a" and "/a/b" in turn. EEXIST is also what a plain file of
        // that name gives, so the stat after the loop settles whether the last part is a folder.
        if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(fmt::format("não foi possível criar a pasta {}: {}", prefix.string(),
                                           systemErrorText(errno)));
    }
    struct stat st {};
    if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return std::unexpected(fmt::format("{} não é uma pasta", dir.string()));
    return {};
}

std::expected<void, std::string>
writeFileAtomically(const fs::path& path, ByteSpan bytes,
                    const std::optional<std::string>& temporaryName) {
    // A bare file name has an empty parent path, which could not be opened for the folder flush at
    // the end.
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::string temp;
    int raw = -1;
    if (temporaryName) {
        temp = (dir / *temporaryName).string();
        // A leftover of this name belongs to a process that is gone (ours has not written it
        // yet): it must not make this save fail.
        ::unlink(temp.c_str());
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        temp = path.string() + ".XXXXXX";
        // mkostemp overwrites the six X's in place, so `temp` then holds the real name that the
        // unlink and rename need.
        raw = ::mkostemp(temp.data(), O_CLOEXEC);
    }
    UniqueFd fd(raw);
    if (fd.get() < 0) return std::unexpected(systemErrorText(errno));
    // The code comes in as an argument so that errno is read before unlink can change it.
    auto fail = [&](int code) {
        ::unlink(temp.c_str());
        return std::unexpected(systemErrorText(code));
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO stands in for it.
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        done += size_t(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Closed by hand before the rename because some file systems report a failed write only at
    // close.
    if (fd.close() != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    // Some file systems refuse fsync on a folder; the file itself is whole either way.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
    return {};
}

} // namespace vx
