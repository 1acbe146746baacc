/*
 * Keeps the settings in memory as one JSON object and mirrors it to disk. The constructor loads
 * the file once; from then on reads are answered from memory, and each change made through set or
 * an effective remove rewrites the whole file. Load and save failures end in a warning line, never
 * in an error to the caller, so memory may be ahead of the disk.
 */
#include "apps/vx-host-menu/model/SettingsFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/PrivateFiles.h"

namespace vx {

namespace fs = std::filesystem;
using json = nlohmann::json;

fs::path SettingsFile::configHome(const fs::path& home) {
    // A relative value is to be ignored, as if unset.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
    return home / ".config";
}

fs::path SettingsFile::defaultPath(const fs::path& home) {
    return configHome(home) / "vx-host-menu" / "settings.json";
}

SettingsFile::SettingsFile(fs::path path, std::function<void(const std::string&)> warn)
    : path_(std::move(path)), warn_(std::move(warn)) {
    // Must come before load(), which may already have something to report.
    if (!warn_) warn_ = [](const std::string& line) { std::cerr << line << std::endl; };
    load();
}

void SettingsFile::load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A missing file is the normal first run and stays silent. The link itself is examined,
        // not its target, so a dangling link still warns.
        if (fs::exists(fs::symlink_status(path_, ec)))
            warn_(fmt::format("aviso: não consegui ler {}: {}; valem os padrões", path_.string(),
                              std::strerror(errno)));
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // With false as the last argument a syntax error yields a discarded value instead of an
    // exception.
    json parsed = json::parse(text.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Kept for the owner to look at; the next change writes a fresh file.
    fs::path aside = path_;
    aside += ".invalido";
    std::error_code ec;
    fs::rename(path_, aside, ec);
    if (ec)
        warn_(fmt::format("aviso: {} não é um objeto JSON válido e não consegui afastá-lo ({}); "
                          "valem os padrões",
                          path_.string(), ec.message()));
    else
        warn_(fmt::format("aviso: {} não é um objeto JSON válido; guardado em {}; valem os "
                          "padrões",
                          path_.string(), aside.string()));
}

void SettingsFile::save() {
    const std::string text = values_.dump(2) + "\n";
    // The folder has to exist before the file can be written in it; a failure of either step
    // reaches the one warning below.
    auto done = makePrivateFolders(path_.parent_path());
    if (done)
        done = writeFileAtomically(
            path_, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!done)
        warn_(fmt::format("aviso: não consegui gravar {}: {}", path_.string(), done.error()));
}

std::optional<UserDefaults::Value> SettingsFile::value(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // Numbers, lists, objects and null match neither branch and read as an absent key.
    std::optional<Value> out;
    if (it->is_boolean())
        out.emplace(std::in_place_index<0>, it->get<bool>());
    else if (it->is_string())
        out.emplace(std::in_place_index<1>, it->get_ref<const std::string&>());
    return out;
}

void SettingsFile::set(std::string_view key, Value value) {
    json& slot = values_[std::string(key)];
    if (const bool* b = std::get_if<bool>(&value))
        slot = *b;
    else if (const std::string* t = std::get_if<std::string>(&value))
        slot = *t;
    save();
}

void SettingsFile::remove(std::string_view key) {
    const auto it = values_.find(key);
    // An absent key returns early, so nothing is rewritten.
    if (it == values_.end()) return;
    values_.erase(it);
    save();
}

} // namespace vx
