// The files feature on a fake session and a real shared folder: who may use it, the owner asked
// once per device, downloads paced by completions, uploads written through, and what a switch
// leaves of a transfer in flight.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VXLink/VXDeviceKey.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/records/VXFiles.h"
#include "apps/vx-host-proto/modes/FeatureModes.h"
#include "base/Hex.h"
#include "hostproto/modes/FakeModeSession.h"
#include "platform/crypto/Sha256.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests drive the files feature through requests and upload chunks, and read back what it
// sent, the events it logged and the files left on disk. A fixture joins a temporary folder, a
// scripted session and the feature itself. The session's callbacks stand for the owner's dialog,
// the stored approval and the bulk transport, and they record each call under the session's lock.
// A test pairs a device, switches the feature on, then sends requests, and each helper flushes so
// that queued work has finished before the checks. Downloads move on only when the test completes
// a chunk by hand, which makes the pacing visible step by step.
const HostCapabilitySet kFiles{HostCapability::viewScreen, HostCapability::fileTransfer};

/// The session, the registry and the owner as the feature sees them, set by the test.
struct FakeSession : test::FakeModeSession {
    /// The owner's answers, in order; asked with (device name, folder name).
    std::vector<bool> answers;
    // A dialog that should not have opened shows up here as an extra entry, so tests compare the
    // whole list or its size.
    std::vector<std::pair<std::string, std::string>> asked;
    /// Runs while the dialog is open.
    std::function<void()> duringDialog;
    /// For each dialog, whether it was asked to close before it was answered.
    std::vector<bool> dialogStopped;
    /// Bulk chunks handed to the transport and their completions, in order.
    std::vector<Bytes> bulk;
    std::vector<std::function<void(bool)>> completions;

    // The callbacks capture this, so the session has to stay at the same address and outlive the
    // feature that holds them.
    FilesMode::Parts parts() {
        FilesMode::Parts p;
        // Answers are used up from the front, and an empty list means no. A test that expects no
        // further dialog can therefore leave the list empty: an unwanted one would be refused as
        // well as recorded.
        p.ask = [this](const std::string& device, const std::string& folder,
                       std::chrono::milliseconds timeout, const ChildProgram::Stop& stop) {
            EXPECT_EQ(timeout, 120s);
            std::function<void()> during;
            bool yes = false;
            {
                std::lock_guard l(lock);
                asked.emplace_back(device, folder);
                if (!answers.empty()) {
                    yes = answers.front();
                    answers.erase(answers.begin());
                }
                // The callback is copied under the lock and run outside it, because it may call
                // pair(), which takes the same lock. The copy also lets a callback clear
                // duringDialog while it is running without destroying itself.
                during = duringDialog;
            }
            if (during) during();
            std::lock_guard l(lock);
            // The stop flag is read after the callback has run, so a switch-off made while the
            // dialog is open is seen here as true, even when the scripted answer is yes.
            dialogStopped.push_back(stop.requested());
            return yes;
        };
        // The lookup uses at(), which throws for an id with no record, so an approval can be
        // stored only for a device that pair() registered.
        p.remember = [this](std::string_view id) {
            std::lock_guard l(lock);
            registry.at(std::string(id)).filesApprovedAt = 1'700'000'000;
        };
        // Payload and completion are added under one lock, so index i means the same chunk in both
        // lists. Accepting a chunk does not complete it: it stays in flight until the test calls
        // complete(i).
        p.sendBulk = [this](Bytes payload, std::function<void(bool)> done) {
            std::lock_guard l(lock);
            bulk.push_back(std::move(payload));
            completions.push_back(std::move(done));
            return true;
        };
        return p;
    }

    /// A paired device on QUIC with `g`, with a registry record unless `recorded` is false.
    std::string pair(HostCapabilitySet g = kFiles, bool recorded = true, bool approved = false) {
        // Each call makes a new key and so a new id. Identity, grants and transport are replaced,
        // but records of devices paired earlier stay in the registry, which lets a test look at
        // the previous device after another has taken over.
        std::lock_guard l(lock);
        const std::string id = hex(VXDeviceKey::generate().fingerprint());
        transport = HostLink::Transport::quic;
        identity = VXPeerIdentity::device({id, "iPad", {}});
        grants = g;
        if (recorded) {
            DeviceRegistry::Device d;
            d.id = id;
            // The record's name differs from the one in the identity above, so the dialog test can
            // tell that the owner is shown the registry's name.
            d.name = "iPad da Ana";
            if (approved) d.filesApprovedAt = 1'700'000'000;
            registry[id] = d;
        }
        return id;
    }
    size_t bulkCount() {
        std::lock_guard l(lock);
        return bulk.size();
    }
    /// Runs the completion of bulk chunk `i` as the transport would.
    void complete(size_t i, bool delivered = true) {
        // The completion is called after the lock is released, since it can lead to another
        // sendBulk, which takes the lock itself.
        std::function<void(bool)> done;
        {
            std::lock_guard l(lock);
            done = completions.at(i);
        }
        done(delivered);
    }
};

// Members are destroyed in reverse order, so this fixture's hold on the feature goes first, before
// the session its callbacks point to and the folder it writes in. Keep files declared last.
struct FilesFixture {
    test::TempDir dir;
    FakeSession session;
    std::shared_ptr<FilesMode> files;

    FilesFixture() {
        files = FilesMode::make(session.link(), std::make_unique<FileShare>(dir / "Partilha"),
                                session.parts());
    }
    fs::path folder() const { return dir / "Partilha"; }
    // Creates the folder when needed, because building the fixture does not: the permission test
    // relies on the folder being absent until something is allowed to use it.
    void put(const std::string& name, const Bytes& content) {
        fs::create_directories(folder());
        std::ofstream(folder() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    void on() {
        files->set(true);
        files->flush();
    }
    /// One request, waited for.
    void request(uint64_t id, VXRpcRequest r) {
        files->handle(id, r);
        files->flush();
    }
    void chunk(Bytes payload) {
        files->chunk(std::move(payload));
        files->flush();
    }
    // Takes the sent messages out of the session and gives an error only if there was exactly one
    // message. A passing check therefore also proves that nothing else was sent, and the next
    // check starts from an empty list.
    std::optional<VXRpc::ErrorResponse> onlyError() {
        auto sent = session.takeSent();
        if (sent.size() != 1) return std::nullopt;
        return VXRpc::parseError(sent[0]);
    }
};

// The same n gives the same bytes, so content can be rebuilt for comparison. Byte 1 is 7919 >> 3 =
// 989, cut to 221. The values repeat every 2,048 bytes, so chunk order has to be checked by offset
// and not by content alone.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t((i * 7919) >> 3);
    return b;
}

// Each case spoils one condition and keeps the others good; the paired devices are already
// approved, so a missing approval cannot be what causes the refusal. The listing, the upload and
// the download must all be refused in the same way.
TEST(FilesMode, OnlyAnAnnouncedPairedDeviceWithTheGrantUsesTheFolder) {
    struct Case {
        const char* name;
        std::function<void(FilesFixture&)> setUp;
    };
    const std::vector<Case> cases = {
        {"not announced", [](FilesFixture& f) { f.session.pair(kFiles, true, true); }},
        {"token client",
         [](FilesFixture& f) {
             f.session.token();
             f.on();
         }},
        {"no file transfer grant",
         [](FilesFixture& f) {
             f.session.pair({HostCapability::viewScreen}, true, true);
             f.on();
         }},
        {"lab transport",
         [](FilesFixture& f) {
             f.session.pair(kFiles, true, true);
             // Set after pair(), which puts the transport back to QUIC.
             f.session.transport = HostLink::Transport::tcp;
             f.on();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilesFixture f;
        c.setUp(f);
        for (const VXRpcRequest& r : {VXRpcRequest(VXRpcRequest::ListFiles{}),
                                      VXRpcRequest(VXRpcRequest::FileOffer{"a.txt", 3}),
                                      VXRpcRequest(VXRpcRequest::FileGet{"a.txt"})}) {
            f.request(9, r);
            const auto error = f.onlyError();
            ASSERT_TRUE(error);
            EXPECT_EQ(error->requestID, 9u);
            EXPECT_EQ(error->code, VXRpcErrorCode::permissionDenied);
            EXPECT_EQ(error->message, "sem permissão para arquivos");
        }
        // The refusal has to come before any side effect: the owner is not disturbed and the
        // shared folder is not even created.
        EXPECT_TRUE(f.session.asked.empty());
        EXPECT_FALSE(fs::exists(f.folder()));
    }
}

// Only a yes is kept. The first request uses up the no and is refused, the second opens a new
// dialog and gets the yes, and the third is served from the stored approval. Two dialogs for three
// requests is the expected count.
TEST(FilesMode, TheOwnerIsAskedOnceAndTheYesIsRemembered) {
    FilesFixture f;
    const std::string id = f.session.pair();
    f.session.answers = {false, true};
    f.on();

    f.request(1, VXRpcRequest::ListFiles{});
    auto error = f.onlyError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, VXRpcErrorCode::permissionDenied);
    EXPECT_EQ(error->message, "o computador não permitiu arquivos");

    f.request(2, VXRpcRequest::ListFiles{});
    auto sent = f.session.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const auto listing = VXRpc::parseFileListing(sent[0]);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->requestID, 2u);
    EXPECT_EQ(listing->folder, "Partilha");

    // A later session of the same device is not asked again.
    f.files->set(false);
    f.on();
    f.request(3, VXRpcRequest::ListFiles{});
    EXPECT_TRUE(VXRpc::parseFileListing(f.session.takeSent().at(0)));

    using Asked = std::pair<std::string, std::string>;
    EXPECT_EQ(f.session.asked,
              (std::vector<Asked>{{"iPad da Ana", "Partilha"}, {"iPad da Ana", "Partilha"}}));
    EXPECT_TRUE(f.session.registry.at(id).filesApprovedAt);
    const auto approvals = f.session.eventsNamed("files_approval");
    ASSERT_EQ(approvals.size(), 2u);
    EXPECT_EQ(approvals[0]["approved"], false);
    EXPECT_EQ(approvals[1]["approved"], true);
}

// The device that takes over is already approved, yet the waiting request is still refused: the
// answer is tied to the device named in the dialog, not to whichever is connected when the dialog
// closes.
TEST(FilesMode, AYesCountsOnlyForTheDeviceThatWasAskedAbout) {
    FilesFixture f;
    const std::string asked = f.session.pair();
    f.session.answers = {true};
    // While the dialog is open, another paired device with the grant takes over.
    f.session.duringDialog = [&] { f.session.pair(kFiles, true, true); };
    f.on();
    f.request(1, VXRpcRequest::ListFiles{});
    const auto error = f.onlyError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "o computador não permitiu arquivos");
    // Nor for the device asked about, which is gone: its next session would be asked again.
    EXPECT_FALSE(f.session.registry.at(asked).filesApprovedAt);
}

// Covers three sessions of one device: one that ends during its dialog, one that ends with a
// second request still queued, and one that stays. Only the last may store an approval or get a
// reply.
TEST(FilesMode, TheDialogGoesWithTheSessionThatAskedAndALateYesGrantsNothing) {
    FilesFixture f;
    const std::string id = f.session.pair();
    f.session.answers = {true};
    // The device gives up and leaves while the owner still looks at the dialog; the owner's
    // yes comes after.
    f.session.duringDialog = [&] { f.files->set(false); };
    f.on();
    f.request(1, VXRpcRequest::ListFiles{});
    EXPECT_EQ(f.session.dialogStopped, std::vector<bool>{true});
    EXPECT_TRUE(f.session.takeSent().empty());
    EXPECT_FALSE(f.session.registry.at(id).filesApprovedAt);
    const auto approvals = f.session.eventsNamed("files_approval");
    ASSERT_EQ(approvals.size(), 1u);
    // The owner said yes, but the event must report what took effect, and that is a refusal.
    EXPECT_EQ(approvals[0]["approved"], false);

    // A request the device sent before it left, served after: no dialog for nobody. It waits
    // behind an open dialog, so that it is served only once the session has ended.
    f.session.answers = {true};
    f.session.duringDialog = [&] {
        // Cleared first so that only request 4's dialog queues another request; a later dialog
        // runs without this step.
        f.session.duringDialog = nullptr;
        f.files->handle(2, VXRpcRequest::ListFiles{});
        f.files->set(false);
    };
    f.on();
    f.request(4, VXRpcRequest::ListFiles{});
    f.files->flush(); // request 2, queued behind the dialog
    // One dialog from the first session and one for request 4. Request 2 would have made it three.
    EXPECT_EQ(f.session.asked.size(), 2u);
    EXPECT_TRUE(f.session.takeSent().empty());

    // The next session asks anew, and its yes counts.
    f.session.answers = {true};
    f.on();
    f.request(3, VXRpcRequest::ListFiles{});
    EXPECT_TRUE(VXRpc::parseFileListing(f.session.takeSent().at(0)));
    EXPECT_TRUE(f.session.registry.at(id).filesApprovedAt);
    EXPECT_EQ(f.session.dialogStopped, (std::vector<bool>{true, true, false}));
}

// A yes is waiting in the list, but without a record there is nowhere to keep it, so the request
// is refused with the same message as an owner's no, and no dialog opens.
TEST(FilesMode, ADeviceWithoutARecordIsNeverApproved) {
    FilesFixture f;
    f.session.pair(kFiles, false);
    f.session.answers = {true};
    f.on();
    f.request(1, VXRpcRequest::ListFiles{});
    const auto error = f.onlyError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "o computador não permitiu arquivos");
    EXPECT_TRUE(f.session.asked.empty());
}

// The file takes five chunks, one more than may be in flight. With chunks of 65,536 bytes, four
// carry 262,144 and the fifth the remaining 37,856. Four go out at once and the fifth needs a
// completion.
TEST(FilesMode, ADownloadGoesOutFourChunksAtATimePacedByCompletions) {
    FilesFixture f;
    const Bytes content = pattern(300'000);
    f.put("foto.bin", content);
    f.session.pair(kFiles, true, true);
    f.on();

    f.request(4, VXRpcRequest::FileGet{"foto.bin"});
    auto sent = f.session.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const auto accept = VXRpc::parseFileAccept(sent[0]);
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->first, 4u);
    EXPECT_EQ(accept->second.size, 300'000u);
    EXPECT_EQ(accept->second.name, "foto.bin");
    EXPECT_EQ(f.session.bulkCount(), 4u);
    EXPECT_EQ(f.session.eventsNamed("file_out_start").at(0)["bytes"], 300'000);

    // A second download waits for the first; an upload may run beside it.
    f.request(5, VXRpcRequest::FileGet{"foto.bin"});
    const auto busy = f.onlyError();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code, VXRpcErrorCode::invalidArgument);
    EXPECT_EQ(busy->message, "já há uma transferência em andamento");
    f.request(6, VXRpcRequest::FileOffer{"up.txt", 3});
    EXPECT_TRUE(VXRpc::parseFileAccept(f.session.takeSent().at(0)));

    // One completion frees one place, so the count goes from 4 to 5. The remaining completions add
    // no chunk because the file has been read to its end, and they lead to a single done event.
    f.session.complete(0);
    f.files->flush();
    ASSERT_EQ(f.session.bulkCount(), 5u);
    for (size_t i = 1; i < 5; ++i)
        f.session.complete(i);
    f.files->flush();
    EXPECT_EQ(f.session.bulkCount(), 5u);
    EXPECT_EQ(f.session.eventsNamed("file_out_done").size(), 1u);

    Bytes received;
    for (size_t i = 0; i < 5; ++i) {
        const auto chunk = VXFileChunk::parse(f.session.bulk[i]);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->transferID, accept->second.transferID);
        // The offset must equal the bytes gathered so far, so a gap, an overlap or a swapped chunk
        // fails here.
        EXPECT_EQ(chunk->offset, received.size());
        EXPECT_EQ(chunk->last, i == 4);
        received.insert(received.end(), chunk->data.begin(), chunk->data.end());
        if (chunk->last) {
            // The last chunk carries the digest of the whole file, not of its own bytes.
            const Sha256Digest digest = sha256(content);
            EXPECT_EQ(chunk->sha256, Bytes(digest.begin(), digest.end()));
        }
    }
    EXPECT_EQ(received, content);

    // The download is over: another may start.
    f.request(7, VXRpcRequest::FileGet{"foto.bin"});
    EXPECT_TRUE(VXRpc::parseFileAccept(f.session.takeSent().at(0)));
}

TEST(FilesMode, SwitchingOffMidDownloadIgnoresLaterCompletionsAndStopsTheUpload) {
    FilesFixture f;
    f.put("foto.bin", pattern(300'000));
    f.session.pair(kFiles, true, true);
    f.on();
    f.request(1, VXRpcRequest::FileGet{"foto.bin"});
    f.request(2, VXRpcRequest::FileOffer{"up.txt", 10});
    f.session.takeSent();
    ASSERT_EQ(f.session.bulkCount(), 4u);

    f.files->set(false);
    f.files->flush();
    // The transport still reports chunks it took before the switch. These reports belong to a
    // download that no longer exists, so they must not send the fifth chunk or log an end.
    for (size_t i = 0; i < 4; ++i)
        f.session.complete(i);
    f.files->flush();
    EXPECT_EQ(f.session.bulkCount(), 4u);
    EXPECT_TRUE(f.session.eventsNamed("file_out_done").empty());
    EXPECT_TRUE(f.session.takeSent().empty());
    // The partial upload went with it.
    for (const auto& entry : fs::directory_iterator(f.folder()))
        EXPECT_EQ(entry.path().filename(), "foto.bin");

    // On again, a fresh download runs from the start.
    f.on();
    f.request(3, VXRpcRequest::FileGet{"foto.bin"});
    EXPECT_TRUE(VXRpc::parseFileAccept(f.session.takeSent().at(0)));
    // The four old chunks plus four new ones: the new download gets its full allowance at once and
    // does not inherit the earlier one's progress.
    EXPECT_EQ(f.session.bulkCount(), 8u);
}

// Chunk indexes run on across downloads: 0 to 3 belong to the failed one, 4 to 8 to the next.
// Completions 2 and 3 arrive while the second is running, and have to be matched to their own
// download instead of being counted as its progress.
TEST(FilesMode, AChunkTheDeviceDidNotGetEndsTheDownloadWithoutDone) {
    FilesFixture f;
    f.put("foto.bin", pattern(300'000));
    f.session.pair(kFiles, true, true);
    f.on();
    f.request(1, VXRpcRequest::FileGet{"foto.bin"});
    f.session.takeSent();
    ASSERT_EQ(f.session.bulkCount(), 4u);

    // The connection lost the second chunk: nothing more goes out, the others' completions
    // change nothing, and no "done" is written for a file the device cannot have whole.
    f.session.complete(1, false);
    f.session.complete(0);
    f.files->flush();
    EXPECT_EQ(f.session.bulkCount(), 4u);

    // The next download is not refused as busy, and the first one's late completions neither
    // pace it nor end it.
    f.request(2, VXRpcRequest::FileGet{"foto.bin"});
    EXPECT_TRUE(VXRpc::parseFileAccept(f.session.takeSent().at(0)));
    ASSERT_EQ(f.session.bulkCount(), 8u);
    f.session.complete(2);
    f.session.complete(3);
    f.files->flush();
    EXPECT_EQ(f.session.bulkCount(), 8u);
    EXPECT_TRUE(f.session.eventsNamed("file_out_done").empty());
    for (size_t i = 4; i < 8; ++i)
        f.session.complete(i);
    f.files->flush();
    ASSERT_EQ(f.session.bulkCount(), 9u);
    f.session.complete(8);
    f.files->flush();
    // Two downloads were started but only one event is expected, since the first never reached the
    // device whole.
    EXPECT_EQ(f.session.eventsNamed("file_out_done").size(), 1u);
}

// The device is approved, so these refusals come from the folder's own checks. They run on one
// fixture in sequence, which also shows that a refused download does not count as one in progress:
// the second would otherwise get the busy message.
TEST(FilesMode, RefusalsOfTheFolderKeepTheirCodesAndMessages) {
    FilesFixture f;
    f.session.pair(kFiles, true, true);
    f.on();
    struct Case {
        VXRpcRequest request;
        VXRpcErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {VXRpcRequest::FileGet{"nada.txt"}, VXRpcErrorCode::notFound, "arquivo não encontrado"},
        {VXRpcRequest::FileGet{"../x"}, VXRpcErrorCode::invalidArgument, "nome não aceito"},
        {VXRpcRequest::FileOffer{"a/b", 3}, VXRpcErrorCode::invalidArgument, "nome não aceito"},
        {VXRpcRequest::FileOffer{"a.txt", 0}, VXRpcErrorCode::invalidArgument,
         "tamanho não aceito (até 256 MB)"},
    };
    for (const Case& c : cases) {
        f.request(11, c.request);
        const auto error = f.onlyError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
    }
}

// The 100,000 bytes travel as 65,536 at offset 0 and 34,464 at offset 65,536, with the digest only
// in the last chunk.
TEST(FilesMode, AnUploadIsWrittenThroughAndABadOneLeavesNothing) {
    FilesFixture f;
    f.session.pair(kFiles, true, true);
    const Bytes content = pattern(100'000);
    const Sha256Digest digest = sha256(content);
    auto chunks = [&](uint64_t id, bool goodDigest) {
        VXFileChunk a{id, 0, Bytes(content.begin(), content.begin() + 65536), false, {}};
        VXFileChunk b{id, 65536, Bytes(content.begin() + 65536, content.end()), true,
                      Bytes(digest.begin(), digest.end())};
        // One flipped bit leaves the digest at its proper length, so the chunk still parses and
        // the upload fails at the comparison.
        if (!goodDigest) b.sha256[0] ^= 1;
        return std::vector<Bytes>{a.encode(), b.encode()};
    };

    // Before the feature is on, chunks are dropped without a word.
    f.chunk(chunks(1, true)[0]);
    EXPECT_TRUE(f.session.takeSent().empty());

    f.on();
    f.request(1, VXRpcRequest::FileOffer{"notas.bin", content.size()});
    const auto accept = VXRpc::parseFileAccept(f.session.takeSent().at(0));
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->second.name, "notas.bin");
    EXPECT_EQ(f.session.eventsNamed("file_in_start").at(0)["bytes"], 100'000);
    const uint64_t id = accept->second.transferID;
    const auto parts = chunks(id, true);
    f.chunk(parts[0]);
    // Sent between the two good chunks to show that unreadable bytes get no reply and do not end
    // the upload in progress.
    f.chunk(Bytes{0xff, 0x00, 0x13}); // not a chunk
    EXPECT_TRUE(f.session.takeSent().empty());
    f.chunk(parts[1]);
    auto sent = f.session.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    // A finished upload reports its name and an empty reason; a failed one, further down, reports
    // an empty name and the reason.
    EXPECT_EQ(VXRpc::parseFileDone(sent[0]), (VXFileDone{id, "notas.bin", ""}));
    EXPECT_EQ(f.session.eventsNamed("file_in_done").size(), 1u);
    std::ifstream in(f.folder() / "notas.bin", std::ios::binary);
    // The empty braces become a default-constructed iterator, which marks the end of the stream,
    // so the whole file is read.
    const Bytes saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(saved, content);

    f.request(2, VXRpcRequest::FileOffer{"notas.bin", content.size()});
    const auto second = VXRpc::parseFileAccept(f.session.takeSent().at(0));
    ASSERT_TRUE(second);
    for (const Bytes& b : chunks(second->second.transferID, false))
        f.chunk(b);
    sent = f.session.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(VXRpc::parseFileDone(sent[0]),
              (VXFileDone{second->second.transferID, "",
                          "o arquivo chegou diferente (conferência falhou)"}));
    EXPECT_EQ(f.session.eventsNamed("file_in_failed").at(0)["reason"], "hashMismatch");
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.folder()))
        ++files;
    // The one file left is the first upload. The failed one, offered under the same name, leaves
    // no partial file beside it.
    EXPECT_EQ(files, 1u);
}

// Each client has to announce the feature for itself: a new connection switches it off until that
// happens, as does a disconnect. An announcement that lists only other features leaves it off. The
// state is read without a flush, so the switch must show as soon as the call returns.
TEST(FilesMode, TheAnnouncementSwitchesItAndANewClientSwitchesItOff) {
    FilesFixture f;
    FeatureModes modes;
    modes.link = f.session.link();
    modes.files = f.files;
    f.session.pair(kFiles, true, true);
    const std::vector<std::string> announced{"files.v1"};
    modes.announced(announced);
    EXPECT_TRUE(f.files->isOn());
    modes.connected();
    EXPECT_FALSE(f.files->isOn());
    modes.announced(announced);
    modes.disconnected();
    EXPECT_FALSE(f.files->isOn());
    modes.announced(std::vector<std::string>{"clipboard.v1"});
    EXPECT_FALSE(f.files->isOn());
}

} // namespace
} // namespace vx
