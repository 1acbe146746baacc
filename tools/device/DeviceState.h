#pragma once
// What vx-device keeps between runs, in a folder of its own that only its user may read: its
// P-256 device key (the 97-byte X9.63 private form) and the fingerprint of the host it paired
// with.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "VXLink/VXDeviceKey.h"
#include "base/Bytes.h"

namespace vx::device {

class DeviceState {
public:
    explicit DeviceState(std::filesystem::path dir) : dir_(std::move(dir)) {}

    /// The stored device key; with `create`, a new one is made and stored when there is none.
    /// Refuses a key file or folder that others may read.
    std::expected<VXDeviceKey, std::string> deviceKey(bool create) const;
    /// The fingerprint of the host paired with; nothing when none was.
    std::optional<Bytes> pairedHost() const;
    std::expected<void, std::string> savePairedHost(ByteSpan fingerprint) const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::expected<void, std::string> checkPrivate(const std::filesystem::path& path) const;

    std::filesystem::path dir_;
};

} // namespace vx::device
