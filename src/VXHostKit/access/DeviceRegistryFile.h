#pragma once
// The registry file's contents: a JSON array of device records, pretty-printed with sorted keys,
// dates as "YYYY-MM-DDTHH:MM:SSZ", absent fields left out.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VXHostKit/access/DeviceRegistry.h"

namespace vx {

struct DeviceRegistryFile {
    DeviceRegistryFile() = delete;

    /// The file's text for these records, in the given order.
    static std::string encode(std::span<const DeviceRegistry::Device> devices);

    /// The records of a file's text; the error says, in Portuguese, what made the whole file
    /// unusable (malformed JSON, a top level that is no array, a missing required key, a value of
    /// the wrong type, an unknown capability or profile, a date in another form).
    static std::expected<std::vector<DeviceRegistry::Device>, std::string>
    decode(std::string_view text);

    /// ".<file name>.<pid>.tmp": the temporary file a save of this process writes first.
    static std::string temporaryName(const std::string& fileName, long pid);
};

} // namespace vx
