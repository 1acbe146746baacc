#pragma once
// A file a run writes as things arrive (the video stream, the sound, its log). It is opened at the
// first write, replacing what was there, so that a file of that name stays as it was when nothing
// comes to replace it; whether it can be written is known before the run starts.

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace vx::device {

class OutputFile {
public:
    /// Told why, once, when the file could not be opened: the run ends there.
    using Failed = std::function<void(std::string why)>;

    /// No path: nothing is written.
    OutputFile(std::optional<std::filesystem::path> path, std::ios::openmode mode, Failed failed);

    /// Whether `path` can be made or replaced.
    static bool writable(const std::filesystem::path& path);
    /// What is said of a file that could not be opened.
    static std::string failure(const std::filesystem::path& path);

    /// The file, opened at the first call; nothing when there is no path, the file could not be
    /// opened, or it was closed.
    std::ofstream* open();
    bool isOpen() const { return file_.is_open(); }
    void flush();
    /// Closes the file for good: nothing reopens it.
    void close();

private:
    const std::optional<std::filesystem::path> path_;
    const std::ios::openmode mode_;
    const Failed failed_;
    std::ofstream file_;
    bool done_ = false;
};

} // namespace vx::device
