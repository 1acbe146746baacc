#pragma once
// File transfer with the shared folder. The control RPC carries the requests (list: method 22,
// offer: 23, get: 24) and the host's answers (listing: 23, acceptance: 24, done: 25); the file
// contents travel as chunks, each the whole protobuf payload of a `bulk` stream frame, numbered
// by the transfer identifier of the acceptance and following on from offset 0, the last one
// carrying the SHA-256 of the whole file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VXWire/frame/Proto.h"
#include "base/Bytes.h"

namespace vx {

namespace VXFiles {

inline constexpr uint64_t maxFileBytes = 268435456; // 256 MiB
/// The most data one chunk may carry.
inline constexpr size_t chunkBytes = 65536;
inline constexpr size_t maxNameBytes = 255;
inline constexpr size_t maxListing = 500;

/// Whether a name may stand for a file directly inside the shared folder: 1 to 255 bytes of
/// well-formed UTF-8, no leading ".", no white space or line break at either end, and no "/",
/// "\", ":", control character (Cc) or format character (Cf) anywhere. This is the first guard
/// against leaving the folder, so nothing here is relaxed.
bool isSafeName(std::string_view name);

/// 1 to 256 MiB.
constexpr bool isAllowedSize(uint64_t size) {
    return size >= 1 && size <= maxFileBytes;
}

} // namespace VXFiles

struct VXFileEntry {
    std::string name;
    uint64_t size = 0;
    int64_t modifiedUnix = 0;

    bool operator==(const VXFileEntry&) const = default;
};

struct VXFileAccept {
    /// Never 0 in an acceptance that was sent or parsed.
    uint64_t transferID = 0;
    uint64_t size = 0;
    std::string name;

    bool operator==(const VXFileAccept&) const = default;
};

struct VXFileDone {
    uint64_t transferID = 0;
    std::string name;
    /// Empty on success.
    std::string error;

    bool operator==(const VXFileDone&) const = default;
};

struct VXFileChunk {
    uint64_t transferID = 0;
    /// Position of `data` in the file.
    uint64_t offset = 0;
    /// At most VXFiles::chunkBytes.
    Bytes data;
    bool last = false;
    /// The 32-byte SHA-256 of the whole file on the last chunk; empty on every other one.
    Bytes sha256;

    static constexpr size_t digestBytes = 32;

    /// The payload of one `bulk` stream frame.
    Bytes encode() const;

    /// Nothing unless the bytes are protobuf, transferID is not 0, data is at most 64 KiB and
    /// the digest is 32 bytes on the last chunk and absent on the others. The offset is left to
    /// the receiver, which requires chunks to follow on without gaps.
    static std::optional<VXFileChunk> parse(ByteSpan bytes);

    bool operator==(const VXFileChunk&) const = default;
};

namespace VXRpc {

// Device side: the three requests, each a whole control message.
Bytes listFiles(uint64_t requestID);
Bytes fileOffer(uint64_t requestID, std::string_view name, uint64_t size);
Bytes fileGet(uint64_t requestID, std::string_view name);

// Host side: the three answers. The listing carries at most the first 500 entries; the done
// message answers no request and has no request identifier.
Bytes fileListingResponse(uint64_t requestID, std::span<const VXFileEntry> entries,
                          std::string_view folder);
Bytes fileAcceptResponse(uint64_t requestID, const VXFileAccept& accept);
Bytes fileDoneResponse(const VXFileDone& done);

struct FileListing {
    uint64_t requestID = 0;
    /// Only entries with safe names, in the host's order.
    std::vector<VXFileEntry> entries;
    /// The folder's display name, at most 64 characters.
    std::string folder;

    bool operator==(const FileListing&) const = default;
};

/// Nothing when the bytes or the listing body are not protobuf or there is no listing. Of the
/// first 500 entries, those that are not messages or have unsafe names are dropped.
std::optional<FileListing> parseFileListing(ByteSpan bytes);
/// The request identifier and the acceptance; nothing unless the transfer identifier is not 0,
/// the size is allowed and the name is safe.
std::optional<std::pair<uint64_t, VXFileAccept>> parseFileAccept(ByteSpan bytes);
/// The done message, its name cut to 255 characters and its error to 256.
std::optional<VXFileDone> parseFileDone(ByteSpan bytes);

/// What the host reads from the body of an offer request (method 23).
struct FileOffer {
    std::string name;
    uint64_t size = 0;

    bool operator==(const FileOffer&) const = default;
};

/// Readings of request bodies for the host's control-request parser: names are cut to their
/// first 1024 characters and are not checked here; the shared folder applies isSafeName and
/// isAllowedSize before it touches anything.
FileOffer readFileOffer(const ProtoMessage& body);
/// The name of a get request (method 24).
std::string readFileGet(const ProtoMessage& body);

} // namespace VXRpc

} // namespace vx
