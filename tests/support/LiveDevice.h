#pragma once
// vx-device's library run on its own thread by an end-to-end test, for tests that give it
// commands while it runs and wait for what it prints. Only for test programs linking vx_device.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"

namespace vx::test {

/// A device of the daemon's token holder ("tok") on loopback, its key pinned, its state in
/// `state`.
inline device::DeviceOptions tokenDevice(const DaemonProcess& d,
                                         const std::filesystem::path& state) {
    device::DeviceOptions o;
    o.host = "127.0.0.1";
    o.port = d.port();
    o.token = "tok";
    o.hostKey = d.fingerprint();
    o.stateDir = state;
    return o;
}

/// vx-device on its own thread, its lines kept; commands are given while it runs.
class LiveDevice {
public:
    /// `onPicture`, when given, sees every picture the device shows (Device::onPicture).
    explicit LiveDevice(device::DeviceOptions options,
                        std::function<void(const device::Picture&, const device::Device::Arrival&)>
                            onPicture = nullptr)
        : device_(
              std::move(options), [this](const std::string& s) { line(s); },
              [this](const std::string& s) { line(s); }) {
        device_.onPicture = std::move(onPicture);
        thread_ = std::thread([this] { outcome_ = device_.run(); });
    }
    ~LiveDevice() { end(); }
    device::Device* operator->() { return &device_; }

    /// Ends the run; its outcome.
    device::Device::Outcome end() {
        if (thread_.joinable()) {
            device_.stop();
            thread_.join();
        }
        return outcome_;
    }
    void command(const std::string& text) {
        auto c = device::InputCommand::parse(text);
        ASSERT_TRUE(c) << c.error();
        device_.command(*c);
    }
    /// Waits for a line `match` accepts, kept since `from` (a count of lines); the line.
    std::optional<std::string>
    waitLine(const std::function<bool(const std::string&)>& match, size_t from = 0,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::optional<std::string> found;
        waitUntil(
            [&] {
                std::lock_guard l(lock_);
                for (size_t i = from; i < lines_.size(); ++i)
                    if (match(lines_[i])) {
                        found = lines_[i];
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    /// Waits for a line that starts with `prefix`, or ends with `suffix` when given; the line.
    std::optional<std::string> waitLine(const std::string& prefix, const std::string& suffix = {}) {
        return waitLine(
            [&](const std::string& s) { return s.starts_with(prefix) && s.ends_with(suffix); });
    }
    std::vector<std::string> lines() {
        std::lock_guard l(lock_);
        return lines_;
    }
    /// Lines kept so far.
    size_t count() {
        std::lock_guard l(lock_);
        return lines_.size();
    }
    std::string text() {
        std::lock_guard l(lock_);
        std::string all;
        for (const std::string& s : lines_)
            all += s + "\n";
        return all;
    }

private:
    void line(const std::string& s) {
        std::lock_guard l(lock_);
        lines_.push_back(s);
    }

    std::mutex lock_;
    std::vector<std::string> lines_;
    device::Device device_;
    device::Device::Outcome outcome_;
    std::thread thread_;
};

} // namespace vx::test
