#pragma once
// Keeps a folder of log files from growing without bound: of one family of files (a name prefix
// and suffix), the newest few always stay, and the others go when they are too old or when the
// newer files already fill the size budget.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace vx {

struct LogRetention {
    /// Seconds; an older file may go.
    double maxAge = 0;
    /// The newest files are kept while their sizes add up to at most this.
    int64_t maxTotalBytes = 0;
    /// This many newest files never go.
    int keepNewest = 0;

    /// 14 days, 200 MiB, the newest 5.
    static LogRetention standard() { return {1'209'600.0, 209'715'200, 5}; }

    /// Deletes the regular files of `directory` (one level, hidden names and symbolic links left
    /// alone) whose names begin with `prefix` and end with `suffix` and that this retention does
    /// not keep at time `now`. Returns the deleted paths in the order they went; a folder that
    /// cannot be listed, a file that cannot be examined or removed, are no error.
    std::vector<std::filesystem::path> prune(const std::filesystem::path& directory,
                                             std::string_view prefix, std::string_view suffix,
                                             std::chrono::system_clock::time_point now) const;

    friend bool operator==(const LogRetention&, const LogRetention&) = default;
};

} // namespace vx
