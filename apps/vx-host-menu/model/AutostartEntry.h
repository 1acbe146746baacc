#pragma once
// Opening the menu app when the owner logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/vx-host-menu.desktop, that runs the app's own executable.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vx {

/// Where the model turns the login item on and off, and reads whether it is on.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    /// The error is the system's description of what failed.
    virtual std::expected<void, std::string> setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
};

class AutostartEntry final : public LoginItem {
public:
    /// `configHome`/autostart/vx-host-menu.desktop, running `executable`.
    AutostartEntry(const std::filesystem::path& configHome, std::filesystem::path executable);

    const std::filesystem::path& path() const { return path_; }

    std::expected<void, std::string> setEnabled(bool enabled) override;
    /// The entry exists and is not hidden.
    bool isEnabled() const override;

    /// The entry's text.
    std::string contents() const;
    /// `path` as one argument of an Exec key, quoted and escaped as that key requires.
    static std::string execArgument(std::string_view path);

private:
    std::filesystem::path path_;
    std::filesystem::path executable_;
};

} // namespace vx
