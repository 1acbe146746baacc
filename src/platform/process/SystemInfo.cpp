/*
 * Reads short text files and picks one value out of each, anew on every call. The functions
 * without an argument pass the system's usual path to the form that takes one, which loads the
 * text through readSmallFile. The two that look for a key walk it with forEachLine. Text results
 * pass through orUnknown, so an empty value comes out as "?" just like a file that cannot be read.
 */
#include "platform/process/SystemInfo.h"

#include <fstream>
#include <optional>
#include <string_view>

#include "base/Text.h"

namespace vx::SystemInfo {

namespace {

constexpr std::string_view kUnknown = "?";
// These files are a few kilobytes at most; a longer one is not what it claims to be.
constexpr std::streamsize kMaxFileBytes = 1 << 20;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string contents(size_t(kMaxFileBytes), '\0');
    file.read(contents.data(), kMaxFileBytes);
    // Reaching the end before the buffer is full sets eofbit and failbit, which is the normal case
    // here; only badbit means that the read itself broke.
    if (file.bad()) return std::nullopt;
    contents.resize(size_t(file.gcount()));
    // The text ends at its first zero byte, as a C string would.
    if (const size_t zero = contents.find('\0'); zero != std::string::npos) contents.resize(zero);
    return contents;
}

std::string orUnknown(std::string_view value) {
    value = text::trimWhiteSpaceAndNewlines(value);
    return value.empty() ? std::string(kUnknown) : std::string(value);
}

/// Calls `each` with every line of `contents` until it returns true.
template <typename Each> void forEachLine(std::string_view contents, Each each) {
    while (!contents.empty()) {
        const size_t end = contents.find('\n');
        // With no newline left, end is npos and substr takes the rest, so a last line without one
        // is still visited.
        const std::string_view line = contents.substr(0, end);
        if (each(line)) return;
        if (end == std::string_view::npos) return;
        contents.remove_prefix(end + 1);
    }
}

} // namespace

std::string machineModel(const std::filesystem::path& productName) {
    const auto contents = readSmallFile(productName);
    return contents ? orUnknown(*contents) : std::string(kUnknown);
}

std::string machineModel() {
    return machineModel("/sys/class/dmi/id/product_name");
}

std::string cpuBrand(const std::filesystem::path& cpuinfo) {
    const auto contents = readSmallFile(cpuinfo);
    if (!contents) return std::string(kUnknown);
    std::string brand(kUnknown);
    forEachLine(*contents, [&](std::string_view line) {
        // Splits at the first colon, so the value may hold more of them; the key is trimmed
        // because /proc/cpuinfo pads it with tabs.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        if (text::trimWhiteSpace(line.substr(0, colon)) != "model name") return false;
        brand = orUnknown(line.substr(colon + 1));
        return true;
    });
    return brand;
}

std::string cpuBrand() {
    return cpuBrand("/proc/cpuinfo");
}

std::string osVersion(const std::filesystem::path& osRelease) {
    const auto contents = readSmallFile(osRelease);
    if (!contents) return std::string(kUnknown);
    std::string version(kUnknown);
    forEachLine(*contents, [&](std::string_view line) {
        constexpr std::string_view key = "PRETTY_NAME=";
        if (!line.starts_with(key)) return false;
        std::string_view value = text::trimWhiteSpaceAndNewlines(line.substr(key.size()));
        // A lone quote is both front and back, and without the length check size() - 2 would wrap
        // around. For "Debian" in quotes, 8 characters, this keeps the 6 from index 1.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        version = orUnknown(value);
        return true;
    });
    return version;
}

std::string osVersion() {
    return osVersion("/etc/os-release");
}

bool lowPowerMode(const std::filesystem::path& platformProfile) {
    const auto contents = readSmallFile(platformProfile);
    return contents && text::trimWhiteSpaceAndNewlines(*contents) == "low-power";
}

bool lowPowerMode() {
    return lowPowerMode("/sys/firmware/acpi/platform_profile");
}

} // namespace vx::SystemInfo
