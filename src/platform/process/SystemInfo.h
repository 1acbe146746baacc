#pragma once
// What the machine says about itself, for the configuration record: its model, its processor,
// its operating system and whether it saves power. Each reads a small system file at the time of
// the call; a value that cannot be read is "?". The forms taking a path read that file instead,
// so the parsing can be tried on any text.

#include <filesystem>
#include <string>

namespace vx::SystemInfo {

/// The machine's product name from the firmware tables (DMI).
std::string machineModel();
std::string machineModel(const std::filesystem::path& productName);

/// The first processor's "model name" in /proc/cpuinfo.
std::string cpuBrand();
std::string cpuBrand(const std::filesystem::path& cpuinfo);

/// PRETTY_NAME of /etc/os-release, without its quotes.
std::string osVersion();
std::string osVersion(const std::filesystem::path& osRelease);

/// Whether the firmware's platform profile is "low-power"; false when there is none.
bool lowPowerMode();
bool lowPowerMode(const std::filesystem::path& platformProfile);

} // namespace vx::SystemInfo
