/*
 * Opens a run's file lazily: open creates or truncates it at the first call and hands out the same
 * stream afterwards, while done_ keeps a failed or closed file from being tried again.
 */
#include "device/OutputFile.h"

#include <unistd.h>

#include <system_error>

namespace vx::device {

OutputFile::OutputFile(std::optional<std::filesystem::path> path, std::ios::openmode mode,
                       Failed failed)
    : path_(std::move(path)), mode_(mode), failed_(std::move(failed)) {}

bool OutputFile::writable(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return !std::filesystem::is_directory(path, ec) && ::access(path.c_str(), W_OK) == 0;
    // A file still to be made needs a folder that can be written and searched; a bare name has no
    // parent path, so the current folder is checked.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string OutputFile::failure(const std::filesystem::path& path) {
    return "não consegui abrir " + path.string();
}

std::ofstream* OutputFile::open() {
    if (file_.is_open()) return &file_;
    if (!path_ || done_) return nullptr;
    // One attempt: a file that could not be opened has ended the run.
    done_ = true;
    file_.open(*path_, mode_ | std::ios::trunc);
    if (file_) return &file_;
    failed_(failure(*path_));
    return nullptr;
}

void OutputFile::flush() {
    if (file_.is_open()) file_.flush();
}

void OutputFile::close() {
    done_ = true;
    if (file_.is_open()) file_.close();
}

} // namespace vx::device
