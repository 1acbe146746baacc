#pragma once
// The two steps every private file of the host goes through: its folders are made for the owner
// alone, and its contents replace the old ones in one step, so that a crash at any moment leaves
// either the old file or the new one, never a part of either.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Bytes.h"

namespace vx {

/// Creates every missing folder of `dir` with mode 0700; folders that exist keep their mode.
/// The error text names the folder that could not be made and why.
std::expected<void, std::string> makePrivateFolders(const std::filesystem::path& dir);

/// Replaces the file at `path` with `bytes`: a temporary file in the same folder, mode 0600
/// whatever the umask, written whole and flushed to disk, then renamed over `path`, and the
/// folder flushed so that the rename survives a power cut.
///
/// `temporaryName` is the temporary file's name inside the folder. A leftover file of that name
/// (from a process that had the same id) is removed first, and the new one is created exclusively
/// without following links. Without a name, a fresh unique name beside `path` is used.
/// On any failure the temporary file is removed and `path` is untouched; the error is the
/// system's description.
std::expected<void, std::string>
writeFileAtomically(const std::filesystem::path& path, ByteSpan bytes,
                    const std::optional<std::string>& temporaryName = std::nullopt);

} // namespace vx
