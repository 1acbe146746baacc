#pragma once
// Lowers the load when the device reports heat or a low battery: the level the device's reports
// ask for (see ThermalPolicy) caps the capture rate and the main encoder's bitrate and stops the
// focus layer. A lock and a policy; the policy starts over with each client.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VXHostKit/streaming/ThermalPolicy.h"

namespace vx {

class ThermalMode {
public:
    struct Parts {
        /// The frame rate and bitrate (kbit/s) options.
        int64_t fps = 60;
        int64_t bitrateKbps = 12000;
        std::function<void(const std::string& line)> line;
        /// One metrics event; unset without a metrics log.
        std::function<void(std::string_view name, nlohmann::json fields)> event;
        /// Whether the focus layer may plan.
        std::function<void(bool allowed)> setExtrasAllowed;
        /// Sets the capture's frame rate; returns at once (the capture is changed on a task).
        std::function<void(int64_t fps)> setCaptureRate;
        /// Sets the main encoder's bitrate again through the cap, which reads `bitrateFactor`.
        std::function<void()> applyBitrate;
    };

    static ThermalPolicy freshPolicy();

    explicit ThermalMode(Parts parts);

    /// A device report of kind "client_stats" at `nowUs`: a new level is applied.
    void clientStats(const nlohmann::json& report, uint64_t nowUs);
    /// A new client: a fresh policy, and the normal level applied when the old one was not.
    void sessionStarted();
    /// Applies a level's limits; called without the lock.
    void apply(ThermalPolicy::Level level);

    ThermalPolicy::Level level() const;
    /// The current level's bitrate factor, for the main encoder's cap.
    double bitrateFactor() const;

    /// "normal", "light", "reduced", "minimal".
    static std::string_view name(ThermalPolicy::Level level);
    /// The capture rate of a level at `fps`: at least 10.
    static int64_t captureRate(int64_t fps, ThermalPolicy::Level level);

private:
    const Parts parts_;
    mutable std::mutex lock_;
    ThermalPolicy policy_; // under lock_
};

} // namespace vx
