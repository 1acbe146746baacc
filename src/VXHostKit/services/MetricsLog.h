#pragma once
// The daemon's diagnostic record file: one file of JSON lines per run under ~/.vextor/metrics,
// each line one record with sorted keys, a "kind" and a wall-clock "t". Every part of the daemon
// writes through one instance from any thread; the records are built and checked on the caller's
// thread and only the file writes run on "vx.metrics", so the caller never waits for the disk.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "VXHostKit/services/LogRetention.h"
#include "VXHostKit/streaming/StageStats.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"

namespace vx {

class MetricsLog {
public:
    /// Why the log could not be made: the folder or the file, and the system's error.
    struct Failure {
        std::filesystem::path path;
        std::error_code code;
        /// "<path>: <system error text>".
        std::string description() const;
    };

    /// Makes the folder (`directory`, or ~/.vextor/metrics with ~/.vextor private), prunes its
    /// ".jsonl" files with `retention` when one is given, and creates this run's file, named
    /// after the local time ("20240501-123456.jsonl"; "-2", "-3"... before ".jsonl" when a file
    /// of that name exists), private and empty.
    static std::expected<std::unique_ptr<MetricsLog>, Failure>
    create(const std::optional<std::filesystem::path>& directory = std::nullopt,
           const std::optional<LogRetention>& retention = std::nullopt);
    /// Writes what is still queued, then closes the file.
    ~MetricsLog();
    MetricsLog(const MetricsLog&) = delete;
    MetricsLog& operator=(const MetricsLog&) = delete;

    /// This run's file.
    const std::filesystem::path& url() const { return url_; }

    /// Appends one record: `fields` (an object) with "kind" and "t" set by the log. A record that
    /// is not an object or holds a non-finite number or text that is not UTF-8 is dropped.
    void write(std::string_view kind, nlohmann::json fields);

    /// A "host_window" record: `extra` with "window_s" and, per stage, its summary in "stages".
    void hostWindow(const std::map<std::string, StageSummary>& stages, double seconds,
                    nlohmann::json extra = nlohmann::json::object());

    /// Writes a report the device sent, when it is one JSON object of a known kind within that
    /// kind's size; the record's time is the host's. True when it was written.
    bool clientReport(ByteSpan report);

    /// Returns once every record handed over before the call is in the file.
    void flush();

    /// The report kinds the device may send, with the largest accepted report in bytes.
    static const std::map<std::string, size_t, std::less<>>& clientKinds();

    /// The deepest nesting of arrays and objects a device report may have.
    static constexpr int maxReportDepth = 64;

private:
    MetricsLog(std::filesystem::path url, int fd);
    bool record(std::string_view kind, nlohmann::json fields);

    std::filesystem::path url_;
    int fd_;
    DispatchQueue queue_{"vx.metrics"};
};

} // namespace vx
