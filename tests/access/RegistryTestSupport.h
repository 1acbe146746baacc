#pragma once
// Registries and scratch folders for the registry's tests.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "VXHostKit/access/DeviceRegistry.h"
#include "access/TestDevices.h"
#include "support/TestSupport.h"

namespace vx::test {

/// A registry kept in memory, with the usual grace of 120 s.
inline std::shared_ptr<DeviceRegistry> memoryRegistry(DeviceRegistry::Options options = {}) {
    auto registry = DeviceRegistry::load(std::nullopt, 120, std::move(options));
    if (!registry) ADD_FAILURE() << registry.error().description();
    return *registry;
}

/// A scratch folder in memory when the system has one (/dev/shm), else a temporary folder: for
/// tests whose saves need no disk, which would only make them slow with its fsyncs.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = "/dev/shm/vxtest-XXXXXX";
        if (::mkdtemp(tmpl.data())) {
            path_ = tmpl;
        } else {
            fallback_.emplace();
            path_ = fallback_->path();
        }
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!fallback_) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    std::optional<TempDir> fallback_;
};

} // namespace vx::test
