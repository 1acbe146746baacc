// A paired device and the daemon under a test X server, over loopback QUIC: the shared folder
// (the owner's dialog a stand-in that says yes, listing, upload, download, refusals) and the
// clipboard both ways.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXLink/VXClientCredential.h"
#include "VXLink/VXDeviceKey.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/records/VXClipboardItem.h"
#include "VXWire/records/VXFiles.h"
#include "VXWire/session/VXCapabilities.h"
#include "device/DeviceLink.h"
#include "platform/crypto/Sha256.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device::DeviceLink;

// Runs the daemon binary as a child process and talks to it from a client that builds requests and
// reads raw frames itself. The fixture prepares what the daemon finds at launch: a display, a home
// with a device registry, and a PATH whose first folder answers the owner's dialog. A test calls
// pair(), then start(), then connects a Client, which has to announce a capability before its
// requests are served. Link callbacks append frames to a list, and the test thread reads it
// through a cursor that only moves forward. Results are also checked from outside the protocol:
// files on disk, the X clipboard, metrics events and the exit code.
const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

/// A device that speaks the protocol itself over vx-device's link and keeps every frame.
class Client {
public:
    // The handlers are set before start() runs, so nothing can arrive while one is unset. They
    // capture `this`, which ties them to the client's lifetime. The session identity joins two
    // 32-bit random draws into 64 bits, so clients in one test don't share it.
    Client(const DaemonProcess& d, VXClientCredential credential) {
        std::random_device random;
        link_ =
            DeviceLink::quic(NetEndpoint::hostPort("127.0.0.1", d.port()), std::move(credential),
                             queue_, VXSessionIdentity((uint64_t(random()) << 32) | random(), 1),
                             [](ByteSpan) { return true; });
        link_->onReady = [this](const std::string&) { ready_ = true; };
        link_->onEnded = [](const DeviceLink::Ended&) {};
        // Frames of all channels land in one list, so a reader passed to wait() has to check the
        // channel itself where it matters.
        link_->onFrame = [this](const VXFrame& f, uint64_t) {
            std::lock_guard lock(lock_);
            frames_.push_back(f);
        };
        link_->onMediaDatagram = [](ByteSpan, uint64_t) {};
        queue_.sync([this] { link_->start(); });
    }
    ~Client() {
        // Members are destroyed after this body, and the list and mutex go before the link.
        // Stopping first, and blocking until that has run, keeps a handler from touching them once
        // they are gone.
        queue_.sync([this] { link_->stop(); });
    }
    bool waitReady() {
        return waitUntil([this] { return ready_.load(); }, 20s);
    }
    // Capturing the payload by reference is sound because sync() returns only after the lambda has
    // run. Bulk chunks carry the protobuf flag too, like the requests.
    void send(VXChannel channel, Bytes payload) {
        queue_.sync([&] { link_->send(channel, std::move(payload), VXFrameFlags::protobuf); });
    }
    void rpc(Bytes payload) { send(VXChannel::rpc, std::move(payload)); }
    // Uses up a request number and returns without waiting for an answer, so the next request
    // follows straight behind it on the same channel.
    void announce(std::vector<std::string> capabilities) {
        rpc(VXRpc::clientCapabilities(next(), capabilities, 1, 0));
    }
    uint64_t next() { return nextRequest_++; }

    /// The first frame received since the last take that `read` makes something of.
    template <typename T>
    std::optional<T> wait(const std::function<std::optional<T>(const VXFrame&)>& read,
                          std::chrono::milliseconds limit = 20s) {
        std::optional<T> found;
        waitUntil(
            [&] {
                std::lock_guard lock(lock_);
                // Each poll scans again from the cursor, so `read` can see the same frame many
                // times and must give the same result each time. It also runs with the lock held,
                // so it must not call wait() or error().
                for (size_t i = taken_; i < frames_.size(); ++i)
                    if ((found = read(frames_[i]))) {
                        // Moves past the match, which also gives up the frames skipped on the way.
                        // With the cursor at 1 and a match at 3 it becomes 4, and frame 2 is not
                        // looked at again. Replies therefore have to be awaited in the order they
                        // arrive. On a timeout the cursor stays put.
                        taken_ = i + 1;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    // Errors for other requests are skipped, and lost to later waits, until the one with this
    // number comes.
    std::optional<VXRpc::ErrorResponse> error(uint64_t requestID) {
        return wait<VXRpc::ErrorResponse>([&](const VXFrame& f) {
            auto e = f.channel == VXChannel::rpc ? VXRpc::parseError(f.payload) : std::nullopt;
            return e && e->requestID == requestID ? e : std::nullopt;
        });
    }

private:
    // Declared before the link so that it is destroyed after it, since the link was handed this
    // queue.
    DispatchQueue queue_{"vx.test.files"};
    std::shared_ptr<DeviceLink> link_;
    std::atomic<bool> ready_{false};
    // Guards the frame list, which the link's handler fills while the test thread reads it.
    std::mutex lock_;
    std::vector<VXFrame> frames_;
    size_t taken_ = 0;
    uint64_t nextRequest_ = 1;
};

Bytes digestOf(const Bytes& b) {
    const Sha256Digest d = sha256(b);
    return Bytes(d.begin(), d.end());
}

class FilesEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        // Without -noreset an X server resets when its last client leaves, and here short-lived
        // clients such as xclip come and go before the daemon connects.
        screen_ = std::make_unique<XvfbServer>(640, 480, 24, std::vector<std::string>{"-noreset"});
        if (!screen_->ok()) GTEST_SKIP() << "Xvfb did not start";
        // The owner's dialog: a stand-in that keeps its arguments and answers yes.
        fs::create_directories(bin_.path());
        const fs::path zenity = bin_ / "zenity";
        // The script writes one argument per line to `asked` and exits 0, which is zenity's yes.
        // The stream is a temporary, so the file is complete and closed at the end of this
        // statement.
        std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (bin_ / "asked").string()
                              << "'\nexit 0\n";
        // The execute bit is needed for a PATH lookup to run the script.
        fs::permissions(zenity, fs::perms::owner_all);
    }

    /// A paired device holding `capabilities`.
    VXDeviceKey pair(const std::string& name, HostCapabilitySet capabilities) {
        // Only the public half goes into the registry file. The caller keeps the whole key to
        // build the client's credential.
        const VXDeviceKey key = VXDeviceKey::generate();
        auto registry = DeviceRegistry::load(home_ / ".vextor" / "devices.json", 120).value();
        registry->add(key.publicKey, name, capabilities, AccessProfile::full, std::nullopt,
                      std::nullopt, double(std::time(nullptr)));
        // Puts the entry on disk, where the daemon, a separate process, can read it. That is why
        // the tests pair before calling start().
        registry->flush();
        return key;
    }

    std::unique_ptr<DaemonProcess> start() {
        DaemonProcess::Options options;
        options.display = screen_->display();
        options.home = home_.path();
        options.args = {"--fps", "30", "--token", "tok", "--files-folder", folder().string()};
        const char* path = std::getenv("PATH");
        // The script's folder comes first so that it wins over an installed zenity, and the rest
        // of PATH stays so that other programs are still found.
        options.env = {{"PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
        auto d = std::make_unique<DaemonProcess>(kProgram, std::move(options));
        // Waits for this line so that no client connects to a daemon still starting up. It is
        // EXPECT because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(d->waitForOutput("   métricas: ")) << d->out() << d->err();
        return d;
    }

    fs::path folder() const { return home_ / "Partilha"; }

    static std::vector<nlohmann::json> events(const DaemonProcess& d, std::string_view name,
                                              size_t atLeast) {
        std::vector<nlohmann::json> found;
        waitUntil([&] {
            // The whole metrics output is read again on each poll, so the earlier finds are
            // dropped to avoid counting an event twice. After a timeout the caller gets whatever
            // was found, perhaps fewer than `atLeast`, and has to check the size.
            found.clear();
            for (const std::string& line : d.metricsLines()) {
                auto record = nlohmann::json::parse(line, nullptr, false);
                if (record.value("kind", "") == "event" && record.value("event", "") == name)
                    found.push_back(std::move(record));
            }
            return found.size() >= atLeast;
        });
        return found;
    }

    std::unique_ptr<XvfbServer> screen_;
    TempDir home_;
    TempDir bin_;
};

TEST_F(FilesEndToEndTest, APairedDeviceListsUploadsAndDownloadsThroughTheSharedFolder) {
    const VXDeviceKey key =
        pair("iPad <b>&", {HostCapability::viewScreen, HostCapability::fileTransfer});
    fs::create_directories(folder());
    const Bytes original = seededBytes(300'000, 7);
    {
        // The inner block closes the stream, so all 300,000 bytes are in the file before the
        // daemon starts.
        std::ofstream out(folder() / "foto.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(original.data()), std::streamsize(original.size()));
    }
    auto d = start();
    Client client(*d, VXClientCredential::device(key));
    ASSERT_TRUE(client.waitReady()) << d->out();

    // Before the announcement the folder is closed.
    const uint64_t early = client.next();
    // The registry already grants this device file transfer, so what is missing here is the
    // announcement, not the permission.
    client.rpc(VXRpc::listFiles(early));
    auto refused = client.error(early);
    ASSERT_TRUE(refused) << d->out();
    EXPECT_EQ(refused->message, "sem permissão para arquivos");

    client.announce({std::string(VXCapabilities::filesV1)});
    const uint64_t list = client.next();
    client.rpc(VXRpc::listFiles(list));
    const auto listing = client.wait<VXRpc::FileListing>([&](const VXFrame& f) {
        auto l = VXRpc::parseFileListing(f.payload);
        return l && l->requestID == list ? l : std::nullopt;
    });
    ASSERT_TRUE(listing) << d->out();
    EXPECT_EQ(listing->folder, "Partilha");
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].name, "foto.bin");
    EXPECT_EQ(listing->entries[0].size, 300'000u);
    const Bytes askedBytes = readFile(bin_ / "asked");
    const std::string asked(askedBytes.begin(), askedBytes.end());
    // The device's name holds markup characters on purpose: the dialog must be told not to
    // interpret them and must receive the name unaltered.
    EXPECT_NE(asked.find("--no-markup\n"), std::string::npos) << asked;
    EXPECT_NE(asked.find("iPad <b>&"), std::string::npos) << asked;

    // Upload: an offer, two chunks, the saved name.
    const Bytes upload = seededBytes(100'000, 11);
    const uint64_t offer = client.next();
    client.rpc(VXRpc::fileOffer(offer, "notas.bin", upload.size()));
    const auto accept = client.wait<VXFileAccept>([&](const VXFrame& f) {
        auto a = VXRpc::parseFileAccept(f.payload);
        return a && a->first == offer ? std::optional(a->second) : std::nullopt;
    });
    ASSERT_TRUE(accept) << d->out();
    client.send(
        VXChannel::bulk,
        VXFileChunk{accept->transferID, 0, Bytes(upload.begin(), upload.begin() + 65536), false, {}}
            .encode());
    // The second chunk starts where the first ended and holds the remaining 100,000 - 65,536 =
    // 34,464 bytes. As the last one it carries the digest of the whole file, not of its own bytes.
    client.send(VXChannel::bulk,
                VXFileChunk{accept->transferID, 65536, Bytes(upload.begin() + 65536, upload.end()),
                            true, digestOf(upload)}
                    .encode());
    const auto done = client.wait<VXFileDone>([&](const VXFrame& f) {
        return f.channel == VXChannel::rpc ? VXRpc::parseFileDone(f.payload) : std::nullopt;
    });
    ASSERT_TRUE(done) << d->out();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(*done, (VXFileDone{accept->transferID, "notas.bin", ""}));
    EXPECT_EQ(readFile(folder() / "notas.bin"), upload);
    // The saved file must be readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(folder() / "notas.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Download: the acceptance, then five chunks on the bulk channel.
    const uint64_t get = client.next();
    client.rpc(VXRpc::fileGet(get, "foto.bin"));
    const auto out = client.wait<VXFileAccept>([&](const VXFrame& f) {
        auto a = VXRpc::parseFileAccept(f.payload);
        return a && a->first == get ? std::optional(a->second) : std::nullopt;
    });
    ASSERT_TRUE(out) << d->out();
    EXPECT_EQ(out->size, 300'000u);
    Bytes received;
    // In pieces of 65,536 bytes, as in the upload, four make 262,144 and the fifth holds the last
    // 37,856. Comparing each offset with the bytes received so far catches a gap, a repeat or a
    // swapped order.
    for (int i = 0; i < 5; ++i) {
        const auto chunk = client.wait<VXFileChunk>([](const VXFrame& f) {
            return f.channel == VXChannel::bulk ? VXFileChunk::parse(f.payload) : std::nullopt;
        });
        ASSERT_TRUE(chunk) << i;
        EXPECT_EQ(chunk->transferID, out->transferID);
        EXPECT_EQ(chunk->offset, received.size());
        EXPECT_EQ(chunk->last, i == 4);
        received.insert(received.end(), chunk->data.begin(), chunk->data.end());
        if (chunk->last) {
            EXPECT_EQ(chunk->sha256, digestOf(original));
        }
    }
    EXPECT_EQ(received, original);

    const uint64_t missing = client.next();
    client.rpc(VXRpc::fileGet(missing, "nada.bin"));
    const auto notFound = client.error(missing);
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->code, VXRpcErrorCode::notFound);
    EXPECT_EQ(notFound->message, "arquivo não encontrado");

    EXPECT_EQ(events(*d, "file_out_done", 1).size(), 1u);
    // One approval has to cover the listing, the upload and the download, so a second dialog would
    // show up here as a second event.
    const auto approval = events(*d, "files_approval", 1);
    ASSERT_EQ(approval.size(), 1u);
    EXPECT_EQ(approval[0]["approved"], true);
    EXPECT_EQ(events(*d, "file_in_done", 1).size(), 1u);

    d->signal(SIGTERM);
    // The client is still connected, so the daemon must end cleanly with a session open. Waiting
    // for the exit also means the registry is read after the daemon's last write.
    EXPECT_EQ(d->waitExit(), 0);
    // The owner's yes outlives the session.
    auto registry = DeviceRegistry::load(home_ / ".vextor" / "devices.json", 120).value();
    ASSERT_EQ(registry->all().size(), 1u);
    EXPECT_TRUE(registry->all()[0].filesApprovedAt.has_value());
}

using ClipboardEndToEndTest = FilesEndToEndTest;

TEST_F(ClipboardEndToEndTest, APairedDeviceCopiesAndPastesBothWaysAndATokenClientGetsNone) {
    if (!haveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    const std::string x = screen_->env();
    auto copy = [&](const std::string& text) {
        // xclip stays in the background to serve the selection and would hold the output pipe
        // open, so its output is redirected to let run() return. A failed ASSERT leaves only this
        // lambda, not the test.
        ASSERT_EQ(run(x + "xclip -selection clipboard -i >/dev/null 2>&1", text).status, 0);
    };
    auto paste = [&] { return run(x + "xclip -selection clipboard -o 2>/dev/null").out; };
    auto item = [](const VXFrame& f) -> std::optional<std::string> {
        if (f.channel != VXChannel::rpc) return std::nullopt;
        auto i = VXClipboardItem::parse(f.payload);
        return i ? i->string() : std::nullopt;
    };
    auto ok = [](Client& c, uint64_t id) {
        return c.wait<uint64_t>([&](const VXFrame& f) {
            auto r = f.channel == VXChannel::rpc ? VXRpc::parseOk(f.payload) : std::nullopt;
            // An empty optional compares unequal to any number, so frames that are no ok answer
            // are passed over.
            return r == id ? r : std::nullopt;
        });
    };
    const VXDeviceKey key = pair("iPad", {HostCapability::viewScreen, HostCapability::clipboard});
    copy("antes");
    // Makes sure the old text is really on the clipboard before the daemon starts, so that the
    // later checks can show it isn't sent to the device.
    ASSERT_TRUE(waitUntil([&] { return paste() == "antes"; }));
    auto d = start();
    {
        Client token(*d, VXClientCredential::token("tok"));
        ASSERT_TRUE(token.waitReady()) << d->out();
        // The token client announces the capability as well, so the refusal can only come from its
        // lack of permission.
        token.announce({std::string(VXCapabilities::clipboardV1)});
        const uint64_t set = token.next();
        token.rpc(VXClipboardItem::text("do token", 0).rpcRequest(set));
        const auto refused = token.error(set);
        ASSERT_TRUE(refused) << d->out();
        EXPECT_EQ(refused->code, VXRpcErrorCode::permissionDenied);
        EXPECT_EQ(refused->message, "sem permissão para a área de transferência");
    }
    // Leaving the block disconnected the token client. Waiting for the daemon to notice keeps the
    // two sessions from overlapping.
    ASSERT_TRUE(d->waitForOutput("❌ cliente desconectou")) << d->out();

    {
        Client client(*d, VXClientCredential::device(key));
        ASSERT_TRUE(client.waitReady()) << d->out();
        client.announce({std::string(VXCapabilities::clipboardV1)});
        // The device's copy reaches the host's clipboard; the answer also says the feature is on.
        const uint64_t set = client.next();
        client.rpc(VXClipboardItem::text("do aparelho", 1).rpcRequest(set));
        ASSERT_TRUE(ok(client, set)) << d->out();
        // Read once without polling: the ok answer is expected only after the host's clipboard
        // holds the text.
        EXPECT_EQ(paste(), "do aparelho");
        // A copy on the host reaches the device; neither what was there before nor the device's
        // own item comes back.
        copy("do Mac");
        // wait() takes the first clipboard item past the cursor, so an echo of the device's text
        // arriving ahead of this copy would be returned instead and fail the comparison.
        EXPECT_EQ(client.wait<std::string>(item), "do Mac");
    }
    // The disconnect switches the feature off, which writes the session's record.
    const auto sessions = events(*d, "clipboard_session", 1);
    // Exactly one record, so the refused token client must not have produced one.
    ASSERT_EQ(sessions.size(), 1u);
    // Counts sends for the whole session, so it also catches an item that went out before the ok
    // answer and was skipped by the cursor.
    EXPECT_EQ(sessions[0]["sent"], 1);
    EXPECT_EQ(sessions[0]["applied"], 1);
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
}

} // namespace
} // namespace vx::test
