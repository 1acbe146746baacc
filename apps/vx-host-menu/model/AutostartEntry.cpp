/*
 * Turns opening at login on and off by writing or deleting one desktop entry, and reads the state
 * back from that file. Nothing is cached, so a change made to the file elsewhere shows at the next
 * isEnabled().
 */
#include "apps/vx-host-menu/model/AutostartEntry.h"

#include <fstream>
#include <system_error>

#include "base/PrivateFiles.h"

namespace vx {

namespace fs = std::filesystem;

AutostartEntry::AutostartEntry(const fs::path& configHome, fs::path executable)
    : path_(configHome / "autostart" / "vx-host-menu.desktop"), executable_(std::move(executable)) {
}

std::string AutostartEntry::execArgument(std::string_view path) {
    // Two layers: the Exec key's own quoting (with "%%" for a percent sign), then the escapes of
    // every string value, which readers undo first.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A folder named "50%" is written "50%%", since a lone percent sign starts a field code in
        // Exec.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The second pass runs over the quoted text, so it doubles the backslashes the first one
    // added: a$b becomes "a\$b" and then "a\\$b".
    std::string value;
    value.reserve(quoted.size());
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string AutostartEntry::contents() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Suvo Host\n"
           "Comment=Controle este computador pelo celular e pelo tablet\n"
           "Exec=" +
           execArgument(executable_.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> AutostartEntry::setEnabled(bool enabled) {
    if (!enabled) {
        std::error_code ec;
        // Removing a file that is not there is no error, so switching off twice succeeds.
        fs::remove(path_, ec);
        if (ec) return std::unexpected(path_.string() + ": " + ec.message());
        return {};
    }
    // The folder has to exist before the entry can be written into it.
    if (auto made = makePrivateFolders(path_.parent_path()); !made) return made;
    const std::string text = contents();
    return writeFileAtomically(
        path_, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool AutostartEntry::isEnabled() const {
    std::error_code ec;
    if (!fs::is_regular_file(path_, ec)) return false;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);)
        if (line == "Hidden=true") return false;
    return true;
}

} // namespace vx
