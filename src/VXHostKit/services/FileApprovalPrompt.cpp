/*
 * Turns a request to use the shared folder into a zenity question run as a child process, and
 * reduces its outcome to a bool. Each shorter ask overload fills in one default and passes on to
 * the next, down to the one taking a Stop, which checks canAsk, builds the command line and blocks
 * in ChildProgram::run. No state is kept between calls.
 */
#include "VXHostKit/services/FileApprovalPrompt.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

#include "platform/desktop/XDisplayAccess.h"
#include "platform/process/ChildProgram.h"

namespace vx {

namespace {

/// zenity's own time-out ends the dialog first; this grace only covers a zenity that hangs.
constexpr auto kKillGrace = std::chrono::seconds(2);

// access() with X_OK also succeeds on a directory that may be searched, so directories are ruled
// out separately.
bool isExecutable(const std::filesystem::path& path) {
    return ::access(path.c_str(), X_OK) == 0 && !std::filesystem::is_directory(path);
}

bool programFound(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return isExecutable(program);
    const char* path = std::getenv("PATH");
    // Only an unset PATH gets this fallback; one that is set but empty finds nothing.
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty entries are skipped, not read as the current directory: "/usr/bin::/bin" tries
        // /usr/bin, then /bin.
        if (!dir.empty() && isExecutable(std::filesystem::path(dir) / program)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

} // namespace

FileApprovalPrompt::Options FileApprovalPrompt::Options::current() {
    return {XDisplayAccess::environmentDisplay(), "zenity"};
}

std::string FileApprovalPrompt::title(const std::string& deviceName) {
    return "Arquivos com " + deviceName + "?";
}

std::string FileApprovalPrompt::message(const std::string& deviceName,
                                        const std::string& folderName) {
    return deviceName + " quer mandar e baixar arquivos da pasta " + folderName +
           ". Só essa pasta fica visível para ele. Você pode tirar a permissão Arquivos no Suvo "
           "Host a qualquer momento.";
}

std::vector<std::string> FileApprovalPrompt::arguments(const std::string& program,
                                                       const std::string& deviceName,
                                                       const std::string& folderName,
                                                       std::chrono::milliseconds timeout) {
    // Rounds up, and never below one second: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 ms gives
    // 1.
    const auto seconds = std::max<int64_t>(1, (timeout.count() + 999) / 1000);
    // Each text is one argument of its own, and --no-markup keeps a device name such as "<b>&"
    // from being read as Pango markup.
    return {program,
            "--question",
            "--no-markup",
            "--title=" + title(deviceName),
            "--text=" + message(deviceName, folderName),
            "--ok-label=Permitir",
            "--cancel-label=Recusar",
            "--default-cancel",
            "--timeout=" + std::to_string(seconds)};
}

bool FileApprovalPrompt::canAsk(const Options& options) {
    return !options.display.empty() && programFound(options.program);
}

bool FileApprovalPrompt::ask(const std::string& deviceName, const std::string& folderName,
                             std::chrono::milliseconds timeout) {
    return ask(deviceName, folderName, timeout, Options::current());
}

bool FileApprovalPrompt::ask(const std::string& deviceName, const std::string& folderName,
                             std::chrono::milliseconds timeout, const Options& options) {
    // Nothing outside this call can reach this Stop, so only an answer or the time-out ends the
    // dialog.
    const ChildProgram::Stop never;
    return ask(deviceName, folderName, timeout, options, never);
}

bool FileApprovalPrompt::ask(const std::string& deviceName, const std::string& folderName,
                             std::chrono::milliseconds timeout, const Options& options,
                             const ChildProgram::Stop& stop) {
    if (!canAsk(options)) return false;
    // The limit must outlast zenity's own timer, which rounding may lengthen by up to a second:
    // for 1500 ms zenity gets 2 s and the child 3.5 s.
    auto result = ChildProgram::run(arguments(options.program, deviceName, folderName, timeout),
                                    timeout + kKillGrace, {{"DISPLAY", options.display}}, &stop);
    // Checked before the exit code, so a stop wins even over a "Permitir" pressed at the same
    // moment.
    if (stop.requested()) return false;
    // zenity: 0 the OK button, 1 the cancel button or a closed window, 5 its time-out, -1 an
    // error.
    return result.exitedWith(0);
}

} // namespace vx
