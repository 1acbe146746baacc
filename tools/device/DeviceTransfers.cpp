/*
 * Runs one file or clipboard command at a time between device and host. A script line is parsed
 * into a command, start() sends its request, and frame() routes the host's answers by channel: rpc
 * carries accepts, results, errors and clipboard items, bulk carries download chunks. Uploads are
 * paced by acknowledgements, while downloads go to a .part file that takes its final name only
 * once size and SHA-256 match. Commands end through finish(), which clears the shared transfer
 * state before it calls onDone. A generation counter lets callbacks and loops notice that their
 * command is over.
 */
#include "device/DeviceTransfers.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/records/VXFiles.h"
#include "VXWire/session/VXCapabilities.h"
#include "base/Hex.h"
#include "device/NumberText.h"

namespace vx::device {

namespace {

/// The words of a command line: runs between spaces, or runs in double quotes (which may hold
/// spaces); nothing when a quote is left open.
std::optional<std::vector<std::string>> words(std::string_view line) {
    // A quote counts only at the start of a word: upload "my file.txt" x gives three words, while
    // a"b stays one word with the quote in it. An empty pair of quotes gives an empty word.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const size_t end = line.find_first_of(" \t", i);
            word = line.substr(i, end == std::string_view::npos ? end : end - i);
            i = end == std::string_view::npos ? line.size() : end;
        }
        out.push_back(std::move(word));
    }
    return out;
}

std::string alreadyHere(const std::string& local) {
    return local + " já existe aqui e fica como está: dê outro nome local (download NOME ARQUIVO)";
}

/// What follows the verb, one separating space removed.
std::string_view rest(std::string_view line, std::string_view verb) {
    // Only one separator goes, so further leading spaces belong to the text: copy followed by two
    // spaces and a gives a space and a.
    std::string_view r = line.substr(line.find(verb) + verb.size());
    if (!r.empty() && (r[0] == ' ' || r[0] == '\t')) r.remove_prefix(1);
    return r;
}

} // namespace

// These must stay the same verbs that parse() handles, or a line let through here ends there as an
// unknown command.
bool TransferCommand::isVerb(std::string_view verb) {
    return verb == "files" || verb == "upload" || verb == "download" || verb == "copy" ||
           verb == "paste";
}

std::string_view TransferCommand::capability() const {
    return kind == Kind::copy || kind == Kind::paste ? VXCapabilities::clipboardV1
                                                     : VXCapabilities::filesV1;
}

std::expected<TransferCommand, std::string> TransferCommand::parse(std::string_view line) {
    auto w = words(line);
    if (!w || w->empty()) return std::unexpected("aspas sem par: " + std::string(line));
    const std::string verb = (*w)[0];
    TransferCommand c;
    if (verb == "files") {
        if (w->size() != 1) return std::unexpected("files não leva argumentos");
        c.kind = Kind::list;
    } else if (verb == "upload") {
        if (w->size() < 2 || w->size() > 3)
            return std::unexpected("upload precisa do ARQUIVO local e, se quiser, do NOME");
        c.kind = Kind::upload;
        c.first = (*w)[1];
        // Without a name, the last component of the local path is offered: /tmp/a.txt becomes
        // a.txt.
        c.second = w->size() == 3 ? (*w)[2] : std::filesystem::path(c.first).filename().string();
    } else if (verb == "download") {
        if (w->size() < 2 || w->size() > 3)
            return std::unexpected("download precisa do NOME e, se quiser, do ARQUIVO local");
        c.kind = Kind::download;
        c.first = (*w)[1];
        c.second = w->size() == 3 ? (*w)[2] : c.first;
        // Only the two-word form protects an existing local file; naming the local file explicitly
        // allows it to be replaced.
        c.keepLocal = w->size() == 2;
    } else if (verb == "copy") {
        c.kind = Kind::copy;
        // The text comes from the raw line and not from the split words, so its quotes and inner
        // spacing are copied as typed.
        c.first = std::string(rest(line, "copy"));
        if (c.first.empty()) return std::unexpected("copy precisa de um texto");
    } else if (verb == "paste") {
        if (w->size() > 2) return std::unexpected("paste leva no máximo um ARQUIVO");
        c.kind = Kind::paste;
        if (w->size() == 2) c.second = (*w)[1];
    } else {
        return std::unexpected("comando desconhecido: " + verb);
    }
    return c;
}

DeviceTransfers::DeviceTransfers(Send send, Line out)
    : send_(std::move(send)), out_(std::move(out)) {}

// Removes a half-written download when the object goes away mid-transfer. onDone is not called
// from here.
DeviceTransfers::~DeviceTransfers() {
    if (!downloadPart_.empty()) {
        download_.close();
        std::error_code ignored;
        std::filesystem::remove(downloadPart_, ignored);
    }
}

// A transferID_ of zero means that the host has not accepted yet. For an upload, offset_ counts
// bytes handed to the link, which may still be unacknowledged.
std::string DeviceTransfers::waitingFor() const {
    if (!current_) return {};
    switch (current_->kind) {
    case TransferCommand::Kind::list:
        return "a lista de arquivos não chegou";
    case TransferCommand::Kind::upload:
        return transferID_ == 0 ? "o host não aceitou o envio"
                                : fmt::format("envio em {} de {} bytes", offset_, size_);
    case TransferCommand::Kind::download:
        return transferID_ == 0 ? "o host não aceitou o download"
                                : fmt::format("download em {} de {} bytes", offset_, size_);
    case TransferCommand::Kind::copy:
        return "o host não confirmou a cópia";
    case TransferCommand::Kind::paste:
        return "nada chegou da área de transferência do host";
    }
    return {};
}

void DeviceTransfers::start(const TransferCommand& command, uint64_t requestID) {
    if (current_) return finish("outra transferência em andamento");
    current_ = command;
    requestID_ = requestID;
    // From here on, acknowledgements that captured an earlier generation no longer match and are
    // ignored.
    ++generation_;
    // Zero in transferID_ marks the transfer as not accepted, which rpc(), bulk() and waitingFor()
    // all test.
    transferID_ = size_ = offset_ = 0;
    inFlight_ = 0;
    lastSent_ = false;
    chunks_ = 0;
    hash_ = Sha256();
    switch (command.kind) {
    case TransferCommand::Kind::list:
        send_(VXChannel::rpc, VXRpc::listFiles(requestID), VXFrameFlags::protobuf, {});
        break;
    case TransferCommand::Kind::upload: {
        std::error_code error;
        // The error_code form reports a missing file through error instead of throwing. The size
        // offered here is the one the host's accept has to repeat.
        const uint64_t size = std::filesystem::file_size(command.first, error);
        upload_ = std::ifstream(command.first, std::ios::binary);
        if (error || !upload_) return finish("não consegui ler " + command.first);
        size_ = size;
        send_(VXChannel::rpc, VXRpc::fileOffer(requestID, command.second, size),
              VXFrameFlags::protobuf, {});
        break;
    }
    case TransferCommand::Kind::download: {
        std::error_code error;
        // symlink_status doesn't follow links, so even a dangling symlink counts as an existing
        // name. downloadChunk() guards the name again at the end, since a file may appear during
        // the transfer.
        if (command.keepLocal && std::filesystem::symlink_status(command.second, error).type() !=
                                     std::filesystem::file_type::not_found)
            return finish(alreadyHere(command.second));
        send_(VXChannel::rpc, VXRpc::fileGet(requestID, command.first), VXFrameFlags::protobuf, {});
        break;
    }
    case TransferCommand::Kind::copy: {
        const VXClipboardItem item = VXClipboardItem::pasted(command.first, nextChangeID_++);
        if (!item.isValid()) return finish("o texto não cabe na área de transferência");
        send_(VXChannel::rpc, item.rpcRequest(requestID), VXFrameFlags::protobuf, {});
        break;
    }
    case TransferCommand::Kind::paste:
        // Takes the oldest item kept. With none kept, the command stays in progress until rpc()
        // receives the next item.
        if (!items_.empty()) {
            // The item leaves the queue before it is used, because paste() ends in onDone, and a
            // handler that starts another paste would change the queue.
            const VXClipboardItem item = std::move(items_.front());
            items_.pop_front();
            paste(item);
        }
        break;
    }
}

// The common end of a command, with no failure meaning success. A .part file still on record is
// deleted, so a successful download must clear downloadPart_ before coming here.
void DeviceTransfers::finish(std::optional<std::string> failure) {
    upload_.close();
    if (!downloadPart_.empty()) {
        download_.close();
        std::error_code ignored;
        std::filesystem::remove(downloadPart_, ignored);
        downloadPart_.clear();
    }
    current_.reset();
    early_.clear();
    earlyBytes_ = 0;
    // Makes acknowledgements still on their way stale at once, without waiting for the next
    // start().
    ++generation_;
    // Comes last, with the state already cleared, so that the handler can call start() right away.
    // Callers must not assume afterwards that current_ is empty or still their own command.
    if (onDone) onDone(std::move(failure));
}

bool DeviceTransfers::frame(const VXFrame& frame) {
    if (frame.channel == VXChannel::bulk) return bulk(frame);
    if (frame.channel == VXChannel::rpc && (frame.flags & VXFrameFlags::protobuf))
        return rpc(frame);
    return false;
}

bool DeviceTransfers::rpc(const VXFrame& f) {
    using Kind = TransferCommand::Kind;
    // Tried before the check for a running command, because the host may send clipboard items at
    // any time. A waiting paste takes the item directly; otherwise it is queued, and a seventeenth
    // item pushes out the oldest.
    if (auto item = VXClipboardItem::parse(f.payload)) {
        ++stats_.itemsReceived;
        if (current_ && current_->kind == Kind::paste) {
            paste(*item);
        } else {
            if (items_.size() >= maxKeptItems) items_.pop_front();
            items_.push_back(std::move(*item));
        }
        return true;
    }
    if (auto done = VXRpc::parseFileDone(f.payload)) {
        // A result for another transfer, or one that comes when nothing is accepted, is consumed
        // without effect.
        if (!current_ || transferID_ == 0 || done->transferID != transferID_) return true;
        const bool upload = current_->kind == Kind::upload;
        if (!done->error.empty())
            return finish((upload ? "envio falhou: " : "download falhou: ") + done->error), true;
        // Success ends only an upload whose last chunk has been sent. A download ends in
        // downloadChunk() instead, once its content has been verified.
        if (!upload || !lastSent_) return true;
        out_(fmt::format("⬆️  {} → {} ({}, {})", current_->first, done->name,
                         counted(int64_t(size_), "byte", "bytes"),
                         counted(int64_t(chunks_), "pedaço", "pedaços")));
        finish(std::nullopt);
        return true;
    }
    if (!current_) return false;
    // Errors are matched by request ID, so a late refusal of an earlier command doesn't end this
    // one.
    if (auto error = VXRpc::parseError(f.payload); error && error->requestID == requestID_) {
        // Indexed by the numeric value of Kind, so the order must follow the enum: download is 2
        // and picks the third text. A new kind needs an entry here too.
        static constexpr std::string_view what[] = {"listagem recusada", "envio recusado",
                                                    "download recusado", "cópia recusada",
                                                    "colagem recusada"};
        finish(fmt::format("{}: {}", what[size_t(current_->kind)], error->message));
        return true;
    }
    switch (current_->kind) {
    case Kind::list:
        if (auto listing = VXRpc::parseFileListing(f.payload);
            listing && listing->requestID == requestID_) {
            // The folder's own name (by default "Suvo") reads as a word of the line without
            // saying what it is.
            const size_t count = listing->entries.size();
            out_(fmt::format("📁 pasta {}: {} {}", listing->folder, count,
                             count == 1 ? "arquivo" : "arquivos"));
            for (const VXFileEntry& e : listing->entries)
                out_(fmt::format("arquivo {} {} {}", e.size, e.modifiedUnix, e.name));
            finish(std::nullopt);
            return true;
        }
        break;
    case Kind::upload:
    case Kind::download:
        // The accept pairs the request ID with the transfer. Once a transfer ID is set, a further
        // accept is not taken, so it can't restart the transfer midway.
        if (auto accept = VXRpc::parseFileAccept(f.payload);
            accept && accept->first == requestID_ && transferID_ == 0) {
            accepted(accept->second.transferID, accept->second.size);
            return true;
        }
        break;
    case Kind::copy:
        // An answer that isn't an OK gives an empty optional, which never equals the request ID.
        if (VXRpc::parseOk(f.payload) == requestID_) {
            out_("📋 copiado no host");
            finish(std::nullopt);
            return true;
        }
        break;
    case Kind::paste:
        break;
    }
    return false;
}

void DeviceTransfers::accepted(uint64_t transferID, uint64_t size) {
    transferID_ = transferID;
    if (current_->kind == TransferCommand::Kind::upload) {
        // The upload is cut into chunks by the size that was offered, so an accept for a different
        // size ends it before anything is sent.
        if (size != size_) return finish("o host aceitou outro tamanho");
        return pumpUpload();
    }
    size_ = size;
    const std::filesystem::path target(current_->second);
    downloadPart_ = target;
    // The suffix is appended to the whole name, so a.txt is written as a.txt.part in the same
    // folder. Staying in that folder lets the final link or rename work without copying. A
    // leftover part file is truncated.
    downloadPart_ += ".part";
    download_ = std::ofstream(downloadPart_, std::ios::binary | std::ios::trunc);
    if (!download_) {
        // Nothing was opened, so the path is forgotten before finish() would try to delete it.
        downloadPart_.clear();
        return finish("não consegui gravar " + target.string());
    }
    // The chunks that overtook the accept, in the order they came.
    std::deque<VXFileChunk> early = std::move(early_);
    early_.clear();
    earlyBytes_ = 0;
    // Any of these chunks can end the download, and onDone may then start another command.
    // Comparing the generation stops the remaining chunks from reaching that new command. Chunks
    // for other transfers are skipped as well.
    const uint64_t generation = generation_;
    for (VXFileChunk& chunk : early)
        if (generation == generation_ && chunk.transferID == transferID_)
            downloadChunk(std::move(chunk));
}

void DeviceTransfers::pumpUpload() {
    // An acknowledgement given inside send() (a link already gone) lands in this loop, not in a
    // nested one.
    if (pumping_) return;
    pumping_ = true;
    const uint64_t generation = generation_;
    Bytes data;
    // Stops at the end of the file, at four chunks in flight, or when the command ended during a
    // send. Each acknowledgement calls back in to fill the free place.
    while (current_ && generation == generation_ && !lastSent_ && inFlight_ < maxChunksInFlight) {
        // The last chunk takes what is left, so a file of two and a half chunks goes out as three.
        // An empty file still sends one chunk, with no data and marked last, since 0 + 0 equals
        // its size.
        const size_t n = size_t(std::min<uint64_t>(size_ - offset_, VXFiles::chunkBytes));
        data.resize(n);
        if (!upload_.read(reinterpret_cast<char*>(data.data()), std::streamsize(n))) {
            // Released before finish(), whose onDone may start another upload that needs to pump.
            pumping_ = false;
            return finish("não consegui ler " + current_->first);
        }
        hash_.update(data);
        VXFileChunk chunk{transferID_, offset_, std::move(data), offset_ + n == size_, {}};
        offset_ += n;
        // The digest covers the whole file, so it can travel only with the last chunk. Setting
        // lastSent_ ends the loop and lets rpc() accept the host's success.
        if (chunk.last) {
            const Sha256Digest digest = hash_.finish();
            chunk.sha256.assign(digest.begin(), digest.end());
            lastSent_ = true;
        }
        // Counted before the send, because the acknowledgement may run inside send_ and lower the
        // count again.
        ++inFlight_;
        ++chunks_;
        ++stats_.chunksSent;
        stats_.mostChunksInFlight = std::max<int64_t>(stats_.mostChunksInFlight, inFlight_);
        send_(VXChannel::bulk, chunk.encode(), VXFrameFlags::protobuf,
              [this, generation] { chunkAcknowledged(generation); });
        // The buffer was moved into the chunk, so the next round starts with a fresh one.
        data = Bytes();
    }
    pumping_ = false;
}

void DeviceTransfers::chunkAcknowledged(uint64_t generation) {
    // start() resets inFlight_ to zero, so counting a late acknowledgement would take it to -1 and
    // let five chunks out instead of four.
    if (generation != generation_) return;
    --inFlight_;
    pumpUpload();
}

bool DeviceTransfers::bulk(const VXFrame& f) {
    auto chunk = VXFileChunk::parse(f.payload);
    // Everything on the bulk channel counts as handled, so unreadable chunks and those arriving
    // without a download are dropped here.
    if (!chunk || !current_ || current_->kind != TransferCommand::Kind::download) return true;
    if (transferID_ == 0) {
        // The bulk stream may deliver the first chunks before the rpc stream delivers the
        // accept that names their transfer: they wait for it, within a bound that counts what
        // each one holds, so that chunks without data are bounded too.
        earlyBytes_ += sizeof(VXFileChunk) + chunk->data.size() + chunk->sha256.size();
        if (earlyBytes_ > maxEarlyBytes)
            return finish("download interrompido: pedaços demais antes do aceite do host"), true;
        early_.push_back(std::move(*chunk));
        return true;
    }
    // Once accepted, chunks that name another transfer are ignored and don't fail the download.
    if (chunk->transferID == transferID_) downloadChunk(std::move(*chunk));
    return true;
}

void DeviceTransfers::downloadChunk(VXFileChunk chunk) {
    ++stats_.chunksReceived;
    // Chunks must follow each other without gaps or repeats. offset_ never passes size_, so the
    // subtraction can't wrap, while adding the lengths could: with size 100 and offset 90, a chunk
    // of 11 bytes is refused because only 10 remain.
    if (chunk.offset != offset_ || chunk.data.size() > size_ - offset_)
        return finish("download interrompido: pedaço fora de ordem");
    download_.write(reinterpret_cast<const char*>(chunk.data.data()),
                    std::streamsize(chunk.data.size()));
    hash_.update(chunk.data);
    offset_ += chunk.data.size();
    ++chunks_;
    if (!chunk.last) return;
    const Sha256Digest digest = hash_.finish();
    // A last chunk that comes too early fails on the size. The comparison also covers the digest's
    // length, so a missing or shortened digest fails too.
    if (offset_ != size_ ||
        !std::equal(digest.begin(), digest.end(), chunk.sha256.begin(), chunk.sha256.end()))
        return finish("download interrompido: o arquivo chegou diferente");
    // Closing flushes what is buffered, and the stream keeps the failure of any earlier write, so
    // this one check covers all the writes above.
    download_.close();
    if (!download_) return finish("não consegui gravar " + current_->second);
    if (current_->keepLocal) {
        // A file that appeared under the name meanwhile is kept as well.
        if (::link(downloadPart_.c_str(), current_->second.c_str()) != 0)
            return finish(errno == EEXIST ? alreadyHere(current_->second)
                                          : "não consegui gravar " + current_->second);
        std::error_code ignored;
        // Both names now refer to the same file; removing the .part name leaves the finished one.
        std::filesystem::remove(downloadPart_, ignored);
    } else {
        std::error_code error;
        // The local name was given explicitly, so a file already there is replaced.
        std::filesystem::rename(downloadPart_, current_->second, error);
        if (error) return finish("não consegui gravar " + current_->second);
    }
    // The part file has become the result, so finish() must no longer find it to delete.
    downloadPart_.clear();
    out_(fmt::format("⬇️  {} → {} ({}, {}, sha256 {})", current_->first, current_->second,
                     counted(int64_t(size_), "byte", "bytes"),
                     counted(int64_t(chunks_), "pedaço", "pedaços"), hex(digest)));
    finish(std::nullopt);
}

void DeviceTransfers::paste(const VXClipboardItem& item) {
    // Without a target file the item is printed: as text when it can be read as text, otherwise
    // just its type and size.
    if (current_->second.empty()) {
        if (auto text = item.string())
            out_("📋 " + *text);
        else
            out_(fmt::format("📋 {} ({} bytes)", item.mime, item.data.size()));
        return finish(std::nullopt);
    }
    std::ofstream out(current_->second, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(item.data.data()), std::streamsize(item.data.size()));
    // Flushing brings out write errors while they can still be reported; an open that failed shows
    // up here too.
    if (!out.flush()) return finish("não consegui gravar " + current_->second);
    out_(fmt::format("📋 {} ({} bytes) → {}", item.mime, item.data.size(), current_->second));
    finish(std::nullopt);
}

} // namespace vx::device
