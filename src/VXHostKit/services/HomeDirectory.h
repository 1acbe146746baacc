#pragma once
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace vx {

/// The user's home: $HOME, or the password database's entry when HOME is unset or empty.
inline std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_dir;
    return {};
}

} // namespace vx
