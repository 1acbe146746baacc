// vx-device as a user runs it against the daemon under a test X server, over loopback QUIC: the
// shared folder behind the owner's real dialog (answered with the keyboard, or left to time out)
// and the clipboard both ways, with what the daemon keeps read back by jq.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "VXHostKit/access/DeviceRegistry.h"
#include "device/DeviceState.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built vx-device binary against a real daemon and judges it by exit status, printed
// text, files on disk and what the daemon recorded. The tests pair the device's key first, then
// start the daemon, then launch device runs in the background, so that the test can meanwhile play
// the owner at the dialog or the clipboard. start() leaves the host key that device() passes on,
// so it has to come before any run. Home, work and bin folders are temporary and belong to the
// fixture.
const std::string kDaemon = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";
const std::string kDevice = VX_BINARY_DIR "/tools/vx-device";

// The tool prints the digest, a space and the file name, so the text up to the first space is the
// digest. With no output the result is empty.
std::string sha256sum(const fs::path& file) {
    const std::string out = run("sha256sum " + shellQuote(file.string())).out;
    return out.substr(0, out.find(' '));
}

class DeviceFilesEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and the test body does not run, so the tests can take
        // these tools as present.
        for (const char* tool : {"zenity", "xdotool", "jq", "sha256sum"})
            if (!haveProgram(tool)) GTEST_SKIP() << tool << " missing";
        // Without -noreset the X server resets when its last client leaves, and the tests use
        // short-lived clients such as xdotool and xclip.
        screen_ = std::make_unique<XvfbServer>(640, 480, 24, std::vector<std::string>{"-noreset"});
        if (!screen_->ok()) GTEST_SKIP() << "Xvfb did not start";
        fs::create_directories(bin_.path());
    }

    /// Registers vx-device's own key (made in its state folder) as a paired device.
    void pair(const std::string& name, HostCapabilitySet capabilities) {
        // device() passes the same folder as --state, so the run presents the very key that is
        // registered here.
        auto key = device::DeviceState(state()).deviceKey(true);
        ASSERT_TRUE(key) << key.error();
        auto registry = DeviceRegistry::load(home_ / ".vextor" / "devices.json", 120).value();
        registry->add(key->publicKey, name, capabilities, AccessProfile::full, std::nullopt,
                      std::nullopt, double(std::time(nullptr)));
        // The daemon is a separate process and sees only the file, so the entry has to be written
        // out before start().
        registry->flush();
    }

    std::unique_ptr<DaemonProcess> start() {
        DaemonProcess::Options options;
        options.display = screen_->display();
        options.home = home_.path();
        options.args = {"--fps", "10", "--token", "tok", "--files-folder", folder().string()};
        const char* path = std::getenv("PATH");
        // bin_ comes first, so a wrapper placed there is found before the system's program of that
        // name. NO_AT_BRIDGE keeps GTK programs such as zenity from looking for an accessibility
        // bus.
        options.env = {{"PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
                       {"NO_AT_BRIDGE", "1"}};
        auto d = std::make_unique<DaemonProcess>(kDaemon, std::move(options));
        const auto key = bannerHostKey(*d);
        // A fatal assertion needs a void function, so a missing key is only reported here and the
        // daemon is still returned, with hostKey_ empty.
        EXPECT_TRUE(key) << d->out() << d->err();
        hostKey_ = key.value_or("");
        return d;
    }

    /// vx-device against `d` with no video and these commands, in the background.
    std::future<CommandResult> device(const DaemonProcess& d, const std::vector<std::string>& dos,
                                      const std::vector<std::string>& extra = {}) {
        // The cd makes relative names in upload and download commands resolve inside work_. The
        // device's own limit of 40 seconds ends before the outer 60, so a stuck command can still
        // report its reason before it is killed.
        std::string command = "cd " + shellQuote(work_.path().string()) + " && timeout 60 " +
                              shellQuote(kDevice) + " --port " + std::to_string(d.port()) +
                              " --host-key " + shellQuote(hostKey_) + " --state " +
                              shellQuote(state().string()) + " --frames 0 --timeout 40";
        for (const std::string& a : extra)
            command += " " + shellQuote(a);
        for (const std::string& c : dos)
            command += " --do " + shellQuote(c);
        // The command is captured by value because the thread outlives this call. Both output
        // streams are merged, so refusals are found in `out` as well. The future's destructor
        // waits for the run to finish.
        return std::async(std::launch::async, [command] { return run(command + " 2>&1"); });
    }

    /// Chooses "Permitir" on the owner's dialog once it is on the screen (Return would refuse).
    void allow() {
        std::string window;
        ASSERT_TRUE(waitUntil(
            [&] {
                // The search fails until the dialog is mapped, hence the polling. It may print
                // several window ids, one to a line, and the first is taken.
                auto r = run(screen_->env() +
                             "xdotool search --onlyvisible --name 'Arquivos com' 2>/dev/null");
                if (r.status != 0 || r.out.empty()) return false;
                window = r.out.substr(0, r.out.find('\n'));
                return true;
            },
            30s));
        // The focus is set explicitly because keys go to the focused window; --sync waits until it
        // has it. Tab then moves off the default button before Return presses. A failed assertion
        // leaves only this helper, not the calling test.
        ASSERT_EQ(
            run(screen_->env() + "xdotool windowfocus --sync " + window + " key Tab Return").status,
            0);
    }

    /// What jq makes of the registry file.
    std::string registry(const std::string& filter) const {
        // With -r strings come out without quotes, so a missing value reads as plain `nenhum` and
        // a newline.
        return run("jq -r " + shellQuote(filter) + " " +
                   shellQuote((home_ / ".vextor" / "devices.json").string()))
            .out;
    }
    /// What jq makes of the daemon's metrics records (every file, one stream).
    static std::string metrics(const DaemonProcess& d, const std::string& filter) {
        // With -c each result takes one line and strings keep their quotes, which is why the
        // expected texts contain escaped quotes. An empty result means that no record matched.
        return run("cat " + shellQuote((d.vextor() / "metrics").string()) + "/*.jsonl | jq -c " +
                   shellQuote(filter))
            .out;
    }

    fs::path folder() const { return home_ / "Partilha"; }
    fs::path state() const { return home_ / "device-state"; }

    std::unique_ptr<XvfbServer> screen_;
    TempDir home_;
    TempDir bin_;
    TempDir work_;
    std::string hostKey_;
};

TEST_F(DeviceFilesEndToEndTest, TheOwnerAllowsWithTheKeyboardAndTheDeviceMovesFilesBothWays) {
    pair("iPad", {HostCapability::viewScreen, HostCapability::fileTransfer});
    fs::create_directories(folder());
    // Different seeds give different contents, so a mix-up of the two files would show in the
    // digests. The expected 5 and 2 pieces fit equal pieces of 60000 to just under 75000 bytes:
    // 300000 / 65536 rounds up to 5, 100000 / 65536 to 2.
    writeFile(folder() / "foto.bin", seededBytes(300'000, 7));
    writeFile(work_ / "notas.bin", seededBytes(100'000, 11));
    auto d = start();

    // The upload after the download also makes sure the download's last acknowledgement reached
    // the host before the run ends.
    auto first = device(*d, {"files", "download foto.bin baixada.bin", "upload notas.bin"});
    // The run has to be in the background by now: its first command brings up the dialog, and
    // waiting for the result before answering would block.
    allow();
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    const CommandResult r = first.get();
    EXPECT_EQ(r.status, 0) << r.out << d->out();
    EXPECT_NE(r.out.find("📁 pasta Partilha: 1 arquivo\narquivo 300000 "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" foto.bin\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("⬆️  notas.bin → notas.bin (100000 bytes, 2 pedaços)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("⬇️  foto.bin → baixada.bin (300000 bytes, 5 pedaços, sha256 " +
                         sha256sum(folder() / "foto.bin") + ")"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(sha256sum(folder() / "notas.bin"), sha256sum(work_ / "notas.bin"));
    EXPECT_EQ(sha256sum(work_ / "baixada.bin"), sha256sum(folder() / "foto.bin"));
    // The finished download stands under its final name only.
    EXPECT_FALSE(fs::exists(work_ / "baixada.bin.part"));

    // The yes is remembered: a second run and a second upload of the same name ask nothing.
    auto second = device(*d, {"upload notas.bin"});
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    const CommandResult again = second.get();
    EXPECT_EQ(again.status, 0) << again.out;
    // The name is taken by the first upload, so the number goes before the extension and the
    // earlier file is kept.
    EXPECT_NE(again.out.find("notas.bin → notas (2).bin"), std::string::npos) << again.out;

    // A refusal ends the run with the host's reason.
    auto missing = device(*d, {"download nada.bin"});
    ASSERT_EQ(missing.wait_for(60s), std::future_status::ready);
    const CommandResult refused = missing.get();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("download recusado: arquivo não encontrado"), std::string::npos)
        << refused.out;
    EXPECT_FALSE(fs::exists(work_ / "nada.bin"));

    // The records can trail the device's exit, so they are awaited: one finished download and two
    // finished uploads, the refused download adding none.
    ASSERT_TRUE(waitUntil([&] {
        return metrics(*d, R"(select(.event == "file_out_done"))") != "" &&
               metrics(*d, R"(select(.event == "file_in_done") | .event)") ==
                   "\"file_in_done\"\n\"file_in_done\"\n";
    }));
    // Exactly one line means the owner was asked once over all three runs.
    EXPECT_EQ(metrics(*d, R"(select(.event == "files_approval") | .approved)"), "true\n");
    EXPECT_EQ(metrics(*d, R"(select(.event == "file_out_done") | .event)"), "\"file_out_done\"\n");
    // The daemon is ended first, so the registry is read only after its last write.
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
    EXPECT_NE(registry(R"(.. | objects | select(has("publicKey")) | .filesApprovedAt // "nenhum")"),
              "nenhum\n");
}

TEST_F(DeviceFilesEndToEndTest, ADialogLeftToItsShortenedTimeOutIsANo) {
    // The real zenity, its time-out cut to one second.
    const std::string zenity = run("command -v zenity").out;
    ASSERT_FALSE(zenity.empty());
    const fs::path wrapper = bin_ / "zenity";
    // The loop's list is fixed at the start; each round drops the front argument and appends it,
    // or its replacement, at the back. `--a --timeout=N --b` thus becomes `--a --timeout=1 --b`,
    // with order and quoting kept.
    std::ofstream(wrapper) << "#!/bin/sh\nfor a; do shift; case \"$a\" in --timeout=*) set -- "
                              "\"$@\" --timeout=1;; *) set -- \"$@\" \"$a\";; esac; done\nexec "
                           << zenity.substr(0, zenity.find('\n')) << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    pair("iPad", {HostCapability::viewScreen, HostCapability::fileTransfer});
    auto d = start();

    auto job = device(*d, {"files"});
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    const CommandResult r = job.get();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("listagem recusada: o computador não permitiu arquivos"),
              std::string::npos)
        << r.out << d->out();
    // The time-out is recorded as an answer of no, while the registry below keeps no approval,
    // since only a yes is remembered.
    EXPECT_EQ(metrics(*d, R"(select(.event == "files_approval") | .approved)"), "false\n");
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
    EXPECT_EQ(registry(R"(.. | objects | select(has("publicKey")) | .filesApprovedAt // "nenhum")"),
              "nenhum\n");
}

TEST_F(DeviceFilesEndToEndTest, TheDeviceCopiesAndPastesBothWaysAndATokenClientGetsNone) {
    if (!haveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    const std::string x = screen_->env();
    auto paste = [&] { return run(x + "xclip -selection clipboard -o 2>/dev/null").out; };
    pair("iPad", {HostCapability::viewScreen, HostCapability::clipboard});
    auto d = start();

    // The state folder holds the paired key with the clipboard grant, yet a run that gives the
    // token is refused.
    auto token = device(*d, {"copy do token"}, {"--token", "tok"});
    ASSERT_EQ(token.wait_for(60s), std::future_status::ready);
    const CommandResult refused = token.get();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("cópia recusada: sem permissão para a área de transferência"),
              std::string::npos)
        << refused.out;

    auto both = device(*d, {"copy do aparelho", "paste"});
    // The host's clipboard is filled only after the device's copy has arrived; the other way
    // round, that copy would overwrite the text meant for `paste`.
    ASSERT_TRUE(waitUntil([&] { return paste() == "do aparelho"; }, 30s)) << d->out();
    // xclip stays in the background to serve the selection. Its output is redirected so that it
    // does not hold the pipe that run() reads.
    ASSERT_EQ(run(x + "xclip -selection clipboard -i >/dev/null 2>&1", "do Mac").status, 0);
    ASSERT_EQ(both.wait_for(60s), std::future_status::ready);
    const CommandResult r = both.get();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("📋 copiado no host\n📋 do Mac\n"), std::string::npos) << r.out;

    ASSERT_TRUE(
        waitUntil([&] { return metrics(*d, R"(select(.event == "clipboard_session"))") != ""; }));
    // One text went each way. The single line also shows that the refused token run left no such
    // record.
    EXPECT_EQ(metrics(*d, R"(select(.event == "clipboard_session") | [.sent, .applied])"),
              "[1,1]\n");
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
}

} // namespace
} // namespace vx::test
