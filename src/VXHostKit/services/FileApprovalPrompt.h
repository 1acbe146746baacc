#pragma once
// The dialog in which the computer's owner lets a device use the shared folder: a zenity question
// on the owner's display, started without a shell, "Recusar" as the default answer (one Return
// never opens the folder). Only "Permitir" counts as yes; "Recusar", closing the window, the
// time-out, a missing display or a missing zenity all count as no. A dialog still open past the
// time-out, or once its caller stops it, is killed and reaped.

#include <chrono>
#include <string>
#include <vector>

#include "platform/process/ChildProgram.h"

namespace vx {

struct FileApprovalPrompt {
    /// Where the dialog appears and what shows it.
    struct Options {
        /// The X display; empty: none, and the answer is no at once.
        std::string display;
        /// The program (looked up in PATH when it has no "/").
        std::string program = "zenity";
        /// DISPLAY of the process and "zenity".
        static Options current();
    };

    static std::string title(const std::string& deviceName);
    static std::string message(const std::string& deviceName, const std::string& folderName);
    /// The dialog's command line for a time-out of `timeout` (whole seconds, rounded up).
    static std::vector<std::string> arguments(const std::string& program,
                                              const std::string& deviceName,
                                              const std::string& folderName,
                                              std::chrono::milliseconds timeout);

    /// Shows the dialog and blocks until it is answered or the time-out passes; true only when
    /// the owner chose "Permitir".
    static bool ask(const std::string& deviceName, const std::string& folderName,
                    std::chrono::milliseconds timeout);
    static bool ask(const std::string& deviceName, const std::string& folderName,
                    std::chrono::milliseconds timeout, const Options& options);
    /// As above; a request of `stop` takes the dialog off the screen, and the answer is no.
    static bool ask(const std::string& deviceName, const std::string& folderName,
                    std::chrono::milliseconds timeout, const Options& options,
                    const ChildProgram::Stop& stop);

    /// Whether a dialog can be shown at all: a display, and the program in PATH (or at its
    /// path).
    static bool canAsk(const Options& options);
};

} // namespace vx
