// vx-device's file and clipboard commands against a host played by the test: the command lines,
// the upload paced by acknowledgements with the digest on its last chunk, a download checked
// chunk by chunk, and the clipboard both ways.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/records/VXClipboardItem.h"
#include "VXWire/records/VXFiles.h"
#include "device/DeviceTransfers.h"
#include "platform/crypto/Sha256.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using device::DeviceTransfers;
using device::TransferCommand;
namespace fs = std::filesystem;

// Plays the host to DeviceTransfers in memory: a test starts a parsed command under a request id,
// feeds the host's answers in through frame(), and reads what was sent, printed and ended from the
// Harness. An accept ties the request id to a transfer id, and it is the transfer id that file
// chunks and the done message carry. Nothing is acknowledged until a test runs a held callback, so
// the number of chunks in flight is known at each step. File contents come from fixed seeds or
// literals, so sizes, offsets and digests can be worked out beforehand.
Bytes digestOf(const Bytes& b) {
    const Sha256Digest d = sha256(b);
    return Bytes(d.begin(), d.end());
}

// Wraps a host answer as it would arrive on the rpc channel. File chunks travel on the bulk
// channel instead, so the tests build those frames themselves.
VXFrame rpcFrame(Bytes payload) {
    return VXFrame(VXChannel::rpc, 0, std::move(payload), VXFrameFlags::protobuf);
}

/// The transfers with what they send kept, acknowledgements held until the test gives them.
struct Harness {
    struct Sent {
        VXChannel channel;
        Bytes payload;
    };
    std::vector<Sent> sent;
    // Completion callbacks in sending order. Running one tells the transfers that this payload was
    // acknowledged, which may make them send again.
    std::vector<std::function<void()>> unacked;
    std::vector<std::string> lines;
    // One entry for each command that ended: nullopt for success, otherwise the failure text.
    std::vector<std::optional<std::string>> ended;
    // Declared after the vectors its callbacks write to, so those are built before it and
    // destroyed after it. The callbacks hold this, so a Harness must stay where it was
    // constructed.
    DeviceTransfers transfers{
        [this](VXChannel channel, Bytes payload, uint16_t, std::function<void()> done) {
            sent.push_back({channel, std::move(payload)});
            // A send without a callback is kept in sent but is not counted as waiting for an
            // acknowledgement.
            if (done) unacked.push_back(std::move(done));
        },
        [this](const std::string& line) { lines.push_back(line); }};

    Harness() {
        transfers.onDone = [this](std::optional<std::string> failure) {
            ended.push_back(std::move(failure));
        };
    }
    // Needs at least one held callback. The callback is moved out and erased before it runs,
    // because it can send the next chunk and so push onto unacked; running it in place would risk
    // a reallocation under it.
    void ackOldest() {
        auto done = std::move(unacked.front());
        unacked.erase(unacked.begin());
        done();
    }
    // Parses the bulk payloads back into chunks, in sending order, leaving out the rpc requests
    // that share the sent list.
    std::vector<VXFileChunk> chunks() const {
        std::vector<VXFileChunk> out;
        for (const Sent& s : sent)
            if (s.channel == VXChannel::bulk) out.push_back(*VXFileChunk::parse(s.payload));
        return out;
    }
};

TEST(TransferCommandTest, CommandLines) {
    using K = TransferCommand::Kind;
    struct Case {
        const char* line;
        K kind;
        const char* first;
        const char* second;
    };
    // An omitted second name is filled in: an upload takes the last component of its path, a
    // download reuses the remote name whole. For copy only the one space after the word is
    // dropped, so the other spaces stay part of the text. A paste's optional file lands in second,
    // with first left empty.
    for (const Case& c : {
             Case{"files", K::list, "", ""},
             Case{"upload /tmp/a.bin", K::upload, "/tmp/a.bin", "a.bin"},
             Case{R"(upload "/tmp/meu arquivo.txt" "Nota final.txt")", K::upload,
                  "/tmp/meu arquivo.txt", "Nota final.txt"},
             Case{"download foto.jpg", K::download, "foto.jpg", "foto.jpg"},
             Case{R"(download "a b.jpg" /tmp/c.jpg)", K::download, "a b.jpg", "/tmp/c.jpg"},
             Case{"copy  dois  espaços", K::copy, " dois  espaços", ""},
             Case{"paste", K::paste, "", ""},
             Case{"paste /tmp/item.png", K::paste, "", "/tmp/item.png"},
         }) {
        auto parsed = TransferCommand::parse(c.line);
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.error();
        EXPECT_EQ(parsed->kind, c.kind) << c.line;
        EXPECT_EQ(parsed->first, c.first) << c.line;
        EXPECT_EQ(parsed->second, c.second) << c.line;
    }
    // One word too many, a missing argument, a quote left open, and a copy with no text are all
    // refused by the parser, before any transfer exists.
    for (const char* bad :
         {"files x", "upload", "upload a b c", "download", R"(upload "a)", "copy", "paste a b"})
        EXPECT_FALSE(TransferCommand::parse(bad)) << bad;
}

TEST(DeviceTransfersTest, AnUploadKeepsFourChunksUnacknowledgedAndEndsOnTheHostsWord) {
    test::TempDir dir;
    // Six full chunks and a tail of 100 bytes make seven pieces, more than the window of four, so
    // both the pacing and a short last chunk are exercised.
    const Bytes file = test::seededBytes(6 * VXFiles::chunkBytes + 100, 3);
    test::writeFile(dir / "a.bin", file);
    Harness h;
    h.transfers.start(*TransferCommand::parse("upload " + (dir / "a.bin").string() + " b.bin"), 7);
    // Only the offer goes out at first; file data has to wait for the host's accept.
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].payload, VXRpc::fileOffer(7, "b.bin", file.size()));
    // Answers request 7 and assigns transfer id 42, which every chunk below must carry.
    h.transfers.frame(rpcFrame(VXRpc::fileAcceptResponse(7, {42, file.size(), "b.bin"})));
    EXPECT_EQ(h.chunks().size(), 4u);
    // Each acknowledgement lets one more go.
    h.ackOldest();
    EXPECT_EQ(h.chunks().size(), 5u);
    // Each callback may add another, so the loop runs until the last chunk is acknowledged and
    // nothing new is queued.
    while (!h.unacked.empty())
        h.ackOldest();
    const auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 7u);
    Bytes joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].transferID, 42u);
        // With no gap or overlap, each offset equals the bytes joined so far: 0, then 65536, and
        // 393216 for the seventh chunk.
        EXPECT_EQ(chunks[i].offset, joined.size());
        EXPECT_EQ(chunks[i].last, i == 6);
        // The digest covers the whole file rather than the chunk, and travels only with the last
        // piece; the earlier ones leave the field empty.
        EXPECT_EQ(chunks[i].sha256, i == 6 ? digestOf(file) : Bytes());
        joined.insert(joined.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    EXPECT_EQ(joined, file);
    // Having every chunk acknowledged does not finish the upload; it stays busy until the host's
    // done message confirms the file.
    EXPECT_TRUE(h.transfers.busy());
    // Another transfer's end is not this one's.
    h.transfers.frame(rpcFrame(VXRpc::fileDoneResponse({41, "x.bin", ""})));
    EXPECT_TRUE(h.ended.empty());
    // The host may store the file under another name than the one offered, and the printed line
    // must show the host's choice.
    h.transfers.frame(rpcFrame(VXRpc::fileDoneResponse({42, "b (2).bin", ""})));
    ASSERT_EQ(h.ended.size(), 1u);
    EXPECT_EQ(h.ended[0], std::nullopt);
    // The total is 6 × 65536 + 100 = 393316 bytes, so this text also depends on the chunk size.
    EXPECT_EQ(h.lines.back(),
              "⬆️  " + (dir / "a.bin").string() + " → b (2).bin (393316 bytes, 7 pedaços)");
    EXPECT_EQ(h.transfers.stats().mostChunksInFlight, 4);
}

TEST(DeviceTransfersTest, AOneByteUploadIsOneByteInOnePiece) {
    test::TempDir dir;
    test::writeFile(dir / "a.txt", Bytes{'x'});
    Harness h;
    h.transfers.start(*TransferCommand::parse("upload " + (dir / "a.txt").string()), 3);
    h.transfers.frame(rpcFrame(VXRpc::fileAcceptResponse(3, {9, 1, "a.txt"})));
    while (!h.unacked.empty())
        h.ackOldest();
    h.transfers.frame(rpcFrame(VXRpc::fileDoneResponse({9, "a.txt", ""})));
    ASSERT_EQ(h.ended.size(), 1u);
    // Both counts are one here, so both nouns must be singular, unlike the line for the
    // seven-piece upload.
    EXPECT_EQ(h.lines.back(),
              "⬆️  " + (dir / "a.txt").string() + " → a.txt (1 byte, 1 pedaço)");
}

TEST(DeviceTransfersTest, AListingNamesTheFolderAndCountsItsFiles) {
    const VXFileEntry a{"a.txt", 3, 1'700'000'000}, b{"b c.jpg", 40, 1'700'000'001};
    // Zero takes the plural and one the singular. The entries follow in the order the host gave
    // them, each with size, time and then name, so a name with spaces can run to the end of the
    // line.
    const struct {
        std::vector<VXFileEntry> entries;
        std::vector<std::string> lines;
    } cases[] = {
        {{}, {"📁 pasta Suvo: 0 arquivos"}},
        {{a}, {"📁 pasta Suvo: 1 arquivo", "arquivo 3 1700000000 a.txt"}},
        {{a, b},
         {"📁 pasta Suvo: 2 arquivos", "arquivo 3 1700000000 a.txt",
          "arquivo 40 1700000001 b c.jpg"}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.transfers.start(*TransferCommand::parse("files"), 8);
        h.transfers.frame(rpcFrame(VXRpc::fileListingResponse(8, c.entries, "Suvo")));
        EXPECT_EQ(h.lines, c.lines);
        EXPECT_EQ(h.ended, std::vector<std::optional<std::string>>{std::nullopt});
    }
}

TEST(DeviceTransfersTest, RefusalsAndFailuresEndTheCommandWithTheHostsText) {
    test::TempDir dir;
    test::writeFile(dir / "a.bin", test::seededBytes(10, 3));
    // One Harness runs all three commands, which also shows that a failed command leaves the
    // transfers ready for the next.
    Harness h;
    h.transfers.start(*TransferCommand::parse("files"), 3);
    h.transfers.frame(rpcFrame(VXRpc::errorResponse(3, VXRpcErrorCode::permissionDenied,
                                                    "sem permissão para arquivos", false)));
    h.transfers.start(*TransferCommand::parse("upload " + (dir / "a.bin").string()), 4);
    h.transfers.frame(rpcFrame(VXRpc::fileAcceptResponse(4, {9, 10, "a.bin"})));
    h.ackOldest();
    // A done message with an error text is a failure, even though the upload's only chunk was sent
    // and acknowledged.
    h.transfers.frame(rpcFrame(
        VXRpc::fileDoneResponse({9, "", "o arquivo chegou diferente (conferência falhou)"})));
    // The file does not exist, so the command ends inside start() with a local reason and no host
    // answer is needed.
    h.transfers.start(*TransferCommand::parse("upload " + (dir / "nada.bin").string()), 5);
    const std::vector<std::optional<std::string>> expected = {
        "listagem recusada: sem permissão para arquivos",
        "envio falhou: o arquivo chegou diferente (conferência falhou)",
        "não consegui ler " + (dir / "nada.bin").string()};
    EXPECT_EQ(h.ended, expected);
    EXPECT_FALSE(h.transfers.busy());
}

TEST(DeviceTransfersTest, ADownloadIsCheckedChunkByChunkAndKeptOnlyWhole) {
    test::TempDir dir;
    const Bytes file = test::seededBytes(2 * VXFiles::chunkBytes + 5, 3);
    const fs::path target = dir / "out.bin";
    // Cuts the half-open range from..to out of the file. The digest is passed separately so that a
    // case can send a wrong one.
    auto chunk = [&](uint64_t id, size_t from, size_t to, bool last, Bytes digest = {}) {
        return VXFrame(
            VXChannel::bulk, 0,
            VXFileChunk{id, from,
                        Bytes(file.begin() + ptrdiff_t(from), file.begin() + ptrdiff_t(to)), last,
                        std::move(digest)}
                .encode(),
            VXFrameFlags::protobuf);
    };
    const size_t c = VXFiles::chunkBytes;
    {
        Harness h;
        h.transfers.start(*TransferCommand::parse("download f.bin " + target.string()), 1);
        h.transfers.frame(rpcFrame(VXRpc::fileAcceptResponse(1, {5, file.size(), "f.bin"})));
        // Must be ignored: if it were taken as this download's data, the next chunk, also at
        // offset 0, would be out of order.
        h.transfers.frame(chunk(6, 0, c, false)); // another transfer's
        h.transfers.frame(chunk(5, 0, c, false));
        h.transfers.frame(chunk(5, c, 2 * c, false));
        // Data gathers in a .part file beside the target, and the target's own name appears only
        // after the last chunk and its digest have been checked.
        EXPECT_TRUE(fs::exists(target.string() + ".part"));
        EXPECT_FALSE(fs::exists(target));
        h.transfers.frame(chunk(5, 2 * c, file.size(), true, digestOf(file)));
        ASSERT_EQ(h.ended, std::vector<std::optional<std::string>>{std::nullopt});
        EXPECT_EQ(test::readFile(target), file);
        EXPECT_FALSE(fs::exists(target.string() + ".part"));
        // Removed so that the failure cases below can take a missing target as proof that they
        // wrote none.
        fs::remove(target);
    }
    struct Bad {
        const char* what;
        std::function<void(Harness&)> feed;
        const char* reason;
    };
    for (const Bad& bad : {
             Bad{"gap",
                 [&](Harness& h) {
                     h.transfers.frame(chunk(5, 0, c, false));
                     // Jumps to offset 2 * c while c is expected. The digest is the right one for
                     // the whole file, so only the offset check can give this reason.
                     h.transfers.frame(chunk(5, 2 * c, file.size(), true, digestOf(file)));
                 },
                 "download interrompido: pedaço fora de ordem"},
             Bad{"wrong digest",
                 [&](Harness& h) {
                     h.transfers.frame(chunk(5, 0, c, false));
                     h.transfers.frame(chunk(5, c, 2 * c, false));
                     // A digest of the proper 32 bytes with the wrong value; the offsets are all
                     // in order, so the comparison at the end is what fails.
                     h.transfers.frame(chunk(5, 2 * c, file.size(), true, Bytes(32, 1)));
                 },
                 "download interrompido: o arquivo chegou diferente"},
             Bad{"host read error",
                 [&](Harness& h) {
                     h.transfers.frame(chunk(5, 0, c, false));
                     // The host can end a download early with a done message. The reason then
                     // reads "falhou" with the host's text, where a fault found on this side reads
                     // "interrompido".
                     h.transfers.frame(rpcFrame(
                         VXRpc::fileDoneResponse({5, "", "erro ao gravar ou ler no computador"})));
                 },
                 "download falhou: erro ao gravar ou ler no computador"},
         }) {
        Harness h;
        h.transfers.start(*TransferCommand::parse("download f.bin " + target.string()), 1);
        h.transfers.frame(rpcFrame(VXRpc::fileAcceptResponse(1, {5, file.size(), "f.bin"})));
        bad.feed(h);
        EXPECT_EQ(h.ended, std::vector<std::optional<std::string>>{bad.reason}) << bad.what;
        EXPECT_FALSE(fs::exists(target)) << bad.what;
        EXPECT_FALSE(fs::exists(target.string() + ".part")) << bad.what;
    }
}

TEST(DeviceTransfersTest, ADownloadWithoutALocalNameKeepsALocalFileOfThatName) {
    test::TempDir dir;
    const Bytes file = test::seededBytes(100, 6);
    const fs::path local = dir / "foto.jpg";
    const std::string refusal =
        local.string() + " já existe aqui e fica como está: dê outro nome local (download NOME "
                         "ARQUIVO)";
    // The whole file as a single chunk: offset 0, marked last and carrying its digest.
    auto whole = [&] {
        return VXFrame(VXChannel::bulk, 0, VXFileChunk{5, 0, file, true, digestOf(file)}.encode(),
                       VXFrameFlags::protobuf);
    };
    // Already there: nothing is asked of the host.
    test::writeFile(local, Bytes{'m', 'e', 'u'});
    {
        Harness h;
        // With one argument the remote name doubles as the local one, so the full path given here
        // is also where the file would be written.
        h.transfers.start(*TransferCommand::parse("download " + local.string()), 1);
        EXPECT_EQ(h.ended, std::vector<std::optional<std::string>>{refusal});
        EXPECT_TRUE(h.sent.empty());
    }
    // Appeared while the download ran.
    fs::remove(local);
    {
        Harness h;
        h.transfers.start(*TransferCommand::parse("download " + local.string()), 1);
        h.transfers.frame(rpcFrame(VXRpc::fileAcceptResponse(1, {5, file.size(), "foto.jpg"})));
        // Written after the accept and before the data, so the check made at start has already
        // passed and only a second one, when the file is put in place, can protect it.
        test::writeFile(local, Bytes{'m', 'e', 'u'});
        h.transfers.frame(whole());
        EXPECT_EQ(h.ended, std::vector<std::optional<std::string>>{refusal});
        EXPECT_FALSE(fs::exists(local.string() + ".part"));
    }
    EXPECT_EQ(test::readFile(local), (Bytes{'m', 'e', 'u'}));
    // Named by the user: replaced, as asked.
    {
        Harness h;
        h.transfers.start(*TransferCommand::parse("download foto.jpg " + local.string()), 1);
        h.transfers.frame(rpcFrame(VXRpc::fileAcceptResponse(1, {5, file.size(), "foto.jpg"})));
        h.transfers.frame(whole());
        EXPECT_EQ(h.ended, std::vector<std::optional<std::string>>{std::nullopt});
    }
    EXPECT_EQ(test::readFile(local), file);
}

TEST(DeviceTransfersTest, ChunksThatOvertakeTheAcceptWaitForIt) {
    test::TempDir dir;
    const Bytes file = test::seededBytes(2 * VXFiles::chunkBytes + 5, 4);
    const fs::path target = dir / "cedo.bin";
    const size_t c = VXFiles::chunkBytes;
    auto chunk = [&](size_t from, size_t to) {
        // Only the piece that reaches the end of the file is last and gets the digest, so chunk(0,
        // 0) further down is an ordinary chunk without data.
        const bool last = to == file.size();
        return VXFrame(
            VXChannel::bulk, 0,
            VXFileChunk{5, from,
                        Bytes(file.begin() + ptrdiff_t(from), file.begin() + ptrdiff_t(to)), last,
                        last ? digestOf(file) : Bytes()}
                .encode(),
            VXFrameFlags::protobuf);
    };
    const VXFrame accept = rpcFrame(VXRpc::fileAcceptResponse(1, {5, file.size(), "f.bin"}));
    // The bulk stream and the rpc stream are separate connections: any number of chunks, the
    // last one included, may come before the accept.
    for (size_t early : {1, 3}) {
        SCOPED_TRACE(early);
        Harness h;
        h.transfers.start(*TransferCommand::parse("download f.bin " + target.string()), 1);
        const std::vector<VXFrame> chunks = {chunk(0, c), chunk(c, 2 * c),
                                             chunk(2 * c, file.size())};
        for (size_t i = 0; i < early; ++i)
            h.transfers.frame(chunks[i]);
        EXPECT_TRUE(h.ended.empty());
        h.transfers.frame(accept);
        for (size_t i = early; i < chunks.size(); ++i)
            h.transfers.frame(chunks[i]);
        ASSERT_EQ(h.ended, std::vector<std::optional<std::string>>{std::nullopt});
        EXPECT_EQ(test::readFile(target), file);
        fs::remove(target);
    }
    // What may wait for the accept is bounded.
    Harness h;
    h.transfers.start(*TransferCommand::parse("download f.bin " + target.string()), 1);
    // The same first chunk is repeated, since order is not judged until the accept. The loop stops
    // by itself once more than maxEarlyBytes has been sent, so a missing limit fails the check
    // below instead of hanging.
    for (uint64_t sent = 0; sent <= DeviceTransfers::maxEarlyBytes && h.ended.empty(); sent += c)
        h.transfers.frame(chunk(0, c));
    EXPECT_EQ(h.ended, std::vector<std::optional<std::string>>{
                           "download interrompido: pedaços demais antes do aceite do host"});
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    // Chunks without data are held too, and count.
    Harness empty;
    empty.transfers.start(*TransferCommand::parse("download f.bin " + target.string()), 1);
    // These chunks add no file bytes, so the limit must charge something for each one held. At 16
    // bytes apiece, maxEarlyBytes / 16 + 1 of them would pass it.
    for (uint64_t sent = 0; sent <= DeviceTransfers::maxEarlyBytes / 16 && empty.ended.empty();
         ++sent)
        empty.transfers.frame(chunk(0, 0));
    EXPECT_EQ(empty.ended, std::vector<std::optional<std::string>>{
                               "download interrompido: pedaços demais antes do aceite do host"});
}

TEST(DeviceTransfersTest, TheClipboardBothWays) {
    Harness h;
    // Items the host copies before a paste wait for it, the oldest first.
    h.transfers.frame(rpcFrame(VXClipboardItem::text("um", 1).rpcResponse()));
    h.transfers.frame(rpcFrame(VXClipboardItem::text("dois", 2).rpcResponse()));
    h.transfers.start(*TransferCommand::parse("paste"), 1);
    h.transfers.start(*TransferCommand::parse("paste"), 2);
    // The two held items serve the first two pastes at once; this third finds none and stays
    // pending until the next item arrives.
    h.transfers.start(*TransferCommand::parse("paste"), 3);
    EXPECT_TRUE(h.transfers.busy());
    h.transfers.frame(rpcFrame(VXClipboardItem::text("três", 3).rpcResponse()));
    EXPECT_EQ(h.lines, (std::vector<std::string>{"📋 um", "📋 dois", "📋 três"}));

    h.transfers.start(*TransferCommand::parse("copy https://example.com/a"), 9);
    const auto request = VXRpcRequest::parse(h.sent.back().payload);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->first, 9u);
    const auto* set = request->second.as<VXRpcRequest::ClipboardSet>();
    ASSERT_TRUE(set && set->item);
    // The text is a lone web address, so it goes out as a URI list rather than as plain text.
    EXPECT_EQ(set->item->mime, VXClipboardItem::mimeURIList);
    EXPECT_TRUE(h.transfers.busy());
    h.transfers.frame(rpcFrame(VXRpc::okResponse(9)));
    EXPECT_FALSE(h.transfers.busy());
    EXPECT_EQ(h.lines.back(), "📋 copiado no host");
    // Three pastes and one copy, each ended exactly once.
    EXPECT_EQ(h.ended.size(), 4u);
}

} // namespace
} // namespace vx
