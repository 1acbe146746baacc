#pragma once
// The command-line client as the tests run it: the program itself with a subcommand, in the
// test's home, with a pinned time zone, either to the end or in the background while the test
// plays the daemon's or the device's part.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx::test {

inline const std::string kClientProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

/// The shell command that runs the client with `args` against the daemon of `home`.
inline std::string clientCommand(const std::filesystem::path& home,
                                 const std::vector<std::string>& args) {
    std::string command =
        "HOME=" + shellQuote(home.string()) + " TZ=America/Sao_Paulo " + shellQuote(kClientProgram);
    for (const std::string& a : args)
        command += " " + shellQuote(a);
    return command;
}

/// Runs the client to its end with `input` on its standard input.
inline CommandResult runClient(const std::filesystem::path& home,
                               const std::vector<std::string>& args, std::string_view input = {}) {
    return run(clientCommand(home, args), input);
}

/// The client running while the test does something else; its standard input is `input`, read
/// when the client asks.
class BackgroundClient {
public:
    BackgroundClient(const std::filesystem::path& home, const std::vector<std::string>& args,
                     std::string_view input) {
        writeFile(dir_ / "in", bytesOf(input));
        process_.emplace(clientCommand(home, args) + " <" + shellQuote((dir_ / "in").string()) +
                         " >" + shellQuote((dir_ / "out").string()) + "; echo $? >" +
                         shellQuote((dir_ / "status").string()));
    }

    std::string out() const {
        std::error_code ec;
        if (!std::filesystem::exists(dir_ / "out", ec)) return {};
        const Bytes bytes = readFile(dir_ / "out");
        return std::string(bytes.begin(), bytes.end());
    }

    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return waitUntil([&] { return out().find(text) != std::string::npos || ended(); }, limit) &&
               out().find(text) != std::string::npos;
    }

    /// Sends `signal` to the client (and the shell that runs it) and waits for them to end.
    void signal(int signal) { process_->kill(signal); }

    /// The exit status; nothing when the client still runs after `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        if (!waitUntil([&] { return ended(); }, limit)) return std::nullopt;
        const Bytes bytes = readFile(dir_ / "status");
        return std::stoi(std::string(bytes.begin(), bytes.end()));
    }

private:
    bool ended() const {
        std::error_code ec;
        return std::filesystem::file_size(dir_ / "status", ec) > 0 && !ec;
    }

    TempDir dir_;
    // Ended before the folder goes.
    std::optional<ChildProcess> process_;
};

} // namespace vx::test
