/*
 * Turns records into single JSON lines and appends them to a file created for this run. write,
 * hostWindow and clientReport all end in record, which stamps, checks and serialises on the
 * calling thread and then queues the finished line. Only queued tasks write to the descriptor, so
 * lines from different threads do not mix. Device reports pass size, depth and kind checks before
 * they reach record.
 */
#include "VXHostKit/services/MetricsLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "VXHostKit/services/HomeDirectory.h"
#include "base/SystemErrorText.h"

namespace vx {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::error_code lastError() {
    return {errno, std::generic_category()};
}

/// 2024-05-01T12:34:56.789Z
std::string isoNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const time_t seconds = time_t(ms.count() / 1000);
    int milli = int(ms.count() % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    if (milli < 0) milli += 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

/// 20240501-123456, local time.
std::string fileStem() {
    const time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/// Whole numbers held as floating point are written as integers, as a JSON reader that knows
/// only doubles writes them back; false for a number JSON cannot hold.
bool normalise(json& value) {
    switch (value.type()) {
    case json::value_t::number_float: {
        const double v = value.get<double>();
        if (!std::isfinite(v)) return false;
        // 3.0 becomes 3 while 2.5 stays as it is. The bound is 2^53, up to which a double holds
        // whole numbers exactly; it also keeps the cast within int64_t.
        if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) value = int64_t(v);
        return true;
    }
    case json::value_t::object:
    case json::value_t::array:
        for (auto& member : value)
            if (!normalise(member)) return false;
        return true;
    default:
        return true;
    }
}

bool writeAll(int fd, const std::string& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        // write may take only part of the bytes, so the loop goes on from offset; an interrupted
        // call is simply repeated.
        ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += size_t(n);
    }
    return true;
}

} // namespace

std::string MetricsLog::Failure::description() const {
    return fmt::format("{}: {}", path.string(), systemErrorText(code));
}

const std::map<std::string, size_t, std::less<>>& MetricsLog::clientKinds() {
    static const std::map<std::string, size_t, std::less<>> kinds{
        {"client_stats", 4096},
        {"client_frame_log", 16384},
    };
    return kinds;
}

std::expected<std::unique_ptr<MetricsLog>, MetricsLog::Failure>
MetricsLog::create(const std::optional<fs::path>& directory,
                   const std::optional<LogRetention>& retention) {
    fs::path folder;
    if (directory) {
        folder = *directory;
    } else {
        // The folder above holds the control socket and keys: it is the user's alone.
        const fs::path vextor = homeDirectory() / ".vextor";
        // mkdir is used because it takes the mode at creation, which create_directories does not.
        // A folder that already exists is accepted.
        if (::mkdir(vextor.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(Failure{vextor, lastError()});
        folder = vextor / "metrics";
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(Failure{folder, ec});

    // Pruning runs before this run's file exists, so the new file is neither counted nor at risk.
    // The empty prefix matches every ".jsonl" name that is not hidden.
    if (retention) retention->prune(folder, "", ".jsonl", std::chrono::system_clock::now());

    // Never reuse a file: two runs started in the same second each get their own.
    const std::string stem = fileStem();
    for (int n = 1; n <= 1000; ++n) {
        const fs::path path =
            folder / (n == 1 ? stem + ".jsonl" : fmt::format("{}-{}.jsonl", stem, n));
        // O_EXCL makes the test for an existing name and the creation one step, so two processes
        // cannot both get the same file. Only EEXIST moves on to the next name, up to "-1000"; any
        // other error ends the search.
        const int fd = ::open(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
        if (fd >= 0) return std::unique_ptr<MetricsLog>(new MetricsLog(path, fd));
        if (errno != EEXIST) return std::unexpected(Failure{path, lastError()});
    }
    return std::unexpected(
        Failure{folder / (stem + ".jsonl"), std::make_error_code(std::errc::file_exists)});
}

MetricsLog::MetricsLog(fs::path url, int fd) : url_(std::move(url)), fd_(fd) {}

// The order matters: queued tasks use this object's descriptor through a bare pointer, so they
// must be finished and the queue stopped before the descriptor is closed.
MetricsLog::~MetricsLog() {
    flush();
    queue_.stop();
    ::close(fd_);
}

void MetricsLog::flush() {
    // An empty task waits its turn behind the earlier writes. On the queue's own thread that wait
    // would never end, so the call does nothing there.
    if (!queue_.isCurrent()) queue_.sync([] {});
}

// Null fields count as an empty object. "kind" and "t" are set last and replace entries of the
// same name from the caller. True means the line was queued, not that the disk took it.
bool MetricsLog::record(std::string_view kind, json fields) {
    if (fields.is_null()) fields = json::object();
    if (!fields.is_object()) return false;
    fields["kind"] = std::string(kind);
    fields["t"] = isoNow();
    if (!normalise(fields)) return false;
    std::string line;
    try {
        // Keys come out sorted: the object's map is ordered.
        line = fields.dump();
    } catch (const json::exception&) {
        return false; // text that is not UTF-8
    }
    line.push_back('\n');
    queue_.async([this, line = std::move(line)] {
        // A line the disk does not take is dropped; nobody waits for it.
        writeAll(fd_, line);
    });
    return true;
}

void MetricsLog::write(std::string_view kind, json fields) {
    record(kind, std::move(fields));
}

void MetricsLog::hostWindow(const std::map<std::string, StageSummary>& stages, double seconds,
                            json extra) {
    // Anything but an object is replaced, since the keyed assignments below need one; "window_s"
    // and "stages" overwrite entries of the same name.
    if (!extra.is_object()) extra = json::object();
    extra["window_s"] = seconds;
    json table = json::object();
    for (const auto& [name, summary] : stages)
        table[name] = summary.json();
    extra["stages"] = std::move(table);
    record("host_window", std::move(extra));
}

bool MetricsLog::clientReport(ByteSpan report) {
    const auto& kinds = clientKinds();
    size_t largest = 0;
    for (const auto& [name, limit] : kinds)
        largest = std::max(largest, limit);
    // A cheap check before parsing: the kind is not known yet, so the largest limit of all kinds
    // applies. The first byte must be the brace, so leading white space is refused too.
    if (report.empty() || report.size() > largest || report.front() != '{') return false;

    bool tooDeep = false;
    // The outermost object starts at depth 0, so 64 nested levels pass and the 65th sets the flag.
    // The limit also bounds the recursion of normalise.
    json::parser_callback_t depthCheck = [&tooDeep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= maxReportDepth)
            tooDeep = true;
        return true;
    };
    json object = json::parse(report.begin(), report.end(), depthCheck, false);
    // Malformed text gives a discarded value, which is not an object and so fails here as well.
    if (tooDeep || !object.is_object() || object.empty()) return false;

    auto kindIt = object.find("kind");
    if (kindIt == object.end() || !kindIt->is_string()) return false;
    const std::string kind = kindIt->get<std::string>();
    auto limit = kinds.find(kind);
    // Now the kind's own limit applies: a report of 5000 bytes passed the first check but is
    // refused as "client_stats", which allows 4096.
    if (limit == kinds.end() || report.size() > limit->second) return false;

    object.erase("kind");
    object.erase("t");
    return record(kind, std::move(object));
}

} // namespace vx
