/*
 * Checks file names and turns the file transfer messages into bytes and back. A listing gives the
 * names, an offer or get is answered by an acceptance with a transfer identifier, chunks carry
 * that identifier, and a done message closes the exchange. The builders write what they are given,
 * apart from the cap on listing entries, so the checks sit in the parsers. These differ in
 * strictness: a listing drops bad entries, while an acceptance or a chunk is refused whole.
 */
#include "VXWire/records/VXFiles.h"

#include <algorithm>

#include "base/Text.h"

namespace vx {

namespace {

constexpr int64_t listRequestField = 22;
constexpr int64_t offerRequestField = 23;
constexpr int64_t getRequestField = 24;
constexpr int64_t listingField = 23;
constexpr int64_t acceptField = 24;
constexpr int64_t doneField = 25;

// These limits count characters, not bytes, so a cut text can still be longer in bytes than the
// number given here.
constexpr size_t maxRequestNameCharacters = 1024;
constexpr size_t maxFolderCharacters = 64;
constexpr size_t maxDoneNameCharacters = 255;
constexpr size_t maxDoneErrorCharacters = 256;

std::string firstCharacters(const std::string& text, size_t count) {
    return std::string(text::prefixCharacters(text, count));
}

} // namespace

bool VXFiles::isSafeName(std::string_view name) {
    if (name.empty() || name.size() > maxNameBytes) return false;
    // This one test also refuses "." and "..", which would name a folder and not a file.
    if (name.front() == '.') return false;
    // Bytes that are not UTF-8 would reach the file system as something other than the text
    // that was checked and shown.
    if (!text::isValidUtf8(name)) return false;
    // Trimming takes only from the ends, so a changed length means white space there. Inner spaces
    // are allowed: "my file.txt" passes.
    if (text::trimWhiteSpaceAndNewlines(name).size() != name.size()) return false;
    for (char32_t c : text::CodePoints(name)) {
        if (c == U'/' || c == U'\\' || c == U':') return false;
        if (text::isControl(c) || text::isFormat(c)) return false;
    }
    return true;
}

Bytes VXFileChunk::encode() const {
    ProtoWriter w;
    w.uint(1, transferID);
    w.uint(2, offset);
    w.bytes(3, data);
    w.boolean(4, last);
    w.bytes(5, sha256);
    return w.take();
}

std::optional<VXFileChunk> VXFileChunk::parse(ByteSpan bytes) {
    auto m = ProtoMessage::parse(bytes);
    if (!m) return std::nullopt;
    VXFileChunk chunk;
    chunk.transferID = m->uint(1);
    chunk.offset = m->uint(2);
    chunk.last = m->boolean(4);
    if (chunk.transferID == 0) return std::nullopt;
    // The data is moved out of the parsed message: a chunk is the one large payload here.
    for (auto& [number, value] : m->fields) {
        // Only the first field 3 counts. The break is reached even when its kind is not bytes, and
        // the chunk then has empty data. The digest can still be read afterwards because it is in
        // field 5, which this loop leaves alone.
        if (number != 3) continue;
        if (value.kind() == ProtoValue::Kind::bytes) chunk.data = value.takeData();
        break;
    }
    if (chunk.data.size() > VXFiles::chunkBytes) return std::nullopt;
    ByteSpan digest = m->data(5);
    // The digest length is tied to the last flag: 32 bytes with it, 0 without it. Only the length
    // is judged here; comparing the digest with the contents needs the whole file and is left to
    // the receiver.
    if (digest.size() != (chunk.last ? digestBytes : 0)) return std::nullopt;
    chunk.sha256.assign(digest.begin(), digest.end());
    return chunk;
}

Bytes VXRpc::listFiles(uint64_t requestID) {
    // A listing request has no parameters, so the body writer adds nothing.
    return protoCarrier(requestID, listRequestField, [](ProtoWriter&) {});
}

Bytes VXRpc::fileOffer(uint64_t requestID, std::string_view name, uint64_t size) {
    return protoCarrier(requestID, offerRequestField, [&](ProtoWriter& b) {
        b.string(1, name);
        b.uint(2, size);
    });
}

Bytes VXRpc::fileGet(uint64_t requestID, std::string_view name) {
    return protoCarrier(requestID, getRequestField, [&](ProtoWriter& b) { b.string(1, name); });
}

Bytes VXRpc::fileListingResponse(uint64_t requestID, std::span<const VXFileEntry> entries,
                                 std::string_view folder) {
    return protoCarrier(requestID, listingField, [&](ProtoWriter& b) {
        // first() must not be asked for more than the span holds, hence the minimum: 3 entries
        // give 3, and 700 give 500 with the rest left out.
        for (const VXFileEntry& e : entries.first(std::min(entries.size(), VXFiles::maxListing))) {
            b.message(1, [&](ProtoWriter& entry) {
                entry.string(1, e.name);
                entry.uint(2, e.size);
                // A negative time travels as its unsigned 64-bit counterpart, and parseFileListing
                // casts it back: -1 is sent as 18446744073709551615 and read as -1 again.
                entry.uint(3, static_cast<uint64_t>(e.modifiedUnix));
            });
        }
        b.string(2, folder);
    });
}

Bytes VXRpc::fileAcceptResponse(uint64_t requestID, const VXFileAccept& accept) {
    return protoCarrier(requestID, acceptField, [&](ProtoWriter& b) {
        b.uint(1, accept.transferID);
        b.uint(2, accept.size);
        b.string(3, accept.name);
    });
}

Bytes VXRpc::fileDoneResponse(const VXFileDone& done) {
    return protoCarrier(0, doneField, [&](ProtoWriter& b) {
        b.uint(1, done.transferID);
        b.string(2, done.name);
        b.string(3, done.error);
    });
}

std::optional<VXRpc::FileListing> VXRpc::parseFileListing(ByteSpan bytes) {
    auto carried = protoCarried(bytes, listingField);
    if (!carried) return std::nullopt;
    const ProtoMessage& body = carried->body;
    FileListing listing;
    listing.requestID = carried->requestID;
    size_t examined = 0;
    for (const auto& [number, value] : body.fields) {
        if (number != 1) continue;
        // The count is compared before it is raised, so the 501st entry ends the loop. Entries
        // dropped below have already been counted, which bounds the work: 500 bad entries followed
        // by a good one give an empty listing. Other fields do not count.
        if (examined++ == VXFiles::maxListing) break;
        if (value.kind() != ProtoValue::Kind::bytes) continue;
        auto entry = ProtoMessage::parse(value.data());
        if (!entry) continue;
        VXFileEntry e{entry->string(1), entry->uint(2), static_cast<int64_t>(entry->uint(3))};
        if (VXFiles::isSafeName(e.name)) listing.entries.push_back(std::move(e));
    }
    // The folder text is cut but not put through isSafeName, so it is for display and must not be
    // used as a path.
    listing.folder = firstCharacters(body.string(2), maxFolderCharacters);
    return listing;
}

std::optional<std::pair<uint64_t, VXFileAccept>> VXRpc::parseFileAccept(ByteSpan bytes) {
    auto carried = protoCarried(bytes, acceptField);
    if (!carried) return std::nullopt;
    const ProtoMessage& b = carried->body;
    VXFileAccept accept{b.uint(1), b.uint(2), b.string(3)};
    // All three values must hold, since an acceptance with one bad value is of no use. A size of 0
    // is refused here too.
    if (accept.transferID == 0 || !VXFiles::isAllowedSize(accept.size) ||
        !VXFiles::isSafeName(accept.name))
        return std::nullopt;
    return std::pair{carried->requestID, std::move(accept)};
}

std::optional<VXFileDone> VXRpc::parseFileDone(ByteSpan bytes) {
    auto carried = protoCarried(bytes, doneField);
    if (!carried) return std::nullopt;
    const ProtoMessage& b = carried->body;
    // Beyond the cuts no value is judged: an identifier of 0 or an unsafe name passes through, so
    // the caller has to match the message to a transfer it knows.
    return VXFileDone{b.uint(1), firstCharacters(b.string(2), maxDoneNameCharacters),
                      firstCharacters(b.string(3), maxDoneErrorCharacters)};
}

VXRpc::FileOffer VXRpc::readFileOffer(const ProtoMessage& body) {
    return {firstCharacters(body.string(1), maxRequestNameCharacters), body.uint(2)};
}

std::string VXRpc::readFileGet(const ProtoMessage& body) {
    return firstCharacters(body.string(1), maxRequestNameCharacters);
}

} // namespace vx
