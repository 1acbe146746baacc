#pragma once
// Writes a session's trace records into size-bounded files of a private folder and prunes the
// folder's oldest trace files to a total size. Every file begins with a start line, so each one
// can be read on its own.
//
// Several writers may share the folder (two sessions, two processes). A file is created only if
// its name is free, and each writer holds a lock on its open file: a writer pruning the folder
// leaves alone any file another writer still has open.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "VXProtocol/VXTraceRecord.h"

namespace vx {

class VXSessionTraceWriter {
public:
    struct Limits {
        /// The next write after this many bytes went into a file starts a new file.
        int64_t maxFileBytes;
        /// The folder's trace files are pruned down to this total.
        int64_t maxTotalBytes;
    };

    struct TraceFile {
        std::filesystem::path url;
        int64_t bytes = 0;
    };

    /// Creates the folder (0700) and the session's first file (0600). The error is the file
    /// system's.
    static std::expected<VXSessionTraceWriter, std::error_code>
    create(const std::filesystem::path& directory, VXTraceSide side, uint64_t unixSeconds,
           Limits limits);

    VXSessionTraceWriter(VXSessionTraceWriter&&) noexcept;
    VXSessionTraceWriter& operator=(VXSessionTraceWriter&&) noexcept;
    VXSessionTraceWriter(const VXSessionTraceWriter&) = delete;
    VXSessionTraceWriter& operator=(const VXSessionTraceWriter&) = delete;
    /// Closes the current file; a close error has nowhere to go and is ignored.
    ~VXSessionTraceWriter();

    std::expected<void, std::error_code> write(const VXTraceRecord& record);

    const std::filesystem::path& directory() const { return directory_; }
    /// "trace-" and the session's second count.
    const std::string& stem() const { return stem_; }
    /// The name of the file being written.
    std::string currentName() const;

    /// The folder's trace files, oldest first (by second count, then index); empty when the
    /// folder cannot be read.
    static std::vector<TraceFile> traceFiles(const std::filesystem::path& in);
    /// Deletes every trace file in that order and returns how many; the first failure stops it.
    static std::expected<int, std::error_code> deleteAll(const std::filesystem::path& in);
    /// ~/.vextor/traces
    static std::filesystem::path defaultDirectory();

private:
    VXSessionTraceWriter(std::filesystem::path directory, VXTraceSide side, Limits limits);
    std::expected<void, std::error_code> open(const std::string& name);
    std::expected<void, std::error_code> prune();

    std::filesystem::path directory_;
    Limits limits_;
    VXTraceSide side_;
    std::string stem_;
    int n_ = 0;
    int64_t written_ = 0;
    int fd_ = -1;
};

} // namespace vx
