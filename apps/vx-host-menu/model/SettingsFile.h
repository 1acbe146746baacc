#pragma once
// The menu app's settings as a typed JSON object in
// $XDG_CONFIG_HOME/vx-host-menu/settings.json: booleans stay booleans and texts stay texts, so a
// text stored where a switch is expected reads as the switch's default. Every change rewrites the
// whole file atomically (0600 in a 0700 folder). A file that is not a JSON object is moved aside
// with a warning and the defaults apply.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "VXHostKit/services/UserDefaults.h"

namespace vx {

class SettingsFile final : public UserDefaults {
public:
    /// $XDG_CONFIG_HOME when it is an absolute path, else `home`/.config.
    static std::filesystem::path configHome(const std::filesystem::path& home);
    /// configHome/vx-host-menu/settings.json.
    static std::filesystem::path defaultPath(const std::filesystem::path& home);

    /// Reads `path` now. `warn` receives each "aviso:" line (standard error by default).
    explicit SettingsFile(std::filesystem::path path,
                          std::function<void(const std::string&)> warn = nullptr);

    const std::filesystem::path& path() const { return path_; }

    std::optional<Value> value(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

private:
    void load();
    void save();

    std::filesystem::path path_;
    std::function<void(const std::string&)> warn_;
    nlohmann::json values_ = nlohmann::json::object();
};

} // namespace vx
