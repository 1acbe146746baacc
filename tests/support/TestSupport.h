#pragma once
// Helpers shared by the test suites: outside programs, temporary folders, byte literals.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.h"
#include "base/GrayImage.h"

namespace vx::test {

struct CommandResult {
    int status = -1; // exit status, or -1 when the program could not run
    std::string out; // standard output
};

/// Runs `command` through /bin/sh with `input` on its standard input; standard error is
/// inherited so that failures show in the test log.
CommandResult run(const std::string& command, std::string_view input = {});

/// One command for `runAll`, with what it reads on its standard input.
struct Command {
    std::string command;
    std::string input;
};

/// Runs each command as `run` would, in order, from one shell: the test process forks once
/// instead of once per command, which under the sanitizers costs far more than most commands.
std::vector<CommandResult> runAll(const std::vector<Command>& commands);

/// Whether a program is on PATH.
bool haveProgram(const std::string& name);

/// The text of the QR code zbarimg reads in the picture at `path`, without the line break after
/// it; empty when it reads none.
std::string readQRCode(const std::filesystem::path& picture);
/// The same for a grey picture in memory.
std::string readQRCode(const GrayImage& picture);

/// A private temporary folder removed with everything in it at the end of its scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// `n` bytes from a Mersenne twister seeded with `seed`: the same bytes for the same seed.
Bytes seededBytes(size_t n, uint32_t seed);

/// Bytes from hexadecimal text with optional spaces ("08 AC 02"); aborts the test on bad text.
Bytes hexBytes(std::string_view text);

void writeFile(const std::filesystem::path& path, ByteSpan bytes);
Bytes readFile(const std::filesystem::path& path);

/// Single-quotes a text for /bin/sh.
std::string shellQuote(std::string_view text);

/// The result lines ("[       OK ] Suite.Case (5 ms)", failed, skipped) of a GoogleTest run's
/// output, in order, each ending in a line feed: what a case that runs other cases in a lab of
/// its own prints, since ctest lists those cases nowhere else.
std::string gtestResults(std::string_view output);

/// `piece` written `times` times in a row.
std::string repeat(std::string_view piece, size_t times);

} // namespace vx::test
